#!/usr/bin/env bash
# Sets up the machine, builds the engine and runs a short demo session with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUORVIN_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
"$root/scripts/clear-stale-jack.sh"
QUORVIN_HOST="$build_dir/QuorvinAudioHost" exec /usr/bin/python3 "$root/scripts/demo.py" "$@"
