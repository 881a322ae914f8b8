#!/usr/bin/env bash
# The translation file is what lupdate makes of the window's sources, with every text finished:
# a text added to the sources and not yet translated, or one the sources no longer have, fails.
# Usage: check-translations.sh LUPDATE LRELEASE TS_FILE SOURCE_DIR [LUPDATE_OPTION...]
set -euo pipefail
lupdate=$1 lrelease=$2 ts=$3 sources=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "$(basename "$ts"): $*" >&2; failures=$((failures + 1)); }

cp "$ts" "$work/check.ts"
"$lupdate" "$@" "$sources" -ts "$work/check.ts" >"$work/lupdate.out" 2>&1 || { cat "$work/lupdate.out" >&2; exit 1; }
grep -E 'Found|obsolete' "$work/lupdate.out" || true
# lupdate marks a text it finds new "unfinished", one the sources lost "vanished" or "obsolete".
while read -r line; do
    fail "$line"
done < <(awk '/<source>/ { source = $0 } /type="(unfinished|vanished|obsolete)"/ { gsub(/^ +/, "", source); print $0 " for " source }' "$work/check.ts")
cmp -s "$ts" "$work/check.ts" ||
    fail "differs from what lupdate makes of the sources; run: cmake --build BUILD --target update_translations"

"$lrelease" "$work/check.ts" -qm "$work/check.qm" >"$work/lrelease.out" 2>&1 || { cat "$work/lrelease.out" >&2; exit 1; }
cat "$work/lrelease.out"
grep -qE '\(([0-9]+) finished and 0 unfinished\)' "$work/lrelease.out" || fail "lrelease reports unfinished texts"
! grep -q 'Ignored' "$work/lrelease.out" || fail "lrelease ignored untranslated texts"

[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$ts"): every text of $(basename "$sources")/ is translated, none is obsolete"
