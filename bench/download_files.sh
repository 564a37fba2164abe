#!/usr/bin/env bash
# Download of the file set and of the object set from nginx on 127.0.0.1
# into an empty folder: adaptive_download::download_files against
# curl --parallel --parallel-max 50, in time and in CPU time.
set -euo pipefail
source "$(dirname "$0")/nginx_conf.bash"
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
scratch="$BUILD_DIR/bench-data"
work="$scratch/nginx"
mkdir -p "$scratch/files" "$scratch/objects/files" "$work/tmp"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

# The ports of outgoing connections (each download opens many) are taken
# from the local range; the server's port is picked below it, so that no
# client connection holds it.
read -r ephemeral_low _ < /proc/sys/net/ipv4/ip_local_port_range || ephemeral_low=32768
pick_port() {
  local p
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (ephemeral_low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "no free port found" >&2
  return 1
}

write_conf() {
  nginx_conf "$work" "    listen 127.0.0.1:$1;
    root $scratch/files;
    location /assets/ { alias $scratch/objects/files/; }" > "$work/nginx.conf"
}

nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
# Another program may take the port between the check and nginx's bind:
# then nginx ends, and another port is tried.
for _ in 1 2 3 4 5; do
  port=$(pick_port)
  write_conf "$port"
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  up=""
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
    if [ "$code" != "000" ]; then up=1; break; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$up" ] && break
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ -n "$nginx_pid" ] || { echo "nginx did not start" >&2; exit 1; }

"$BUILD_DIR/bench/bench_download_files" "$scratch" "http://127.0.0.1:$port"
