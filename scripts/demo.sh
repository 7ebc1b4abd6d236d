#!/usr/bin/env bash
# Builds the updater and runs it as the game would. For now it shows the
# updater's refusal of a bare start: the log of a run without arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target brackmoss-updater >/dev/null
out="$PWD/out/demo"
rm -rf "$out" && mkdir -p "$out"
set +e
TEMP="$out" build/linux-release/brackmoss-updater
code=$?
set -e
echo "exit code: $code"
echo "--- $out/brackmoss_updater.log"
cat "$out/brackmoss_updater.log"
