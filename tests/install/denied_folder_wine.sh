#!/usr/bin/env bash
# The Windows updater under Wine run as a user who may not write one of the
# installation's folders (nobody, in a fresh prefix of its own, over a game
# whose data folder root owns): Wine answers with "access denied" (os error
# 5), as Windows does in a machine-wide install. The update fails on the
# first file it may not write, rolls back, leaves every file as it was and
# names that file in the log; a whole installation the user may not write
# fails at the lock; the same update succeeds once the folders are the user's. (Wine run as root ignores read-only files and folders, so only
# another user meets the refusal.)
#
# usage: denied_folder_wine.sh UPDATER_EXE FIXTURES WORK_DIR (WORK_DIR is made; the run's
# files live in TMPDIR and go at the end)
set -euo pipefail
updater=$1 fixtures=$2
export WINEDEBUG=-all
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root to run Wine as another user; skipped"; exit 0; }
# The build folder may lie where the other user cannot reach (root's home is
# 0700 on a fresh machine): the work happens in a folder of its own in TMPDIR.
mkdir -p "$3"
work=$(mktemp -d "${TMPDIR:-/tmp}/denied-folder-wine.XXXXXX")
chmod 0755 "$work"
mkdir -p "$work/home" "$work/downloads"
cp "$updater" "$work/brackmoss-updater.exe"
chown -R 65534:65534 "$work"
as_player() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$work/home" WINEPREFIX="$work/prefix" "$@"
}
trap 'as_player wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
declare -A field
while IFS='=' read -r name value; do field[$name]=$value; done <"$fixtures/update-2.0.manifest"
archive=$work/downloads/${field[filename]}
listing() { (cd "$work/game" && find . -type f | LC_ALL=C sort | xargs sha256sum); }

# Version 1.0, the player's own but for data/, and the downloaded package.
install_v1() {
  rm -rf "$work/game"
  cp -r "$fixtures/v1" "$work/game"
  cp "$fixtures/update-2.0.zip" "$archive"
  chown -R 65534:65534 "$work/game" "$archive"
  chown 0:0 "$work/game/data"
  chmod 0755 "$work/game/data"
}
run_update() {
  local code=0
  as_player wine "$work/brackmoss-updater.exe" 4242 "Z:$archive" "${field[sha256]}" \
    "Z:$work/game" "Z:$work/game/game.exe" "${field[version]}" "${field[filename]}" \
    "${field[signature_hex]}" >/dev/null 2>&1 || code=$?
  echo "$code"
}
# Created with the prefix at the first run: C:\users\nobody\Temp.
log_file() { echo "$work/prefix/drive_c/users/nobody/Temp/brackmoss_updater.log"; }

install_v1
before=$(listing)
code=$(run_update)
log=$(log_file)
[ -f "$log" ] || fail "no log at $log"
[ "$code" = 1 ] || fail "exit code $code, expected 1; log: $(cat "$log")"
tail -n 2 "$log" >"$work/tail.txt"
sed -n 1p "$work/tail.txt" | grep -qxE '  write data\\level1\.pak FAILED: .+ \(os error 5\) — rolling back' ||
  fail "the failure line: $(sed -n 1p "$work/tail.txt")"
sed -n 2p "$work/tail.txt" |
  grep -qxE '\[updater failed\] update failed on data\\level1\.pak; rolled back: .+ \(os error 5\)' ||
  fail "the last line: $(sed -n 2p "$work/tail.txt")"
[ "$(listing)" = "$before" ] || fail "the installation changed: $(diff <(echo "$before") <(listing))"
[ -f "$archive" ] || fail "the package was deleted"

# The whole installation root's: refused at the lock, before anything in it is touched.
chown 0:0 "$work/game"
code=$(run_update)
[ "$code" = 1 ] || fail "the installation root's: exit code $code, expected 1"
tail -n 1 "$(log_file)" |
  grep -qxE '\[updater failed\] lock .+\\\.brackmoss-lock: .+ \(os error 5\)' ||
  fail "the installation root's: $(tail -n 1 "$(log_file)")"
[ "$(listing)" = "$before" ] || fail "the installation root's: the installation changed"
chown 65534:65534 "$work/game"

# The same update once data/ is the player's: installed.
chown 65534:65534 "$work/game/data"
code=$(run_update)
[ "$code" = 0 ] || fail "with data/ the player's: exit code $code; log: $(cat "$(log_file)")"
[ "$(tail -n 1 "$(log_file)")" = "[updater ok]" ] || fail "with data/ the player's: $(tail -n 1 "$(log_file)")"
[ -f "$work/game/data/level2.pak" ] || fail "with data/ the player's: 2.0 not installed"
echo "an update into a folder the player may not write under Wine: failed, rolled back, named"
