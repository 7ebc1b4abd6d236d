#!/usr/bin/env bash
# Runs every test: the Linux build, the Linux build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build under Wine, the fuzz targets
# (built by clang 14) replaying their corpora, the static checks, and the demo
# as a last end-to-end run of the release build. Installs the Debian packages
# it needs first (as root), or prints the install line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export WINEDEBUG=-all

jobs=$(nproc)
for preset in linux-debug linux-asan mingw-release fuzz; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== lint"
scripts/lint.sh
echo "=== demo"
scripts/demo.sh >/dev/null
echo "demo: update installed and relaunched"
