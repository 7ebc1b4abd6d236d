#!/usr/bin/env python3
"""Where a format 3 delta's bytes go, for bench/exe_delta.sh's findings.

usage: bench/delta_streams.py DELTA NEW

Prints the delta's packed bytes per stream (the transform's header, and the
segments' control, runs, changes and literal streams), then the changed
difference bytes and the literal bytes per section of the new file (PE32+ or
ELF), and, in code, how many of the changed bytes lie in what looks like a
rel32 operand of a call, jump or conditional jump, and, in data, in an
8-byte word that looks like a pointer into the image (or, for ELF, any small
32-bit value: an offset table such as Go's pclntab). Only reads the delta's
layout (src/package/delta2.h); the zstd frames are opened with libzstd.
"""
import ctypes
import ctypes.util
import struct
import sys
from collections import defaultdict

zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
zstd.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
zstd.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
zstd.ZSTD_decompress.restype = ctypes.c_size_t
zstd.ZSTD_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]


def unzstd(frame, size):
    if not frame:
        return b""
    out = ctypes.create_string_buffer(size)
    n = zstd.ZSTD_decompress(out, size, frame, len(frame))
    if n != size:
        raise SystemExit("bad frame")
    return out.raw[:n]


class Reader:
    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def varint(self):
        value = shift = 0
        while True:
            b = self.data[self.at]
            self.at += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    def take(self, n):
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece


def sections(new):
    """(name, file offset, size, kind) for the new file's sections."""
    out = []
    if new[:2] == b"MZ":
        pe = struct.unpack_from("<I", new, 0x3C)[0]
        count = struct.unpack_from("<H", new, pe + 6)[0]
        opt = struct.unpack_from("<H", new, pe + 20)[0]
        table = pe + 24 + opt
        for i in range(count):
            h = table + 40 * i
            name = new[h:h + 8].rstrip(b"\0").decode("latin-1")
            raw_size, raw_at = struct.unpack_from("<II", new, h + 16)
            flags = struct.unpack_from("<I", new, h + 36)[0]
            out.append((name, raw_at, raw_size, "code" if flags & 0x20 else "data"))
    elif new[:4] == b"\x7fELF":
        shoff = struct.unpack_from("<Q", new, 0x28)[0]
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", new, 0x3A)
        strtab = struct.unpack_from("<Q", new, shoff + shstrndx * shentsize + 0x18)[0]
        for i in range(shnum):
            h = shoff + i * shentsize
            name_at, kind = struct.unpack_from("<II", new, h)
            flags = struct.unpack_from("<Q", new, h + 8)[0]
            at, size = struct.unpack_from("<QQ", new, h + 0x18)
            if kind == 8 or size == 0:  # NOBITS
                continue
            end = new.index(b"\0", strtab + name_at)
            name = new[strtab + name_at:end].decode("latin-1")
            out.append((name, at, size, "code" if flags & 4 else "data"))
    return sorted(out, key=lambda s: s[1])


def image_range(new):
    """The addresses the image's pointers may hold: [low, high)."""
    if new[:2] == b"MZ":
        pe = struct.unpack_from("<I", new, 0x3C)[0]
        base = struct.unpack_from("<Q", new, pe + 24 + 24)[0]
        return base, base + struct.unpack_from("<I", new, pe + 24 + 56)[0]
    phoff = struct.unpack_from("<Q", new, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", new, 0x36)
    lo, hi = 1 << 64, 0
    for i in range(phnum):
        h = phoff + i * phentsize
        if struct.unpack_from("<I", new, h)[0] == 1:  # PT_LOAD
            vaddr = struct.unpack_from("<Q", new, h + 0x10)[0]
            memsz = struct.unpack_from("<Q", new, h + 0x28)[0]
            lo, hi = min(lo, vaddr), max(hi, vaddr + memsz)
    return max(lo, 0x1000), hi


def section_of(secs, at):
    for name, start, size, kind in secs:
        if start <= at < start + size:
            return name, kind
    return "(headers/other)", "data"


def code_kind(new, at):
    for back in range(1, 5):
        q = at - back
        if q < 0:
            break
        if new[q] in (0xE8, 0xE9):
            return "rel32 call/jmp"
        if q >= 1 and new[q - 1] == 0x0F and 0x80 <= new[q] <= 0x8F:
            return "rel32 jcc"
    # RIP-relative: a ModRM with mod 00, r/m 101, its disp32 right after.
    for back in range(1, 5):
        q = at - back
        if q >= 1 and (new[q] & 0xC7) == 0x05 and new[q - 1] in (0x8B, 0x8D, 0x89, 0x3B, 0x39, 0x03, 0x2B, 0x33, 0x0B, 0x23, 0x83, 0x81, 0xC7, 0x80, 0xFF, 0x10, 0x11, 0x28, 0x29, 0x2E, 0x2F, 0x57, 0x54, 0x6F, 0x7F):
            return "rip-relative"
    return "other code"


def data_kind(new, at, image_lo, image_hi):
    word = at & ~7
    if word + 8 <= len(new):
        value = struct.unpack_from("<Q", new, word)[0]
        if image_lo <= value < image_hi:
            return "pointer"
        if value < (1 << 32):
            return "small word"
    return "other data"


def main():
    delta = open(sys.argv[1], "rb").read()
    new = open(sys.argv[2], "rb").read()
    magic = delta[:8]
    if magic != b"BMDELTA3":
        raise SystemExit("not a format 3 delta")
    r = Reader(delta, 8)
    packed = defaultdict(int)
    raw = defaultdict(int)
    transform = r.varint()
    head_start = 8
    regions = moves = 0
    if transform == 1:
        r.varint()
        r.varint()
        regions = r.varint()
        for _ in range(regions):
            for _ in range(4):
                r.varint()
        moves_size = r.varint()
        frame = r.take(r.varint())
        moves = Reader(unzstd(frame, moves_size)).varint()
    packed["transform"] = r.at - head_start
    secs = sections(new)
    image_lo, image_hi = image_range(new)
    changed = defaultdict(int)
    literal = defaultdict(int)
    kinds = defaultdict(int)
    at_new = 0
    segments = predicted = 0
    by_kind = defaultdict(int)
    changed_predicted = defaultdict(int)
    while r.at < len(delta):
        seg_start = r.at
        kind = r.varint()
        output, control, diff, runs, changes = (r.varint() for _ in range(5))
        sizes = [r.varint() for _ in range(4)]
        packed["segment headers"] += r.at - seg_start
        frames = [r.take(n) for n in sizes]
        for name, n in zip(("control", "runs", "changes", "literal"), sizes):
            packed[name] += n
        raw["control"] += control
        raw["runs"] += runs
        raw["changes"] += changes
        raw["literal"] += output - diff
        segments += 1
        predicted += kind
        ops = Reader(unzstd(frames[0], control))
        run = Reader(unzstd(frames[1], runs))
        # Positions in the new file of the segment's differences, in order.
        diff_at = []
        for_lit = []
        while ops.at < len(ops.data):
            ops.varint()
            add, lit = ops.varint(), ops.varint()
            diff_at.append((at_new, add))
            at_new += add
            for_lit.append((at_new, lit))
            at_new += lit
        for start, n in for_lit:
            for p in range(start, start + n):
                literal[section_of(secs, p)[0]] += 1
        flat = (p for start, n in diff_at for p in range(start, start + n))
        while run.at < len(run.data):
            zeros, count = run.varint(), run.varint()
            for _ in range(zeros):
                next(flat)
            for _ in range(count):
                p = next(flat)
                name, k = section_of(secs, p)
                changed[name] += 1
                what = code_kind(new, p) if k == "code" else data_kind(new, p, image_lo, image_hi)
                kinds[(name, what)] += 1
                by_kind[kind] += 1
                changed_predicted[name] += kind
    total = len(delta)
    if 8 + sum(packed.values()) != total or at_new != len(new):
        raise SystemExit("the delta does not parse as one of this new file")
    print(f"delta {total} bytes, {segments} segments ({predicted} predicted), "
          f"transform: {regions} regions, {moves} moves")
    for name in ("transform", "segment headers", "control", "runs", "changes", "literal"):
        extra = f" (raw {raw[name]})" if name in raw else ""
        print(f"  {name:16s} {packed[name]:9d} {100 * packed[name] / total:5.1f} %{extra}")
    print(f"changed difference bytes: {by_kind[1]} in predicted segments, "
          f"{by_kind[0]} in the others")
    print("changed difference bytes (of them in predicted segments) / literal bytes by section:")
    for name in sorted(set(changed) | set(literal), key=lambda n: -(changed[n] + literal[n])):
        print(f"  {name:16s} {changed[name]:9d} ({changed_predicted[name]:9d}) {literal[name]:9d}")
    print("changed difference bytes by section and what they look like (the first 12):")
    for (name, what), n in sorted(kinds.items(), key=lambda kv: -kv[1])[:12]:
        print(f"  {name:16s} {what:16s} {n:9d}")


if __name__ == "__main__":
    main()
