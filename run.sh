#!/usr/bin/env bash
# Builds and starts Movara Tool: ./run.sh [--quit-after SECONDS] [DEVICE]
# Without DEVICE it starts the simulated transmitter on a pseudo-terminal, opens the tool on it,
# and stops the simulator when the window closes. With DEVICE (e.g. /dev/ttyUSB0) it opens the
# tool on that device and starts no simulator. --quit-after closes the window after SECONDS, so
# a script can start it and go on (QT_QPA_PLATFORM=offscreen ./run.sh --quit-after 3).
set -euo pipefail
cd "$(dirname "$0")"

quit_after=""
if [ "${1:-}" = --quit-after ]; then
    [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --quit-after needs a whole number of seconds" >&2; exit 2; }
    quit_after=$2
    shift 2
fi

# Without a display nothing is built: that is said at once.
. scripts/session.sh
movara_check_display
. scripts/packages.sh
movara_ensure_packages $MOVARA_BUILD_PACKAGES

build=${MOVARA_BUILD_DIR:-build}
movara_check_build_dir "$build"
# This builds only the window and its companions, and leaves the tests and benchmarks configured
# as they are (./test.sh turns them on). Only where their packages are missing are they turned
# off, because they could not be configured at all.
switches=()
[ -z "$(movara_missing_packages $MOVARA_TEST_PACKAGES)" ] ||
    switches=(-DMOVARA_BUILD_TESTS=OFF -DMOVARA_BUILD_BENCH=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${switches[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target movara-tool movara-sim movara-cli

tool="$build/bin/movara-tool"
sim="$build/bin/movara-sim"

tool_pid="" sim_pid="" out=""
cleanup() {
    local pid
    for pid in $tool_pid $sim_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -z "$out" ] || rm -f "$out"
    [ -z "$movara_private_runtime_dir" ] || rm -rf "$movara_private_runtime_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
movara_runtime_dir

# The window runs in the background and is waited for, so that a signal to this script (or
# --quit-after) closes it too.
run_tool() {
    local status=0
    "$tool" "$@" &
    tool_pid=$!
    if [ -n "$quit_after" ]; then
        local end=$((SECONDS + quit_after))
        while [ "$SECONDS" -lt "$end" ] && kill -0 "$tool_pid" 2>/dev/null; do
            sleep 0.1
        done
        if kill -0 "$tool_pid" 2>/dev/null; then
            kill "$tool_pid"
            wait "$tool_pid" 2>/dev/null || true
            tool_pid=""
            echo "Closed the window after $quit_after s"
            return 0
        fi
        wait "$tool_pid" || status=$?
        tool_pid=""
        echo "movara-tool ended within $quit_after s (exit status $status)" >&2
        return $((status == 0 ? 1 : status))
    fi
    wait "$tool_pid" || status=$?
    tool_pid=""
    return "$status"
}

if [ $# -ge 1 ]; then
    run_tool "$1"
    exit
fi

out=$(mktemp)
"$sim" >"$out" &
sim_pid=$!
port=""
for _ in $(seq 100); do
    port=$(head -n 1 "$out")
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "movara-sim did not start" >&2; exit 1; }
    sleep 0.05
done
[ -n "$port" ] || { echo "movara-sim printed no port" >&2; exit 1; }
echo "Simulated transmitter on $port (address 1, 9600 baud, N 8 1)"
run_tool "$port"
