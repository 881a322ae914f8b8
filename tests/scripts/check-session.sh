#!/usr/bin/env bash
# What run.sh takes from the desktop session: without a display it stops at once, before
# anything is built; Qt gets an XDG_RUNTIME_DIR of this user's own (mode 700), a private one
# when the session's is missing or not usable, with a Wayland display kept reachable.
# Usage: check-session.sh REPOSITORY
set -uo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

started=$SECONDS
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM MOVARA_BUILD_DIR="$work/build" \
    bash "$repo/run.sh" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "run.sh without a display: exit status $status"
[ "$out" = "No display: run this from a desktop session (or set DISPLAY)." ] || fail "run.sh without a display said: $out"
[ ! -e "$work/build" ] || fail "run.sh without a display configured a build folder first"
[ $((SECONDS - started)) -lt 5 ] || fail "run.sh without a display took $((SECONDS - started)) s"

# runtime SETUP: the runtime folder and Wayland display after SETUP and movara_runtime_dir, as
# "XDG_RUNTIME_DIR|mode of it|private folder named|WAYLAND_DISPLAY".
runtime() {
    (
        unset XDG_RUNTIME_DIR WAYLAND_DISPLAY
        eval "$1"
        . "$repo/scripts/session.sh"
        movara_runtime_dir || exit 1
        echo "$XDG_RUNTIME_DIR|$(stat -c '%u %a' "$XDG_RUNTIME_DIR")|$movara_private_runtime_dir|${WAYLAND_DISPLAY:-}"
        [ -z "$movara_private_runtime_dir" ] || rm -rf "$movara_private_runtime_dir"
    )
}
me=$(id -u)
mkdir -m 700 "$work/own" && mkdir -m 755 "$work/open"

got=$(runtime "")
IFS='|' read -r dir mode private wayland <<<"$got"
[ "$mode" = "$me 700" ] && [ "$dir" = "$private" ] && [ -n "$private" ] || fail "unset: $got"
[ ! -e "$dir" ] || fail "unset: the private folder stayed"
got=$(runtime "export XDG_RUNTIME_DIR=$work/own WAYLAND_DISPLAY=wayland-0")
[ "$got" = "$work/own|$me 700||wayland-0" ] || fail "own folder: $got"
got=$(runtime "export XDG_RUNTIME_DIR=$work/open WAYLAND_DISPLAY=wayland-0")
IFS='|' read -r dir mode private wayland <<<"$got"
[ "$mode" = "$me 700" ] && [ "$dir" = "$private" ] && [ "$wayland" = "$work/open/wayland-0" ] || fail "mode 755: $got"
got=$(runtime "export XDG_RUNTIME_DIR=$work/missing")
IFS='|' read -r dir mode private wayland <<<"$got"
[ "$mode" = "$me 700" ] && [ "$dir" = "$private" ] || fail "missing folder: $got"

[ "$failures" -eq 0 ] || exit 1
echo "session: run.sh stops at once without a display; the runtime folder is the user's own"
