#!/usr/bin/env bash
# The readiness check of an instance of 40,000 asset objects (a current game,
# and an old one with a virtual index) against sha1sum of the same files.
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
mkdir -p "$BUILD_DIR/bench-data"
"$BUILD_DIR/bench/bench_readiness" "$BUILD_DIR/bench-data"
