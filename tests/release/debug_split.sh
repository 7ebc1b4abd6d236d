#!/usr/bin/env bash
# The release artefacts (PE or ELF) carry no DWARF sections and no symbol
# table; each one's debug information and symbols are in NAME.debug beside it
# (or in DEBUG_DIR, as an SDK folder keeps them), and its .gnu_debuglink
# names that file with the CRC-32 of its bytes, as debuggers check it.
#
# usage: debug_split.sh [--debug-dir DEBUG_DIR] OBJDUMP OBJCOPY WORK_DIR ARTEFACT...
set -euo pipefail
debug_dir=
if [ "${1:-}" = --debug-dir ]; then
  debug_dir=$2
  shift 2
fi
objdump=$1 objcopy=$2 work=$3
shift 3
fail() { echo "FAILED: $*" >&2; exit 1; }
sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }
rm -rf "$work"
mkdir -p "$work"
for artefact in "$@"; do
  name=$(basename "$artefact")
  debug=${debug_dir:-$(dirname "$artefact")}/$name.debug
  [ -f "$debug" ] || fail "$name: no $debug"
  shipped=$(sections "$artefact")
  kept=$(sections "$debug")
  if grep -q '^\.debug_' <<<"$shipped"; then
    fail "$name still carries $(grep '^\.debug_' <<<"$shipped" | tr '\n' ' ')"
  fi
  grep -qx '\.text' <<<"$shipped" || fail "$name lost its code"
  for section in .debug_info .debug_line .debug_abbrev; do
    grep -qx "$section" <<<"$kept" || fail "$name.debug holds no $section"
  done
  if grep -q 'file format elf' <<<"$("$objdump" -f "$artefact")"; then
    # ELF: the dynamic symbols stay, as the loader needs them; .symtab goes
    # (objdump -h does not list it).
    symtab() { grep -q '] \.symtab ' <<<"$(readelf -SW "$1")"; }
    if symtab "$artefact"; then
      fail "$name still carries its symbol table"
    fi
    symtab "$debug" || fail "$name.debug holds no symbol table"
  else
    if grep -q HAS_SYMS <<<"$("$objdump" -f "$artefact")"; then
      fail "$name still carries its symbol table"
    fi
    grep -q HAS_SYMS <<<"$("$objdump" -f "$debug")" || fail "$name.debug holds no symbol table"
  fi
  grep -qx '\.gnu_debuglink' <<<"$shipped" || fail "$name has no debug link"
  "$objcopy" --dump-section ".gnu_debuglink=$work/$name.link" "$artefact" "$work/$name.copy"
  python3 - "$work/$name.link" "$debug" "$name.debug" <<'PY' || fail "$name: its debug link is wrong"
import sys, zlib
link = open(sys.argv[1], "rb").read()
end = link.index(b"\0")
named = link[:end].decode()
crc_at = (end + 4) & ~3
crc = int.from_bytes(link[crc_at:crc_at + 4], "little")
actual = zlib.crc32(open(sys.argv[2], "rb").read())
if named != sys.argv[3]:
    sys.exit(f"the link names {named!r}, not {sys.argv[3]!r}")
if crc != actual:
    sys.exit(f"the link's CRC {crc:08x} is not the debug file's {actual:08x}")
PY
done
echo "debug information split off $# artefacts"
