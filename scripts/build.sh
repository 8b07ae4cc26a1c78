#!/usr/bin/env bash
# Configures and builds the engine, its tests, benchmarks and tools into build/ (or $QUORVIN_BUILD_DIR).
# $QUORVIN_BUILD_TARGETS (space-separated) builds only those targets. Arguments go to the first
# configuration of the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUORVIN_BUILD_DIR:-$root/build}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${QUORVIN_BUILD_TYPE:-Release}" "${launcher[@]}" "$@"
fi
targets=()
for target in ${QUORVIN_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"

# The TypeScript client, built from the protocol's schemas.
(cd "$root/clients/typescript" && npm run --silent build)
