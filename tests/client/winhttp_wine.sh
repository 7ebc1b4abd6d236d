#!/usr/bin/env bash
# The Windows client (WinHTTP) under Wine against nginx on loopback, serving
# a releases folder made by the host publisher from the whole-update test
# packages: the check offers the patch for the installed 1.0, the download
# gives exactly its bytes and resumes a part left on disk, and a feed changed
# after it was signed is refused.
#
# usage: winhttp_wine.sh PUBLISH PRIVATE_KEY CLIENT_EXE FIXTURES_DIR NGINX WORK_DIR
set -euo pipefail
publish=$1 key=$2 client=$3 fixtures=$4 nginx=$5 work=$6
export WINEDEBUG=-all
. "$(dirname "$0")/../../scripts/serve-folder.sh"
rm -rf "$work"
mkdir -p "$work/releases" "$work/nginx" "$work/game"
releases=$work/releases
cp "$fixtures/published-1.0.zip" "$releases/update-1.0.zip"
cp "$fixtures/published-1.0.manifest" "$releases/update-1.0.zip.manifest"
cp "$fixtures/published-2.0.zip" "$releases/update-2.0.zip"
cp "$fixtures/published-2.0.manifest" "$releases/update-2.0.zip.manifest"
cp "$fixtures/published-patch-2.0.zip" "$releases/patch-1.0-2.0.zip"
cp "$fixtures/published-patch-2.0.manifest" "$releases/patch-1.0-2.0.zip.manifest"
"$publish" feed "$releases" --version 2.0 --key "$key" --sequence 5 >/dev/null
unzip -p "$releases/update-1.0.zip" Brackmoss/.brackmoss-install > "$work/game/.brackmoss-install"

serve_folder "$work/nginx" "$releases" "$nginx"
port=$serve_port

url="http://127.0.0.1:$port/brackmoss-feed.txt"
where=("$url" "Z:$work/game" "Z:$work/state" "Z:$work/downloads")
fail() { echo "FAILED: $*" >&2; exit 1; }
size=$(stat -c %s "$releases/patch-1.0-2.0.zip")

out=$(wine "$client" check "${where[@]}" | tr -d '\r')
expected="status=patch
version=2.0
size=$size
url=http://127.0.0.1:$port/patch-1.0-2.0.zip"
[ "$out" = "$expected" ] || fail "check printed: $out"

# A part left by an earlier run is resumed, not fetched again.
mkdir -p "$work/downloads"
head -c 1000 "$releases/patch-1.0-2.0.zip" > "$work/downloads/published-patch-2.0.zip.part"
out=$(wine "$client" download "${where[@]}" | tr -d '\r')
grep -qx "received=$((size - 1000))" <<<"$out" || fail "download printed: $out"
cmp "$releases/patch-1.0-2.0.zip" "$work/downloads/published-patch-2.0.zip" ||
  fail "the download differs from the patch"

# A feed changed after it was signed is refused.
sed -i 's/^sequence\t5$/sequence\t6/' "$releases/brackmoss-feed.txt"
if err=$(wine "$client" check "${where[@]}" 2>&1 >/dev/null); then fail "tampered feed accepted"; fi
grep -q "refusing the feed: feed signature INVALID" <<<"$err" || fail "check said: $err"
echo "WinHTTP client under Wine: check, resumed download and a tampered feed: OK"
