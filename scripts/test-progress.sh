# Sourced by test.sh and the CI scripts: what is said before, while and after CTest runs.

# movara_longest_tests COST_FILE [COUNT] <NAMES: of the tests named on stdin (one a line), the
# COUNT (2) that took longest on average in earlier runs, as "NAME (about N s)" joined by
# " and "; nothing before a first run. COST_FILE is CTest's own record (NAME RUNS AVERAGE_SECONDS
# a line, then "---" and the failed tests).
movara_longest_tests() {
    [ -f "$1" ] || return 0
    awk 'NR == FNR { wanted[$1]; next } $0 == "---" { exit } NF == 3 && $1 in wanted { printf "%s %.0f\n", $1, $3 }' \
        - "$1" | sort -k2,2nr | head -n "${2:-2}" |
        awk '{ printf "%s%s (about %d s)", (NR > 1 ? " and " : ""), $1, $2 } END { if (NR) print "" }'
}

# CTEST_OUTPUT | movara_ctest_progress SECONDS: passes CTest's lines through and, whenever none
# came for SECONDS, names the tests still running and how long each has run, so that the long
# last ones do not look like a hang.
movara_ctest_progress() {
    local quiet=$1 line="" part name status list
    local -A started=()
    while true; do
        part=""
        status=0
        IFS= read -r -t "$quiet" part || status=$?
        line+=$part
        if [ "$status" -gt 128 ]; then
            # Quiet so long: what has started and not finished is what runs.
            list=""
            for name in "${!started[@]}"; do
                list+="${list:+, }$name ($((SECONDS - started[$name])) s)"
            done
            [ -z "$list" ] || echo "    ... still running: $list"
            continue
        fi
        [ "$status" -eq 0 ] || { [ -z "$line" ] || printf '%s\n' "$line"; break; }
        printf '%s\n' "$line"
        if [[ $line =~ ^\ +Start\ +[0-9]+:\ ([^ ]+)$ ]]; then
            started[${BASH_REMATCH[1]}]=$SECONDS
        elif [[ $line =~ Test\ +\#[0-9]+:\ ([^ ]+)\  ]]; then
            unset "started[${BASH_REMATCH[1]}]"
        fi
        line=""
    done
}

# movara_ctest_failures LOG: CTest's output without the lines of the tests that passed and of
# the build, which leaves the failures' own output and the summary.
movara_ctest_failures() {
    grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+:|^\[[0-9]+/[0-9]+\] ' "$1"
}
