#!/usr/bin/env bash
# Download of the file set from nginx on 127.0.0.1 into an empty folder:
# adaptive_download::download_files against curl --parallel --parallel-max 50.
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
scratch="$BUILD_DIR/bench-data"
work="$scratch/nginx"
mkdir -p "$scratch/files" "$work/tmp"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

# A port nobody listens on.
for _ in $(seq 100); do
  port=$((20000 + RANDOM % 30000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $scratch/files;
  }
}
CONF

nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
  [ "$code" != "000" ] && break
  sleep 0.05
done

"$BUILD_DIR/bench/bench_download_files" "$scratch" "http://127.0.0.1:$port"
