#!/usr/bin/env bash
# Static checks: clang-format, clang-tidy over the Linux build's sources (needs
# a configured build/linux-debug), and the text rules for every file of the
# source tree: LF line ends, a final newline, no trailing white space.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || { echo "lint needs $tool (scripts/install-deps.sh)"; exit 1; }
done
# The files of the source tree: git's list in a clone, else every file but
# the build outputs that .gitignore names, so that a tree without git is
# checked all the same.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t all < <(git ls-files)
else
  ignored='(^|/)(compile_commands\.json|fuzz-[^/]*\.log|(crash|leak|timeout|oom)-[^/]*)$'
  mapfile -t all < <(find . \( -path ./.git -o -path ./build -o -path ./out \) -prune -o \
    -type f -printf '%P\n' | grep -v -E "$ignored" | LC_ALL=C sort)
fi
[ ${#all[@]} -gt 0 ] || { echo "no files to check"; exit 1; }
mapfile -t text < <(printf '%s\n' "${all[@]}" | grep -v '^fuzz/corpus/')
mapfile -t sources < <(printf '%s\n' "${all[@]}" | grep -E '\.(cc|h)$')
status=0
bad=$(printf '%s\0' "${text[@]}" | xargs -0 grep -lI $'\r' -- 2>/dev/null || true)
[ -n "$bad" ] && { echo "CR line ends in: $bad"; status=1; }
bad=$(printf '%s\0' "${text[@]}" | xargs -0 grep -nI -E '[[:space:]]+$' -- 2>/dev/null || true)
[ -n "$bad" ] && { echo "trailing white space:"; echo "$bad" | head -20; status=1; }
for f in "${text[@]}"; do
  if [ -s "$f" ] && grep -qI . "$f" && [ "$(tail -c1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "no final newline: $f"; status=1
  fi
done
if ! clang-format --dry-run -Werror "${sources[@]}" 2>/dev/null; then
  echo "not formatted (run clang-format -i on the files above):"
  clang-format --dry-run "${sources[@]}" 2>&1 | grep -oE '^[^:]+:' | sort -u
  status=1
fi
scripts/check_layers.sh || status=1
files=$(printf '%s\n' "${sources[@]}" | grep -E '^(src|tools)/.*\.cc$' | grep -v -E '_(windows|cng)\.cc$')
# The build's flags are g++'s; clang-tidy is clang and skips the ones it lacks.
found=$(clang-tidy -p build/linux-debug --quiet --extra-arg=-Wno-unknown-warning-option $files 2>&1 |
  grep -E '(warning|error):' || true)
[ -n "$found" ] && { echo "$found"; status=1; }
exit $status
