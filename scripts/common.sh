# Shared by the scripts: installs what is missing and builds the project.
# BUILD_DIR (default: build), BUILD_TYPE (default: RelWithDebInfo) and JOBS (default:
# the number of processors) may be set.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
# ccache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

# Installs what is missing and configures the build folder when it has none;
# arguments are CMake settings, applied to an existing build folder too.
brelvix_configure() {
  "$ROOT/scripts/deps"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "$@"
  elif [ $# -gt 0 ]; then
    cmake "$BUILD_DIR" "$@"
  fi
}

# Whether the configured build has the target `$1` (the demo server needs a JDK).
brelvix_has_target() {
  grep -q "^build $1:" "$BUILD_DIR/build.ninja"
}

# Everything: the launcher, the demo server, the tests and the benchmarks.
brelvix_build() {
  brelvix_configure "$@"
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
}

# Only the targets named, in the configured build folder.
brelvix_build_targets() {
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "$@"
}
