#!/usr/bin/env python3
"""Writes three builds of many small files for the publisher's work on a
renamed folder: a base, the next build with every file one byte edited and
its top folder renamed, and the same next build under the old folder name
(the work a patch of same-name deltas takes, the peer of the renamed one).

usage: make_renamed_builds.py DIR [--files N] [--size BYTES] [--seed N]
  DIR/v1, DIR/renamed, DIR/same: the three builds (replaced if they exist),
  each with a stand-in Game.exe; N files (default 100000) of BYTES random
  bytes (default 1024), 1000 to a folder.
"""
import argparse
import os
import random
import shutil


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    builds = {"v1": "old", "renamed": "new", "same": "old"}
    for name in builds:
        root = os.path.join(args.dir, name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        with open(os.path.join(root, "Game.exe"), "w") as f:
            f.write("#!/bin/sh\n")
    for i in range(args.files):
        data = bytearray(rng.randbytes(args.size))
        for name, top in builds.items():
            if name == "renamed":
                data[args.size // 2] ^= 1
            folder = os.path.join(args.dir, name, top, "%03d" % (i // 1000))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%d.bin" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
