#!/usr/bin/env bash
# Sources the completion scripts in bash, as bash-completion does, and checks what a few command
# lines complete to. Usage: check-completion.sh BIN_DIR COMPLETION_DIR
set -uo pipefail
bin=$1 completions=$2
export PATH=$bin:$PATH
. /usr/share/bash-completion/bash_completion
. "$completions/movara-cli"
. "$completions/movara-sim"
. "$completions/movara-trend"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/ttyLink"
touch "$work/log.csv" "$work/log.txt"
failures=0

# complete LINE: the words COMPREPLY holds for LINE, sorted, on one line.
complete_line() {
    local line=$1 function
    COMP_LINE=$line COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    function=$(complete -p "${COMP_WORDS[0]}" | grep -oE -- '-F [^ ]+' | cut -d' ' -f2)
    COMPREPLY=()
    "$function"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

# expect LINE WORD...: each WORD is offered for LINE.
expect() {
    local line=$1 got word
    shift
    got=" $(complete_line "$line") "
    for word in "$@"; do
        [[ $got == *" $word "* ]] || { echo "'$line' offers [${got# }], not $word" >&2; failures=$((failures + 1)); }
    done
}
# expect_only LINE WORDS: exactly WORDS (sorted, blank-separated) are offered.
expect_only() {
    local got
    got=$(complete_line "$1")
    [[ $got == "$2" ]] || { echo "'$1' offers [$got], not [$2]" >&2; failures=$((failures + 1)); }
}

# Commands and options come from movara-cli --help.
commands=$(movara-cli --help | awk '/^  [a-z]/ { print $1 }' | sort -u)
expect "movara-cli " $commands --help --version
expect_only "movara-cli se" "settings"
expect_only "movara-cli encode " "find read-data read-settings write-settings"
expect "movara-cli write --" --port --baud --parity --timeout --new-address --temp-cal --hum-cal
expect_only "movara-cli decode --" "--expect --pending"
expect_only "movara-cli decode --pending " "data find none settings"
expect_only "movara-cli read --parity " "E N O"
# A list takes the option's single choices and all; an item after a comma is one not taken yet.
expect_only "movara-cli scan --parity " "E N O all"
expect_only "movara-cli scan --parity N," "N,E N,O"
expect_only "movara-cli scan --parity O,N,e" ""
expect_only "movara-cli scan --baud " "all"
# An index offers the numbers of its range.
expect_only "movara-cli write --baud-index " "0 1 2 3 4"
expect_only "movara-cli write --parity-index " "0 1 2"
expect_only "movara-cli write --new-address " ""
expect_only "movara-cli read --timeout " ""
expect "movara-cli monitor --c" --count --csv
# --port: the serial devices (all of the machine's, as listed; none is opened), and a file path
# when no device matches.
expect_only "movara-cli read --port $work/tty" "$work/ttyLink"
devices=$(ls -d /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/* 2>/dev/null | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
expect_only "movara-cli read --port /dev/tty" "$devices"
expect_only "movara-cli read --port rf" "rfc2217://"

expect "movara-sim --" --port --address --baud --parity --firmware --split --noise --log --help
expect_only "movara-sim --reply-address " "ff own"
expect_only "movara-sim --parity " "E N O"
expect_only "movara-sim --listen " "mbtcp: tcp:"
expect_only "movara-sim --log $work/tt" "$work/ttyLink"
expect_only "movara-sim --port $work/tty" "$work/ttyLink"

expect "movara-trend --" --plot --port --address --interval --reference --samples --max-spread --baud --help
expect_only "movara-trend --parity " "E N O"
expect_only "movara-trend --lang " "en zh"
expect_only "movara-trend --plot $work/log" "$work/log.csv"
expect_only "movara-trend $work/log" "$work/log.csv"

[ "$failures" -eq 0 ] || exit 1
echo "completion: movara-cli, movara-sim and movara-trend complete as expected"
