#!/usr/bin/env bash
# Runs the benchmarks and prints each result as a ratio to a peer measured in
# the same run. Usage: bench/run.sh [benchmark...]  (default: all)
#   digest   archive_sha256_hex vs `openssl dgst -sha256` on one file
#            (BENCH_DIGEST_MIB, default 1024 MiB)
#   extract  extract_archive vs `bsdtar -xf` and `unzip -q` on a game-like archive
#            (BENCH_EXTRACT_SCALE, default 1.0: about 1 GiB; the archive is made
#            once by make_game_archive.py and kept in BENCH_DIR for later runs)
# Builds an optimised tree in build/bench first. To add a benchmark: write a bench_*
# program, add_benchmark() it in CMakeLists.txt, and add a bench_<name>
# function here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
work=${BENCH_DIR:-${TMPDIR:-/tmp}}/brackmoss-bench.$$
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

# Seconds of wall time that a command takes, start-up included, timed the
# same way for both sides; its output goes to $work/out.
seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/out"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# Best of three for each side, the two alternating so drift hits both alike.
bench_digest() {
  local mib=${BENCH_DIGEST_MIB:-1024} file=$work/digest.bin
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
  cat "$file" >/dev/null  # into the page cache, so both read from memory
  local ours=999999 peer=999999 rss=0 line t sum=""
  for _ in 1 2 3; do
    t=$(seconds_of "$build/bench/bench_digest" "$file")
    line=$(cat "$work/out")
    rss=$(cut -d' ' -f3 <<<"$line")
    sum=$(cut -d' ' -f4 <<<"$line")
    ours=$(echo "if ($t < $ours) $t else $ours" | bc -l)
    t=$(seconds_of openssl dgst -sha256 "$file")
    peer=$(echo "if ($t < $peer) $t else $peer" | bc -l)
  done
  local expected
  expected=$(openssl dgst -sha256 -r "$file" | cut -c1-64)
  if [[ $sum != "$expected" ]]; then
    echo "digest: WRONG DIGEST $sum, openssl says $expected" >&2
    return 1
  fi
  printf 'digest: %d MiB  archive_sha256_hex %.0f MiB/s  openssl dgst %.0f MiB/s  ratio %.2fx  max RSS %d KiB\n' \
    "$mib" "$(echo "$mib / $ours" | bc -l)" "$(echo "$mib / $peer" | bc -l)" \
    "$(echo "$peer / $ours" | bc -l)" "$rss"
}

# Best of two runs each; the program runs the three extractors itself and
# prints seconds, peak RSS and the ratios.
bench_extract() {
  local scale=${BENCH_EXTRACT_SCALE:-1.0}
  local archive=${BENCH_DIR:-${TMPDIR:-/tmp}}/brackmoss-game-$scale.zip
  [[ -f $archive ]] || python3 "$root/bench/make_game_archive.py" "$archive" "$scale"
  echo "extract: $archive ($(du -hL "$archive" | cut -f1))"
  "$build/bench/bench_extract" "$archive" "$work" 2
}

benchmarks=("$@")
[[ ${#benchmarks[@]} -gt 0 ]] || benchmarks=(digest extract)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null 2>&1
cmake --build "$build" -j2 --target "${benchmarks[@]/#/bench_}" >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
for name in "${benchmarks[@]}"; do
  "bench_$name"
done
