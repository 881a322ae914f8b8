#!/usr/bin/env bash
# Robustness check of the protocol engine, without Qt:
#   1. its tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. each libFuzzer target for a bounded time, starting from its seeds in tests/fuzz.
# Usage: scripts/check-protocol.sh [SANITIZER_BUILD_DIR] [FUZZ_BUILD_DIR]
#   defaults: build-asan-protocol and build-fuzz-protocol under the repository.
# FUZZ_SECONDS (default 30) sets each target's fuzzing time; JOBS (default 6) the build parallelism.
# Prints one line per stage; a failing stage prints its log and the script exits non-zero.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
asan_dir=${1:-$repo/build-asan-protocol}
fuzz_dir=${2:-$repo/build-fuzz-protocol}
fuzz_seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-6}

fail() {
    echo "check-protocol: FAILED: $1" >&2
    if [[ -n ${2:-} && -f $2 ]]; then
        tail -n 120 "$2" >&2
    fi
    exit 1
}

# Runs a command with its output in a log file; shows the log only when it fails.
quiet() {
    local log=$1 what=$2
    shift 2
    "$@" >"$log" 2>&1 || fail "$what" "$log"
}

if command -v clang++ >/dev/null; then
    sanitizer_cxx=clang++
elif command -v g++ >/dev/null; then
    sanitizer_cxx=g++
else
    fail "no C++ compiler (clang++ or g++)"
fi
command -v clang++ >/dev/null || fail "clang++ is needed for the fuzzer"

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

mkdir -p "$asan_dir"
quiet "$asan_dir/check-configure.log" "sanitizer build: configure" \
    cmake -S "$repo" -B "$asan_dir" -G Ninja \
        -DCMAKE_CXX_COMPILER="$sanitizer_cxx" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
        -DMOVARA_PROTOCOL_ONLY=ON -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=OFF -DMOVARA_BUILD_FUZZ=OFF
# Only the engine's own tests: the other areas' tests have their own runs.
quiet "$asan_dir/check-build.log" "sanitizer build: build" \
    cmake --build "$asan_dir" -j "$jobs" --target protocol_tests
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
quiet "$asan_dir/check-ctest.log" "sanitizer build: tests" \
    ctest --test-dir "$asan_dir" -L protocol --output-on-failure -j "$jobs"
echo "check-protocol: sanitizer tests: $(grep -Eo '[0-9]+% tests passed.*' "$asan_dir/check-ctest.log" | tail -n 1) ($sanitizer_cxx)"

mkdir -p "$fuzz_dir"
quiet "$fuzz_dir/check-configure.log" "fuzzer: configure" \
    cmake -S "$repo" -B "$fuzz_dir" -G Ninja \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMOVARA_PROTOCOL_ONLY=ON -DMOVARA_BUILD_TESTS=ON -DMOVARA_BUILD_BENCH=OFF -DMOVARA_BUILD_FUZZ=ON
fuzzers="fuzz_reply:corpus fuzz_mbap:corpus-mbap fuzz_telnet:corpus-telnet fuzz_http_request:http-corpus"
quiet "$fuzz_dir/check-build.log" "fuzzer: build" \
    cmake --build "$fuzz_dir" -j "$jobs" --target $(for f in $fuzzers; do echo "${f%%:*}"; done)

# Each target in turn. New inputs go to a corpus in the build folder; the committed seeds are
# only read.
for entry in $fuzzers; do
    name=${entry%%:*}
    seeds=$repo/tests/fuzz/${entry#*:}
    work_corpus=$fuzz_dir/$name-corpus
    artifacts=$fuzz_dir/$name-artifacts
    mkdir -p "$work_corpus" "$artifacts"
    fuzzer=$(find "$fuzz_dir" -type f -name "$name" -perm -u+x | head -n 1)
    [[ -n $fuzzer ]] || fail "fuzzer: $name not found in $fuzz_dir"
    quiet "$fuzz_dir/check-$name.log" "fuzzer $name: run (crash input in $artifacts)" \
        "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$artifacts/" "$work_corpus" "$seeds"
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$fuzz_dir/check-$name.log" | grep -Eo '[0-9]+$' || echo "?")
    echo "check-protocol: $name ran ${fuzz_seconds}s, $runs inputs, no failure"
done
