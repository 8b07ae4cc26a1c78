#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit and end-to-end).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUORVIN_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/clear-stale-jack.sh"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" "$@"
