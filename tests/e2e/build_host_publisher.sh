#!/usr/bin/env bash
# Builds brackmoss-publish (and the other TARGETs named) for the build host,
# for a cross build's tests.
# usage: build_host_publisher.sh CMAKE SOURCE_DIR BINARY_DIR PUBLIC_KEY [TARGET...]
set -euo pipefail
cmake=$1 src=$2 bin=$3 key=$4
shift 4
targets=(brackmoss-publish "$@")
log=$bin.log
# The cross build's compilers must not leak into the host build.
if ! env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS "$cmake" -S "$src" -B "$bin" \
    -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF "-DBRACKMOSS_PUBLIC_KEY=$key" >"$log" 2>&1 ||
  ! "$cmake" --build "$bin" -j "$(nproc)" --target "${targets[@]}" >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
