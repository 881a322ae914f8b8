#!/usr/bin/env bash
# The whole tree built with clang, under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# whole suite run on it (the benchmarks are built, not run): the window offscreen, the serial
# link, movara-sim, movara-cli's live and publishing commands and both soaks, each program the
# tests start being a sanitized build too. A fault, a leak or undefined behaviour fails the test
# it happens in.
# Usage: scripts/check-sanitizers.sh [BUILD_DIR]   (default build-sanitizers under the repository)
# JOBS (default 6) sets the parallelism of the build and of CTest.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$repo/build-sanitizers}
jobs=${JOBS:-6}
. "$repo/scripts/packages.sh"
. "$repo/scripts/test-progress.sh"
movara_check_build_dir "$dir"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
quiet() {
    local what=$1
    shift
    "$@" >"$log/out" 2>&1 || { echo "check-sanitizers: FAILED: $what" >&2; tail -n 120 "$log/out" >&2; exit 1; }
}

started=$SECONDS
quiet "configure" cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
    -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=ON
quiet "build with clang" cmake --build "$dir" -j "$jobs"
echo "check-sanitizers: built everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer ($((SECONDS - started)) s)"

started=$SECONDS
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" -LE bench >"$log/ctest" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    movara_ctest_failures "$log/ctest" >&2
    echo "check-sanitizers: FAILED: the suite under the sanitizers" >&2
    exit 1
fi
echo "check-sanitizers: $(grep -E 'tests passed' "$log/ctest" | tail -n 1) ($((SECONDS - started)) s)"
