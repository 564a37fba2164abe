#!/usr/bin/env bash
# Reads the biggest of the version test fixtures (and, for comparison, the
# others) with the record layer and with nlohmann::json's DOM parse.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
DATA="$ROOT/tests/shared/version/data"
biggest="$(ls -S "$DATA"/modern_*.json "$DATA"/legacy_*.json "$DATA"/asset_index_*.json | head -n 1)"
others=()
for f in "$DATA"/modern_*.json "$DATA"/legacy_*.json "$DATA"/asset_index_*.json; do
  [ "$f" = "$biggest" ] || others+=("$f")
done
"$BUILD_DIR/bench/bench_version_read" "$biggest" "${others[@]}"
