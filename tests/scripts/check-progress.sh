#!/usr/bin/env bash
# What test.sh says about the long tests: the announcement names the tests that took longest in
# CTest's record of earlier runs, and the progress filter names what still runs when CTest is
# quiet. Usage: check-progress.sh REPOSITORY
set -uo pipefail
. "$1/scripts/test-progress.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

# CTest's record: name, runs, average seconds; the failed tests after "---". A benchmark is not
# among the tests being run, so it is not named even though it took longest.
cat >"$work/cost" <<'COST'
Protocol.Crc 3 0.01
cli_soak 3 12.6
mqtt_soak 3 48.3
bench_publish 1 90.0
Window.Layout 2 6.7
---
Window.Layout
COST
names=$'Protocol.Crc\ncli_soak\nmqtt_soak\nWindow.Layout'
got=$(movara_longest_tests "$work/cost" <<<"$names")
[ "$got" = "mqtt_soak (about 48 s) and cli_soak (about 13 s)" ] || fail "announcement: '$got'"
got=$(movara_longest_tests "$work/none" <<<"$names")
[ -z "$got" ] || fail "announcement without a record: '$got'"

# A quick test that finished is not named; the slow one is, while it runs, and its lines pass.
got=$({
    echo "      Start  1: slow"
    echo "      Start  2: quick"
    echo "1/2 Test  #2: quick ...........   Passed    0.01 sec"
    sleep 2.5
    echo "2/2 Test  #1: slow ............   Passed    2.50 sec"
} | movara_ctest_progress 1)
grep -q '^    \.\.\. still running: slow ([0-9]* s)$' <<<"$got" || fail "no progress line for slow: [$got]"
grep -q 'still running:.*quick' <<<"$got" && fail "a finished test named as running: [$got]"
[ "$(grep -vc 'still running' <<<"$got")" -eq 4 ] || fail "CTest's lines did not all pass: [$got]"
# A last line without a newline passes too.
got=$(printf 'Total Test time (real) =   1.00 sec' | movara_ctest_progress 1)
[ "$got" = "Total Test time (real) =   1.00 sec" ] || fail "last line: [$got]"

[ "$failures" -eq 0 ] || exit 1
echo "progress: the longest tests are announced, and what still runs is named"
