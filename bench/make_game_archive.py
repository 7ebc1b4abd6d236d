#!/usr/bin/env python3
"""Writes a ZIP that looks like a game build, about 1 GiB: a few large packs
that are already compressed, compressible assets, hundreds of medium files and
thousands of small ones in nested folders. Made with Info-ZIP zip.

usage: make_game_archive.py OUT.zip [SCALE]   (SCALE 1.0 gives about 1 GiB)
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

MiB = 1 << 20


def text_asset(rng, size):
    words = [b"vertex", b"normal", b"texture", b"material", b"shader", b"bone",
             b"anim", b"frame", b"light", b"mesh", b"0.125", b"1.0", b"-3.75", b"42"]
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(4, 12)))
        out += line + b"\n"
    return bytes(out[:size])


def main():
    out = os.path.abspath(sys.argv[1])
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    rng = random.Random(7)
    root = tempfile.mkdtemp(prefix="bm-bench-src-")
    build = os.path.join(root, "Brackmoss")

    def write(rel, data):
        path = os.path.join(build, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    try:
        for i in range(4):  # already-compressed packs: stored by zip
            write(f"data/packs/pack{i}.pak", os.urandom(int(192 * MiB * scale)))
        block = text_asset(rng, 4 * MiB)
        for i in range(40):  # compressible assets
            write(f"data/assets/asset{i:02}.dat",
                  (block[i * 1000:] + block[:i * 1000]) * max(1, int(2 * scale)))
        for i in range(400):  # medium files, half compressible
            size = int(rng.randint(128, 384) * 1024 * scale)
            data = os.urandom(size) if i % 2 else text_asset(rng, size)
            write(f"data/medium/m{i // 50}/file{i:03}.bin", data)
        for i in range(5000):  # small files in nested folders
            size = rng.randint(200, 16 * 1024)
            data = text_asset(rng, size) if i % 3 else os.urandom(size)
            write(f"content/d{i % 10}/e{i % 7}/f{i % 13}/small{i:04}.cfg", data)
        write("Game.exe", os.urandom(int(24 * MiB * scale)))
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["zip", "-q", "-r", out, "Brackmoss"], cwd=root, check=True)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
