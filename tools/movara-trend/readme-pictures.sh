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
. scripts/pictures.sh

QT_QPA_PLATFORM=offscreen "$trend" --lang en --plot tests/trend/golden/drifting.csv -o docs/trend-plot.png \
    --size 900x520 --reference 22.0
echo "wrote docs/trend-plot.png"

picture_start 1100x760
picture_sim "$sim" --address 1,2 --temperature 22.9,24.0 --humidity 45.0,52.0 --drift 0,6 --jitter 0.1 --seed 4

"$trend" --lang en --port "$port" --address 1,2 --interval 0.5 --reference 22.8 2>/dev/null &
trend_pid=$!
pids+=("$trend_pid")
picture_window "$trend_pid" 'movara-trend'
# More than the minute the window shows at first, so the readings fill its width.
sleep 65
xdotool mousemove --window "$win" 5 5
sleep 0.3
import -window "$win" docs/trend-live.png
echo "wrote docs/trend-live.png"
