#!/usr/bin/env bash
# The import library an MSVC link uses: the .def names exactly the functions
# the DLL exports, and a C program compiled for the MSVC ABI and linked
# against the .lib with lld-link (no mingw part in it) loads the DLL under
# Wine and calls through it.
#
# usage: msvc_import_wine.sh DLL DEF LIB HEADER_DIR OBJDUMP WORK_DIR
set -euo pipefail
dll=$1 def=$2 lib=$3 include=$4 objdump=$5 work=$6
export WINEDEBUG=-all
. "$(dirname "$0")/../support/fresh_work_wine.sh"
mkdir -p "$work"

# The DLL's export name table, against the .def's EXPORTS.
"$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([A-Za-z_0-9]*\).*/\1/p' | sort >"$work/dll"
sed -n '/^EXPORTS/,$p' "$def" | sed -n 's/^[[:space:]]\{1,\}\([A-Za-z_0-9]*\).*/\1/p' | sort >"$work/def"
[ -s "$work/def" ] || fail "no export in $def"
diff -u "$work/def" "$work/dll" >&2 || fail "the .def and the DLL's exports differ"

# No C runtime: the MSVC one is not on this machine, and the test is the
# import library. The entry's return value is the process's exit code.
cat >"$work/caller.c" <<'C'
#include "brackmoss_client.h"
int entry(void) {
  /* A null argument is refused, and a null client has no error text. */
  if (bmc_create(0, 0, 0, 0) != 0) return 10;
  if (bmc_check(0, 0, 0) != BMC_MISUSE) return 11;
  bmc_destroy(0);
  bmc_cancel(0);
  const char* version = bmc_offer_version(0);
  if (version == 0 || version[0] != 0) return 12;
  return 42;
}
C
clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -Wall -Werror \
  -I"$include" -c "$work/caller.c" -o "$work/caller.obj"
lld-link /nologo /nodefaultlib /entry:entry /subsystem:console /out:"$work/caller.exe" \
  "$work/caller.obj" "$lib"
"$objdump" -p "$work/caller.exe" | grep -q "DLL Name: brackmoss_client.dll" ||
  fail "caller.exe does not import brackmoss_client.dll"

cp "$dll" "$work/"
export WINEPREFIX=$work/prefix
# The mingw runtime the DLL may still import, from the cross compiler.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
export WINEPATH="Z:$gcc_dir;Z:/usr/x86_64-w64-mingw32/lib"
code=0
(cd "$work" && wine caller.exe >/dev/null 2>&1) || code=$?
[ "$code" = 42 ] || fail "caller.exe ended with $code, expected 42"
echo "ok"
