# What the scripts that picture a window share (scripts/screenshot.sh and
# tools/movara-trend/readme-pictures.sh). Sourced after `set -euo pipefail`; whatever it starts
# is ended, and its folder removed, when the script exits.

# picture_start SIZE: checks for the programs, makes the folder $work, and starts Xvfb on a free
# display of SIZE (e.g. 1024x768) as DISPLAY.
picture_start() {
    local p
    for p in Xvfb xdotool import; do
        command -v "$p" >/dev/null || { echo "missing $p (xvfb, xdotool, imagemagick)" >&2; exit 1; }
    done
    work=$(mktemp -d)
    pids=()
    trap picture_cleanup EXIT
    # Xvfb picks a free display and writes its number to fd 3.
    Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(cat "$work/display")"
    unset QT_QPA_PLATFORM
}

picture_cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}

# picture_sim SIM [OPTION...]: starts the simulator SIM; sets $sim_pid and $port (its first line).
picture_sim() {
    local program=$1 out
    shift
    out=$(mktemp -p "$work" sim.XXXXXX)
    "$program" "$@" >"$out" &
    sim_pid=$!
    pids+=("$sim_pid")
    port=""
    for _ in $(seq 100); do port=$(head -n 1 "$out"); [ -n "$port" ] && break; sleep 0.05; done
    [ -n "$port" ] || { echo "movara-sim printed no port" >&2; exit 1; }
}

# picture_window PID TITLE: waits for the shown window of process PID titled TITLE; sets $win.
picture_window() {
    win=""
    for _ in $(seq 100); do
        win=$(xdotool search --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -n 1 || true)
        [ -n "$win" ] && break
        sleep 0.05
    done
    [ -n "$win" ] || { echo "the window did not show" >&2; exit 1; }
}
