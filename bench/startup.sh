#!/usr/bin/env bash
# Start-up of the main window: time from process start to its first drawn
# frame, and resident memory once it is idle, against a window of the same
# toolkit that draws nothing (bench_empty_window), medians of 5 runs each.
set -euo pipefail
B="${BUILD_DIR:?BUILD_DIR must be set}"
run() {  # prints "<milliseconds> <rss KiB>"
  local home; home=$(mktemp -d)
  local start end pid rss
  start=$(date +%s%N)
  HOME="$home" SPDLOG_LEVEL=launcher::gui=debug BRELVIX_SKIP_UPDATE=1 \
    "$@" 2> "$home/err" &
  pid=$!
  for _ in $(seq 2000); do grep -q 'First frame of' "$home/err" 2>/dev/null && break; sleep 0.002; done
  end=$(date +%s%N)
  sleep 1
  rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  echo "$(( (end - start) / 1000000 )) $rss"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
bench() {
  local out=() i
  for i in 1 2 3 4 5; do out+=("$(run "$@")"); done
  local ms rss
  ms=$(printf '%s\n' "${out[@]}" | awk '{print $1}' | median)
  rss=$(printf '%s\n' "${out[@]}" | awk '{print $2}' | median)
  echo "$ms $rss"
}
main() {
  read -r ours_ms ours_rss < <(bench "$B/brelvix_launcher")
  read -r ref_ms ref_rss < <(bench "$B/bench/bench_empty_window")
  echo "start-up to first frame: ${ours_ms} ms (empty window: ${ref_ms} ms), ratio $(awk "BEGIN {printf \"%.2f\", $ours_ms / $ref_ms}")"
  echo "resident memory after start-up: $((ours_rss / 1024)) MiB (empty window: $((ref_rss / 1024)) MiB), ratio $(awk "BEGIN {printf \"%.2f\", $ours_rss / $ref_rss}")"
}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
main
