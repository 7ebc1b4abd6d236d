#!/usr/bin/env python3
"""Builds the inputs of the whole-update tests on the build host.

Writes into --out:
  v1/                    the installed version 1.0, marker included
  v2/                    the build of version 2.0, as the studio ships it
  update-2.0.zip         v2/ packed under the top folder "Brackmoss", plus a
                         publisher note beside that folder (never installed)
  update-2.0.manifest    version, filename, sha256 and signature_hex, one
                         "name=value" per line, signed with --key

The game binaries are the target's own (ELF or .exe), so the relaunched game
really runs. Contents, entry times and the signature depend only on the inputs:
PKCS#1 v1.5 signatures are deterministic.
"""
import argparse
import hashlib
import random
import shutil
import subprocess
import zipfile
from pathlib import Path

VERSION = "2.0"
FILENAME = "update-2.0.zip"
MARKER = ".brackmoss-install"


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def write_tree(root, files, exe):
    if root.exists():
        shutil.rmtree(root)
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if rel == exe:
            path.chmod(0o755)


def marker(entries):
    return ("brackmoss-install 1\n# written by the build\n" + "".join(e + "\n" for e in entries)).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--openssl", default="openssl")
    ap.add_argument("--game-v1", required=True)
    ap.add_argument("--game-v2", required=True)
    ap.add_argument("--exe-name", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    exe = args.exe_name
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    settings = b"[video]\r\nfullscreen=1\r\n"
    # 2.0's level 1 is 1.0's with a few blocks rewritten and more appended, and
    # its level 2 is 1.0's dropped intro under a new name: what a patch ships
    # as deltas.
    level1 = noise(1, 1_200_000)
    level1_v2 = bytearray(level1)
    for offset in (100_000, 500_000, 900_000):
        level1_v2[offset:offset + 4096] = noise(offset, 4096)
    level1_v2 += noise(3, 100_000)
    # Level 9 is level 1 with one block of its own, in both versions: a patch
    # rebuilds it from its old self and 2.0's level 1, which holds the change.
    level9, level9_v2 = bytearray(level1), bytearray(level1_v2)
    level9[700_000:700_000 + 4096] = level9_v2[700_000:700_000 + 4096] = noise(9, 4096)
    v1 = {
        exe: Path(args.game_v1).read_bytes(),
        "readme.txt": b"Brackmoss 1.0\n",
        "config/settings.ini": settings,
        "data/level1.pak": level1,
        "data/intro.pak": noise(2, 50_000),
        "data/level9.pak": bytes(level9),
    }
    v1[MARKER] = marker([exe, "readme.txt", "config/settings.ini", "data/level1.pak",
                         "data/intro.pak", "data/level9.pak"])
    v2 = {
        exe: Path(args.game_v2).read_bytes(),
        "readme.txt": b"Brackmoss 2.0\r\n",
        "config/settings.ini": settings,
        "config/empty.cfg": b"",
        "data/level1.pak": bytes(level1_v2),
        "data/level2.pak": noise(2, 50_000),
        "data/level9.pak": bytes(level9_v2),
        "movies/outro.bik": b"outro " * 20_000,
    }
    v2[MARKER] = marker(sorted(v2))
    write_tree(out / "v1", v1, exe)
    write_tree(out / "v2", v2, exe)

    archive = out / FILENAME
    with zipfile.ZipFile(archive, "w") as z:
        for rel in sorted(v2):
            info = zipfile.ZipInfo("Brackmoss/" + rel, date_time=(2024, 5, 1, 12, 0, 0))
            info.create_system = 3  # Unix, so the game keeps its execute bit on POSIX
            info.external_attr = (0o100755 if rel == exe else 0o100644) << 16
            # Random data does not shrink: stored, as a packer would leave it.
            info.compress_type = zipfile.ZIP_STORED if rel == "data/level2.pak" else zipfile.ZIP_DEFLATED
            z.writestr(info, v2[rel])
        note = zipfile.ZipInfo("publisher-note.txt", date_time=(2024, 5, 1, 12, 0, 0))
        note.create_system = 3
        note.external_attr = 0o100644 << 16
        z.writestr(note, b"not part of the build\n")

    sha256 = hashlib.sha256(archive.read_bytes()).hexdigest()
    signed = f"{VERSION}\nwindows\n{FILENAME}\n{sha256}\n".encode()
    signature = subprocess.run([args.openssl, "dgst", "-sha256", "-sign", args.key], input=signed,
                               stdout=subprocess.PIPE, check=True).stdout
    (out / "update-2.0.manifest").write_text(
        f"version={VERSION}\nfilename={FILENAME}\nsha256={sha256}\nsignature_hex={signature.hex()}\n")


if __name__ == "__main__":
    main()
