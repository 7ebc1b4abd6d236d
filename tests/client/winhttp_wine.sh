#!/usr/bin/env bash
# The Windows client (WinHTTP) under Wine against nginx on loopback, serving
# a releases folder made by the host publisher from the whole-update test
# packages: the check offers the patch for the installed 1.0, the download
# gives exactly its bytes and resumes a part left on disk, and a feed changed
# after it was signed is refused.
#
# usage: winhttp_wine.sh PUBLISH PRIVATE_KEY CLIENT_EXE FIXTURES_DIR NGINX WORK_DIR
set -euo pipefail
publish=$1 key=$2 client=$3 fixtures=$4 nginx=$5 work=$6
export WINEDEBUG=-all
rm -rf "$work"
mkdir -p "$work/releases" "$work/nginx" "$work/game"
releases=$work/releases
cp "$fixtures/published-1.0.zip" "$releases/update-1.0.zip"
cp "$fixtures/published-1.0.manifest" "$releases/update-1.0.zip.manifest"
cp "$fixtures/published-2.0.zip" "$releases/update-2.0.zip"
cp "$fixtures/published-2.0.manifest" "$releases/update-2.0.zip.manifest"
cp "$fixtures/published-patch-2.0.zip" "$releases/patch-1.0-2.0.zip"
cp "$fixtures/published-patch-2.0.manifest" "$releases/patch-1.0-2.0.zip.manifest"
"$publish" feed "$releases" --version 2.0 --key "$key" --sequence 5 >/dev/null
unzip -p "$releases/update-1.0.zip" Brackmoss/.brackmoss-install > "$work/game/.brackmoss-install"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<NGINXCONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $releases; }
}
NGINXCONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.05
done

url="http://127.0.0.1:$port/brackmoss-feed.txt"
where=("$url" "Z:$work/game" "Z:$work/state" "Z:$work/downloads")
fail() { echo "FAILED: $*" >&2; exit 1; }
size=$(stat -c %s "$releases/patch-1.0-2.0.zip")

out=$(wine "$client" check "${where[@]}" | tr -d '\r')
expected="status=patch
version=2.0
size=$size
url=http://127.0.0.1:$port/patch-1.0-2.0.zip"
[ "$out" = "$expected" ] || fail "check printed: $out"

# A part left by an earlier run is resumed, not fetched again.
mkdir -p "$work/downloads"
head -c 1000 "$releases/patch-1.0-2.0.zip" > "$work/downloads/published-patch-2.0.zip.part"
out=$(wine "$client" download "${where[@]}" | tr -d '\r')
grep -qx "received=$((size - 1000))" <<<"$out" || fail "download printed: $out"
cmp "$releases/patch-1.0-2.0.zip" "$work/downloads/published-patch-2.0.zip" ||
  fail "the download differs from the patch"

# A feed changed after it was signed is refused.
sed -i 's/^sequence\t5$/sequence\t6/' "$releases/brackmoss-feed.txt"
if err=$(wine "$client" check "${where[@]}" 2>&1 >/dev/null); then fail "tampered feed accepted"; fi
grep -q "refusing the feed: feed signature INVALID" <<<"$err" || fail "check said: $err"
echo "WinHTTP client under Wine: check, resumed download and a tampered feed: OK"
