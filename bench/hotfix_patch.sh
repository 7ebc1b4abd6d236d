#!/usr/bin/env bash
# What a patch of a one-line change to a build of 10,000 files carries, entry
# by entry, for a base whose updater reads delta formats "1 2" (the new
# marker shipped whole, streams by path) and for one that reads "1 2 3" (the
# marker as a delta of the base's, streams by number), each against the sum
# of the per-file deltas' bytes, both made in the same run.
#
# usage: bench/hotfix_patch.sh [PUBLISH]   (default: build/linux-release's, else linux-debug's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
publish=${1:-$root/build/linux-release/brackmoss-publish}
[ -x "$publish" ] || publish=$root/build/linux-debug/brackmoss-publish
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
for version in (1, 2):
    tree = os.path.join(work, "v%d" % version)
    os.makedirs(tree)
    open(os.path.join(tree, "Game.exe"), "wb").write(b"MZ" + bytes(range(256)) * 4)
    rng = random.Random(7)
    for i in range(10000):
        folder = os.path.join(tree, "data", "level%02d" % (i // 500), "props")
        os.makedirs(folder, exist_ok=True)
        lines = ["setting_%d = %d" % (j, rng.randrange(10**6)) for j in range(rng.randrange(5, 60))]
        if version == 2 and i == 4321:
            lines[3] = "setting_3 = 42"
        with open(os.path.join(folder, "asset_%05d.cfg" % i), "w") as f:
            f.write("\n".join(lines) + "\n")
PY
printf 'MZ\0brackmoss-updater delta formats: 1 2\0' > "$work/updater-2.exe"
printf 'MZ\0brackmoss-updater delta formats: 1 2 3\0' > "$work/updater-3.exe"
"$publish" pack "$work/v1" -o "$work/full-1.zip" --exe Game.exe -q
for n in 2 3; do
  "$publish" pack "$work/v2" -o "$work/patch-$n.zip" --exe Game.exe --base "$work/full-1.zip" \
    --base-updater "$work/updater-$n.exe" -q
done
python3 - "$work" <<'PY'
import sys, zipfile, os
work = sys.argv[1]
sizes = {}
for n in (2, 3):
    path = os.path.join(work, "patch-%d.zip" % n)
    total = os.path.getsize(path)
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        deltas = sum(i.file_size for i in infos
                     if "/deltas/" in i.filename or "/d/" in i.filename)
        print("base updater reads %s: %d bytes" % ("1 2" if n == 2 else "1 2 3", total))
        for i in infos:
            headers = 30 + 46 + 2 * len(i.filename.encode()) + len(i.extra) * 2
            print("  %-58s %8d data %4d headers" % (i.filename, i.compress_size, headers))
        print("  %-58s %8d" % ("end of central directory", 22))
    sizes[n] = (total, deltas)
deltas = sizes[3][1]
print("per-file deltas' sum: %d bytes" % deltas)
for n in (2, 3):
    print("  %s: %.1fx the deltas' sum, %d bytes over it" %
          ("1 2  " if n == 2 else "1 2 3", sizes[n][0] / deltas, sizes[n][0] - deltas))
print("  goal (1 2 3): at most a few hundred bytes over it, here 700: %s" %
      ("met" if sizes[3][0] - deltas <= 700 else "missed"))
PY
