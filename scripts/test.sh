#!/usr/bin/env bash
# Builds what CI checks and runs the whole test suite: the sanitizer build with its tests, the
# release build with warnings as errors (some warnings only show when optimising) and the sources
# checked against .clang-format, and clang's lock checks (built, not run).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Each step's time goes to standard error, so CI's log shows where its minutes go.
step() {
  local TIMEFORMAT="test.sh: %0R s wall, %0U+%0S s CPU: $*"
  time "$@"
}
step bash "$root/scripts/setup.sh" test
step bash "$root/scripts/setup.sh" strict
step bash "$root/scripts/setup.sh" tsa
cd "$root/build/test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
