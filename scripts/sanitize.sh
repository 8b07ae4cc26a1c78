#!/usr/bin/env bash
# Builds the engine and its tests with sanitizers and runs every test (unit and end-to-end) under
# them: "address" (the default) is AddressSanitizer with UndefinedBehaviorSanitizer and leak
# checking, "thread" is ThreadSanitizer, "realtime" is RealtimeSanitizer, which fails every
# allocation, lock, sleep or blocking system call made inside a function marked nonblocking (the
# audio callback and the processing it calls). Each kind builds into its own directory,
# build-asan, build-tsan or build-rtsan. A sanitizer report stops the process that made it and
# fails the run, whether or not a test noticed. Further arguments go to ctest instead of the
# usual selection.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-address}
shift || true

# Clang, because its AddressSanitizer runtime carries UndefinedBehaviorSanitizer too, so both
# write their reports where log_path says; GCC's separate UBSan library always writes to stderr.
# RealtimeSanitizer needs a newer clang than the default one.
compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
case "$kind" in
  address) sanitizers=address,undefined; build_dir=$root/build-asan ;;
  # The end-to-end tests give the instrumented engine this many times longer for its own work:
  # it downloads and opens a track about fifteen times slower on a busy 2-core machine.
  thread) sanitizers=thread; build_dir=$root/build-tsan; export QUORVIN_E2E_SLOWDOWN=4 ;;
  realtime)
    sanitizers=realtime; build_dir=$root/build-rtsan
    compilers=(-DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22) ;;
  *) echo "usage: $0 [address|thread|realtime] [ctest arguments...]" >&2; exit 2 ;;
esac

suppressions=$root/scripts/sanitizers
reports=$build_dir/sanitizer-reports

"$root/scripts/setup.sh"

# Line tables are all the debug information a report needs to name each frame's function, file
# and line, inlined frames included; full debug information makes JUCE's objects a tenth to a
# quarter slower to compile.
optimisation="-O2 -gline-tables-only -DNDEBUG"
QUORVIN_BUILD_DIR=$build_dir QUORVIN_BUILD_TYPE=RelWithDebInfo "$root/scripts/build.sh" \
  "${compilers[@]}" -DQUORVIN_SANITIZE="$sanitizers" -DQUORVIN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimisation" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimisation"
"$root/scripts/clear-stale-jack.sh"

# Reports go to files, one per process, so that none is lost in a test that does not read the
# engine's standard error. RealtimeSanitizer ignores log_path and reports on standard error,
# which the end-to-end harness fails on; halt_on_error ends the process with a failure either way.
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:log_path=$reports/report:external_symbolizer_path=$suppressions/llvm-symbolizer"
export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1:suppressions=$suppressions/ubsan.supp"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp"
export RTSAN_OPTIONS="$common:suppressions=$suppressions/rtsan.supp"

status=0
run_tests() {
  (cd "$build_dir" && ctest --output-on-failure "$@") || status=$?
}

if (($#)); then
  run_tests "$@"
else
  run_tests --parallel "$(nproc)"
fi

if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "Sanitizer reports: $reports" >&2
  status=1
fi

exit "$status"
