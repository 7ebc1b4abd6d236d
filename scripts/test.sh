#!/usr/bin/env bash
# Runs every test: the Linux build, the Linux build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the ZIP reader and extraction tests over zlib's
# inflate (the builds use ISA-L's), the Windows build under Wine, the fuzz
# targets (built by clang 14) replaying their corpora over both inflates, the
# static checks, and the demo as a last end-to-end run of the release build. Installs the Debian packages
# it needs first (as root), or prints the install line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export WINEDEBUG=-all
# Wine makes its prefix on its first start. Two tests starting it at once on
# a fresh machine trip over each other, so it is made here, once, first.
wineboot --init >/dev/null 2>&1 || true
wineserver -w || true

jobs=$(nproc)
for preset in linux-debug linux-asan mingw-release fuzz; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== the SDK folders (README: The SDK folders)"
# The Windows build is done above; the Linux release build is the demo's.
CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --workflow --preset sdk-windows >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --workflow --preset sdk-linux >/dev/null
ls out/sdk/windows/bin/brackmoss-updater.exe out/sdk/linux/bin/brackmoss-publish

echo "=== linux-zlib (the ZIP reader and extraction over zlib)"
cmake --preset linux-zlib >/dev/null
cmake --build --preset linux-zlib -j "$jobs" --target zip_tests staging_tests
build/linux-zlib/zip_tests --gtest_brief=1
build/linux-zlib/staging_tests --gtest_brief=1

echo "=== lint"
scripts/lint.sh
echo "=== demo"
scripts/demo.sh >/dev/null
echo "demo: update installed and relaunched"
