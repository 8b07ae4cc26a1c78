#!/usr/bin/env bash
# Builds the command fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz/ (or $QUORVIN_FUZZ_BUILD_DIR) and runs it.
#
#   scripts/fuzz.sh [seconds] [libFuzzer flags...]   fuzz for that long (default 600 s), starting
#       from fuzz/corpus; new inputs collect in build-fuzz/grown, crashing inputs in
#       build-fuzz/findings/. Add a crashing input to fuzz/regressions once it is fixed.
#   scripts/fuzz.sh merge   adds to fuzz/corpus the fewest inputs of build-fuzz/grown that
#       reach coverage fuzz/corpus does not, so the committed corpus stays small.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUORVIN_FUZZ_BUILD_DIR:-$root/build-fuzz}

# No ccache here: it cannot see fuzz/coverage-ignorelist.txt, so an edit to it would be ignored.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVIN_FUZZ=ON \
    -DQUORVIN_BUILD_TESTS=OFF -DQUORVIN_BUILD_BENCHMARKS=OFF -DQUORVIN_BUILD_TOOLS=OFF
fi
cmake --build "$build_dir" --target quorvin_command_fuzzer --parallel "$(nproc)"

fuzzer=$build_dir/fuzz/quorvin_command_fuzzer
grown=$build_dir/grown
mkdir -p "$grown" "$build_dir/findings"
# Coverage by edges only: the engine keeps state between inputs and renders audio on a thread
# of its own, so hit counts differ between runs of the same input and would fill the corpus
# with copies.
flags=(-dict="$root/fuzz/commands.dict" -use_counters=0 -max_len=4096 -timeout=60 -rss_limit_mb=2048)

if [ "${1:-}" = merge ]; then
  exec "$fuzzer" -merge=1 "${flags[@]}" "$root/fuzz/corpus" "$grown"
fi

seconds=${1:-600}
shift || true
exec "$fuzzer" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build_dir/findings/" "$@" "$grown" "$root/fuzz/corpus"
