#!/usr/bin/env bash
# The whole-update test package made by the studio's own tools: version 2.0
# (from make_fixtures.py's v2/, its hand-written marker left out) packed by
# `brackmoss-publish pack`, signed by `sign` and checked by `verify`.
#
# usage: make_published_fixture.sh PUBLISH PRIVATE_KEY PUBLIC_KEY EXE_NAME FIXTURES_DIR
# Writes into FIXTURES_DIR: published-build/, published-2.0.zip,
# published-2.0.manifest, published-verify.txt (verify's report and exit code).
set -euo pipefail
publish=$1 key=$2 pubkey=$3 exe=$4 out=$5
build=$out/published-build
archive=$out/published-2.0.zip
rm -rf "$build" "$archive"
cp -r "$out/v2" "$build"
rm -f "$build/.brackmoss-install"
"$publish" pack "$build" -o "$archive" --exe "$exe"
"$publish" sign --key "$key" --version 2.0 --filename published-2.0.zip "$archive" \
  > "$out/published-2.0.manifest"
field() { sed -n "s/^$1=//p" "$out/published-2.0.manifest"; }
set +e
"$publish" verify --key "$pubkey" --version 2.0 --filename published-2.0.zip \
  --sha256 "$(field sha256)" --signature "$(field signature_hex)" --exe "$exe" "$archive" \
  > "$out/published-verify.txt" 2>&1
echo "exit code $?" >> "$out/published-verify.txt"
