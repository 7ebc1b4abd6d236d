# Sourced, not run: serve_folder WORK ROOT [NGINX] serves the folder ROOT
# with nginx (Debian's, or the program NGINX) on a free loopback port, as
# a CDN would (range requests included). nginx runs from WORK, which holds
# its configuration, logs and temporary files. Sets serve_port and
# serve_pid, returns once nginx accepts connections, and stops it (and
# waits for it, so no process is left behind) when the shell exits.
serve_folder() {
  local work=$1 root=$2 nginx=${3:-$(command -v nginx || echo /usr/sbin/nginx)}
  mkdir -p "$work"
  serve_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local user_line=
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$work/nginx.conf" <<NGINXCONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$serve_port; root $root; }
}
NGINXCONF
  "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  serve_pid=$!
  trap 'kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null || true' EXIT
  local _
  for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $serve_port), 1)" \
      2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start serving $root (see $work/error.log)" >&2
  return 1
}
