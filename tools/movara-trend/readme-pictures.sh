#!/usr/bin/env bash
# Makes the README's two pictures of movara-trend: docs/trend-plot.png, drawn by --plot from a
# committed log, and docs/trend-live.png, the live window against two simulated transmitters
# (one steady, one drifting) under Xvfb. Builds nothing: tools/movara-trend/readme-pictures.sh
# BUILD_DIR (with movara-trend and movara-sim built in BUILD_DIR/bin). Needs xvfb, xdotool and
# imagemagick.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: tools/movara-trend/readme-pictures.sh BUILD_DIR}
trend="$build/bin/movara-trend"
sim="$build/bin/movara-sim"
for f in "$trend" "$sim"; do
    [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
done
for p in Xvfb xdotool import; do
    command -v "$p" >/dev/null || { echo "missing $p (xvfb, xdotool, imagemagick)" >&2; exit 1; }
done

QT_QPA_PLATFORM=offscreen "$trend" --lang en --plot tests/trend/golden/drifting.csv -o docs/trend-plot.png \
    --size 900x520 --reference 22.0
echo "wrote docs/trend-plot.png"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1100x760x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
unset QT_QPA_PLATFORM

"$sim" --address 1,2 --temperature 22.9,24.0 --humidity 45.0,52.0 --drift 0,6 --jitter 0.1 --seed 4 >"$work/sim.out" &
pids+=($!)
port=""
for _ in $(seq 100); do port=$(head -n 1 "$work/sim.out"); [ -n "$port" ] && break; sleep 0.05; done
[ -n "$port" ] || { echo "movara-sim printed no port" >&2; exit 1; }

"$trend" --lang en --port "$port" --address 1,2 --interval 0.5 --reference 22.8 2>/dev/null &
trend_pid=$!
pids+=("$trend_pid")
win=""
for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --pid "$trend_pid" --name 'movara-trend' 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    sleep 0.05
done
[ -n "$win" ] || { echo "the window did not show" >&2; exit 1; }
# More than the minute the window shows at first, so the readings fill its width.
sleep 65
xdotool mousemove --window "$win" 5 5
sleep 0.3
import -window "$win" docs/trend-live.png
echo "wrote docs/trend-live.png"
