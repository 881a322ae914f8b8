#!/usr/bin/env bash
# The soaks built with AddressSanitizer, so a memory fault or a leak fails them: 10,000
# transactions of movara-cli against noisy, splitting simulators, and 10,000 readings of
# monitor --mqtt through a real mosquitto restarted twice on the way.
# Usage: scripts/soak-asan.sh [BUILD_DIR]   (default build-asan-soak under the repository)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$repo/build-asan-soak}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
sanitize="-fsanitize=address -fno-omit-frame-pointer"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
    "$@" >"$log" 2>&1 || { echo "soak-asan: FAILED: $*" >&2; tail -n 120 "$log" >&2; exit 1; }
}

echo "soak-asan: building with AddressSanitizer"
run cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
    -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=OFF
run cmake --build "$dir" -j "$jobs" --target cli_soak mqtt_soak movara-cli movara-sim

echo "soak-asan: running"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    ctest --test-dir "$dir" -L '^(soak|mqtt-soak)$' -j 2 -V >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 120 "$log" >&2
    exit "$status"
fi
grep -E 'soak: [0-9]+ (transactions|readings)|tests passed|tests failed' "$log" | sed 's/^[0-9]*: //'
