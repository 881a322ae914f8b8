#!/usr/bin/env bash
# Windows readiness, as far as a Linux machine without Qt for Windows can check it:
#   1. the engine and the offline movara-cli core built with -mlong-double-64, so long double is
#      a double as under MSVC, and their tests run;
#   2. the Qt-free parts cross-built with MinGW-w64, statically linked: the engine's tests, the
#      offline core's tests, movara-cli.exe and the walk of the registry's serial device map;
#   3. those run under wine in a throwaway prefix, the registry walk against a device map that
#      its test fills with reg.exe.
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
# Tests are listed when they run (PRE_TEST), as the build cannot run a Windows program.
quiet "$root/mingw-configure.log" "MinGW: configure" \
    cmake -S "$repo" -B "$mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMOVARA_PROTOCOL_ONLY=ON -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=OFF \
        -DGTest_DIR="$gtest/install/lib/cmake/GTest" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
quiet "$root/mingw-build.log" "MinGW: build" \
    cmake --build "$mingw" -j "$jobs" --target protocol_tests cli_core_tests registry_ports_tests movara-cli
for exe in protocol_tests cli_core_tests registry_ports_tests movara-cli; do
    # Linked statically: no compiler DLL is needed (a missing one makes wine exit 53, silently
    # under WINEDEBUG=-all).
    imports=$(x86_64-w64-mingw32-objdump -p "$mingw/bin/$exe.exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
    grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports" && fail "MinGW: $exe.exe needs $imports"
done
echo "check-windows: MinGW-w64 build of the engine, the offline CLI and the registry walk (static)"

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
    "passed; movara-cli.exe matches movara-cli ($((SECONDS - started)) s in all)"
