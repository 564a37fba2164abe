#!/usr/bin/env bash
# Downloads over a distance: nginx in a network namespace of its own, reached
# from another namespace through a link that adds 15 ms each way and carries
# about 200 Mbit/s, built from vde_switch and wirefilter (the kernel may have
# no netem). There bench_download_files compares download_files with
# `curl --parallel` at 50 and at 6 transfers, on the file set and on a set of
# 5,000 small objects; the round trip is measured idle and under that load.
#
# Needs root and tap devices (/dev/net/tun): skips itself otherwise. Every
# namespace, process and folder it makes is removed again when it ends, also
# on a failure or Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/nginx_conf.bash"
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"

skip() {
  echo "download_delayed: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces and tap devices)"
[ -c /dev/net/tun ] || skip "no tap devices here (/dev/net/tun is missing)"

DELAY_MS=15                # each way
RATE_BYTES_PER_S=25000000  # 200 Mbit/s
SERVER_ADDR=10.213.0.2
CLIENT_ADDR=10.213.0.1

declare -A tools=([vde_switch]=vde-switch [wirefilter]=vde-wirefilter [ping]=iputils-ping [ip]=iproute2
                  [nginx]=nginx [curl]=curl)
missing=()
for tool in "${!tools[@]}"; do
  command -v "$tool" >/dev/null || missing+=("${tools[$tool]}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "download_delayed: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2; } ||
    skip "cannot install ${missing[*]}"
fi

scratch="$BUILD_DIR/bench-data"
mkdir -p "$scratch"
run_dir=$(mktemp -d /tmp/brelvix-delayed.XXXXXX)
prefix="brx$$"
srv="$prefix-srv" cli="$prefix-cli" wire="$prefix-wire"
namespaces=()
ping_pid=""

# Ends every process inside the namespaces made here (only this script's),
# then the namespaces.
cleanup() {
  trap - EXIT INT TERM
  [ -n "$ping_pid" ] && kill "$ping_pid" 2>/dev/null
  local ns pid left
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for _ in $(seq 50); do
    left=""
    for ns in "${namespaces[@]}"; do [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ns in "$srv" "$cli" "$wire"; do
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
done
if ! ip -n "$wire" tuntap add dev tapa mode tap 2>"$run_dir/tap.err"; then
  skip "cannot make tap devices: $(cat "$run_dir/tap.err")"
fi
ip -n "$wire" tuntap add dev tapb mode tap
# client -- cpeer [br0] tapb == wirefilter == vde hub == tapa [br1] speer -- server
ip -n "$wire" link add br0 type bridge
ip -n "$wire" link add br1 type bridge
ip link add eth0 netns "$cli" type veth peer name cpeer netns "$wire"
ip link add eth0 netns "$srv" type veth peer name speer netns "$wire"
ip -n "$wire" link set cpeer master br0
ip -n "$wire" link set tapb master br0
ip -n "$wire" link set speer master br1
ip -n "$wire" link set tapa master br1
for dev in br0 br1 tapa tapb cpeer speer; do ip -n "$wire" link set "$dev" up; done
ip -n "$cli" addr add "$CLIENT_ADDR/24" dev eth0
ip -n "$cli" link set eth0 up
ip -n "$srv" addr add "$SERVER_ADDR/24" dev eth0
ip -n "$srv" link set eth0 up

ip netns exec "$wire" vde_switch --daemon --hub --tap tapa --sock "$run_dir/switch" \
  </dev/null >"$run_dir/switch.log" 2>&1
for _ in $(seq 50); do
  [ -S "$run_dir/switch/ctl" ] && break
  sleep 0.1
done
# wirefilter reads its standard input for commands: a pipe that never ends
# keeps it running (dpipe would damage packets).
ip netns exec "$wire" setsid -f sh -c "sleep infinity | exec wirefilter -v '$run_dir/switch:tap://tapb' \
  -d $DELAY_MS -b $RATE_BYTES_PER_S" </dev/null >"$run_dir/wirefilter.log" 2>&1

up=""
for _ in $(seq 20); do
  if ip netns exec "$cli" ping -c 1 -W 1 "$SERVER_ADDR" >/dev/null 2>&1; then up=1; break; fi
done
[ -n "$up" ] || { echo "the delayed link did not come up" >&2; cat "$run_dir"/*.log >&2; exit 1; }

mkdir -p "$run_dir/nginx/tmp" "$scratch/files" "$scratch/objects/files"
nginx_conf "$run_dir/nginx" "    listen $SERVER_ADDR:80;
    root $scratch/files;
    location /assets/ { alias $scratch/objects/files/; }" > "$run_dir/nginx/nginx.conf"
ip netns exec "$srv" nginx -p "$run_dir/nginx" -c "$run_dir/nginx/nginx.conf" -e "$run_dir/nginx/error.log" \
  </dev/null >"$run_dir/nginx.log" 2>&1 &
up=""
for _ in $(seq 100); do
  code=$(ip netns exec "$cli" curl -s -o /dev/null -w '%{http_code}' "http://$SERVER_ADDR/" || true)
  if [ "$code" != "000" ]; then up=1; break; fi
  sleep 0.1
done
[ -n "$up" ] || { echo "nginx did not start" >&2; cat "$run_dir/nginx.log" "$run_dir/nginx/error.log" >&2; exit 1; }

# "rtt min/avg/max/mdev = a/b/c/d ms" -> "min a, avg b, max c ms"
idle=$(ip netns exec "$cli" ping -q -c 10 -i 0.2 "$SERVER_ADDR" | sed -n 's|.* = \([^/]*\)/\([^/]*\)/\([^/]*\)/.*|min \1, avg \2, max \3 ms|p')
echo "link: $DELAY_MS ms each way, $((RATE_BYTES_PER_S * 8 / 1000000)) Mbit/s; round trip idle: $idle; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# The round trip under load: pings all through the comparison.
ip netns exec "$cli" ping -n -i 0.2 "$SERVER_ADDR" >"$run_dir/ping.log" 2>&1 &
ping_pid=$!
export no_proxy='*' NO_PROXY='*'
# In the background, so that a signal to this script cleans up at once
# (the cleanup ends it with everything else in the namespaces).
ip netns exec "$cli" "$BUILD_DIR/bench/bench_download_files" delayed "$scratch" "http://$SERVER_ADDR" \
  "$RATE_BYTES_PER_S" &
status=0
wait $! || status=$?
kill "$ping_pid" 2>/dev/null || true
wait "$ping_pid" 2>/dev/null || true
ping_pid=""
sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$run_dir/ping.log" | sort -n | awk '
  { t[NR] = $1 }
  END {
    if (NR == 0) { print "round trip under load: no replies"; exit }
    p90 = int(NR * 0.9 + 0.5)
    if (p90 < 1) p90 = 1
    printf "round trip under load: median %.1f ms, 90th percentile %.1f ms, max %.1f ms (%d replies)\n",
           t[int((NR + 1) / 2)], t[p90], t[NR], NR
  }'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
