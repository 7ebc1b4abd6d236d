#!/usr/bin/env python3
"""Writes the seed archives of the zip_reader fuzz target into fuzz/corpus/zip_reader.

Each seed is small and shows one feature of the format: stored and deflated
data, directories, ZIP64 records, names in UTF-8 or code page 437 with an
Info-ZIP Unicode Path field, a repeated name, a comment, and a sparse archive
(the target's "GAP!" form) whose second entry lies beyond 4 GiB.
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "zip_reader")


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def extra(ident, data):
    return struct.pack("<HH", ident, len(data)) + data


def make_zip(entries, zip64=False, comment=b"", gap_after_first=0):
    """entries: (name bytes, data bytes, method, flags, central extra)."""
    out = b""
    central = b""
    offset = 0
    for i, (name, data, method, flags, cextra) in enumerate(entries):
        packed = deflate(data) if method == 8 else data
        crc = zlib.crc32(data)
        csize, usize = len(packed), len(data)
        if i == 0 and gap_after_first:
            # The entry's data is the run of zeros that the target inserts.
            csize = usize = gap_after_first
            crc = 0
            zeros = bytes(64 << 20)
            for _ in range(gap_after_first // len(zeros)):
                crc = zlib.crc32(zeros, crc)
        lextra = extra(1, struct.pack("<QQ", usize, csize)) if zip64 else b""
        big = 0xFFFFFFFF if zip64 else None
        local = struct.pack("<IHHHIIIIHH", 0x04034B50, 45 if zip64 else 20, flags, method, 0, crc,
                            big or csize, big or usize, len(name), len(lextra))
        out += local + name + lextra + packed
        cx = cextra
        if zip64:
            cx = extra(1, struct.pack("<QQQ", usize, csize, offset)) + cx
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 0x031E, 45 if zip64 else 20,
                               flags, method, 0, crc, big or csize, big or usize,
                               len(name), len(cx), 0, 0, 0, 0o100644 << 16,
                               big or offset) + name + cx
        if i == 0 and gap_after_first:
            first_end = len(out)
        offset = len(out) + (gap_after_first if gap_after_first else 0)
    directory_at = len(out) + gap_after_first
    out += central
    n = len(entries)
    if zip64:
        end64_at = len(out) + gap_after_first
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central),
                           directory_at)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64_at, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, len(comment)) + comment
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), directory_at,
                           len(comment)) + comment
    if gap_after_first:
        return b"GAP!" + struct.pack("<QQ", gap_after_first, first_end) + out
    return out


def unicode_path(raw, utf8):
    return extra(0x7075, b"\x01" + struct.pack("<I", zlib.crc32(raw)) + utf8)


def main():
    os.makedirs(OUT, exist_ok=True)
    text = b"The quick brown fox jumps over the lazy dog.\n" * 8
    seeds = {
        "empty.zip": make_zip([]),
        "stored.zip": make_zip([(b"Brackmoss/readme.txt", b"hello\n", 0, 0, b"")]),
        "deflate.zip": make_zip([(b"Brackmoss/", b"", 0, 0, b""),
                                 (b"Brackmoss/data/text.txt", text, 8, 0, b"")]),
        "zip64.zip": make_zip([(b"a.txt", b"stored", 0, 0, b""), (b"b.txt", text, 8, 0, b"")],
                              zip64=True),
        "utf8_name.zip": make_zip([("Brackmoss/caf\u00e9.txt".encode(), b"x", 0, 0x800, b"")]),
        "unicode_path.zip": make_zip([(b"caf\x82.txt", b"x", 0, 0,
                                       unicode_path(b"caf\x82.txt", "caf\u00e9.txt".encode()))]),
        "duplicate.zip": make_zip([(b"a", b"first", 0, 0, b""), (b"b", b"", 0, 0, b""),
                                   (b"a", b"second", 8, 0, b"")]),
        "comment.zip": make_zip([(b"x", b"PK\x05\x06", 0, 0, b"")],
                                comment=b"PK\x05\x06 a comment that looks like an end record"),
        # The first entry is 5 GiB of zeros; the second starts past 4 GiB.
        "sparse_zip64.zip": make_zip([(b"zeros.bin", b"", 0, 0, b""),
                                      (b"after.txt", b"x", 0, 0, b"")],
                                     zip64=True, gap_after_first=5 << 30),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
