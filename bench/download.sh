#!/usr/bin/env bash
# The update client's download against curl fetching the same package from
# the same nginx on loopback, in the same run: throughput and peak memory
# (max RSS). The package is a stored (level 0) full package of about
# BENCH_DOWNLOAD_MB MiB (default 1024) of the machine's own shared
# libraries, packed, signed and put in a feed by brackmoss-publish.
#
# usage: bench/download.sh   (builds linux-release; writes under out/bench-download)
#   BENCH_CPUS=2 bench/download.sh   both sides pinned to the first 2 cores (taskset)
#   BENCH_JOBS=N                     build jobs (default 6: the machine is shared)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/serve-folder.sh
scripts/install-deps.sh >/dev/null
mb=${BENCH_DOWNLOAD_MB:-1024}
cmake --preset linux-release >/dev/null 2>&1
cmake --build --preset linux-release -j "${BENCH_JOBS:-6}" --target brackmoss-client brackmoss-publish >/dev/null
bin=$PWD/build/linux-release
out=$PWD/out/bench-download
rm -rf "$out"
mkdir -p "$out/build/data" "$out/releases" "$out/nginx" "$out/game" "$out/ours" "$out/peer"

# Real files nobody here made: the system's libraries, copied round until
# the build holds $mb MiB.
mapfile -t libs < <(find /usr/lib /usr/lib64 -type f -name '*.so*' -size +100k 2>/dev/null | LC_ALL=C sort)
total=0 i=0 round=0
while [ "$total" -lt $((mb << 20)) ]; do
  f=${libs[$i]}
  cp "$f" "$out/build/data/$round-$i-$(basename "$f")"
  total=$((total + $(stat -c %s "$f")))
  i=$(((i + 1) % ${#libs[@]}))
  [ "$i" -eq 0 ] && round=$((round + 1))
done
printf 'game' > "$out/build/Game.exe"
key=$PWD/keys/dev-private.pem
"$bin/brackmoss-publish" pack "$out/build" -o "$out/releases/update-2.0.zip" --exe Game.exe \
  --level 0 --quiet
"$bin/brackmoss-publish" sign --key "$key" --version 2.0 --filename update-2.0.zip \
  "$out/releases/update-2.0.zip" > "$out/releases/update-2.0.zip.manifest"
"$bin/brackmoss-publish" feed "$out/releases" --version 2.0 --key "$key" >/dev/null
rm -rf "$out/build"
size=$(stat -c %s "$out/releases/update-2.0.zip")

serve_folder "$out/nginx" "$out/releases"
url=http://127.0.0.1:$serve_port

# Both sides on the same cores, when asked.
pin=()
cores=$(nproc)
if [ -n "${BENCH_CPUS:-}" ]; then
  pin=(taskset -c "0-$((BENCH_CPUS - 1))")
  cores=$BENCH_CPUS
fi
# Seconds and max RSS (KiB) of one run: "seconds kib".
measure() {
  /usr/bin/time -f '%e %M' -o "$out/time.txt" "${pin[@]}" "$@" >/dev/null
  cat "$out/time.txt"
}
best() {  # "s kib" lines -> the fastest line
  sort -n | head -1
}
ours_runs=() peer_runs=()
for run in 1 2; do
  rm -rf "$out/ours" "$out/state" "$out/peer/update-2.0.zip"
  ours_runs+=("$(measure "$bin/src/client/brackmoss-client" download "$url/brackmoss-feed.txt" "$out/game" \
    "$out/state" "$out/ours")")
  cmp -s "$out/ours/update-2.0.zip" "$out/releases/update-2.0.zip" || {
    echo "the client's download differs" >&2
    exit 1
  }
  peer_runs+=("$(measure curl -sS -o "$out/peer/update-2.0.zip" "$url/update-2.0.zip")")
done
read -r ours_s ours_kib < <(printf '%s\n' "${ours_runs[@]}" | best)
read -r peer_s peer_kib < <(printf '%s\n' "${peer_runs[@]}" | best)
python3 - "$size" "$ours_s" "$ours_kib" "$peer_s" "$peer_kib" "$cores" <<'PY'
import sys
size, ours_s, ours_kib, peer_s, peer_kib, cores = sys.argv[1:]
size = int(size); ours_s = float(ours_s); peer_s = float(peer_s)
mib = size / 2**20
ratio = peer_s / ours_s if ours_s > 0 else float("inf")
print(f"download of {mib:.0f} MiB from nginx on loopback on {cores} cores; best of 2 runs per side")
print(f"            s      MiB/s   peak RSS")
print(f"client  {ours_s:7.2f} {mib / ours_s:9.0f} {int(ours_kib) / 1024:7.1f} MiB  (check, download, SHA-256)")
print(f"curl    {peer_s:7.2f} {mib / peer_s:9.0f} {int(peer_kib) / 1024:7.1f} MiB  (download only)")
print(f"throughput client/curl {ratio:.2f}x: goal >= 0.9x, {'met' if ratio >= 0.9 else 'missed'}")
print(f"peak RSS {int(ours_kib) / 1024:.1f} MiB: goal <= 16 MiB, {'met' if int(ours_kib) <= 16 * 1024 else 'missed'}")
PY
