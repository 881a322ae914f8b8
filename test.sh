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
# The soak is the one long test, and it prints nothing until it ends; CTest keeps its average
# time over earlier runs (a first run guesses a minute).
soak=$(awk '$1 == "cli_soak" { printf "%.0f", $3 }' "$build/Testing/Temporary/CTestCostData.txt" 2>/dev/null || true)
echo "Running $(ctest --test-dir "$build" -N -LE bench | grep -oE '^Total Tests: [0-9]+' | grep -oE '[0-9]+') tests;" \
    "the last to finish is the soak (10,000 transactions against movara-sim), about ${soak:-60} s"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" -LE bench
