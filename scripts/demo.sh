#!/usr/bin/env bash
# The whole update loop: a small stand-in game is installed as version 1.0;
# the studio packs and signs version 2.0 with the development key, a patch
# from 1.0 and the signed feed, into a releases folder that nginx serves on
# loopback; the running 1.0 game checks the feed with the update client,
# downloads the patch, starts the updater and closes; the updater waits for
# it, installs 2.0 and relaunches it. Everything happens under out/demo/,
# which is all it leaves behind (nginx runs from there and is stopped).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/serve-folder.sh
scripts/install-deps.sh

echo "== building (linux-release)"
cmake --preset linux-release >/dev/null 2>&1
cmake --build --preset linux-release -j "$(nproc)" \
  --target brackmoss-updater brackmoss-publish fake-game-1_0 fake-game-2_0 >/dev/null
bin="$PWD/build/linux-release"
updater="$bin/brackmoss-updater"
publish="$bin/brackmoss-publish"
key="$PWD/keys/dev-private.pem"

out="$PWD/out/demo"
rm -rf "$out"
mkdir -p "$out/tmp" "$out/downloads" "$out/releases" "$out/nginx"
export TEMP="$out/tmp" TMPDIR="$out/tmp"
unset TMP
log="$out/tmp/brackmoss_updater.log"

# Two builds of the game, as a studio's build machine would produce them.
make_build() {  # dir version game-binary
  local dir=$1 version=$2
  mkdir -p "$dir/data" "$dir/config"
  cp "$3" "$dir/Brackmoss"
  printf 'Brackmoss %s\n' "$version" > "$dir/readme.txt"
  printf '[video]\nfullscreen=1\n' > "$dir/config/settings.ini"
  head -c 3000000 /dev/urandom > "$dir/data/level1.pak"
}
make_build "$out/build-1.0" 1.0 "$bin/tools/demo/fake-game-1_0"
head -c 500000 /dev/urandom > "$out/build-1.0/data/intro.pak"
make_build "$out/build-2.0" 2.0 "$bin/tools/demo/fake-game-2_0"
head -c 2000000 /dev/urandom > "$out/build-2.0/data/level2.pak"
cp "$out/build-1.0/config/settings.ini" "$out/build-2.0/config/settings.ini"

field() { sed -n "s/^$1=//p" "$2"; }

sign() {  # version name -> releases/<name>.manifest
  "$publish" sign --key "$key" --version "$1" --filename "$2" "$out/releases/$2" \
    > "$out/releases/$2.manifest"
}
release() {  # version -> releases/update-<version>.zip and its manifest
  "$publish" pack "$out/build-$1" -o "$out/releases/update-$1.zip" --exe Brackmoss
  sign "$1" "update-$1.zip"
}

# The studio's web server: nginx on a free loopback port, run from out/demo.
serve_folder "$out/nginx" "$out/releases"
feed_url="http://127.0.0.1:$serve_port/brackmoss-feed.txt"

wait_for_log_end() {
  for _ in $(seq 1 600); do
    if grep -qE '^\[updater (ok|failed)' "$log" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "the updater did not finish" >&2
  return 1
}

snapshot() {  # dir -> "path sha256" lines
  (cd "$1" && find . -type f ! -name played.txt -printf '%P\n' | sort | while read -r f; do
    printf '%s %s\n' "$f" "$(sha256sum "$f" | cut -c1-64)"
  done)
}

echo "== version 1.0 is installed (by the updater, into an empty folder)"
release 1.0
game="$out/game"
mkdir -p "$game"
m="$out/releases/update-1.0.zip.manifest"
cp "$out/releases/update-1.0.zip" "$out/downloads/"
"$updater" 0 "$out/downloads/update-1.0.zip" "$(field sha256 "$m")" "$game" "$game/Brackmoss" \
  1.0 "$(field filename "$m")" "$(field signature_hex "$m")" || { cat "$log"; exit 1; }
sleep 0.5 && rm -f "$game/played.txt"  # the relaunched 1.0 notes itself
snapshot "$game" > "$out/before.txt"

echo "== the studio publishes version 2.0: its full package, a patch from 1.0, the feed"
release 2.0
"$publish" pack "$out/build-2.0" -o "$out/releases/patch-1.0-2.0.zip" --exe Brackmoss \
  --base "$out/releases/update-1.0.zip"
sign 2.0 patch-1.0-2.0.zip
"$publish" feed "$out/releases" --version 2.0 --key "$key"
"$publish" verify --key keys/dev-public.pem "$out/releases/brackmoss-feed.txt"
sed 's/^/   /' "$out/releases/brackmoss-feed.txt" | cut -c1-100
echo "   served at $feed_url"

echo "== the game (1.0) checks the feed, downloads the patch, starts the updater and closes"
"$game/Brackmoss" --update "$feed_url" "$updater" "$out/state" "$out/downloads"
wait_for_log_end
sleep 0.5  # the relaunched game writes played.txt

echo
echo "== the update log ($log)"
sed 's/^/   /' "$log"
echo
echo "== what changed in $game"
snapshot "$game" > "$out/after.txt"
join -a1 -a2 -e- -o 0,1.2,2.2 "$out/before.txt" "$out/after.txt" | while read -r f a b; do
  if [ "$a" = - ]; then echo "   added     $f"
  elif [ "$b" = - ]; then echo "   removed   $f"
  elif [ "$a" != "$b" ]; then echo "   replaced  $f"
  fi
done
echo
echo "== played.txt, written by the relaunched game"
sed 's/^/   /' "$game/played.txt"
left=$(find "$out/tmp" -mindepth 1 -name 'brackmoss-update-*' | wc -l)
echo
echo "== staging directories left: $left; archive left: $([ -e "$out/downloads/patch-1.0-2.0.zip" ] && echo yes || echo no)"
grep -q '^\[updater ok\]' "$log"
grep -q '^Brackmoss 2.0 started' "$game/played.txt"
