#!/usr/bin/env bash
# Static checks: clang-format, clang-tidy over the Linux build's sources (needs
# a configured build/linux-debug), and the text rules for every tracked file:
# LF line ends, a final newline, no trailing white space.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
bad=$(git ls-files -z -- . ':!fuzz/corpus' | xargs -0 grep -lI $'\r' -- 2>/dev/null || true)
[ -n "$bad" ] && { echo "CR line ends in: $bad"; status=1; }
bad=$(git ls-files -z | xargs -0 grep -nI -E '[[:space:]]+$' -- 2>/dev/null | grep -v '^fuzz/corpus/' || true)
[ -n "$bad" ] && { echo "trailing white space:"; echo "$bad" | head -20; status=1; }
for f in $(git ls-files | grep -v '^fuzz/corpus/'); do
  if [ -s "$f" ] && grep -qI . "$f" && [ "$(tail -c1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "no final newline: $f"; status=1
  fi
done
if ! git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror 2>/dev/null; then
  echo "not formatted (run clang-format -i on the files above):"
  git ls-files '*.cc' '*.h' | xargs clang-format --dry-run 2>&1 | grep -oE '^[^:]+:' | sort -u
  status=1
fi
scripts/check_layers.sh || status=1
files=$(git ls-files 'src/*.cc' 'tools/*.cc' | grep -v -E '_(windows|cng)\.cc$')
# The build's flags are g++'s; clang-tidy is clang and skips the ones it lacks.
found=$(clang-tidy -p build/linux-debug --quiet --extra-arg=-Wno-unknown-warning-option $files 2>&1 |
  grep -E '(warning|error):' || true)
[ -n "$found" ] && { echo "$found"; status=1; }
exit $status
