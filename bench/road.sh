#!/usr/bin/env bash
# The road of one launch with the real binary and the demo instance server:
# start to the game's process and first line, first run (whole sync) and warm
# run (nothing to download), medians of 5 runs, and the launcher's resident
# memory while the game runs; against the game started directly with java and
# an empty window of the same toolkit.
set -euo pipefail
B="${BUILD_DIR:?BUILD_DIR must be set}"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost "$B/bench/bench_road"
