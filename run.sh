#!/usr/bin/env bash
# Builds and starts Movara Tool: ./run.sh [DEVICE]
# Without DEVICE it starts the simulated transmitter on a pseudo-terminal, opens the tool on it,
# and stops the simulator when the window closes. With DEVICE (e.g. /dev/ttyUSB0) it opens the
# tool on that device and starts no simulator.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
movara_ensure_packages $MOVARA_BUILD_PACKAGES

build=${MOVARA_BUILD_DIR:-build}
movara_check_build_dir "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOVARA_BUILD_TESTS=OFF -DMOVARA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target movara-tool movara-sim movara-cli

tool="$build/bin/movara-tool"
sim="$build/bin/movara-sim"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: run this from a desktop session (or set DISPLAY)." >&2
    exit 1
fi

if [ $# -ge 1 ]; then
    exec "$tool" "$1"
fi

out=$(mktemp)
"$sim" >"$out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -f "$out"' EXIT
port=""
for _ in $(seq 100); do
    port=$(head -n 1 "$out")
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "movara-sim did not start" >&2; exit 1; }
    sleep 0.05
done
[ -n "$port" ] || { echo "movara-sim printed no port" >&2; exit 1; }
echo "Simulated transmitter on $port (address 1, 9600 baud, N 8 1)"
"$tool" "$port"
