#!/usr/bin/env bash
# Each man page documents every option its program's --help lists, has EXIT STATUS and EXAMPLES
# sections, lists every exit status the help names, and renders without a warning from man.
# Usage: check-man.sh PROGRAM PAGE   (PAGE: the generated NAME.1)
set -euo pipefail
program=$1 page=$2
name=$(basename "$program")
failures=0
fail() { echo "$name: $*" >&2; failures=$((failures + 1)); }

help=$("$program" --help)
# The page's text without font changes, with troff's \- as plain hyphens.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$page")

for option in $(grep -oE -- '(^|[ [|])--?[a-z][a-z-]*' <<<"$help" | grep -oE -- '--?[a-z][a-z-]*' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" || fail "option $option is not in the page"
done

# help2man makes each option line of --help a tagged paragraph, option apart from its text; a
# line whose text follows the option after a single blank becomes an untagged .HP paragraph.
joined=$(awk '/^\.HP/ { getline; if ($0 ~ /^\\fB\\-/) print }' "$page" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g')
[ -z "$joined" ] || fail "options run into their text (one blank in --help): $joined"

section() {
    awk -v name="$1" '/^\.SH/ { heading = $0; sub(/^\.SH +/, "", heading); gsub(/"/, "", heading); on = (heading == name); next } on' "$page" |
        sed -e 's/\\f[BIRP]//g'
}
# Each program opens a serial port, so each page names the lock file; a program with --json
# documents its output's keys.
wanted=("EXIT STATUS" EXAMPLES FILES "SEE ALSO")
grep -q -- '--json' <<<"$help" && wanted+=("OUTPUT FORMAT")
for heading in "${wanted[@]}"; do
    [ -n "$(section "$heading")" ] || fail "no $heading section"
done
grep -q 'LCK\.\.' <<<"$(section FILES)" || fail "FILES does not name the lock file"
# Every environment variable the help names is in ENVIRONMENT.
for variable in $(tr '\n' ' ' <<<"$help" | grep -oE 'environment variables? [A-Z][A-Z0-9_]+' | grep -oE '[A-Z0-9_]+$' | sort -u); do
    grep -q "$variable" <<<"$(section ENVIRONMENT)" || fail "$variable is not in ENVIRONMENT"
done
# The summary under the usage is the name line already: it is not repeated as a paragraph.
summary=$(awk 'NR > 1 && !/^ / { if ($0 == "") exit; print; next } NR > 1 { exit }' <<<"$help" | head -n 1)
[ -z "$summary" ] || ! grep -qF -- "$summary" <<<"$text" || fail "the summary is repeated: $summary"
# An installed page does not send its reader to the source tree's scripts.
! grep -q '\./run\.sh' <<<"$text" || fail "the page points to ./run.sh"
# The statuses named after "Exit status:" in the help ("0 success, 1 ..., 130 stopped by SIGINT"),
# if it names them.
codes=$(tr '\n' ' ' <<<"$help" | grep -oE 'Exit status:.*' | grep -oE '(: |, )[0-9]+ ' | grep -oE '[0-9]+' || true)
statuses=$(section "EXIT STATUS")
for code in $codes; do
    grep -qx "\.B $code" <<<"$statuses" || fail "exit status $code is not in EXIT STATUS"
done

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "man warns: $warnings"

[ "$failures" -eq 0 ] || exit 1
echo "$name: $(wc -w <<<"$codes") exit statuses of --help and every option of --help are in $(basename "$page")"
