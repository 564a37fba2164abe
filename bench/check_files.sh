#!/usr/bin/env bash
# SHA-1 check of the file set (about 430 MB in 4,020 files, warm cache):
# files::get_download_entries against parallel sha1sum.
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must be set (scripts/bench sets it)}"
mkdir -p "$BUILD_DIR/bench-data"
"$BUILD_DIR/bench/bench_check_files" "$BUILD_DIR/bench-data"
