#!/usr/bin/env bash
# The README's link lines for the update client, run as written: every line
# of the block that follows "<!-- tested: link-TARGET -->" builds the C caller
# (tests/client/c_caller.c as game.c and game.cc) from include/, lib/ and
# bin/ the way a studio's build would, and the program it writes must answer
# "client ok". On Windows each program, and the DLL, must import system DLLs
# only, and runs under Wine in a fresh prefix that holds no MinGW DLL, with
# nothing beside it but what the line links (the DLL for the DLL's line).
#
# usage: client_link_readme.sh linux|windows README HEADER ARCHIVE CALLER_C WORK [DLL OBJDUMP]
set -euo pipefail
target=$1 readme=$2 header=$3 archive=$4 caller=$5 work=$6 dll=${7:-} objdump=${8:-}
. "$(dirname "$0")/../support/fresh_work_wine.sh"
mkdir -p "$work/include" "$work/lib" "$work/bin"
cp "$header" "$work/include/"
cp "$archive" "$work/lib/"
cp "$caller" "$work/game.c"
cp "$caller" "$work/game.cc"

block=$(awk -v mark="<!-- tested: link-$target -->" '
  $0 == mark { want = 1; next }
  want && $0 == "```sh" { inside = 1; next }
  inside && $0 == "```" { exit }
  inside { print }' "$readme")
[ -n "$block" ] || fail "the README has no block after <!-- tested: link-$target -->"

# What every Windows 10 and 11 machine has.
system_dlls='^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|bcrypt|crypt32|winhttp|ws2_32|user32|shell32|ole32|shlwapi|userenv|api-ms-win-.*)\.dll$'
check_imports() {  # FILE [ALSO_ALLOWED]
  local names name
  names=$("$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$names" ] || fail "$1: no import table read"
  while IFS= read -r name; do
    if ! echo "$name" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls" &&
       [ "$(echo "$name" | tr 'A-Z' 'a-z')" != "${2:-}" ]; then
      fail "$(basename "$1") imports $name, which a player's Windows does not have"
    fi
  done <<< "$names"
}

if [ "$target" = windows ]; then
  [ -n "$dll" ] && [ -n "$objdump" ] || fail "windows needs DLL and OBJDUMP"
  cp "$dll" "$work/bin/"
  check_imports "$work/bin/$(basename "$dll")"
  export WINEDEBUG=-all WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml="
  unset WINEPATH
fi

cd "$work"
count=0
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  count=$((count + 1))
  out=$(echo "$line" | sed -n 's/.* -o \([^ ]*\).*/\1/p')
  [ -n "$out" ] || fail "line $count writes no -o program: $line"
  rm -f "$out"
  sh -euc "$line" || fail "line $count does not build: $line"
  run=$work/run-$count
  if [ "$target" = windows ]; then
    check_imports "$out" brackmoss_client.dll
    app=$work/app-$count
    mkdir -p "$app"
    cp "$out" "$app/"
    case "$line" in *brackmoss_client.dll*) cp "bin/$(basename "$dll")" "$app/" ;; esac
    # stderr apart: a fresh prefix's first start reports its making there.
    answer=$(wine "$app/$out" "Z:$run" 2>"$app/stderr") ||
      fail "line $count: $out failed: $answer $(cat "$app/stderr")"
    answer=${answer%$'\r'}  # the Windows console's line end
    if find "$WINEPREFIX" -iname 'lib*.dll' | grep -Eiq 'libstdc|libgcc|libwinpthread'; then
      fail "the prefix holds a MinGW DLL"
    fi
  else
    answer=$("./$out" "$run" 2>&1) || fail "line $count: $out failed: $answer"
  fi
  [ "$answer" = "client ok" ] || fail "line $count: $out answered: $answer"
done <<< "$block"
[ "$count" -ge 2 ] || fail "the block has $count link lines, expected the C and the C++ one"
echo "README link lines for $target: $count built and ran"
