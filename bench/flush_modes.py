#!/usr/bin/env python3
"""Times the ways of putting a copied build on stable storage, to choose the
updater's: each mode copies every file of a tree into a fresh directory
(copy_file_range, as the updater does) and then makes the copies durable.

  none        no flush (the cost of the copy alone)
  fdatasync   fdatasync of each file after its copy, fsync of each directory
  syncfs      one syncfs at the end
  early       sync_file_range(SYNC_FILE_RANGE_WRITE) right after each copy to
              start the write-back, one syncfs at the end (the updater's way)
  early+each  the same start, then fdatasync of each file and directory
  early-big   the start for files of 1 MiB or more only, one syncfs at the end

usage: flush_modes.py TREE WORK_DIR [RUNS] [MODE,...]
"""
import ctypes
import os
import shutil
import sys
import time

libc = ctypes.CDLL(None, use_errno=True)
SYNC_FILE_RANGE_WRITE = 2


def files_of(tree):
    for root, _, names in os.walk(tree):
        for name in sorted(names):
            yield os.path.relpath(os.path.join(root, name), tree)


def copy(src, dst):
    with open(src, "rb") as i, open(dst, "wb") as o:
        size = os.fstat(i.fileno()).st_size
        while size > 0:
            n = os.copy_file_range(i.fileno(), o.fileno(), size)
            if n == 0:
                break
            size -= n
        return os.dup(o.fileno())


def run(mode, tree, out):
    shutil.rmtree(out, ignore_errors=True)
    os.sync()
    start = time.monotonic()
    fds = []
    dirs = set()
    for rel in files_of(tree):
        dst = os.path.join(out, rel)
        d = os.path.dirname(dst)
        if d not in dirs:
            os.makedirs(d, exist_ok=True)
            dirs.add(d)
        fd = copy(os.path.join(tree, rel), dst)
        big = os.fstat(fd).st_size >= (1 << 20)
        if mode in ("early", "early+each") or (mode == "early-big" and big):
            libc.sync_file_range(fd, ctypes.c_longlong(0), ctypes.c_longlong(0),
                                 SYNC_FILE_RANGE_WRITE)
        if mode == "fdatasync":
            os.fdatasync(fd)
            os.close(fd)
        else:
            fds.append(fd)
    if mode in ("syncfs", "early", "early-big"):
        fd = os.open(out, os.O_RDONLY)
        libc.syncfs(fd)
        os.close(fd)
    if mode == "early+each":
        for fd in fds:
            os.fdatasync(fd)
    if mode in ("fdatasync", "early+each"):
        for d in dirs | {out}:
            fd = os.open(d, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
    for fd in fds:
        os.close(fd)
    return time.monotonic() - start


MODES = ("none", "fdatasync", "syncfs", "early", "early+each", "early-big")


def main():
    tree, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    modes = sys.argv[4].split(",") if len(sys.argv) > 4 else MODES
    out = os.path.join(work, "flush-modes-out")
    best = {}
    for _ in range(runs):
        for mode in modes:
            t = run(mode, tree, out)
            best[mode] = min(best.get(mode, t), t)
    shutil.rmtree(out, ignore_errors=True)
    count = sum(1 for _ in files_of(tree))
    print(f"{count} files; best of {runs} runs")
    for mode, t in best.items():
        print(f"  {mode:<11} {t:6.2f} s")


if __name__ == "__main__":
    main()
