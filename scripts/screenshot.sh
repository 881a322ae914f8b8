#!/usr/bin/env bash
# Takes docs/screenshot.png (Chinese) and docs/screenshot-en.png (English): the window connected
# to movara-sim after a read of the data and of the settings. Builds nothing: ./scripts/screenshot.sh BUILD_DIR  (with movara-tool and
# movara-sim built in BUILD_DIR/bin). Needs xvfb, xdotool, imagemagick and a CJK font
# (fonts-noto-cjk), or every Chinese label shows as boxes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/screenshot.sh BUILD_DIR}
tool="$build/bin/movara-tool"
sim="$build/bin/movara-sim"
for f in "$tool" "$sim"; do
    [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
done
. scripts/pictures.sh
picture_start 1024x768

# shoot LANG OUT: one window in LANG, on a simulator of its own, pictured into OUT.
shoot() {
    local lang=$1 out=$2 tool_pid
    picture_sim "$sim" --temperature 23.5 --humidity 56.0

    "$tool" --lang "$lang" "$port" 2>/dev/null &
    tool_pid=$!
    pids+=("$tool_pid")
    picture_window "$tool_pid" 'Movara Tool_V105'
    sleep 0.5

    # Window-relative centres of "连接", "读取" (data) and "读取" (settings): the same places in
    # both languages.
    click() { xdotool mousemove --window "$win" "$1" "$2" click 1; sleep 0.6; }
    click 84 358
    click 515 60
    click 515 173
    xdotool mousemove --window "$win" 560 10   # no hover highlight in the picture
    sleep 0.3

    import -window "$win" "$out"
    echo "wrote $out"
    kill "$tool_pid" "$sim_pid" 2>/dev/null || true
    wait "$tool_pid" "$sim_pid" 2>/dev/null || true
}
shoot zh docs/screenshot.png
shoot en docs/screenshot-en.png
