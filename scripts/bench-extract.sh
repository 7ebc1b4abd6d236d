#!/usr/bin/env bash
# Extraction benchmark: builds the release configuration, generates a game-like
# archive of about 1 GiB (once; SCALE shrinks it) and extracts it with the
# updater's code, bsdtar and unzip in one run.
#   scripts/bench-extract.sh [WORK_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
work=${1:-${TMPDIR:-/tmp}/brackmoss-bench}
runs=${2:-1}
scale=${SCALE:-1.0}
mkdir -p "$work"

# --- extraction
# g++ 12 at -O2 gives a false -Wrestrict inside libstdc++ string code; the
# benchmark does not need -Werror.
cmake --preset linux-release -DUPDATER_WERROR=OFF >/dev/null
cmake --build --preset linux-release -j2 --target extract_bench
archive="$work/game-$scale.zip"
[ -f "$archive" ] || python3 bench/make_game_archive.py "$archive" "$scale"
echo "archive: $archive ($(du -h "$archive" | cut -f1))"
build/linux-release/bench/extract_bench "$archive" "$work" "$runs"
