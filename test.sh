#!/usr/bin/env bash
# Builds everything and runs all tests: ./test.sh
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
movara_ensure_packages $MOVARA_TEST_PACKAGES

build=${MOVARA_BUILD_DIR:-build}
movara_check_build_dir "$build"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Tests and benchmarks are switched on here whatever the build folder's cache holds, so that a
# folder configured by ./run.sh without them is never "tested" with nothing or with old programs.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
# CTest keeps each test's average time over earlier runs; the last to finish are the longest.
. scripts/test-progress.sh
names=$(ctest --test-dir "$build" -N -LE bench | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(grep -c . <<<"$names" || true)
longest=$(movara_longest_tests "$build/Testing/Temporary/CTestCostData.txt" <<<"$names")
echo "Running $count tests${longest:+; the longest last time: $longest}." \
    "Whenever none finishes for 10 s, the ones still running are named."
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" -LE bench 2>&1 | movara_ctest_progress 10
