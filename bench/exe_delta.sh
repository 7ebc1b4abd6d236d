#!/usr/bin/env bash
# Delta formats 2, 3 and 4 on pairs of real executables (bench/exe_pairs.txt),
# each file's delta made by the publisher's encoder and rebuilt and checked
# by the updater's decoder (bench_delta), beside `bsdiff` and
# `zstd -19 --long=31 --patch-from` on the same files in the same run: sizes,
# ratios, making times, and the goals for code pairs (a hotfix <= 0.6x
# bsdiff, every pair <= 0.9x both peers and at most the smaller peer's plus
# 2 KiB, the publisher's encoder no slower than bsdiff) for format 4 as met or
# missed; last, the updater's rebuild of the largest pair's format 4 delta
# alone: its time and peak memory.
#
# usage: bench/exe_delta.sh [pairs-file]
# Environment: BENCH_DATA (default build/bench-data) keeps the packages and
# builds between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-$root/bench/exe_pairs.txt}
build=$root/build/bench
data=${BENCH_DATA:-$root/build/bench-data}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_WERROR=ON -DUPDATER_TESTS=OFF \
  >"$work/build.log" 2>&1 && cmake --build "$build" -j2 --target bench_delta >>"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

deb_file() {  # package version path -> file
  local dir=$data/debs/$1/$2 deb
  mkdir -p "$dir"
  deb=$(find "$dir" -name '*.deb' | head -n 1)
  if [[ -z $deb ]]; then
    (cd "$dir" && apt-get -q -o "APT::Sandbox::User=$(id -un)" download "$1=$2") >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log" >&2; exit 1; }
    deb=$(find "$dir" -name '*.deb' | head -n 1)
  fi
  [[ -d $dir/x ]] || dpkg-deb -x "$deb" "$dir/x"
  file=$dir/x/$3
}

# This project's updater at a commit, Windows and Linux, release flags,
# stripped, from git archive (the mingw build needs scripts/install-deps.sh's
# cross-built libraries).
own_file() {  # commit name -> file
  local commit src out
  commit=$(git -C "$root" rev-parse --verify "$1^{commit}")
  out=$data/own-exe/$commit
  if [[ ! -f $out/updater.exe ]]; then
    # One build path for every run and commit: a build's path may end up in
    # its bytes.
    src=$data/own-exe/src
    rm -rf "$src"
    mkdir -p "$src" "$out"
    git -C "$root" archive "$commit" | tar -x -C "$src"
    { cmake -S "$src" -B "$src/w" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF \
      "-DCMAKE_TOOLCHAIN_FILE=$src/cmake/mingw-w64-x86_64.cmake" \
      "-DISAL_MINGW_ROOT=$root/build/deps/isal-mingw" "-DZSTD_MINGW_ROOT=$root/build/deps/zstd-mingw" &&
      cmake --build "$src/w" -j2 --target brackmoss-updater &&
      cmake -S "$src" -B "$src/l" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF &&
      cmake --build "$src/l" -j2 --target brackmoss-updater; } >"$work/own.log" 2>&1 ||
      { cat "$work/own.log" >&2; exit 1; }
    # strip writes a time stamp into the PE header: the commit's, so that a
    # rerun makes the same bytes.
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit") \
      x86_64-w64-mingw32-strip -o "$out/updater.exe" "$src/w/brackmoss-updater.exe"
    strip -o "$out/updater" "$src/l/brackmoss-updater"
    rm -rf "$src"
  fi
  file=$out/$2
}

# Source packages come through an apt configuration of the bench data's own
# (deb-src entries, lists and cache), so the machine's sources stay as they
# are.
apt_src() {  # source-package version dir -> the unpacked source in dir/src
  local a=$data/apt
  if [[ ! -f $a/sources.list ]]; then
    mkdir -p "$a/lists/partial" "$a/cache/archives/partial"
    . /etc/os-release
    for suite in "debian $VERSION_CODENAME" "debian-security $VERSION_CODENAME-security"; do
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
        "http://deb.debian.org/${suite% *} ${suite#* } main"
    done >"$a/sources.list.new"
    mv "$a/sources.list.new" "$a/sources.list"
  fi
  apt_opts=(-o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$a/lists" -o "Dir::Cache=$a/cache" -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=$(id -un)")
  [[ -n $(find "$a/lists" -name '*Sources*' -print -quit) ]] || apt-get "${apt_opts[@]}" update -qq
  rm -rf "$3" && mkdir -p "$3"
  (cd "$3" && apt-get "${apt_opts[@]}" source -qq --download-only "$1=$2" && dpkg-source -x ./*.dsc src)
}

strip_to() {  # dir file... (the PE time stamp strip writes: SOURCE_DATE_EPOCH)
  local dir=$1 f
  shift
  for f; do x86_64-w64-mingw32-strip -o "$dir/$(basename "$f")" "$f" || return; done
}

# A Debian source package at a version, cross-built for Windows by Debian's
# mingw-w64 (what the updater's own Windows build uses), stripped, with no
# link time stamp, the changelog's date and one build path, so that a rerun
# makes the same bytes.
mingw_file() {  # source-package version file -> file
  local out=$data/mingw/$1/$2 cc=x86_64-w64-mingw32-gcc-posix
  # Built in one place for every run: a build's path may end up in its bytes.
  local at=$data/mingw/build
  if [[ ! -f $out/$3 ]]; then
    (
      apt_src "$1" "$2" "$at" && cd "$at/src" &&
        # A build's date comes from its changelog, as in Debian's own builds.
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp) && export SOURCE_DATE_EPOCH &&
        case $1 in
          libxml2)
            autoreconf -fi && ./configure --host=x86_64-w64-mingw32 CC=$cc LDFLAGS=-Wl,--no-insert-timestamp \
              --without-python --without-zlib --without-lzma --without-iconv --without-icu \
              --disable-static && make -j3 libxml2.la && strip_to "$at" .libs/libxml2-2.dll
            ;;
          openssl)
            ./Configure mingw64 shared no-tests CC=$cc RC=x86_64-w64-mingw32-windres \
              LDFLAGS=-Wl,--no-insert-timestamp && make -j3 build_libs &&
              strip_to "$at" libcrypto-3-x64.dll libssl-3-x64.dll
            ;;
          *) echo "no Windows build for $1" >&2; false ;;
        esac
    ) >"$work/mingw.log" 2>&1 || { tail -n 30 "$work/mingw.log" >&2; exit 1; }
    mkdir -p "$out"
    mv "$at"/*.dll "$out/"
    rm -rf "$at"
  fi
  file=$out/$3
}

# A package from the npm registry at a version, as `npm pack` fetches it
# (the registry checks its integrity); many ship executables for Windows,
# built by their makers.
npm_file() {  # package version path -> file
  local dir=$data/npm/$1/$2 tgz
  mkdir -p "$dir"
  tgz=$(find "$dir" -maxdepth 1 -name '*.tgz' | head -n 1)
  if [[ -z $tgz ]]; then
    (cd "$dir" && npm pack --silent "$1@$2") >"$work/npm.log" 2>&1 || { cat "$work/npm.log" >&2; exit 1; }
    tgz=$(find "$dir" -maxdepth 1 -name '*.tgz' | head -n 1)
  fi
  [[ -d $dir/x ]] || { mkdir -p "$dir/x.new" && tar -xzf "$tgz" --strip-components=1 -C "$dir/x.new" && mv "$dir/x.new" "$dir/x"; }
  file=$dir/x/$3
}

timed() {  # command... -> seconds
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  end=$(date +%s.%N)
  seconds=$(echo "$end - $start" | bc -l)
}

printf '%-11s %9s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %6s %6s %6s\n' pair "new" fmt2 fmt3 \
  fmt4 bsdiff zstd 4/3 4/bsd 4/zstd 3/bsd "3 s" "4 s" "bsd s" "zstd s"
goals=()
largest=0
while read -r label kind a b c d; do
  [[ -z $label || $label == \#* ]] && continue
  case $kind in
    deb | npm | mingw)
      "${kind}_file" "$a" "$b" "$d"; old=$file
      "${kind}_file" "$a" "$c" "$d"; new=$file
      ;;
    own)
      own_file "$a" "$c"; old=$file
      own_file "$b" "$c"; new=$file
      ;;
    *) echo "$pairs: unknown kind $kind" >&2; exit 1 ;;
  esac
  timed "$build/bench/bench_delta" "$old" "$new" "$work/d" 2; read -r f2 t2 _ <"$work/out"
  timed "$build/bench/bench_delta" "$old" "$new" "$work/d" 3; read -r f3 t3 _ <"$work/out"
  timed "$build/bench/bench_delta" "$old" "$new" "$work/d" 4; read -r f4 t4 _ <"$work/out"
  size=$(stat -c %s "$new")
  if ((size > largest)); then
    largest=$size largest_label=$label largest_old=$old largest_new=$new
    mv "$work/d" "$work/largest.d"
  fi
  timed bsdiff "$old" "$new" "$work/bs"; bs=$(stat -c %s "$work/bs"); tb=$seconds
  timed zstd -q -f -19 --long=31 "--patch-from=$old" "$new" -o "$work/zs"
  zs=$(stat -c %s "$work/zs"); tz=$seconds
  r4b=$(echo "$f4 / $bs" | bc -l); r4z=$(echo "$f4 / $zs" | bc -l)
  printf '%-11s %9d %9d %9d %9d %9d %9d %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f\n' "$label" \
    "$size" "$f2" "$f3" "$f4" "$bs" "$zs" "$(echo "$f4 / $f3" | bc -l)" "$r4b" "$r4z" \
    "$(echo "$f3 / $bs" | bc -l)" "$t3" "$t4" "$tb" "$tz"
  met=missed; (($(echo "$r4b <= 0.9 && $r4z <= 0.9" | bc -l))) && met=met
  goals+=("$(printf '  %-11s <= 0.9x bsdiff and zstd: %.2fx, %.2fx, %s' "$label" "$r4b" "$r4z" "$met")")
  least=$((bs < zs ? bs : zs))
  met=missed; ((f4 <= least + 2048)) && met=met
  goals+=("$(printf '  %-11s <= the smaller peer + 2 KiB: %d, %d, %s' "$label" "$f4" "$((least + 2048))" "$met")")
  # The encoder's time alone against bsdiff's whole run.
  met=missed; (($(echo "$t4 <= $tb" | bc -l))) && met=met
  goals+=("$(printf '  %-11s encoder no slower than bsdiff: %.2f s, %.2f s, %s' "$label" "$t4" "$tb" "$met")")
  if [[ $kind == own ]]; then
    met=missed; (($(echo "$r4b <= 0.6" | bc -l))) && met=met
    goals+=("$(printf '  %-11s hotfix <= 0.6x bsdiff: %.2fx, %s' "$label" "$r4b" "$met")")
  fi
done <"$pairs"
echo "goals (format 4):"
printf '%s\n' "${goals[@]}"
if ((largest > 0)); then
  /usr/bin/time -f %M -o "$work/peak" "$build/bench/bench_delta" --apply "$largest_old" \
    "$largest_new" "$work/largest.d" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  printf 'rebuild of %s (%d bytes) from its format 4 delta: %.2f s, peak %.1f MiB\n' \
    "$largest_label" "$largest" "$(cat "$work/out")" "$(echo "$(cat "$work/peak") / 1024" | bc -l)"
fi
