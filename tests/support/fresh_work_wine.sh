# Sourced by the scripts that run programs under Wine in a work folder of
# their own, $work, with its prefix in $work/prefix: defines `fail` and
# removes the folder that an earlier run left. A run that passes removes its
# own (a prefix and two SDKs come to gigabytes a build folder); a failed one
# keeps it to look at.
# A prefix's Wine server outlives its last program by a few seconds and writes
# the prefix as it exits: waited for, so that the next run's rm finds it at rest.
fail() { echo "FAILED: $*" >&2; exit 1; }
wine_server_exit() { WINEPREFIX=$work/prefix wineserver -w 2>/dev/null || true; }
wine_work_exit() {
  local status=$?
  wine_server_exit
  if ((status == 0)); then rm -rf "$work"; fi
  return "$status"
}
wine_server_exit
trap wine_work_exit EXIT
rm -rf "$work"
