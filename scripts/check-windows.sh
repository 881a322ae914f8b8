#!/usr/bin/env bash
# Windows readiness, as far as a Linux machine without Qt for Windows can check it:
#   1. the engine and the offline movara-cli core built with -mlong-double-64, so long double is
#      a double as under MSVC, and their tests run;
#   2. the Qt-free parts cross-built with MinGW-w64, statically linked: the engine's tests, the
#      offline core's tests, the walk of the registry's serial device map, and the whole
#      movara-cli.exe with its live commands on the line layer's Win32 serial port;
#   3. those run under wine in a throwaway prefix, the registry walk against a device map that
#      its test fills with reg.exe;
#   4. the live commands of movara-cli.exe under wine against movara-sim, whose pseudo-terminal
#      the prefix maps to COM5, each printing byte for byte what the Linux build prints;
#   5. the same over the network (Winsock): movara-sim --listen on 127.0.0.1, reached as
#      tcp://127.0.0.1:PORT by both builds, and a port where nothing listens.
# Usage: scripts/check-windows.sh [BUILD_ROOT]   (default: build-windows under the repository)
# JOBS (default 6) sets the build parallelism. One line per stage; a failing stage prints its log.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$repo/build-windows}
jobs=${JOBS:-6}
. "$repo/scripts/packages.sh"
movara_ensure_packages $MOVARA_WINDOWS_PACKAGES
movara_check_build_dir "$root"
mkdir -p "$root"
started=$SECONDS

fail() {
    echo "check-windows: FAILED: $1" >&2
    [[ -n ${2:-} && -f $2 ]] && tail -n 120 "$2" >&2
    exit 1
}
quiet() {
    local log=$1 what=$2
    shift 2
    "$@" >"$log" 2>&1 || fail "$what" "$log"
}
passed() { grep -Eo '\[  PASSED  \] [0-9]+ tests?' "$1" | grep -Eo '[0-9]+' | tail -n 1; }

# 1. long double as a double.
ld64=$root/long-double-64
quiet "$root/ld64-configure.log" "long-double-64: configure" \
    cmake -S "$repo" -B "$ld64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-mlong-double-64 \
        -DMOVARA_PROTOCOL_ONLY=ON -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=OFF
quiet "$root/ld64-build.log" "long-double-64: build" \
    cmake --build "$ld64" -j "$jobs" --target protocol_tests cli_core_tests movara-cli
# The C++ library is built for the 80-bit format: the engine must hand it no long double.
wide=$(nm -C "$ld64/protocol/libmovara_protocol.a" | grep ' U ' |
    grep -E 'long double|[^a-z](strtold|truncl|roundl|floorl|ceill|fabsl|powl|frexpl|ldexpl|modfl)$' || true)
[[ -z $wide ]] || fail "long-double-64: the engine calls library routines with a long double: $wide"
quiet "$root/ld64-protocol.log" "long-double-64: protocol_tests" "$ld64/bin/protocol_tests"
quiet "$root/ld64-cli.log" "long-double-64: cli_core_tests" "$ld64/bin/cli_core_tests"
echo "check-windows: long double of 64 bits: protocol_tests $(passed "$root/ld64-protocol.log")" \
    "and cli_core_tests $(passed "$root/ld64-cli.log") passed"

# The Linux movara-cli and movara-sim the Windows build is compared with: no Qt either.
linux=$root/linux
quiet "$root/linux-configure.log" "Linux live CLI: configure" \
    cmake -S "$repo" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVARA_PROTOCOL_ONLY=ON \
        -DMOVARA_CLI_LIVE=ON -DMOVARA_BUILD_TESTS=OFF -DMOVARA_BUILD_BENCH=OFF
quiet "$root/linux-build.log" "Linux live CLI: build" cmake --build "$linux" -j "$jobs" --target movara-cli movara-sim

# 2. MinGW-w64 cross-build, with GoogleTest built from Debian's sources for it.
toolchain=$repo/cmake/toolchain-mingw-w64.cmake
gtest=$root/mingw-googletest
if [[ ! -f $gtest/install/lib/cmake/GTest/GTestConfig.cmake ]]; then
    quiet "$root/mingw-gtest.log" "MinGW GoogleTest: configure" \
        cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=OFF
    quiet "$root/mingw-gtest.log" "MinGW GoogleTest: build" cmake --build "$gtest/build" -j "$jobs"
    quiet "$root/mingw-gtest.log" "MinGW GoogleTest: install" cmake --install "$gtest/build"
fi
mingw=$root/mingw
# The MQTT client loads libmosquitto when it publishes, so the cross-build needs only its header;
# a copy, as the system's include folder would hide MinGW's own headers.
mkdir -p "$root/mingw-include"
cp /usr/include/mosquitto.h "$root/mingw-include/"
# Tests are listed when they run (PRE_TEST), as the build cannot run a Windows program.
quiet "$root/mingw-configure.log" "MinGW: configure" \
    cmake -S "$repo" -B "$mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMOVARA_PROTOCOL_ONLY=ON -DMOVARA_CLI_LIVE=ON -DMOVARA_MOSQUITTO_INCLUDE_DIR="$root/mingw-include" \
        -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=OFF \
        -DGTest_DIR="$gtest/install/lib/cmake/GTest" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
quiet "$root/mingw-build.log" "MinGW: build" \
    cmake --build "$mingw" -j "$jobs" --target protocol_tests cli_core_tests registry_ports_tests line_wine_tests movara-cli
for exe in protocol_tests cli_core_tests registry_ports_tests line_wine_tests movara-cli; do
    # Linked statically: no compiler DLL is needed (a missing one makes wine exit 53, silently
    # under WINEDEBUG=-all).
    imports=$(x86_64-w64-mingw32-objdump -p "$mingw/bin/$exe.exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
    grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports" && fail "MinGW: $exe.exe needs $imports"
done
echo "check-windows: MinGW-w64 build of the engine, the registry walk and the whole movara-cli with its live commands (static)"

# 3. Under wine, in a prefix of its own that goes away afterwards.
export WINEPREFIX
WINEPREFIX=$(mktemp -d)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
quiet "$root/wine-prefix.log" "wine: prefix" wine wineboot --init
quiet "$root/wine-protocol.log" "wine: protocol_tests.exe" wine "$mingw/bin/protocol_tests.exe"
quiet "$root/wine-cli.log" "wine: cli_core_tests.exe" wine "$mingw/bin/cli_core_tests.exe"
quiet "$root/wine-registry.log" "wine: registry_ports_tests.exe" wine "$mingw/bin/registry_ports_tests.exe"
# The Windows movara-cli prints what the Linux one does, byte for byte.
while read -r -a args; do
    expected=$("$ld64/bin/movara-cli" "${args[@]}" 2>&1; echo "status $?")
    got=$(wine "$mingw/bin/movara-cli.exe" "${args[@]}" 2>&1 | tr -d '\r'; echo "status ${PIPESTATUS[0]}")
    [[ $got == "$expected" ]] || fail "wine: movara-cli.exe ${args[*]} printed '$got', not '$expected'"
done <<'CASES'
encode write-settings 1 2 3 0 1.5 -2.0
encode read-data $FF
decode --expect 1 --pending data 010304 00EB02308B73
encode write-settings 1 2 3 0 1,5 0
CASES
echo "check-windows: under wine: protocol_tests $(passed "$root/wine-protocol.log")," \
    "cli_core_tests $(passed "$root/wine-cli.log"), registry_ports_tests $(passed "$root/wine-registry.log")" \
    "passed; movara-cli.exe matches movara-cli offline"

# 4. The live commands against the simulator: a fresh one for each run, so a write finds the
# device as the other build found it. Its pseudo-terminal is COM5 in the prefix.
sim_pid=""
stop_sim() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    sim_pid=""
}
trap 'stop_sim; cleanup' EXIT
# launch_sim FORM ARGS...: a simulator whose printed port must match FORM (a glob) in sim_port.
launch_sim() {
    local out=$root/sim.out form=$1
    shift
    : >"$out"
    "$linux/bin/movara-sim" "$@" >"$out" 2>"$root/sim.err" &
    sim_pid=$!
    for _ in $(seq 100); do
        [[ -s $out ]] && break
        sleep 0.05
    done
    sim_port=$(head -n 1 "$out")
    # shellcheck disable=SC2053 # FORM is a glob
    [[ $sim_port == $form ]] || fail "movara-sim $* printed no port: $(cat "$root/sim.err")"
}
start_sim() {
    launch_sim '/dev/pts/*' "$@"
    ln -sfn "$sim_port" "$WINEPREFIX/dosdevices/com5"
}
# Over TCP the port the simulator printed is the one both builds are given.
start_listening_sim() { launch_sim 'tcp://127.0.0.1:*' --listen tcp:127.0.0.1:0 "$@"; }
# The port's name and the clock are all that may differ (and the line ends, above): both
# become placeholders.
same_form() {
    sed -E -e "s#$1#PORT#g" -e 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+[+-][0-9:]+([ ,])/TIME\1/' \
        -e 's#response min/mean/max [0-9./-]+ ms#response min/mean/max TIMES ms#' \
        -e 's/(response|elapsed|took)[: ]+[0-9.]+ ?ms/\1 TIME ms/g'
}
start_sim
quiet "$root/wine-line.log" "wine: line_wine_tests.exe" env MOVARA_TEST_PORT=COM5 timeout 120 wine "$mingw/bin/line_wine_tests.exe"
stop_sim
echo "check-windows: under wine: line_wine_tests $(passed "$root/wine-line.log") passed against movara-sim on COM5"
# compare_live STARTER WINDOWS_PORT: each line of stdin, SIM_ARGS|ARGS, run by both builds on a
# fresh simulator each (so a write finds the device as the other build found it); the Windows
# build is given WINDOWS_PORT, or the simulator's own port when that is empty. Counts in `live`.
compare_live() {
    local starter=$1 windows_port=$2 sim_args args expected got
    while IFS='|' read -r sim_args args; do
        # shellcheck disable=SC2086 # the table's fields are word lists
        {
            $starter $sim_args
            expected=$("$linux/bin/movara-cli" $args --port "$sim_port" 2>&1; echo "status $?")
            expected=$(same_form "$sim_port" <<<"$expected")
            stop_sim
            $starter $sim_args
            # A Windows console program ends its lines with CR LF.
            got=$(timeout 120 wine "$mingw/bin/movara-cli.exe" $args --port "${windows_port:-$sim_port}" 2>&1 |
                tr -d '\r'; echo "status ${PIPESTATUS[0]}")
            got=$(same_form "${windows_port:-$sim_port}" <<<"$got")
            stop_sim
        }
        [[ $got == "$expected" ]] ||
            fail "wine: movara-cli.exe $args on ${windows_port:-$sim_port} printed
$got
where movara-cli printed
$expected"
        live=$((live + 1))
    done
}
live=0
compare_live start_sim COM5 <<'CASES'
|find
|read
|settings --address 1
|write --baud-index 4 --temp-cal 1.5 --verify --settle 100
--baud 19200 --parity O|scan --baud all --parity all --address find
|monitor --count 3 --interval 0.1
|monitor --count 2 --interval 0 --csv
--address 7|read
CASES
echo "check-windows: under wine: $live live commands of movara-cli.exe against movara-sim print what" \
    "movara-cli prints"

# 5. Over TCP (Winsock), to a simulator listening on 127.0.0.1.
live=0
compare_live start_listening_sim "" <<'CASES'
|read
|monitor --count 3 --interval 0.1
--address 3,7 --silent-address 7|monitor --count 2 --interval 0 --address 3,7 --timeout 200 --csv
CASES
net=$live
# A server that is not there: refused, the same words and status.
start_listening_sim
gone=$sim_port
stop_sim
expected=$("$linux/bin/movara-cli" read --port "$gone" 2>&1; echo "status $?")
got=$(timeout 120 wine "$mingw/bin/movara-cli.exe" read --port "$gone" 2>&1 | tr -d '\r'; echo "status ${PIPESTATUS[0]}")
[[ $got == "$expected" ]] || fail "wine: movara-cli.exe read --port $gone printed '$got', not '$expected'"
net=$((net + 1))
echo "check-windows: under wine: $net commands of movara-cli.exe over tcp:// (Winsock) print what movara-cli" \
    "prints ($((SECONDS - started)) s in all)"
