#!/bin/sh
# Runs PROGRAM --help and reshapes the text for help2man: every command line of a command list
# becomes a paragraph of its own, and wrapped lines join the line they continue, so that
# help2man neither runs the commands together nor takes "-1 ..." for an option. A second usage
# line becomes help2man's "or:" form; the one-paragraph summary under the usage and the
# "Exit status:" paragraph are left out (the page has its own name line, description and exit
# status section, which a test holds to the help).
# Usage: help-for-man.sh PROGRAM --help
"$@" | awk '
    function flush() { if (held != "") { print held; last = held } held = "" }
    function first(line) { split(line, w, " "); return w[1] }
    /^Exit status:/ { skipping = 1 }
    skipping { if ($0 == "") skipping = 0; next }
    usage && /^ +[^ -]/ { flush(); sub(/^ +/, "  or: "); print; next }
    { after_usage = usage; usage = /^Usage:/ }
    # The summary under the usage is the page name line and DESCRIPTION already.
    after_usage && /^[^ ]/ { summary = 1 }
    summary { if ($0 != "") next; summary = 0 }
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
