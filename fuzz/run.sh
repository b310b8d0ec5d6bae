#!/usr/bin/env bash
# Runs the parser's fuzz target for a bounded time on a scratch copy of the seed corpus.
# Usage: bash fuzz/run.sh <build dir> [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh <build dir> [seconds]}
seconds=${2:-60}
target="$build/fuzz/fuzz_syslog_message"
[ -x "$target" ] || { echo "fuzz/run.sh: $target not built" >&2; exit 1; }

# The fuzzer adds inputs to its corpus directory; keep the committed seeds untouched.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/norvale-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/corpus" "$scratch/artifacts"
cp fuzz/corpus/* "$scratch/corpus/"

status=0
"$target" -max_total_time="$seconds" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
    -dict=fuzz/syslog.dict -artifact_prefix="$scratch/artifacts/" -print_final_stats=1 \
    "$scratch/corpus" || status=$?

if [ "$status" -ne 0 ] || compgen -G "$scratch/artifacts/*" > /dev/null; then
    kept="$build/fuzz-artifacts"
    mkdir -p "$kept"
    cp "$scratch"/artifacts/* "$kept/" 2>/dev/null || true
    echo "fuzz/run.sh: the fuzzer failed (exit $status); reproducers are in $kept" >&2
    exit 1
fi
echo "fuzz/run.sh: no failure in ${seconds}s"
