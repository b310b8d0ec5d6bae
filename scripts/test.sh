#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_SANITIZE=ON
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

# The parser's fuzz target needs clang's libFuzzer; it runs for a bounded time on the seed corpus.
if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
    fbuild=build/fuzz
    cmake -S . -B "$fbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DNORVALE_FUZZ=ON -DNORVALE_SYSLOG_ONLY=ON -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=OFF
    cmake --build "$fbuild" -j"$jobs"
    bash fuzz/run.sh "$fbuild" "${NORVALE_FUZZ_SECONDS:-60}"
fi

ctest --test-dir "$build" --output-on-failure -j"$jobs"
