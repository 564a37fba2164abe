#!/usr/bin/env bash
# Launch preparation (class path and arguments) for an instance of 150 libraries.
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
"$BUILD_DIR/bench/bench_launch_prepare" 150
