#!/bin/sh
# Runs a test program with a temporary folder of its own (TMPDIR, and GoogleTest's TEST_TMPDIR)
# and fails if the program leaves anything in it.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
TMPDIR=$dir TEST_TMPDIR=$dir "$@"
left=$(ls -A "$dir")
if [ -n "$left" ]; then
    echo "left in the temporary folder: $left"
    exit 1
fi
