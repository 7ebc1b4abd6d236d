#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the static checks
# need, when missing; then checks that every program the scripts call is
# there, so that nothing depends on an earlier manual install.
set -euo pipefail
packages=(
  cmake g++ make pkg-config libssl-dev zlib1g-dev libgtest-dev libgmock-dev googletest
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  clang libclang-rt-14-dev clang-format clang-tidy git
  openssl zip unzip p7zip-full libarchive-tools python3 xxd time strace
)
# The programs the scripts and the tests call, beyond those of every Debian
# system (coreutils, findutils, grep, sed), each from a package above.
commands=(
  cmake ctest g++ make pkg-config x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix
  x86_64-w64-mingw32-windres wine clang clang++ clang-format clang-tidy git
  openssl zip unzip 7z bsdtar python3 xxd strace
)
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
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
absent=()
for c in "${commands[@]}"; do
  command -v "$c" >/dev/null || absent+=("$c")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "installed, yet not on PATH: ${absent[*]}" >&2
  exit 1
fi
