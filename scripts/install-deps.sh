#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the static checks
# need, when missing; then checks that every program the scripts call is
# there, so that nothing depends on an earlier manual install. Last, it
# cross-builds ISA-L and the zstd decoder for the Windows target once (see
# below).
#
# usage: scripts/install-deps.sh [--bench]
#   --bench  also what only bench/run.sh calls (peers it measures against),
#            which the build and the tests never need
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(
  cmake g++ make pkg-config libssl-dev zlib1g-dev libgtest-dev libgmock-dev googletest libcli11-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  clang libclang-rt-14-dev clang-format clang-tidy git
  openssl osslsigncode zip unzip p7zip-full libarchive-tools python3 xxd time strace
  libisal-dev dpkg-dev nasm yasm autoconf automake libtool libzstd-dev libdivsufsort-dev
  libcurl4-openssl-dev nginx-light
  llvm lld
)
# The programs the scripts and the tests call, beyond those of every Debian
# system (coreutils, findutils, grep, sed), each from a package above.
commands=(
  cmake ctest g++ make pkg-config x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix
  x86_64-w64-mingw32-windres wine clang clang++ clang-format clang-tidy git
  openssl osslsigncode zip unzip 7z bsdtar python3 xxd strace
  apt-get dpkg-source nasm yasm autoreconf libtoolize
  llvm-dlltool lld-link
)
if [ "${1:-}" = --bench ]; then
  packages+=(xdelta3 bsdiff zstd bc)
  commands+=(xdelta3 bsdiff zstd dpkg-deb /usr/bin/time bc npm)
  # npm fetches the executables built by others (bench/exe_pairs.txt); a
  # machine whose Node.js came from elsewhere has it already.
  command -v npm >/dev/null || packages+=(npm)
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--bench]" >&2
  exit 2
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # nginx is only run by the tests, on loopback, as a child process: the
  # package must not start its system service. Debian's policy-rc.d
  # mechanism says so for the length of the install.
  policy=/usr/sbin/policy-rc.d
  own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
    trap '[ -n "$own_policy" ] && rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
  if [ -n "$own_policy" ]; then rm -f "$policy"; own_policy=; fi
fi
absent=()
for c in "${commands[@]}"; do
  command -v "$c" >/dev/null || absent+=("$c")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "installed, yet not on PATH: ${absent[*]}" >&2
  exit 1
fi

# ISA-L and zstd for Windows: Debian ships them for Linux only, so their
# source packages are fetched and cross-built as static libraries into
# build/deps/{isal,zstd}-mingw, once each. apt gets a configuration of its own
# (a deb-src entry, lists and cache under build/deps), so the machine's
# sources and state stay as they are.
apt_work() {
  work=build/deps/$1-work
  rm -rf "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  work=$(cd "$work" && pwd)
  . /etc/os-release
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "http://deb.debian.org/debian ${VERSION_CODENAME} main" >"$work/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
}
isal=build/deps/isal-mingw
if [ ! -f "$isal/lib/libisal.a" ]; then
  echo "cross-building ISA-L for Windows (once)"
  apt_work isal
  rm -rf "$isal"
  (
    cd "$work"
    apt-get "${apt_opts[@]}" update -qq
    apt-get "${apt_opts[@]}" source -qq --download-only libisal
    dpkg-source -x libisal_*.dsc src
    cd src
    ./autogen.sh
    ./configure --host=x86_64-w64-mingw32 --enable-static --disable-shared
    # The library only: the programs and the tests are not needed.
    make -j "$(nproc)" libisal.la
  ) >"$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2
    echo "ISA-L cross-build failed; the whole log: $work/build.log" >&2
    exit 1
  }
  mkdir -p "$isal.new/lib" "$isal.new/include/isa-l"
  cp "$work/src/.libs/libisal.a" "$isal.new/lib/"
  cp "$work"/src/include/{igzip_lib,crc,types}.h "$isal.new/include/isa-l/"
  mv "$isal.new" "$isal"
  rm -rf "$work"
fi
# The updater only decodes (patch deltas), so only zstd's decoder is built:
# no compressor, dictionary builder, legacy formats or threads.
zstd=build/deps/zstd-mingw
if [ ! -f "$zstd/lib/libzstd.a" ]; then
  echo "cross-building the zstd decoder for Windows (once)"
  apt_work zstd
  rm -rf "$zstd"
  (
    cd "$work"
    apt-get "${apt_opts[@]}" update -qq
    apt-get "${apt_opts[@]}" source -qq --download-only libzstd
    dpkg-source -x libzstd_*.dsc src
    make -C src/lib -j "$(nproc)" libzstd.a CC=x86_64-w64-mingw32-gcc-posix \
      AR=x86_64-w64-mingw32-ar ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 \
      ZSTD_LIB_DEPRECATED=0 ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_ASM=1
  ) >"$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2
    echo "zstd cross-build failed; the whole log: $work/build.log" >&2
    exit 1
  }
  mkdir -p "$zstd.new/lib" "$zstd.new/include"
  cp "$work/src/lib/libzstd.a" "$zstd.new/lib/"
  cp "$work"/src/lib/{zstd,zstd_errors}.h "$zstd.new/include/"
  mv "$zstd.new" "$zstd"
  rm -rf "$work"
fi
