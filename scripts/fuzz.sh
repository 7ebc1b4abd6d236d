#!/usr/bin/env bash
# Fuzzes each target (or the ones named) for a given time:
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 300 zip_reader
# New inputs go to build/fuzz/corpus-new/<target>; a crash is written as
# crash-* in the current directory. Copy a crashing input into
# fuzz/corpus/<target>/ once fixed, so the test command replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do t=$(basename "$f" _fuzz.cc); targets+=("$t"); done
fi
for t in "${targets[@]}"; do
  work="build/fuzz/corpus-new/$t"
  mkdir -p "$work"
  echo "=== $t for ${seconds}s"
  # A single allocation above 256 MiB is a finding: no input here needs one.
  "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -max_len=16384 -rss_limit_mb=1024 -malloc_limit_mb=256 \
    "$work" "fuzz/corpus/$t" 2>&1 | grep -E '^(stat::number_of_executed_units|==|SUMMARY)' || true
done
