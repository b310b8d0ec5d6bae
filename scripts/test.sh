#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_SANITIZE=ON -DNORVALE_WERROR=ON
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

# The fuzz targets need clang's libFuzzer; each runs for a bounded time on its seed corpus (20 s
# unless NORVALE_FUZZ_SECONDS says otherwise). A finding must not hide the suite's results, so
# both run and either failing fails the command.
fuzz_status=0
fbuild=build/fuzz
if cmake -S . -B "$fbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DNORVALE_FUZZ=ON -DNORVALE_FUZZ_ONLY=ON -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=OFF \
    && cmake --build "$fbuild" -j"$jobs"; then
    bash fuzz/run.sh "$fbuild" "${NORVALE_FUZZ_SECONDS:-20}" || fuzz_status=$?
else
    fuzz_status=1
fi

test_status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || test_status=$?

if ((fuzz_status != 0)); then
    echo "test.sh: the fuzz run failed (status $fuzz_status)" >&2
fi
if ((fuzz_status != 0 || test_status != 0)); then
    exit 1
fi
