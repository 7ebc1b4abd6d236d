#!/usr/bin/env bash
# The two SDK folders as a studio gets them: `cmake --install` of the Windows
# build and of a Linux release build into a fresh folder, each holding exactly
# the files its SDK.txt names, its release artefacts split from their debug
# files in debug/ with valid debug links. From them, as a Linux build agent
# would: the README's release block (the publisher of the Linux folder, the
# updater of the Windows folder), the README's link lines of both targets,
# the MSVC import library, the Linux shared library beside a program, and the
# Windows folder's programs under Wine in a fresh prefix.
#
# usage: sdk_install_wine.sh CMAKE README WINDOWS_BUILD LINUX_BUILD PUBLIC_KEY SIGNING_KEY
#                            OBJDUMP OBJCOPY WORK_DIR
set -euo pipefail
cmake=$1 readme=$2 windows_build=$3 linux_build=$4 pubkey=$5 signing_key=$6
objdump=$7 objcopy=$8 work=$9
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# (The scripts called below wait for their own prefixes' servers.)
. "$(dirname "$0")/../support/fresh_work_wine.sh"
mkdir -p "$work"
cd "$work"
sdk=$work/agent/sdk
"$cmake" --install "$linux_build" --prefix "$sdk/linux" >install-linux.log 2>&1 ||
  fail "installing the Linux SDK: $(cat install-linux.log)"
"$cmake" --install "$windows_build" --prefix "$sdk/windows" >install-windows.log 2>&1 ||
  fail "installing the Windows SDK: $(cat install-windows.log)"

# Every file where the SDK promises it, nothing more, and SDK.txt names each.
layout() {  # DIR EXPECTED_FILE...
  local dir=$1 actual expected file
  shift
  actual=$(cd "$dir" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  diff -u <(echo "$expected") <(echo "$actual") >&2 || fail "$dir: not the SDK's files (- missing, + extra)"
  for file in "$@"; do
    [ "$file" = SDK.txt ] || grep -qF "$file" "$dir/SDK.txt" || fail "$dir/SDK.txt does not name $file"
  done
}
layout "$sdk/linux" SDK.txt include/brackmoss_client.h lib/libbrackmoss_client_static.a \
  bin/brackmoss-updater bin/brackmoss-client bin/libbrackmoss_client.so bin/brackmoss-publish \
  debug/brackmoss-updater.debug debug/brackmoss-client.debug \
  debug/libbrackmoss_client.so.debug debug/brackmoss-publish.debug
layout "$sdk/windows" SDK.txt include/brackmoss_client.h lib/libbrackmoss_client_static.a \
  lib/libbrackmoss_client.dll.a lib/brackmoss_client.lib lib/brackmoss_client.def \
  bin/brackmoss-updater.exe bin/brackmoss-client.exe bin/brackmoss_client.dll \
  debug/brackmoss-updater.exe.debug debug/brackmoss-client.exe.debug \
  debug/brackmoss_client.dll.debug
grep -q '^Brackmoss updater [0-9.]*: SDK for Windows' "$sdk/windows/SDK.txt" ||
  fail "the Windows SDK.txt is not the Windows one"
grep -q '^Brackmoss updater [0-9.]*: SDK for Linux' "$sdk/linux/SDK.txt" ||
  fail "the Linux SDK.txt is not the Linux one"
for f in bin/brackmoss-updater bin/brackmoss-client bin/brackmoss-publish; do
  [ -x "$sdk/linux/$f" ] || fail "$f of the Linux SDK is not executable"
done
grep -q 'file format elf64-x86-64' <<<"$(objdump -f "$sdk/linux/bin/brackmoss-updater")" ||
  fail "the Linux SDK's updater is not an x86-64 ELF file"
grep -q 'file format pei-x86-64' <<<"$("$objdump" -f "$sdk/windows/bin/brackmoss-updater.exe")" ||
  fail "the Windows SDK's updater is not an x86-64 PE file"

"$source_dir/tests/release/debug_split.sh" --debug-dir "$sdk/linux/debug" objdump objcopy \
  "$work/split-linux" "$sdk/linux/bin/"* >split-linux.log 2>&1 ||
  fail "the Linux SDK's debug files: $(cat split-linux.log)"
"$source_dir/tests/release/debug_split.sh" --debug-dir "$sdk/windows/debug" "$objdump" "$objcopy" \
  "$work/split-windows" "$sdk/windows/bin/"* >split-windows.log 2>&1 ||
  fail "the Windows SDK's debug files: $(cat split-windows.log)"

# The README's release block on the agent's folder: no brackmoss-publish on
# PATH but the SDK's, no updater anywhere but in the Windows SDK.
block=$(awk '
  $0 == "<!-- tested: release -->" { want = 1; next }
  want && $0 == "```sh" { inside = 1; next }
  inside && $0 == "```" { exit }
  inside { print }' "$readme")
[ -n "$block" ] || fail "the README has no release block"
agent=$work/agent
mkdir -p "$agent/build/data"
printf 'MZ the game' >"$agent/build/Brackmoss.exe"
printf 'symbols stay home' >"$agent/build/Brackmoss.pdb"
head -c 100000 /dev/urandom >"$agent/build/data/level1.pak"
cp "$pubkey" "$agent/studio-public.pem"
key=$(openssl pkey -in "$signing_key" -aes256 -passout pass:agent-secret)
clean_path=/usr/local/bin:/usr/bin:/bin
PATH=$clean_path command -v brackmoss-publish >/dev/null && fail "a brackmoss-publish is on $clean_path"
code=0
(cd "$agent" && env -i HOME="$HOME" PATH=$clean_path STUDIO_KEY="$key" \
  STUDIO_KEY_PASSPHRASE=agent-secret bash -euc "$block") >release.log 2>&1 || code=$?
[ "$code" = 0 ] || fail "the README's release block ended with $code: $(cat release.log)"
grep -q 'verify: sound' release.log || fail "the release gate did not pass: $(cat release.log)"
grep -q '  sdk/windows/bin/brackmoss-updater\.exe$' release.log ||
  fail "key-info did not read the Windows SDK's updater: $(cat release.log)"
[ -s "$agent/update-2.3.1.zip.manifest" ] || fail "no manifest written"

# The README's link lines from each SDK folder (a fresh prefix for Windows).
caller=$source_dir/tests/client/c_caller.c
for target in linux windows; do
  dll=
  [ "$target" = windows ] && dll=$sdk/windows/bin/brackmoss_client.dll
  "$source_dir/tests/client/client_link_readme.sh" "$target" "$readme" \
    "$sdk/$target/include/brackmoss_client.h" "$sdk/$target/lib/libbrackmoss_client_static.a" \
    "$caller" "$work/link-$target" "$dll" "$objdump" >"link-$target.log" 2>&1 ||
    fail "the README's link lines from the $target SDK: $(cat "link-$target.log")"
done
"$source_dir/tests/client/msvc_import_wine.sh" "$sdk/windows/bin/brackmoss_client.dll" \
  "$sdk/windows/lib/brackmoss_client.def" "$sdk/windows/lib/brackmoss_client.lib" \
  "$sdk/windows/include" "$objdump" "$work/msvc" >msvc.log 2>&1 ||
  fail "the Visual Studio import library of the SDK: $(cat msvc.log)"

# The Linux shared library beside a game's executable, as SDK.txt says.
mkdir -p game-linux
cc -Wall -Werror -I"$sdk/linux/include" "$caller" "$sdk/linux/bin/libbrackmoss_client.so" \
  -Wl,-rpath,'$ORIGIN' -o game-linux/game
cp "$sdk/linux/bin/libbrackmoss_client.so" game-linux/
answer=$(game-linux/game "$work/run-linux" 2>&1) || fail "the game on the shared library: $answer"
[ "$answer" = "client ok" ] || fail "the game on the shared library answered: $answer"
"$sdk/linux/bin/brackmoss-client" status "$work/run-linux/game" "$work/run-linux/state" \
  >status-linux.log 2>&1 || fail "the Linux client command: $(cat status-linux.log)"
grep -qx 'update=none' status-linux.log || fail "the Linux client command's status: $(cat status-linux.log)"

# The Windows programs from the SDK folder in a fresh Wine prefix.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH
mkdir -p game-windows
code=0
wine "$sdk/windows/bin/brackmoss-updater.exe" --recover "Z:$work/game-windows" >wine-updater.log 2>&1 ||
  code=$?
[ "$code" = 0 ] || fail "the SDK's updater under Wine ended with $code: $(cat wine-updater.log)"
code=0
wine "$sdk/windows/bin/brackmoss-client.exe" status "Z:$work/game-windows" "Z:$work/state-windows" \
  >wine-client.log 2>wine-client.err || code=$?
[ "$code" = 0 ] || fail "the SDK's client command under Wine ended with $code: $(cat wine-client.log wine-client.err)"
grep -qx 'update=none' <<<"$(tr -d '\r' <wine-client.log)" ||
  fail "the SDK's client command's status: $(cat wine-client.log)"
if find "$WINEPREFIX" -iname 'lib*.dll' | grep -Ei 'libstdc|libgcc|libwinpthread' >/dev/null; then
  fail "the prefix holds a MinGW DLL"
fi
echo "both SDK folders installed and checked; the release block and the link lines ran from them"
