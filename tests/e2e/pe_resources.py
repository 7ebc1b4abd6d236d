#!/usr/bin/env python3
"""Reads the version resource and the application manifest back from a built
Windows program or DLL and checks them against what the build promises.

usage: pe_resources.py FILE VERSION manifest|no-manifest
"""
import os
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION, RT_MANIFEST = 16, 24
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def fail(message):
    sys.exit(f"FAILED: {os.path.basename(sys.argv[1])}: {message}")


def rsrc_section(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for i in range(sections):
        name, _, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            return data[raw:raw + raw_size], rva
    fail("no .rsrc section")


def resources(data):
    """{(type, id): bytes} of the resource tree's first language of each."""
    rsrc, rva = rsrc_section(data)

    def entries(offset):
        named, ids = struct.unpack_from("<12xHH", rsrc, offset)
        for i in range(named + ids):
            key, target = struct.unpack_from("<II", rsrc, offset + 16 + 8 * i)
            yield key, target

    found = {}
    for rtype, sub in entries(0):
        for rid, lang in entries(sub & 0x7FFFFFFF):
            _, leaf = next(entries(lang & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", rsrc, leaf)
            start = data_rva - rva
            found[(rtype, rid)] = rsrc[start:start + size]
    return found


def version_strings(block):
    """The fixed file info's versions and the StringFileInfo's values."""
    sig = struct.pack("<I", 0xFEEF04BD)
    at = block.find(sig)
    if at < 0:
        fail("no VS_FIXEDFILEINFO in the version resource")
    file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<4I", block, at + 8)
    fixed = {
        "file": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product": (prod_ms >> 16, prod_ms & 0xFFFF, prod_ls >> 16, prod_ls & 0xFFFF),
    }
    strings = {}

    def walk(offset, end):
        while offset + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, offset)
            if length == 0:
                return
            key_end = offset + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[offset + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if kind == 1 and value_length:
                raw = block[value_at:value_at + 2 * value_length]
                strings[key] = raw.decode("utf-16-le").rstrip("\0")
            elif key in ("StringFileInfo",) or len(key) == 8:
                walk(value_at, offset + length)
            offset = (offset + length + 3) & ~3

    header_end = at + 52
    walk((header_end + 3) & ~3, len(block))
    return fixed, strings


def main():
    path, version, want_manifest = sys.argv[1], sys.argv[2], sys.argv[3] == "manifest"
    with open(path, "rb") as f:
        found = resources(f.read())
    versions = [(t, i) for (t, i) in found if t == RT_VERSION]
    if len(versions) != 1:
        fail(f"{len(versions)} version resources, expected 1")
    fixed, strings = version_strings(found[versions[0]])
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    for which in ("file", "product"):
        if fixed[which] != numbers:
            fail(f"fixed {which} version {fixed[which]}, expected {numbers}")
    expected = {"FileVersion": version, "ProductVersion": version,
                "OriginalFilename": os.path.basename(path)}
    for key, value in expected.items():
        if strings.get(key) != value:
            fail(f"{key} is {strings.get(key)!r}, expected {value!r}")
    if not strings.get("FileDescription"):
        fail("no FileDescription")

    manifests = [(t, i) for (t, i) in found if t == RT_MANIFEST]
    if not want_manifest:
        if manifests:
            fail("a DLL with a manifest resource")
        return
    if manifests != [(RT_MANIFEST, 1)]:
        fail(f"manifest resources {manifests}, expected one of id 1")
    root = ET.fromstring(found[manifests[0]])
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        fail(f"execution level {levels}, expected asInvoker")
    oses = [e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")]
    if WIN10 not in oses:
        fail(f"supported OS list {oses} lacks Windows 10 and 11")
    long_paths = [e.text for e in root.iter() if e.tag.endswith("}longPathAware")]
    if long_paths != ["true"]:
        fail(f"longPathAware {long_paths}, expected true")


if __name__ == "__main__":
    main()
