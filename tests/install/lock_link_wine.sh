#!/usr/bin/env bash
# The Windows updater under Wine, where a host's symbolic link is the real
# system (Windows games run on Linux through Wine-based runtimes): a link
# planted at .brackmoss-lock, to a file outside the installation, to the
# game's exe or to nothing, is never locked, written or deleted through. The
# run fails and changes nothing; without the link the same run succeeds and
# leaves no lock file.
#
# usage: lock_link_wine.sh UPDATER_EXE WORK_DIR
set -euo pipefail
updater=$1 work=$2
export WINEDEBUG=-all
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/game"
lock=$work/game/.brackmoss-lock
run_recover() {
  local code=0
  wine "$updater" --recover "Z:$work/game" >/dev/null 2>&1 || code=$?
  echo "$code"
}
for target in "$work/outside.txt" "$work/game/game.exe" "$work/nothing"; do
  echo "outside" > "$work/outside.txt"
  echo "exe" > "$work/game/game.exe"
  ln -s "$target" "$lock"
  code=$(run_recover)
  [ "$code" = 1 ] || fail "a link to $target: exit code $code, expected 1"
  [ -L "$lock" ] || fail "a link to $target: the link is gone"
  [ "$(readlink "$lock")" = "$target" ] || fail "a link to $target: the link was changed"
  [ "$(cat "$work/outside.txt")" = outside ] || fail "a link to $target: outside.txt changed"
  [ "$(cat "$work/game/game.exe")" = exe ] || fail "a link to $target: game.exe changed"
  [ ! -e "$work/nothing" ] || fail "a link to $target: its target was created"
  rm "$lock"
done
code=$(run_recover)
[ "$code" = 0 ] || fail "without a link: exit code $code, expected 0"
[ ! -e "$lock" ] && [ ! -L "$lock" ] || fail "without a link: the lock file stayed"
echo "lock links under Wine: refused and kept"
