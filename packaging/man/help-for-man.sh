#!/bin/sh
# Runs PROGRAM --help and reshapes the text for help2man: every command line of a command list
# becomes a paragraph of its own, and wrapped lines join the line they continue, so that
# help2man neither runs the commands together nor takes "-1 ..." for an option. A second usage
# line becomes help2man's "or:" form, and the "Exit status:" paragraph is left out (the page
# has its own section, which a test holds to the help).
# Usage: help-for-man.sh PROGRAM --help
"$@" | awk '
    function flush() { if (held != "") { print held; last = held } held = "" }
    function first(line) { split(line, w, " "); return w[1] }
    /^Exit status:/ { skipping = 1 }
    skipping { if ($0 == "") skipping = 0; next }
    usage && /^ +[^ -]/ { flush(); sub(/^ +/, "  or: "); print; next }
    { usage = /^Usage:/ }
    # "  write       [--temp-cal X]" continues the usage line of write above it.
    /^  [a-z][^ ]* +\[/ && held ~ /^  [a-z]/ && first($0) == first(held) {
        sub(/^  [^ ]+ +/, " "); held = held $0; next
    }
    /^ +\[/ && held != "" { sub(/^ +/, " "); held = held $0; next }
    /^      +[^ ]/ && held ~ /^      / { sub(/^ +/, " "); held = held $0; next }
    {
        flush()
        if ($0 ~ /^  [a-z]/ && last != "" && last !~ /:$/) print ""
        held = $0
        if (held == "") { print ""; last = "" }
    }
    END { flush() }'
