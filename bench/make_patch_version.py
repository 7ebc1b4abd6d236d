#!/usr/bin/env python3
"""Writes the next build of a game-like tree as a patch would carry it: most
files unchanged, a few rewritten, one large pack edited in place.

usage: make_patch_version.py V1_TREE V2_TREE [--seed N]
  V1_TREE  a build made by make_game_archive.py --tree (its install marker,
           if any, is left out: pack writes its own)
  V2_TREE  where the next build is written (replaced if it exists)

The next build, the same for the same V1_TREE and seed:
  - 1 % of the 4 KiB blocks of data/packs/pack0.pak get new bytes, blocks
    drawn over the whole file (scattered edits; the file keeps its size);
  - 5 % of the build's files (drawn from all but the packs) get new contents
    of the same kind and size (text stays text, random bytes stay random,
    the executable stays runnable);
  - 0.5 % of the small files are gone and as many new small files appear.
Unchanged files are hard links to V1_TREE's: nothing may write to either
tree in place.
"""
import argparse
import os
import random
import shutil
import zlib

from make_game_archive import GAME_HEAD, MARKER, text_asset

BLOCK = 4096
PACK = "data/packs/pack0.pak"


def files_of(tree):
    out = []
    for folder, _, names in os.walk(tree):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), tree).replace(os.sep, "/")
            if rel != MARKER:
                out.append(rel)
    return sorted(out)


def rewritten(rng, rel, old):
    if rel == "Game.exe":
        return GAME_HEAD + rng.randbytes(len(old) - len(GAME_HEAD))
    sample = old[:65536]
    if sample and len(zlib.compress(sample, 1)) < 0.9 * len(sample):
        return text_asset(rng, len(old))
    return rng.randbytes(len(old))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("v1")
    parser.add_argument("v2")
    parser.add_argument("--seed", type=int, default=2)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    files = files_of(args.v1)
    if os.path.exists(args.v2):
        shutil.rmtree(args.v2)

    pool = [rel for rel in files if not rel.startswith("data/packs/")]
    changed = set(rng.sample(pool, round(0.05 * len(files))))
    small = [rel for rel in files if rel.startswith("content/") and rel not in changed]
    gone = set(rng.sample(small, max(1, len(small) // 200)))

    for rel in files:
        if rel in gone:
            continue
        src = os.path.join(args.v1, rel)
        dst = os.path.join(args.v2, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if rel in changed:
            with open(src, "rb") as f:
                data = rewritten(rng, rel, f.read())
            with open(dst, "wb") as f:
                f.write(data)
            shutil.copymode(src, dst)
        elif rel == PACK:
            shutil.copy2(src, dst)
            blocks = os.path.getsize(dst) // BLOCK
            with open(dst, "r+b") as f:
                for b in sorted(rng.sample(range(blocks), max(1, blocks // 100))):
                    f.seek(b * BLOCK)
                    f.write(rng.randbytes(BLOCK))
        else:
            os.link(src, dst)

    for i in range(len(gone)):
        rel = f"content/new/n{i % 4}/added{i:03}.cfg"
        size = rng.randint(200, 16 * 1024)
        data = text_asset(rng, size) if i % 3 else rng.randbytes(size)
        dst = os.path.join(args.v2, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
