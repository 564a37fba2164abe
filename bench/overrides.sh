#!/usr/bin/env bash
# The library list of a loader over the 1.20.1 test fixture through the
# built-in override tables, against a plain copy of the same list.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
"$BUILD_DIR/bench/bench_overrides" "$ROOT/tests/shared/version/data/modern_1.20.1.json"
