#!/usr/bin/env bash
# The whole-update test package made by the studio's own tools: version 2.0
# (from make_fixtures.py's v2/, its hand-written marker left out) packed by
# `brackmoss-publish pack`, signed by `sign` and checked by `verify` against
# the key built into the updater under test (a Linux binary or a Windows .exe).
#
# usage: make_published_fixture.sh PUBLISH PRIVATE_KEY PUBLIC_KEY EXE_NAME FIXTURES_DIR UPDATER
# Writes into FIXTURES_DIR: published-build/, published-2.0.zip,
# published-2.0.manifest, published-verify.txt (verify's report and exit code,
# and key-info's exit code on the public key and the updater); and version 1.0
# packed the same way (published-1.0.*), with the patch from it to 2.0
# (published-patch-2.0.*, published-patch-verify.txt).
set -euo pipefail
publish=$1 key=$2 pubkey=$3 exe=$4 out=$5 updater=$6
build=$out/published-build
archive=$out/published-2.0.zip
rm -rf "$build" "$archive"
cp -r "$out/v2" "$build"
rm -f "$build/.brackmoss-install"
"$publish" pack "$build" -o "$archive" --exe "$exe" --quiet
"$publish" sign --key "$key" --version 2.0 --filename published-2.0.zip "$archive" \
  > "$out/published-2.0.manifest"
set +e
"$publish" verify --updater "$updater" --manifest "$out/published-2.0.manifest" --exe "$exe" \
  "$archive" > "$out/published-verify.txt" 2>&1
echo "exit code $?" >> "$out/published-verify.txt"
"$publish" key-info "$pubkey" "$updater" > /dev/null 2>&1
echo "key-info exit code $?" >> "$out/published-verify.txt"

build1=$out/published-build-1.0
rm -rf "$build1"
cp -r "$out/v1" "$build1"
rm -f "$build1/.brackmoss-install"
"$publish" pack "$build1" -o "$out/published-1.0.zip" --exe "$exe" --quiet
"$publish" sign --key "$key" --version 1.0 --filename published-1.0.zip "$out/published-1.0.zip" \
  > "$out/published-1.0.manifest"
patch=$out/published-patch-2.0.zip
# The installation of 1.0 runs the updater under test (the package does not
# ship it): the patch's deltas are of the newest format that updater reads.
"$publish" pack "$build" -o "$patch" --exe "$exe" --base "$out/published-1.0.zip" \
  --base-updater "$updater" --quiet
"$publish" sign --key "$key" --version 2.0 --filename published-patch-2.0.zip "$patch" \
  > "$out/published-patch-2.0.manifest"
set +e
"$publish" verify --updater "$updater" --manifest "$out/published-patch-2.0.manifest" --exe "$exe" \
  --base "$out/published-1.0.zip" --base-updater "$updater" "$patch" \
  > "$out/published-patch-verify.txt" 2>&1
echo "exit code $?" >> "$out/published-patch-verify.txt"
