#!/usr/bin/env bash
# The benchmarks, in one table: each measurement of the updater beside a
# common tool doing the same work on the same files in the same run, as a
# ratio, with the peak memory (max RSS) of both sides.
#
# usage: bench/run.sh [section...]   sections: digest extract update phases
#                                     files sweep crash patch hotfix realpatch
#                                     pack sources realpack (default: all
#                                     but realpack)
#   digest   archive_sha256_hex against `openssl dgst -sha256`, on the
#            game-like archive
#   extract  the updater's extraction against `bsdtar -xf` and `unzip -q`
#   update   brackmoss-updater applying version 2 over an installation of
#            version 1 against a shell pipeline doing the same work:
#            sha256sum check, unzip into a staging directory, cp -a over the
#            installation, rm -rf of the staging directory; the updater puts
#            the new build on stable storage before it deletes anything old,
#            so its peer is the pipeline followed by `sync`. A second line
#            compares the same updater with every flush left out
#            (bench_update_noflush) against the pipeline without `sync`.
#   phases   where the durable update's time goes: bench_update_phases by
#            phase (between the log lines that end them) and by kind of
#            system call, each beside the tool that sets its floor on the
#            same bytes (sha256sum, the reader's inflate alone, cp -a, sync,
#            rm -rf of a tree on disk and of one still in the page cache)
#            and the whole run beside the pipeline + sync; medians of
#            BENCH_RUNS runs, every side interleaved in each run
#   files    the same update on builds of only tiny files (1,000 to 100,000,
#            all replaced, a marker listing them): peak RSS, the bytes of it
#            per file beyond the smallest build's, and time per file, beside
#            the shell pipeline's time per file
#   sweep    the same update on a small corpus with a failure (a directory
#            at the target) injected at every file position in turn; each
#            run must leave the installation's files as they were and no
#            backup behind
#   crash    the update killed (SIGKILL through strace) at each call in turn
#            of rename, unlink, copy_file_range, fdatasync and syncfs, on a
#            tiny corpus; after each kill `--recover` must leave version 1 or
#            version 2 exactly, and the same update run again version 2
#   patch    a patch package (pack --base) from version 1 of the game-like
#            build to a version 2 made by make_patch_version.py (5 % of the
#            files rewritten, 1 % of one pack's 4 KiB blocks edited, a few
#            small files gone and new): its size against the full package's
#            and against xdelta3 -9 on the same files; the updater applying
#            it to an installation of version 1 against the same updater
#            applying the full version 2 package there; both results must
#            be the same files with the same modes and hashes
#   hotfix   bench/hotfix_patch.sh: a patch of a one-line change to a build
#            of 10,000 files, entry by entry, for a base whose updater reads
#            delta formats 1 2 and one that reads 1 2 3, each against the
#            per-file deltas' sum
#   realpatch  the same on pairs of real builds nobody here made: two
#            versions of Debian packages (apt-get download; a point release
#            and its security update) and this project's updater and
#            publisher built at two commits (release flags, from git
#            archive); each build unpacked, its symbolic links left out and
#            a stand-in Game.exe added. Per pair: the patch's size and its
#            making time and peak RSS (on every core, and beside it one
#            worker, -j 1, which must write the same bytes) beside
#            xdelta3 -9, bsdiff and
#            zstd -19 --long=31 --patch-from run on each file the patch
#            carries (a new file: xdelta3 and zstd compress it alone, bsdiff
#            diffs it against a 1-byte file), sums of sizes and times, the
#            largest peak RSS; the updater applying the patch and the full
#            package to an installation of the base, the same checks as
#            `patch`; each goal printed as met or missed. 37 minutes on 2
#            busy cores, the first run more (downloads and builds, kept)
#   pack     brackmoss-publish pack on every core against
#            `7z a -tzip -mx=5 -mmt` on the same cores, and pack --jobs 1
#            against `zip -r -6` (one core each), on version 1 of the
#            game-like build and on a real build (BENCH_PACK_REAL, a Debian
#            package unpacked as realpatch does); the archives' sizes against
#            zip -6's, and whether one thread and all give the same bytes.
#            The sides take turns, run by run
#   sources  deltas that read more than the base file of the same name, on
#            real pairs (apt-get download): the images of a boot loader's
#            two releases, near-identical to each other, and a kernel
#            package whose every file moved (its version in its folder's
#            and files' names). Per pair: the patch for an updater that
#            reads format 3 and the one for an updater of format 2 (as
#            before) against zstd -19 --long=31 --patch-from per file (the
#            same name's base file, as the goal counts it; and the true
#            old file of a renamed one) and over the changed files taken
#            together; the updater applying the patch, checked as `patch`.
#            Then the publisher's work on BENCH_SOURCES_FILES small files
#            (default 100000) whose folder was renamed, each file edited,
#            against the same build under the old folder name (same-name
#            deltas, as before) in the same run (make_renamed_builds.py;
#            BENCH_SOURCES_FILES=0 leaves it out)
#   realpack the publisher's making of realpatch's patches alone, on its
#            Debian pairs: pack --base on every core against one worker
#            (-j 1), the sides taking turns, best of BENCH_RUNS each, with
#            peak RSS, the same bytes, the load average before the runs;
#            minutes where realpatch takes half an hour (not in the default
#            run, as realpatch measures the same)
#
# Environment:
#   BENCH_SCALE  size of the game-like corpus, 1.0 (default) is about 1 GiB
#   BENCH_RUNS   runs per side, the best one counts (default 2; digest: 3)
#   BENCH_OTHER_UPDATER  phases also times this brackmoss-updater (another
#                commit's release build, say) in each run, between ours and
#                the pipeline
#   BENCH_FILES  the file counts of the files section (default
#                "1000 10000 50000 100000")
#   BENCH_DIR    where the corpus is generated and kept for later runs, and
#                where the runs write (default $TMPDIR or /tmp)
#   BENCH_DATA   where realpatch keeps its packages, builds and full
#                packages (default build/bench-data)
#   BENCH_REAL_PAIRS  realpatch's packages: "package base-version
#                new-version" repeated (`apt-cache madison PACKAGE` lists the
#                versions apt can fetch; empty: none)
#   BENCH_OWN_PAIRS   realpatch's commits: "base new" repeated (empty: none)
#   BENCH_PACK_REAL   pack's real build: "package version" (default
#                firefox-esr 153.9.0esr-1~deb12u1, 294 MiB in 57 files)
#   BENCH_SOURCES_PAIRS  sources' packages: "package=version package=version
#                sed-expression" repeated; the expression maps a new file's
#                path to its old one's (the peers' renamed-file reference)
#   BENCH_BSDIFF_MAX  files larger than this (bytes, either side) are left
#                out of bsdiff's sum, and the goals against bsdiff are then
#                not judged (default 256 MiB: bsdiff needs about 9 bytes
#                per byte and minutes per 100 MiB)
#
# The corpus is made by make_game_archive.py; the programs are built with the
# release flags in build/bench. Every run starts with the archive in the page
# cache and after the data of the previous run has been written back (sync),
# so both sides read from memory and pay for their own writes only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
scale=${BENCH_SCALE:-1.0}
runs=${BENCH_RUNS:-2}
dir=${BENCH_DIR:-${TMPDIR:-/tmp}}
work=$dir/brackmoss-bench.$$
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
sections=("$@")
[[ ${#sections[@]} -gt 0 ]] || sections=(digest extract update phases files sweep crash patch hotfix realpatch pack sources)

"$root/scripts/install-deps.sh" --bench
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_WERROR=ON \
  -DUPDATER_TESTS=OFF && cmake --build "$build" -j2 --target bench_digest bench_extract \
  bench_update_noflush bench_update_phases brackmoss-updater brackmoss-publish; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
updater=$build/brackmoss-updater

# The corpus: version 1 as an installed tree, version 2 as an archive (and
# a tree, to check the update's result). Kept in $dir for later runs.
corpus() {  # scale extra-args... -> sets v1 v2 archive
  local name=brackmoss-game-$1
  shift
  [[ $* ]] && name+=-sweep
  v1=$dir/$name-v1
  v2=$dir/$name-v2
  archive=$dir/$name-v2.zip
  if [[ ! -d $v1 ]]; then
    python3 "$root/bench/make_game_archive.py" - "$scale_arg" --version 1 --tree "$v1.new" "$@"
    mv "$v1.new" "$v1"
  fi
  if [[ ! -f $archive || ! -d $v2 ]]; then
    python3 "$root/bench/make_game_archive.py" "$archive.new" "$scale_arg" --version 2 \
      --tree "$v2.new" "$@"
    rm -rf "$v2" && mv "$v2.new" "$v2" && mv "$archive.new" "$archive"
  fi
}

# Runs a command in directory $1 (its output to $work/out) and sets
# `seconds` (wall time, start-up included) and `kib` (its peak RSS; for a
# shell pipeline the largest of its processes).
measure() {
  local cwd=$1 start end
  shift
  start=$(date +%s.%N)
  (cd "$cwd" && /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>"$work/err") || {
    echo "failed: $*" >&2
    cat "$work/err" "$work/out" >&2
    return 1
  }
  end=$(date +%s.%N)
  seconds=$(echo "$end - $start" | bc -l)
  kib=$(tail -n 1 "$work/rss")
}

# One line of the table per peer: `best_<side>` and `rss_<side>` are kept
# by the sections, keyed by a short side name.
declare -A best rss
keep() {  # side: keeps the best time and the highest peak RSS
  if [[ -z ${best[$1]:-} ]] || (($(echo "$seconds < ${best[$1]}" | bc -l))); then
    best[$1]=$seconds
  fi
  if [[ -z ${rss[$1]:-} ]] || ((kib > rss[$1])); then rss[$1]=$kib; fi
}
rows=()
row() {  # what ours peer peer-label
  rows+=("$(printf '%-9s %8.2f %7.1f MiB   %-22s %8.2f %7.1f MiB %9.2fx' "$1" "${best[$2]}" \
    "$(echo "${rss[$2]} / 1024" | bc -l)" "$4" "${best[$3]}" "$(echo "${rss[$3]} / 1024" | bc -l)" \
    "$(echo "${best[$3]} / ${best[$2]}" | bc -l)")")
}
notes=()  # the sweep's lines, below the table

fresh() {  # directory: empty, with the previous run's writes on disk
  rm -rf "$1"
  mkdir -p "$1"
  sync
}

bench_digest() {
  cat "$archive" >/dev/null
  local expected
  expected=$(openssl dgst -sha256 -r "$archive" | cut -c1-64)
  for _ in $(seq "$((runs > 3 ? runs : 3))"); do
    measure / "$build/bench/bench_digest" "$archive"
    [[ $(cut -d' ' -f4 "$work/out") == "$expected" ]] || {
      echo "digest: wrong digest $(cat "$work/out")" >&2
      exit 1
    }
    keep digest
    measure / openssl dgst -sha256 "$archive"
    keep openssl
  done
  row digest digest openssl "openssl dgst -sha256"
}

bench_extract() {
  cat "$archive" >/dev/null
  local out=$work/out-tree
  for _ in $(seq "$runs"); do
    fresh "$out"
    measure "$out" "$build/bench/bench_extract" "$archive" .
    keep extract
    fresh "$out"
    measure "$out" bsdtar -xf "$archive"
    keep bsdtar
    fresh "$out"
    measure "$out" unzip -q "$archive"
    keep unzip
  done
  rm -rf "$out"
  row extract extract bsdtar "bsdtar -xf"
  row extract extract unzip "unzip -q"
}

# The manifest fields of the archive, signed with the development key.
sign() {
  "$build/brackmoss-publish" sign --key "$root/keys/dev-private.pem" --version 2 \
    --filename "$(basename "$archive")" "$archive" >"$work/manifest"
  sha=$(sed -n 's/^sha256=//p' "$work/manifest")
  sig=$(sed -n 's/^signature_hex=//p' "$work/manifest")
}

# The updater deletes the archive after a successful update: it gets a link.
link_archive() {
  rm -f "$work/update.zip"
  ln "$archive" "$work/update.zip"
}
updater_command() {  # install-dir [program] -> the command in `cmd`
  cmd=(env TEMP="$work/tmp" TMPDIR="$work/tmp" "${2:-$updater}" 0 "$work/update.zip" "$sha" "$1"
    "$1/Game.exe" 2 "$(basename "$archive")" "$sig")
}

bench_update() {
  sign
  cat "$archive" >/dev/null
  local inst=$work/install stage=$work/stage
  for r in $(seq "$runs"); do
    rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
    updater_command "$inst"
    measure / "${cmd[@]}"
    keep update
    if ((r == 1)); then  # the result is version 2 exactly, stale files gone
      # (stale removal leaves the folders they were in, by design)
      find "$inst" -type d -empty -delete
      diff -r "$v2" "$inst" >/dev/null || {
        echo "update: the installation differs from version 2" >&2
        exit 1
      }
    fi
    rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
    updater_command "$inst" "$build/bench/bench_update_noflush"
    measure / "${cmd[@]}"
    keep noflush
    for side in pipeline_sync pipeline; do
      rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
      # shellcheck disable=SC2016 # the pipeline's own arguments
      measure "$work" bash -c 'echo "$1  update.zip" | sha256sum -c --quiet &&
        unzip -q update.zip -d "$2" && cp -a "$2/Brackmoss/." "$3/" && rm -rf "$2" &&
        if [[ $4 == pipeline_sync ]]; then sync; fi' pipeline "$sha" "$stage" "$inst" "$side"
      keep "$side"
    done
  done
  rm -rf "$inst" "$work/update.zip"
  row update update pipeline_sync "shell pipeline + sync"
  row no-flush noflush pipeline "shell pipeline"
}

median() {  # values... -> their median
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The durable update by phase and by kind of call, beside the floors: each
# run times the updater, the pipeline + sync and every floor once, in turn.
bench_phases() {
  sign
  cat "$archive" >/dev/null
  local inst=$work/install stage=$work/stage floor=$work/floor key value r
  declare -A took=()
  add() { took[$1]+=" $2"; }
  for r in $(seq "$runs"); do
    rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
    updater_command "$inst" "$build/bench/bench_update_phases"
    measure / "${cmd[@]}"
    add ours "$seconds"
    while read -r key value; do add "$key" "$value"; done < <(awk '
      /^phases/ { part = "phase" } /^system calls/ { part = "calls" }
      /^  / { line = $0; sub(/^  /, "", line); split(line, f, "  +");
              gsub(/ /, "_", f[1]); print part ":" f[1], f[2] + 0 }' "$work/err")
    if [[ -n ${BENCH_OTHER_UPDATER:-} ]]; then
      rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
      updater_command "$inst" "$BENCH_OTHER_UPDATER"
      measure / "${cmd[@]}"
      add other "$seconds"
    fi
    rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
    # shellcheck disable=SC2016 # the pipeline's own arguments
    measure "$work" bash -c 'echo "$1  update.zip" | sha256sum -c --quiet &&
      unzip -q update.zip -d "$2" && cp -a "$2/Brackmoss/." "$3/" && rm -rf "$2" && sync' \
      pipeline "$sha" "$stage" "$inst"
    add pipeline "$seconds"
    measure / sha256sum "$archive"
    add sha256sum "$seconds"
    measure / "$build/bench/bench_extract" --read-only "$archive"
    add inflate "$seconds"
    fresh "$floor"
    measure / cp -a "$v2" "$floor/tree"
    add cp "$seconds"
    measure / sync
    add sync "$seconds"
    measure / rm -rf "$floor/tree"
    add rm_on_disk "$seconds"
    cp -a "$v2" "$floor/tree"
    measure / rm -rf "$floor/tree"
    add rm_in_cache "$seconds"
    sync
  done
  rm -rf "$inst" "$floor" "$work/update.zip"
  # shellcheck disable=SC2086 # the lists are words
  m() { median ${took[$1]:-0}; }
  local f='%-34s %7.2f   %-40s %7.2f'
  phase_rows=(
    "$(printf '%-34s %7s   %-40s %7s' "phase, or kind of call" "ours s" "floor on the same bytes" \
      "floor s")"
    "$(printf "$f" "digest (phase)" "$(m phase:sha256)" "sha256sum of the archive" "$(m sha256sum)")"
    "$(printf "$f" "extract (phase)" "$(m phase:extract)" "the reader's inflate alone, no writes" \
      "$(m inflate)")"
    "$(printf "$f" "  create and write in staging" "$(m 'calls:create_and_write_(staging)')" \
      "" 0)"
    "$(printf "$f" "copy (staging to install)" "$(m 'calls:copy_(staging_to_install)')" \
      "cp -a of the new build's tree" "$(m cp)")"
    "$(printf "$f" "flush" "$(m calls:flush)" "sync after that cp" "$(m sync)")"
    "$(printf "$f" "delete (staged, backups, stale)" "$(m 'calls:delete_(backups,_stale)')" \
      "rm -rf of that tree on disk" "$(m rm_on_disk)")"
    "$(printf "$f" "" 0 "  and of the same in the page cache" "$(m rm_in_cache)")"
    "$(printf "$f" "remove tree (staging)" "$(m 'calls:remove_tree_(staging)')" "" 0)"
    "$(printf "$f" "rename (backups)" "$(m 'calls:rename_(backups)')" "" 0)"
    "$(printf "$f" "metadata (stat, mkdir, list)" "$(m 'calls:metadata_(stat,_mkdir,_list)')" "" 0)"
    "$(printf "$f" "whole run (the process)" "$(m ours)" "shell pipeline + sync" "$(m pipeline)")"
    "$(printf '%-34s %7.2fx' "ours / pipeline + sync" "$(echo "$(m ours) / $(m pipeline)" | bc -l)")"
  )
  if [[ -n ${took[other]:-} ]]; then
    phase_rows+=("$(printf "$f" "whole run, BENCH_OTHER_UPDATER" "$(m other)" "" 0)"
      "$(printf '%-34s %7.2fx' "  / pipeline + sync" "$(echo "$(m other) / $(m pipeline)" | bc -l)")")
  fi
}
phase_rows=()

# The whole update on builds of tiny files, one count after another. Every
# count gets its own corpus (kept in $dir like the others) and runs.
bench_files() {
  local counts n base_kib="" base_n=0
  read -ra counts <<<"${BENCH_FILES:-1000 10000 50000 100000}"
  local inst=$work/install stage=$work/stage
  files_rows+=("$(printf '%8s %9s %13s %11s   %14s %9s' files "peak RSS" "bytes/file" "µs/file" \
    "pipeline µs/f" "peer/ours")")
  for n in "${counts[@]}"; do
    local name=brackmoss-tiny-$n
    v1=$dir/$name-v1
    v2=$dir/$name-v2
    archive=$dir/$name-v2.zip
    if [[ ! -d $v1 ]]; then
      python3 "$root/bench/make_game_archive.py" - --tiny "$n" --version 1 --tree "$v1.new"
      mv "$v1.new" "$v1"
    fi
    if [[ ! -f $archive || ! -d $v2 ]]; then
      python3 "$root/bench/make_game_archive.py" "$archive.new" --tiny "$n" --version 2 \
        --tree "$v2.new"
      rm -rf "$v2" && mv "$v2.new" "$v2" && mv "$archive.new" "$archive"
    fi
    sign
    cat "$archive" >/dev/null
    unset 'best[files]' 'rss[files]' 'best[files_pipe]' 'rss[files_pipe]'
    for _ in $(seq "$runs"); do
      rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
      updater_command "$inst"
      measure / "${cmd[@]}"
      keep files
      rm -rf "$inst" && cp -a "$v1" "$inst" && link_archive && sync
      # shellcheck disable=SC2016 # the pipeline's own arguments
      measure "$work" bash -c 'echo "$1  update.zip" | sha256sum -c --quiet &&
        unzip -q update.zip -d "$2" && cp -a "$2/Brackmoss/." "$3/" && rm -rf "$2"' \
        pipeline "$sha" "$stage" "$inst"
      keep files_pipe
    done
    local per_file="-"
    if [[ -z $base_kib ]]; then
      base_kib=${rss[files]}
      base_n=$n
    else
      per_file=$(printf '%.0f' "$(echo "(${rss[files]} - $base_kib) * 1024 / ($n - $base_n)" | bc -l)")
    fi
    files_rows+=("$(printf '%8d %5.1f MiB %13s %11.1f   %14.1f %8.2fx' "$n" \
      "$(echo "${rss[files]} / 1024" | bc -l)" "$per_file" \
      "$(echo "${best[files]} * 1000000 / $n" | bc -l)" \
      "$(echo "${best[files_pipe]} * 1000000 / $n" | bc -l)" \
      "$(echo "${best[files_pipe]} / ${best[files]}" | bc -l)")")
  done
  rm -rf "$inst" "$work/update.zip"
}
files_rows=()

# Lists the files of a build with their SHA-256 digests, the install marker
# left out (an installation's is the package's, a build may hold another).
build_files() {
  (cd "$1" && find . -type f ! -path ./.brackmoss-install -print0 | LC_ALL=C sort -z |
    xargs -0 -r sha256sum)
}

mib() { echo "$1 / 1048576" | bc -l; }
met() { if (($(echo "$1" | bc -l))); then echo met; else echo missed; fi; }

# Lists the files of a tree with their modes and SHA-256 digests.
snapshot() {
  (cd "$1" && find . -type f -printf '%P %m\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

bench_sweep() {
  sign
  local inst=$work/install tried=0 changed=0 rel before after
  while read -r rel; do
    rm -rf "$inst" && cp -a "$v1" "$inst"
    rm -f "$inst/$rel"
    mkdir -p "$inst/$rel"
    before=$(snapshot "$inst")
    link_archive
    updater_command "$inst"
    if "${cmd[@]}" || ! grep -qF "[updater failed] update failed on $rel; rolled back: " \
      "$work/tmp/brackmoss_updater.log"; then
      echo "sweep: unexpected result at $rel:" >&2
      tail -n 3 "$work/tmp/brackmoss_updater.log" >&2
      exit 1
    fi
    after=$(snapshot "$inst")
    tried=$((tried + 1))
    if [[ $before != "$after" ]] || [[ -n $(find "$inst" -name '*.bmbak') ]] ||
      [[ -n $(find "$work/tmp" -mindepth 1 -maxdepth 1 ! -name brackmoss_updater.log) ]]; then
      changed=$((changed + 1))
      echo "sweep: position $tried ($rel) left the installation changed" >&2
    fi
  done < <(cd "$v2" && find . -type f ! -path ./Game.exe -printf '%P\n' | LC_ALL=C sort)
  rm -rf "$inst" "$work/update.zip"
  notes+=("fault sweep: $tried positions tried, $changed left anything changed"
    "  (a smaller corpus, $(find "$v2" -type f | wc -l) files, so that it ends in reasonable time;"
    "  a directory placed at each target in turn; after each run every file is compared with"
    "  its mode and SHA-256, and no backup or staging directory may remain; the executable's"
    "  own position is left out: a directory there is refused by the wait for the game, after"
    "  30 s and before anything changes)")
}

# The installation after `--recover` and after a run of the same update
# must each be one whole build: counted, not assumed.
bench_crash() {
  sign
  local inst=$work/install tried=0 mixed=0 left=0 call n code after
  local s1 s2
  contents() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
  s1=$(contents "$v1")
  s2=$(contents "$v2")
  for call in rename unlink copy_file_range fdatasync syncfs; do
    for ((n = 1; ; n++)); do
      rm -rf "$inst" "$work/tmp" && cp -a "$v1" "$inst" && mkdir -p "$work/tmp" && link_archive
      updater_command "$inst"
      code=0
      strace -f -qq -o /dev/null -e "inject=$call:signal=KILL:when=$n" "${cmd[@]}" \
        >/dev/null 2>&1 || code=$?
      ((code != 0)) || break  # fewer than n such calls
      tried=$((tried + 1))
      # Its log goes to the run's own folder, not the current directory.
      TEMP="$work/tmp" "$updater" --recover "$inst" || true
      after=$(contents "$inst")
      if [[ $after != "$s1" && $after != "$s2" ]]; then
        mixed=$((mixed + 1))
        echo "crash: $call #$n left a mix of two builds" >&2
      fi
      [[ -e $work/update.zip ]] || link_archive
      "${cmd[@]}" || true
      if [[ $(contents "$inst") != "$s2" ]]; then
        left=$((left + 1))
        echo "crash: $call #$n, run again, did not end as version 2" >&2
      fi
    done
  done
  rm -rf "$inst" "$work/update.zip"
  notes+=("crash sweep: $tried positions tried, $mixed installations left mixed, $left not version 2"
    "  after the same update again ($(find "$v2" -type f | wc -l) files; the updater killed at each"
    "  rename, unlink, copy_file_range, fdatasync, syncfs in turn, then --recover, then the update)")
}

# The files of the new build that a patch must carry, from the install
# markers of both builds (format 2: size, SHA-256, path): "changed\t{path}"
# for a path the base build holds with other contents, "new\t{path}" for
# one it lacks. The markers' own lines are left out.
changed_files() {  # old-marker new-marker
  awk -F'\t' 'NR == FNR { if (NF == 3) old[$3] = $1 " " $2; next }
    NF == 3 && $1 != "-" && !($3 in old) { print "new\t" $3 }
    NF == 3 && $1 != "-" && ($3 in old) && old[$3] != $1 " " $2 { print "changed\t" $3 }' "$1" "$2"
}

# The size reference for a patch: xdelta3 -9 (VCDIFF, its best level) on the
# same files, one run per file the new build changed or added, the sizes of
# its outputs summed. A changed file is encoded against the base build's file
# of the same name, a new one without a source (xdelta3 then only compresses
# it); the install marker counts as a changed file (the patch carries it as a
# delta of the base's where the base's updater reads format 3, else whole). The source window (-B) is the source's size within
# xdelta3's bounds (512 KiB to its default, 64 MiB): a small file then does
# not cost a 64 MiB window, and it covers a large file's in-place edits.
# Files the build dropped cost nothing on either side.
xdelta3_size() {  # old-marker new-marker old-tree new-tree -> xdelta_bytes, xdelta_files
  local kind rel n window
  xdelta_bytes=$(xdelta3 -9 -e -c -s "$1" "$2" | wc -c)
  xdelta_files=0
  while IFS=$'\t' read -r kind rel; do
    if [[ $kind == changed ]]; then
      window=$(stat -c %s "$3/$rel")
      window=$((window < 524288 ? 524288 : window > 67108864 ? 67108864 : window))
      n=$(xdelta3 -9 -B "$window" -e -c -s "$3/$rel" "$4/$rel" | wc -c)
    else
      n=$(xdelta3 -9 -e -c "$4/$rel" | wc -c)
    fi
    xdelta_bytes=$((xdelta_bytes + n))
    xdelta_files=$((xdelta_files + 1))
  done < <(changed_files "$1" "$2")
}

# Applies a patch, then the new build's full package, each to a fresh
# installation of the base build (its tree and the base package's marker),
# best of $runs each, kept as the sides `side` and `side`_full. After the
# first run of each: the updater took the patch as one, the full update left
# the new build's files exactly (stale ones gone), and both installations
# hold the same files with the same modes and contents.
apply_both() {  # label base-tree base-marker new-tree patch full side
  local label=$1 base=$2 marker=$3 next=$4 inst=$work/install archive sha sig side r
  local -A sha_of sig_of
  for archive in "$6" "$5"; do
    sign
    sha_of[$archive]=$sha
    sig_of[$archive]=$sig
  done
  for r in $(seq "$runs"); do
    for side in "$7" "$7_full"; do
      archive=$5
      [[ $side == "$7" ]] || archive=$6
      sha=${sha_of[$archive]} sig=${sig_of[$archive]}
      rm -rf "$inst" && cp -a "$base" "$inst" && cp "$marker" "$inst/.brackmoss-install"
      link_archive && cat "$archive" >/dev/null && sync
      updater_command "$inst"
      measure / "${cmd[@]}"
      keep "$side"
      ((r == 1)) || continue
      if [[ $side == "$7" ]]; then
        grep -q '^  patch:       base .* OK' "$work/tmp/brackmoss_updater.log" || {
          echo "$label: the updater did not take the patch as one" >&2
          exit 1
        }
      else  # the full package installs the new build exactly
        [[ $(build_files "$inst") == "$(build_files "$next")" ]] || {
          echo "$label: the full update's installation differs from the new build" >&2
          exit 1
        }
      fi
      snapshot "$inst" >"$work/after-$side"
    done
    ((r == 1)) || continue
    cmp -s "$work/after-$7" "$work/after-$7_full" || {
      echo "$label: the installation after the patch differs from the one after the full" \
        "package (file, mode or SHA-256):" >&2
      diff "$work/after-$7_full" "$work/after-$7" | head -n 20 >&2
      exit 1
    }
  done
  rm -rf "$inst" "$work/update.zip"
}

# A patch from version 1 of the game-like build to the version 2 that
# make_patch_version.py derives from it (kept in $dir beside it). The full
# packages of both are kept in $dir too, under the publisher's digest (they
# take a minute or two at scale 1, and a publisher of other bytes may pack
# otherwise); the patch is made in every run. An installation of version 1
# is its tree with the full package's marker, the patch's base.
bench_patch() {
  local next=$dir/brackmoss-game-$scale-patch-v2 key
  if [[ ! -d $next || $v1 -nt $next ]]; then
    python3 "$root/bench/make_patch_version.py" "$v1" "$next.new"
    rm -rf "$next" && mv "$next.new" "$next"
  fi
  key=$(sha256sum "$build/brackmoss-publish" | cut -c1-16)
  local full1=$dir/brackmoss-game-$scale-pack-$key-1.zip
  local full2=$dir/brackmoss-game-$scale-pack-$key-2.zip patch=$work/patch-1-2.zip
  # The trees hold make_game_archive.py's marker; pack writes its own.
  local pack=("$build/brackmoss-publish" pack --exe Game.exe --exclude .brackmoss-install -q)
  if [[ ! -f $full1 || ! -f $full2 || $next -nt $full2 ]]; then
    rm -f "$dir/brackmoss-game-$scale-pack-"*
    "${pack[@]}" "$v1" -o "$full1.new" && mv "$full1.new" "$full1"
    "${pack[@]}" "$next" -o "$full2.new" && mv "$full2.new" "$full2"
  fi
  # The game-like build ships no updater: the one measured here is named.
  measure / "${pack[@]}" "$next" -o "$patch" --base "$full1" --base-updater "$updater"
  local pack_seconds=$seconds pack_kib=$kib
  unzip -p "$full1" Brackmoss/.brackmoss-install >"$work/marker-1"
  unzip -p "$full2" Brackmoss/.brackmoss-install >"$work/marker-2"
  apply_both patch "$v1" "$work/marker-1" "$next" "$patch" "$full2" patch
  row patch patch patch_full "full package update"

  xdelta3_size "$work/marker-1" "$work/marker-2" "$v1" "$next"
  local patch_bytes full_bytes
  patch_bytes=$(stat -c %s "$patch")
  full_bytes=$(stat -c %s "$full2")
  local ratio speed
  ratio=$(echo "$patch_bytes / $xdelta_bytes" | bc -l)
  speed=$(echo "${best[patch_full]} / ${best[patch]}" | bc -l)
  patch_rows+=(
    "$(printf 'patch %.2f MiB, %.2f%% of the full package (%.1f MiB)' "$(mib "$patch_bytes")" \
      "$(echo "100 * $patch_bytes / $full_bytes" | bc -l)" "$(mib "$full_bytes")")"
    "$(printf '  %.2fx xdelta3 -9 per file (%.2f MiB, %d files changed or new): goal <= 1.25x, %s' \
      "$ratio" "$(mib "$xdelta_bytes")" "$xdelta_files" "$(met "$ratio <= 1.25")")"
    "$(printf '  applied %.2fx faster than the full package: goal >= 5x, %s' "$speed" \
      "$(met "$speed >= 5")")"
    "$(printf '  peak RSS %.1f MiB: goal <= 8 MiB, %s' "$(mib "$((rss[patch] * 1024))")" \
      "$(met "${rss[patch]} <= 8192")")"
    "$(printf '  made by pack --base in %.2f s, peak RSS %.1f MiB' "$pack_seconds" \
      "$(mib "$((pack_kib * 1024))")")")
}
patch_rows=()

# Patches between real builds that nobody here made. Each pair is two
# builds: two versions of a Debian package (fetched with `apt-get download`,
# kept in $data), or this project's updater and publisher built at two
# commits. Both get full packages (kept in $data under the publisher's
# digest, like the patch section's) and the new one a patch against the
# base's (`pack --base`, made and measured in every run).
data=${BENCH_DATA:-$root/build/bench-data}
# package base-version new-version, repeated: a point release of bookworm
# against its security update. The first is heavy in executables (a
# database server: its programs, libraries and extension modules), the
# second a language runtime of about 190 MB (one 123 MiB class image).
real_pairs=${BENCH_REAL_PAIRS-postgresql-15 15.18-0+deb12u1 15.20-0+deb12u1
  openjdk-17-jre-headless 17.0.19+10-1~deb12u2 17.0.21.1+2-1~deb12u1}
# base-commit new-commit, repeated: 44 commits apart, and one commit that
# changes 83 source lines (a helper both programs link), as a hotfix would.
own_pairs=${BENCH_OWN_PAIRS-7008b072ca14db3bc5c74fbd47a7c0ee999bd6ae
  af4ab56832cd56b5710e9326bf214dd608a89539
  9c986dff2d9db058f26fdb248840d41b5b0c23d4 7008b072ca14db3bc5c74fbd47a7c0ee999bd6ae}
# bsdiff needs about 9 bytes of memory per byte of the old file and minutes
# for 100 MiB (9 minutes for the runtime's class image here); a file above
# this size on either side is left out of bsdiff's sum, and the output says
# so.
bsdiff_max=${BENCH_BSDIFF_MAX:-268435456}

# The stand-in for the game's executable that a build must hold at its top
# level: the same bytes in every build, so never part of a patch.
game_stub() {  # tree
  printf '#!/bin/sh\n# stands in for the game\n' >"$1/Game.exe"
  chmod 755 "$1/Game.exe"
}

# A Debian package at one version as a build: its files unpacked, symbolic
# links left out (a build cannot hold one; a package's are aliases and links
# into /etc), and the stand-in executable.
deb_tree() {  # package version -> tree
  local debs=$data/debs/$1/$2 deb=
  tree=$data/trees/$1-$2
  [[ ! -d $tree ]] || return 0
  [[ ! -d $debs ]] || deb=$(find "$debs" -name '*.deb' | head -n 1)
  if [[ -z $deb ]]; then
    mkdir -p "$debs"
    local get=(apt-get -q -o "APT::Sandbox::User=$(id -un)" download "$1=$2")
    # An old package list may not know the version yet: one update, as root.
    if ! (cd "$debs" && "${get[@]}") >"$work/apt.log" 2>&1 &&
      ! { (($(id -u) == 0)) && apt-get update -qq >>"$work/apt.log" 2>&1 &&
        (cd "$debs" && "${get[@]}") >>"$work/apt.log" 2>&1; }; then
      cat "$work/apt.log" >&2
      echo "realpatch: cannot fetch $1 $2; the versions apt knows:" >&2
      apt-cache madison "$1" >&2 || true
      echo "(choose others with BENCH_REAL_PAIRS)" >&2
      exit 1
    fi
    deb=$(find "$debs" -name '*.deb' | head -n 1)
  fi
  rm -rf "$tree.new" && mkdir -p "$tree.new"
  dpkg-deb -x "$deb" "$tree.new"
  find "$tree.new" -type l -delete
  game_stub "$tree.new"
  mv "$tree.new" "$tree"
}

# This project's updater and publisher built at one commit, with the release
# flags, from `git archive` (no checkout or worktree changes), and the
# stand-in executable.
own_tree() {  # commit -> tree
  local commit src bld
  commit=$(git -C "$root" rev-parse --verify "$1^{commit}")
  tree=$data/trees/own-$commit
  [[ ! -d $tree ]] || return 0
  src=$data/own-src/$commit
  bld=$data/own-build/$commit
  rm -rf "$src" "$bld" "$tree.new" && mkdir -p "$src" "$tree.new"
  git -C "$root" archive "$commit" | tar -x -C "$src"
  if ! { cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF &&
    cmake --build "$bld" -j2 --target brackmoss-updater brackmoss-publish; } \
    >"$work/own.log" 2>&1; then
    cat "$work/own.log" >&2
    echo "realpatch: building commit $commit failed" >&2
    exit 1
  fi
  cp "$bld/brackmoss-updater" "$bld/brackmoss-publish" "$tree.new/"
  game_stub "$tree.new"
  mv "$tree.new" "$tree"
  rm -rf "$src" "$bld"
}

# Each peer run once on every file the patch must carry and on the install
# marker (the patch carries the new build's whole): a changed file against
# the base build's file of the same name, a new one with no source (xdelta3
# and zstd then only compress it; bsdiff, which cannot map an empty file,
# gets a file of one byte as the old one). Per peer:
# the outputs' sizes summed (`peer_bytes`), the times summed (`peer_s`), the
# largest peak RSS (`peer_kib`). xdelta3's source window (-B) is its
# default, 64 MiB, or the whole source file when larger, so that it finds
# moved content anywhere in it (a window of just the file's size makes its
# deltas of files of a few MiB about 1 % larger); for a source under 1 MiB
# it is 1 MiB, as the default would cost 1.7 s a file and gain 0.1 %.
# zstd's window (--long=31) covers any file here.
# Also sets `carried` (files), `carried_new`, `carried_bytes` and the
# files bsdiff left out.
declare -A peer_bytes peer_s peer_kib
peers=(xdelta3 bsdiff zstd)
peer_run() {  # peer command...
  local peer=$1
  shift
  measure / "$@"
  peer_bytes[$peer]=$((peer_bytes[$peer] + $(stat -c %s "$work/peer.out")))
  peer_s[$peer]=$(echo "${peer_s[$peer]} + $seconds" | bc -l)
  ((kib <= peer_kib[$peer])) || peer_kib[$peer]=$kib
}
peer_sizes() {  # old-marker new-marker old-tree new-tree
  local kind rel old new size window peer out=$work/peer.out
  for peer in "${peers[@]}"; do
    peer_bytes[$peer]=0 peer_s[$peer]=0 peer_kib[$peer]=0
  done
  carried=0 carried_new=0 carried_bytes=0 bsdiff_left=0 bsdiff_left_bytes=0
  echo >"$work/nothing"
  while IFS=$'\t' read -r kind rel; do
    if [[ $kind == marker ]]; then
      old=$1 new=$2
    elif [[ $kind == changed ]]; then
      old=$3/$rel new=$4/$rel
    else
      old=$work/nothing new=$4/$rel
      carried_new=$((carried_new + 1))
    fi
    size=$(stat -c %s "$new")
    carried=$((carried + 1))
    carried_bytes=$((carried_bytes + size))
    if [[ $kind == new ]]; then
      peer_run xdelta3 xdelta3 -9 -e -f "$new" "$out"
      peer_run zstd zstd -q -f -19 --long=31 "$new" -o "$out"
    else
      window=$(stat -c %s "$old")
      window=$((window < 1048576 ? 1048576 : window < 67108864 ? 67108864 : window))
      peer_run xdelta3 xdelta3 -9 -B "$window" -e -f -s "$old" "$new" "$out"
      peer_run zstd zstd -q -f -19 --long=31 "--patch-from=$old" "$new" -o "$out"
    fi
    if (($(stat -c %s "$old") > bsdiff_max || size > bsdiff_max)); then
      bsdiff_left=$((bsdiff_left + 1))
      bsdiff_left_bytes=$((bsdiff_left_bytes + size))
    else
      peer_run bsdiff bsdiff "$old" "$new" "$out"
    fi
  done < <(printf 'marker\t\n' && changed_files "$1" "$2")
  rm -f "$out"
}

# One pair: full packages of both builds, the patch, the peers, the updater
# applying the patch and the full package to an installation of the base.
realpatch_pair() {  # label short-label base-tree new-tree
  local label=$1 short=$2 base=$3 next=$4 key full1 full2 full tree patch=$work/real-patch.zip
  key=$(sha256sum "$build/brackmoss-publish" | cut -c1-16)
  local packs=$data/packs/$key pack=("$build/brackmoss-publish" pack --exe Game.exe -q)
  find "$data/packs" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} + 2>/dev/null || true
  mkdir -p "$packs"
  full1=$packs/$(basename "$base").zip
  full2=$packs/$(basename "$next").zip
  for full in "$full1" "$full2"; do
    [[ -f $full ]] || {
      if [[ $full == "$full1" ]]; then tree=$base; else tree=$next; fi
      "${pack[@]}" "$tree" -o "$full.new" && mv "$full.new" "$full"
    }
  done
  sync
  # The deltas of the newest format, which the updater measured here reads;
  # the base builds ship no updater (or one older than the format).
  # On every core against one worker, in turns, the best of each; both must
  # write the same bytes.
  local cores r one_s="" one_kib=0 pack_s="" pack_kib=0
  cores=$(nproc)
  for ((r = 0; r < runs; r++)); do
    measure / "${pack[@]}" "$next" -o "$patch" --base "$full1" --base-updater "$updater"
    if [[ -z $pack_s ]] || (($(echo "$seconds < $pack_s" | bc -l))); then pack_s=$seconds; fi
    ((kib <= pack_kib)) || pack_kib=$kib
    sync
    measure / "${pack[@]}" "$next" -o "$patch.one" --base "$full1" --base-updater "$updater" -j 1
    if [[ -z $one_s ]] || (($(echo "$seconds < $one_s" | bc -l))); then one_s=$seconds; fi
    ((kib <= one_kib)) || one_kib=$kib
    if ! cmp -s "$patch" "$patch.one"; then
      echo "realpatch $label: the patch on $cores cores differs from one worker's" >&2
      exit 1
    fi
    rm -f "$patch.one"
    sync
  done
  local deltas magic parallel
  # Streams by path (deltas/), or by number (d/) where the base reads format 3.
  deltas=$(unzip -Z1 "$patch" | grep -c -E '^Brackmoss-patch/(deltas|d)/' || true)
  magic=$(unzip -p "$patch" 'Brackmoss-patch/deltas/*' 'Brackmoss-patch/d/*' 2>/dev/null |
    head -c 8 || true)
  unzip -p "$full1" Brackmoss/.brackmoss-install >"$work/marker-1"
  unzip -p "$full2" Brackmoss/.brackmoss-install >"$work/marker-2"
  peer_sizes "$work/marker-1" "$work/marker-2" "$base" "$next"
  unset 'best[real]' 'rss[real]' 'best[real_full]' 'rss[real_full]'
  apply_both "realpatch $label" "$base" "$work/marker-1" "$next" "$patch" "$full2" real

  local patch_bytes full_bytes files bytes speed peer ratio
  patch_bytes=$(stat -c %s "$patch")
  full_bytes=$(stat -c %s "$full2")
  files=$(find "$next" -type f | wc -l)
  bytes=$(du -sb "$next" | cut -f1)
  speed=$(echo "${best[real_full]} / ${best[real]}" | bc -l)
  local -A vs
  for peer in "${peers[@]}"; do
    vs[$peer]=$(echo "$patch_bytes / ${peer_bytes[$peer]}" | bc -l)
  done
  realpatch_rows+=(
    "$(printf '%s: %d files, %.1f MiB; %d changed and %d new, %.1f MiB, with the marker' \
      "$label" "$files" "$(mib "$bytes")" "$((carried - carried_new - 1))" "$carried_new" \
      "$(mib "$carried_bytes")")"
    "  the patch: $deltas files as deltas (${magic:-none}), the rest whole"
    "$(printf '  %-32s %9s %11s %8s %11s' "made by" "MiB" "patch/this" "make s" "peak RSS")"
    "$(printf '  %-32s %9.2f %10.2fx %8.2f %7.1f MiB' "pack --base (the patch)" \
      "$(mib "$patch_bytes")" 1 "$pack_s" "$(mib "$((pack_kib * 1024))")")"
    "$(printf '  %-32s %9.2f %10.2fx' "pack (the full package)" "$(mib "$full_bytes")" \
      "$(echo "$patch_bytes / $full_bytes" | bc -l)")")
  local -A name=([xdelta3]="xdelta3 -9" [bsdiff]="bsdiff"
    [zstd]="zstd -19 --long=31 --patch-from")
  for peer in "${peers[@]}"; do
    realpatch_rows+=("$(printf '  %-32s %9.2f %10.2fx %8.2f %7.1f MiB' "${name[$peer]}" \
      "$(mib "${peer_bytes[$peer]}")" "${vs[$peer]}" "${peer_s[$peer]}" \
      "$(mib "$((peer_kib[$peer] * 1024))")")")
  done
  local judged=1
  if ((bsdiff_left > 0)); then
    judged=0
    realpatch_rows+=("$(printf '  bsdiff left out %d files above %.0f MiB (%.1f MiB of new bytes):' \
      "$bsdiff_left" "$(mib "$bsdiff_max")" "$(mib "$bsdiff_left_bytes")")"
      "  its sum and time cover the rest only; the goals against bsdiff are not judged")
  fi
  parallel=$(echo "$one_s / $pack_s" | bc -l)
  realpatch_rows+=(
    "$(printf '  pack --base on %d cores %.2f s, %.1f MiB; one worker (-j 1) %.2f s, %.1f MiB; the same bytes' \
      "$cores" "$pack_s" "$(mib "$((pack_kib * 1024))")" "$one_s" "$(mib "$((one_kib * 1024))")")"
    "$(printf '  goal on every core >= 0.6 x %d cores faster than one worker: %.2fx, %s' "$cores" \
      "$parallel" "$(met "$parallel >= 0.6 * $cores")")")
  realpatch_rows+=(
    "$(printf '  applying: the patch %.2f s, %.1f MiB; the full package %.2f s, %.1f MiB;' \
      "${best[real]}" "$(mib "$((rss[real] * 1024))")" "${best[real_full]}" \
      "$(mib "$((rss[real_full] * 1024))")")"
    "    the patch $(printf '%.2f' "$speed")x as fast; both installations the same files, modes and contents"
    "$(printf '  goal patch <= 0.8x xdelta3 -9: %.2fx, %s' "${vs[xdelta3]}" \
      "$(met "${vs[xdelta3]} <= 0.8")")")
  if ((judged)); then
    realpatch_rows+=(
      "$(printf '  goal patch <= 1.25x bsdiff: %.2fx, %s' "${vs[bsdiff]}" \
        "$(met "${vs[bsdiff]} <= 1.25")")"
      "$(printf '  goal making no slower than bsdiff: %.2f s against %.2f s, %s' "$pack_s" \
        "${peer_s[bsdiff]}" "$(met "$pack_s <= ${peer_s[bsdiff]}")")")
  fi
  realpatch_rows+=(
    "$(printf '  goal applying no slower than the full update: %.2fx, %s' "$speed" \
      "$(met "$speed >= 1")")"
    "$(printf '  goal updater peak RSS <= 9 MiB: %.1f MiB, %s' "$(mib "$((rss[real] * 1024))")" \
      "$(met "${rss[real]} <= 9216")")")
  if ((bytes >= 100000000)); then
    realpatch_rows+=("$(printf '  goal publisher peak RSS <= 1 GiB (a build of 100 MB or more): %.1f MiB, %s' \
      "$(mib "$((pack_kib * 1024))")" "$(met "$pack_kib <= 1048576")")")
  fi
  realpatch_summary+=("$(printf '%-24s %5d/%-5d %6.1f%% %8.2fx %7.2fx %6.2fx %6.2fx %7.1f %6.1f %8.1f %8.1f' \
    "$short" "$((carried - 1))" "$files" "$(echo "100 * $patch_bytes / $full_bytes" | bc -l)" \
    "${vs[xdelta3]}" "${vs[bsdiff]}" "${vs[zstd]}" "$speed" "$(mib "$((rss[real] * 1024))")" \
    "$pack_s" "${peer_s[bsdiff]}" "$(mib "$((pack_kib * 1024))")")")
  rm -f "$patch"
}

bench_realpatch() {
  local words i tree base gap
  mkdir -p "$data"
  # All lines, not the first only (read's status is 1 at the end of its input).
  read -r -d "" -a words <<<"$real_pairs" || true
  for ((i = 0; i + 2 < ${#words[@]}; i += 3)); do
    deb_tree "${words[i]}" "${words[i + 1]}"
    base=$tree
    deb_tree "${words[i]}" "${words[i + 2]}"
    realpatch_pair "${words[i]} ${words[i + 1]} -> ${words[i + 2]}" "${words[i]}" "$base" "$tree"
  done
  read -r -d "" -a words <<<"$own_pairs" || true
  for ((i = 0; i + 1 < ${#words[@]}; i += 2)); do
    own_tree "${words[i]}"
    base=$tree
    own_tree "${words[i + 1]}"
    gap=$(git -C "$root" rev-list --count "${words[i]}..${words[i + 1]}")
    gap+=" commit"
    [[ $gap == "1 commit" ]] || gap+=s
    realpatch_pair "this project's programs, ${words[i]:0:7} -> ${words[i + 1]:0:7}, $gap" \
      "own, $gap" "$base" "$tree"
  done
}
realpatch_rows=()
realpatch_summary=()

# realpatch's Debian pairs, only pack --base's time: every core and one
# worker take turns, each run written afresh, the best of each kept.
bench_realpack() {
  local words i base tree key packs full1 patch=$work/realpack.zip cores r one_s pack_s
  local one_kib pack_kib parallel pack=("$build/brackmoss-publish" pack --exe Game.exe -q)
  mkdir -p "$data"
  read -r -d "" -a words <<<"$real_pairs" || true
  cores=$(nproc)
  key=$(sha256sum "$build/brackmoss-publish" | cut -c1-16)
  packs=$data/packs/$key
  mkdir -p "$packs"
  for ((i = 0; i + 2 < ${#words[@]}; i += 3)); do
    deb_tree "${words[i]}" "${words[i + 1]}"
    base=$tree
    deb_tree "${words[i]}" "${words[i + 2]}"
    full1=$packs/$(basename "$base").zip
    [[ -f $full1 ]] || { "${pack[@]}" "$base" -o "$full1.new" && mv "$full1.new" "$full1"; }
    sync
    one_s="" pack_s="" one_kib=0 pack_kib=0
    realpack_rows+=("${words[i]} ${words[i + 1]} -> ${words[i + 2]}: load average $(cut -d' ' -f1-3 /proc/loadavg)")
    for ((r = 0; r < runs; r++)); do
      measure / "${pack[@]}" "$tree" -o "$patch" --base "$full1" --base-updater "$updater"
      if [[ -z $pack_s ]] || (($(echo "$seconds < $pack_s" | bc -l))); then pack_s=$seconds; fi
      ((kib <= pack_kib)) || pack_kib=$kib
      sync
      measure / "${pack[@]}" "$tree" -o "$patch.one" --base "$full1" --base-updater "$updater" -j 1
      if [[ -z $one_s ]] || (($(echo "$seconds < $one_s" | bc -l))); then one_s=$seconds; fi
      ((kib <= one_kib)) || one_kib=$kib
      if ! cmp -s "$patch" "$patch.one"; then
        echo "realpack ${words[i]}: the patch on $cores cores differs from one worker's" >&2
        exit 1
      fi
      rm -f "$patch" "$patch.one"
      sync
    done
    parallel=$(echo "$one_s / $pack_s" | bc -l)
    realpack_rows+=(
      "$(printf '  on %d cores %.2f s, %.1f MiB; one worker %.2f s, %.1f MiB; the same bytes' \
        "$cores" "$pack_s" "$(mib "$((pack_kib * 1024))")" "$one_s" "$(mib "$((one_kib * 1024))")")"
      "$(printf '  goal on every core >= 0.6 x %d cores faster than one worker: %.2fx, %s' "$cores" \
        "$parallel" "$(met "$parallel >= 0.6 * $cores")")")
  done
}
realpack_rows=()

pack_real=${BENCH_PACK_REAL-firefox-esr 153.9.0esr-1~deb12u1}
# One build packed by each side in turn, each output written afresh into
# $work; a tree's install marker (the game-like build's) is left out by all.
pack_tree() {  # label short tree
  local label=$1 short=$2 tree=$3 cores out=$work/pack-out
  cores=$(nproc)
  local ours=("$build/brackmoss-publish" pack "$tree" --exe Game.exe --exclude .brackmoss-install -q)
  find "$tree" -type f -exec cat {} + >/dev/null
  local all one zip7 zip6 same=yes vs7z vszip size_ratio files bytes
  # Only our two archives are kept until compared; a peer's goes once sized.
  for _ in $(seq "$runs"); do
    rm -f "$out"-*.zip
    measure "$tree" "${ours[@]}" -o "$out-all.zip"
    keep "pack_all_$short"
    measure "$tree" 7z a -tzip -mx=5 -mmt "$out-7z.zip" . '-x!.brackmoss-install'
    keep "pack_7z_$short"
    zip7=$(stat -c %s "$out-7z.zip") && rm -f "$out-7z.zip"
    measure "$tree" "${ours[@]}" -o "$out-one.zip" --jobs 1
    keep "pack_one_$short"
    cmp -s "$out-all.zip" "$out-one.zip" || same=no
    all=$(stat -c %s "$out-all.zip")
    one=$(stat -c %s "$out-one.zip")
    rm -f "$out-one.zip"
    measure "$tree" zip -q -r -6 "$out-zip.zip" . -x .brackmoss-install
    keep "pack_zip_$short"
    zip6=$(stat -c %s "$out-zip.zip") && rm -f "$out-zip.zip"
  done
  files=$(find "$tree" -type f ! -name .brackmoss-install | wc -l)
  bytes=$(find "$tree" -type f ! -name .brackmoss-install -printf '%s\n' | paste -sd+ | bc)
  vs7z=$(echo "${best[pack_all_$short]} / ${best[pack_7z_$short]}" | bc -l)
  vszip=$(echo "${best[pack_one_$short]} / ${best[pack_zip_$short]}" | bc -l)
  size_ratio=$(echo "$all / $zip6" | bc -l)
  pack_rows+=(
    "$(printf '%s: %d files, %.1f MiB; best of %s runs per side' "$label" "$files" \
      "$(mib "$bytes")" "$runs")"
    "$(printf '  %-24s %7.2f s %7.1f MiB   %-24s %7.2f s %7.1f MiB  %.3fx: goal <= 0.35x, %s' \
      "pack ($cores threads)" "${best[pack_all_$short]}" "$(mib "$((rss[pack_all_$short] * 1024))")" \
      "7z -mx=5 -mmt" "${best[pack_7z_$short]}" "$(mib "$((rss[pack_7z_$short] * 1024))")" \
      "$vs7z" "$(met "$vs7z <= 0.35")")"
    "$(printf '  %-24s %7.2f s %7.1f MiB   %-24s %7.2f s %7.1f MiB  %.3fx: goal <= 1x, %s' \
      "pack --jobs 1" "${best[pack_one_$short]}" "$(mib "$((rss[pack_one_$short] * 1024))")" \
      "zip -r -6" "${best[pack_zip_$short]}" "$(mib "$((rss[pack_zip_$short] * 1024))")" \
      "$vszip" "$(met "$vszip <= 1")")"
    "$(printf '  archive %.2f MiB, zip -6 %.2f MiB (%.4fx: goal <= 1x, %s), 7z %.2f MiB; %s threads and 1 the same bytes: %s' \
      "$(mib "$all")" "$(mib "$zip6")" "$size_ratio" "$(met "$size_ratio <= 1")" "$(mib "$zip7")" \
      "$cores" "$same")")
  [[ $same == yes && $one == "$all" ]] || echo "pack: $label: $cores threads and 1 differ" >&2
  rm -f "$out"-*.zip
}

bench_pack() {
  pack_tree "game-like build, scale $scale, version 1" game "$v1"
  if [[ -n $pack_real ]]; then
    local words
    read -r -a words <<<"$pack_real"
    mkdir -p "$data"
    deb_tree "${words[0]}" "${words[1]}"
    pack_tree "${words[0]} ${words[1]}, unpacked" real "$tree"
  fi
}
pack_rows=()
# A tree a build can hold on Windows too: of two names that differ only in
# letter case (a kernel's netfilter modules) the one with capitals goes.
drop_case_twins() {  # tree
  (cd "$1" && find . -type f | LC_ALL=C sort | awk '{ k = tolower($0) } k in seen { print; next }
    { seen[k] = 1 }' | tr '\n' '\0' | xargs -0 -r rm -f)
}

sources_pairs=${BENCH_SOURCES_PAIRS-grub-efi-amd64-signed=1+2.06+13+deb12u1
grub-efi-amd64-signed=1+2.06+13+deb12u2 s/^//
linux-image-6.1.0-55-cloud-amd64=6.1.192-1 linux-image-6.1.0-56-cloud-amd64=6.1.192-2
s/6\.1\.0-56-/6.1.0-55-/g}
sources_rows=()
# zstd -19 --long=31 over one file pair: its size added to `zbytes`.
zstd_add() {  # old new
  local out=$work/z.out
  if [[ -f $1 ]]; then
    zstd -q -f -19 --long=31 "--patch-from=$1" "$2" -o "$out" 2>/dev/null
  else
    zstd -q -f -19 --long=31 "$2" -o "$out" 2>/dev/null
  fi
  zbytes=$((zbytes + $(stat -c %s "$out")))
}
sources_pair() {  # base-tree new-tree sed-expression label
  local base=$1 next=$2 map=$3 label=$4 full1 full2 kind rel old
  local p3=$work/sources-3.zip p2=$work/sources-2.zip pack=("$build/brackmoss-publish" pack --exe Game.exe -q)
  full1=$work/sources-base.zip full2=$work/sources-new.zip
  "${pack[@]}" "$base" -o "$full1"
  "${pack[@]}" "$next" -o "$full2"
  printf 'MZ brackmoss-updater delta formats: 1 2\0' >"$work/updater-2"
  sync
  measure / "${pack[@]}" "$next" -o "$p3" --base "$full1" --base-updater "$updater"
  local make_s=$seconds make_kib=$kib
  "${pack[@]}" "$next" -o "$p2" --base "$full1" --base-updater "$work/updater-2"
  unzip -p "$full1" Brackmoss/.brackmoss-install >"$work/marker-1"
  unzip -p "$full2" Brackmoss/.brackmoss-install >"$work/marker-2"
  local same=0 renamed=0 together files=0 zbytes
  : >"$work/all-old" && : >"$work/all-new"
  while IFS=$'\t' read -r kind rel; do
    files=$((files + 1))
    zbytes=0 && zstd_add "$base/$rel" "$next/$rel" && same=$((same + zbytes))
    old=$(sed -e "$map" <<<"$rel")
    zbytes=0 && zstd_add "$base/$old" "$next/$rel" && renamed=$((renamed + zbytes))
    [[ ! -f $base/$old ]] || cat "$base/$old" >>"$work/all-old"
    cat "$next/$rel" >>"$work/all-new"
  done < <(changed_files "$work/marker-1" "$work/marker-2")
  zbytes=0 && zstd_add "$work/all-old" "$work/all-new" && together=$zbytes
  apply_both "sources $label" "$base" "$work/marker-1" "$next" "$p3" "$full2" sources
  local b3 b2
  b3=$(stat -c %s "$p3") b2=$(stat -c %s "$p2")
  sources_rows+=(
    "$label: $files files changed or new; $(unzip -p "$p3" Brackmoss-patch/patch |
      grep -c '^rebuild' || true) deltas of several files, $(unzip -p "$p3" Brackmoss-patch/patch |
      awk -F'\t' '$1 == "delta" && $2 != $3' | wc -l) from a base file of another name"
    "$(printf '  the patch %d B (%.2f s, %.1f MiB); as before (format 2 updater) %d B: %.2fx' \
      "$b3" "$make_s" "$(mib "$((make_kib * 1024))")" "$b2" "$(echo "$b3 / $b2" | bc -l)")"
    "$(printf '  zstd per file, same name %d B: %.2fx; per file, the true old file %d B: %.2fx;' \
      "$same" "$(echo "$b3 / $same" | bc -l)" "$renamed" "$(echo "$b3 / $renamed" | bc -l)")"
    "$(printf '  zstd over the changed files taken together %d B: %.2fx' "$together" \
      "$(echo "$b3 / $together" | bc -l)")"
    "$(printf '  applying: the patch %.2f s, %.1f MiB; the full package %.2f s, %.1f MiB; the same installation' \
      "${best[sources]}" "$(mib "$((rss[sources] * 1024))")" "${best[sources_full]}" \
      "$(mib "$((rss[sources_full] * 1024))")")"
    "$(printf '  goal patch <= 0.5x the per-file zstd sum: %.2fx, %s' "$(echo "$b3 / $same" | bc -l)" \
      "$(met "$b3 <= 0.5 * $same")")")
  unset 'best[sources]' 'rss[sources]' 'best[sources_full]' 'rss[sources_full]'
  rm -f "$p3" "$p2" "$full1" "$full2" "$work/all-old" "$work/all-new"
}
# pack --base on many small files in a renamed folder against the same
# files under their old names, each a delta either way.
sources_many() {
  local n=${BENCH_SOURCES_FILES:-100000} many r
  many=$dir/brackmoss-renamed-$n
  ((n > 0)) || return 0
  local pack=("$build/brackmoss-publish" pack --exe Game.exe -q)
  python3 "$root/bench/make_renamed_builds.py" "$many" --files "$n"
  "${pack[@]}" "$many/v1" -o "$work/many-1.zip"
  for r in $(seq "$runs"); do
    sync
    measure / "${pack[@]}" "$many/renamed" -o "$work/many-r.zip" --base "$work/many-1.zip" \
      --base-updater "$updater"
    keep many_renamed
    sync
    measure / "${pack[@]}" "$many/same" -o "$work/many-s.zip" --base "$work/many-1.zip" \
      --base-updater "$updater"
    keep many_same
  done
  sources_rows+=(
    "$(printf '%d files of 1 KiB, each edited: a renamed folder %.1f s, %.1f MiB, %d B;' "$n" \
      "${best[many_renamed]}" "$(mib "$((rss[many_renamed] * 1024))")" \
      "$(stat -c %s "$work/many-r.zip")")"
    "$(printf '  under the old names %.1f s, %.1f MiB, %d B: the search costs %.2fx' \
      "${best[many_same]}" "$(mib "$((rss[many_same] * 1024))")" \
      "$(stat -c %s "$work/many-s.zip")" "$(echo "${best[many_renamed]} / ${best[many_same]}" | bc -l)")")
  # 1.2 GB on disk: not kept.
  rm -rf "$work"/many-*.zip "$many"
}
bench_sources() {
  local words i base pick
  mkdir -p "$data"
  read -r -d "" -a words <<<"$sources_pairs" || true
  for ((i = 0; i + 2 < ${#words[@]}; i += 3)); do
    pick=${words[i]}
    deb_tree "${pick%%=*}" "${pick#*=}"
    drop_case_twins "$tree"
    base=$tree
    pick=${words[i + 1]}
    deb_tree "${pick%%=*}" "${pick#*=}"
    drop_case_twins "$tree"
    sources_pair "$base" "$tree" "${words[i + 2]}" "${words[i]} -> ${words[i + 1]}"
  done
  sources_many
}

scale_arg=$scale
game=0  # whether a section uses the game-like corpus (realpatch, hotfix and sources do not)
for s in "${sections[@]}"; do
  [[ $s == realpatch || $s == hotfix || $s == sources || $s == realpack ]] || game=1
done
if ((game)); then
  corpus "$scale"
  files=$(find "$v2" -type f | wc -l)
  size=$(du -hL "$archive" | cut -f1)
fi
for s in "${sections[@]}"; do
  if [[ $s == files ]]; then
    (
      bench_files
      printf '%s\n' "${files_rows[@]}" >"$work/files"
    )
  elif [[ $s == sweep ]]; then
    (
      scale_arg=0.01
      corpus 0.01 --medium 24 --small 64
      bench_sweep
      printf '%s\n' "${notes[@]}" >>"$work/sweep"
    )
  elif [[ $s == hotfix ]]; then
    "$root/bench/hotfix_patch.sh" "$build/brackmoss-publish" >"$work/hotfix"
  elif [[ $s == crash ]]; then
    (
      scale_arg=0.002
      corpus 0.002 --medium 4 --small 12
      bench_crash
      printf '%s\n' "${notes[@]}" >>"$work/sweep"
    )
  else
    "bench_$s"
  fi
done

if ((game)) && [[ ${#rows[@]} -gt 0 ]]; then
  echo "game-like build, scale $scale: archive $size, $files files; best of $runs runs per side;" \
    "inflate: $("$build/bench/bench_extract" --inflate)"
  printf '%-9s %8s %11s   %-22s %8s %11s %10s\n' "" "ours s" "peak RSS" "peer" "peer s" \
    "peak RSS" "peer/ours"
  printf '%s\n' "${rows[@]}"
fi
if [[ ${#phase_rows[@]} -gt 0 ]]; then
  echo "where the durable update's time goes (bench_update_phases; medians of $runs runs, every"
  echo "side interleaved in each; kinds of call summed over the run)"
  printf '%s\n' "${phase_rows[@]}" | sed -e 's/    0.00$//' -e 's/^\(.\{34\}\)    0.00/\1        /' -e 's/ *$//'
fi
if [[ -f $work/files ]]; then
  echo "builds of tiny files, all replaced (bytes/file: peak RSS beyond the smallest build's)"
  cat "$work/files"
fi
[[ ! -f $work/sweep ]] || cat "$work/sweep"
[[ ${#patch_rows[@]} -eq 0 ]] || printf '%s\n' "${patch_rows[@]}"
if [[ ${#sources_rows[@]} -gt 0 ]]; then
  echo "sources beyond the file of the same name, on real pairs (making once; applying best of" \
    "$runs runs per side)"
  printf '%s\n' "${sources_rows[@]}"
fi
[[ ! -f $work/hotfix ]] || { echo "a one-line change to a build of 10,000 files:"; cat "$work/hotfix"; }
if [[ ${#realpack_rows[@]} -gt 0 ]]; then
  echo "pack --base on realpatch's pairs, best of $runs runs per side, the sides taking turns:"
  printf '%s\n' "${realpack_rows[@]}"
fi
if [[ ${#realpatch_rows[@]} -gt 0 ]]; then
  echo "real pairs: the patch (pack --base, the whole package) against each peer's outputs summed"
  echo "over the files it carries; making once, applying best of $runs runs per side"
  printf '%s\n' "${realpatch_rows[@]}"
  printf '%-24s %11s %7s %9s %8s %7s %7s %7s %6s %8s %8s\n' pair carried "/full" "/xdelta3" \
    "/bsdiff" "/zstd" apply "upd MiB" "make s" "bsdiff s" "pub MiB"
  printf '%s\n' "${realpatch_summary[@]}"
fi
if [[ ${#pack_rows[@]} -gt 0 ]]; then
  echo "pack: the full package on every core and on one, against 7z and zip on the same builds"
  printf '%s\n' "${pack_rows[@]}"
fi
