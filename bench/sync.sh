#!/usr/bin/env bash
# Instance sync of 4,000 asset objects on loopback, against xargs sha1sum.
set -euo pipefail
"${BUILD_DIR:?}/bench/bench_sync"
