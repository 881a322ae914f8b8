#!/usr/bin/env bash
# The README's first run, in its order, on this tree: ./run.sh (the window opened offscreen and
# closed again after a few seconds), then ./test.sh, which must build and run every test CTest
# lists with the tests and benchmarks configured; then ./run.sh once more, which must leave them
# configured. Run by .ci/run on a clean clone, in place of a bare ./test.sh.
# Usage: scripts/check-first-run.sh   (MOVARA_BUILD_DIR as for run.sh and test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOVARA_BUILD_DIR:-build}
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

fail() {
    echo "check-first-run: FAILED: $1" >&2
    [ -z "${2:-}" ] || tail -n 60 "$2" >&2
    exit 1
}
listed() {
    ctest --test-dir "$build" -N -LE bench | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p'
}
configured() {
    grep -qx "MOVARA_BUILD_TESTS:BOOL=ON" "$build/CMakeCache.txt" && grep -qx "MOVARA_BUILD_BENCH:BOOL=ON" "$build/CMakeCache.txt"
}

QT_QPA_PLATFORM=offscreen bash ./run.sh --quit-after 3 >"$log/run.log" 2>&1 || fail "./run.sh" "$log/run.log"
grep -q '^Closed the window after' "$log/run.log" || fail "./run.sh did not open the window" "$log/run.log"
# Run by root without a session, as CI is: Qt's warning about the runtime folder must not show.
! grep -q 'XDG_RUNTIME_DIR' "$log/run.log" || fail "./run.sh let Qt warn about XDG_RUNTIME_DIR" "$log/run.log"
echo "check-first-run: ./run.sh opened the window on the simulator and closed it"

status=0
bash ./test.sh 2>&1 | tee "$log/test.log" || status=$?
[ "$status" -eq 0 ] || fail "./test.sh after ./run.sh (exit status $status)"
ran=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log/test.log" | tail -n 1)
total=$(listed)
[ -n "$ran" ] && [ "$ran" -gt 0 ] || fail "./test.sh ran no tests"
[ "$ran" = "$total" ] || fail "./test.sh ran $ran tests of the $total listed"
configured || fail "./test.sh left the tests or the benchmarks off"

QT_QPA_PLATFORM=offscreen bash ./run.sh --quit-after 1 >"$log/rerun.log" 2>&1 || fail "./run.sh after ./test.sh" "$log/rerun.log"
# With them off, CTest would still list the tests, and run the programs of the last build.
configured || fail "./run.sh after ./test.sh turned the tests or the benchmarks off"
echo "check-first-run: ./test.sh after ./run.sh ran all $ran tests, and ./run.sh left them configured"
