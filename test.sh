#!/usr/bin/env bash
# Builds everything and runs all tests: ./test.sh
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
movara_ensure_packages $MOVARA_TEST_PACKAGES

build=${MOVARA_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE bench
