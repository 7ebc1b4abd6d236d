#!/usr/bin/env python3
"""Writes a ZIP that looks like a game build, about 1 GiB: a few large packs
that are already compressed, compressible assets, hundreds of medium and
thousands of small files in nested folders, an executable and an install
marker listing the build. Made with Info-ZIP zip.

usage: make_game_archive.py OUT.zip [SCALE] [--version N] [--tree DIR]
                            [--medium N] [--small N] [--tiny N]
  OUT.zip    "-" writes no archive (with --tree)
  SCALE      1.0 gives about 1 GiB (file sizes scale, file counts do not)
  --version  1 or 2 (default 1). Version 2 is the next build: every file has
             new contents, a few files are gone and a few are new.
  --tree     also keep the build's folder (what an installation of this
             version holds) at DIR
  --medium, --small
             how many medium (default 400) and small files (default 5000);
             lower counts make a corpus for runs that repeat the update
             once per file
  --tiny     a build of only N tiny files (and the executable and the
             marker) instead, 100 to a folder: the per-file costs
"""
import argparse
import os
import random
import shutil
import subprocess
import tempfile

MiB = 1 << 20
MARKER = ".brackmoss-install"
# The relaunched "game": a script that ends at once, padded to an
# executable's size with bytes the shell never reads.
GAME_HEAD = b"#!/bin/sh\nexit 0\n"


def text_asset(rng, size):
    words = [b"vertex", b"normal", b"texture", b"material", b"shader", b"bone",
             b"anim", b"frame", b"light", b"mesh", b"0.125", b"1.0", b"-3.75", b"42"]
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(4, 12)))
        out += line + b"\n"
    return bytes(out[:size])


def random_bytes(rng, size):
    return rng.randbytes(size)


def build_files(version, scale, medium, small):
    """Yields (relative path, data) of one version of the build."""
    rng = random.Random(7 * version)
    for i in range(4):  # already-compressed packs: stored by zip
        yield f"data/packs/pack{i}.pak", random_bytes(rng, int(192 * MiB * scale))
    block = text_asset(rng, 4 * MiB if scale >= 0.5 else max(64 * 1024, int(8 * MiB * scale)))
    for i in range(40):  # compressible assets
        yield (f"data/assets/asset{i:02}.dat",
               (block[i * 1000:] + block[:i * 1000]) * max(1, int(2 * scale)))
    # medium files, half compressible; version 2 drops the first folder's
    # and adds a new folder's
    first = 0 if version == 1 else medium // 8
    for i in range(first, first + medium):
        size = int(rng.randint(128, 384) * 1024 * scale)
        data = random_bytes(rng, size) if i % 2 else text_asset(rng, size)
        yield f"data/medium/m{i // max(1, medium // 8)}/file{i:03}.bin", data
    for i in range(small):  # small files in nested folders
        size = rng.randint(200, 16 * 1024)
        data = text_asset(rng, size) if i % 3 else random_bytes(rng, size)
        yield f"content/d{i % 10}/e{i % 7}/f{i % 13}/small{i:04}.cfg", data
    yield "Game.exe", GAME_HEAD + random_bytes(rng, int(24 * MiB * scale))


def tiny_files(version, count):
    """Yields (relative path, data) of a build of `count` tiny files."""
    for i in range(count):
        yield (f"data/t{i // 10000}/d{i // 100 % 100:02}/tiny{i:06}.txt",
               f"file {i} of version {version}\n".encode())
    yield "Game.exe", GAME_HEAD


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("scale", nargs="?", type=float, default=1.0)
    parser.add_argument("--version", type=int, choices=(1, 2), default=1)
    parser.add_argument("--tree")
    parser.add_argument("--medium", type=int, default=400)
    parser.add_argument("--small", type=int, default=5000)
    parser.add_argument("--tiny", type=int)
    args = parser.parse_args()
    out = None if args.out == "-" else os.path.abspath(args.out)
    where = os.path.dirname(out) if out else os.path.dirname(os.path.abspath(args.tree))
    root = tempfile.mkdtemp(prefix="bm-bench-src-", dir=where)
    build = os.path.join(root, "Brackmoss")
    try:
        names = []
        files = (tiny_files(args.version, args.tiny) if args.tiny is not None else
                 build_files(args.version, args.scale, args.medium, args.small))
        for rel, data in files:
            path = os.path.join(build, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            if rel == "Game.exe":
                os.chmod(path, 0o755)
            names.append(rel)
        with open(os.path.join(build, MARKER), "w", encoding="utf-8") as f:
            f.write("brackmoss-install 1\n")
            for rel in sorted(names + [MARKER]):
                f.write(rel + "\n")
        if out:
            if os.path.exists(out):
                os.remove(out)
            subprocess.run(["zip", "-q", "-r", out, "Brackmoss"], cwd=root, check=True)
        if args.tree:
            if os.path.exists(args.tree):
                shutil.rmtree(args.tree)
            os.rename(build, args.tree)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
