#!/usr/bin/env bash
# Runs the tests of the sanitizer build (build/test, as scripts/test.sh builds it) again and again
# beside two busy loops, as on a loaded CI machine: the whole suite ROUNDS times in a row, then the
# tests that match each PATTERN (a ctest -R expression) REPEAT times each, stopping a test at its
# first failure. Prints what failed; the status is 1 when anything did.
#
#   bash scripts/stress-tests.sh [--rounds N] [--repeat N] [--no-load] [PATTERN...]
#
# The busy loops are this script's own: started by it, stopped by their process ids when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
repeat=50
load=1
patterns=()
while (($#)); do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --repeat) repeat=$2; shift 2 ;;
        --no-load) load=0; shift ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) patterns+=("$1"); shift ;;
    esac
done

build=build/test
if [[ ! -f $build/CTestTestfile.cmake ]]; then
    echo "stress-tests.sh: build $build first (bash scripts/test.sh, or cmake with -DNORVALE_SANITIZE=ON)" >&2
    exit 2
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

busy=()
stop_load() {
    local pid
    for pid in "${busy[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    busy=()
}
trap stop_load EXIT
start_load() {
    ((load)) || return 0
    local i
    for i in 1 2; do
        # Bounded all the same, should this script be killed before it can stop them.
        timeout 7200 sh -c 'while :; do :; done' &
        busy+=($!)
    done
}

log=$(mktemp -d "${TMPDIR:-/tmp}/norvale-stress.XXXXXX")
failed=0
start_load
for ((round = 1; round <= rounds; ++round)); do
    echo "== the whole suite, round $round of $rounds"
    if ctest --test-dir "$build" -j2 --output-on-failure >"$log/suite-$round.txt" 2>&1; then
        grep -E '^[0-9]+% tests passed' "$log/suite-$round.txt" || true
    else
        failed=1
        grep -E '^[0-9]+% tests passed|^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' \
            "$log/suite-$round.txt" || true
    fi
done
for pattern in "${patterns[@]}"; do
    echo "== $repeat times each: $pattern"
    if ctest --test-dir "$build" -j2 -R "$pattern" --repeat "until-fail:$repeat" --output-on-failure \
            >"$log/repeat.txt" 2>&1; then
        grep -E '^[0-9]+% tests passed' "$log/repeat.txt" || true
    else
        failed=1
        cat "$log/repeat.txt" >>"$log/repeat-failures.txt"
        grep -E '^[0-9]+% tests passed|^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' \
            "$log/repeat.txt" || true
    fi
done
stop_load
echo "logs in $log"
exit "$failed"
