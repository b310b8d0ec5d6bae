#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each, every one on a scratch copy of its seed corpus
# fuzz/corpus/<target>/. Without a target name, runs every target that has a corpus, and fails
# when any of them fails.
# Usage: bash fuzz/run.sh <build dir> [seconds per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh <build dir> [seconds per target] [target...]}
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))
if (($# == 0)); then
    set -- $(cd fuzz/corpus && ls -d -- */ | tr -d /)
fi

# Per target: the longest input worth trying and the dictionary, if any.
options_for() {
    case $1 in
        fuzz_syslog_message) echo "-max_len=2048 -dict=fuzz/syslog.dict" ;;
        fuzz_syslog_framing) echo "-max_len=8192 -dict=fuzz/syslog_framing.dict" ;;
        fuzz_rfc5424) echo "-max_len=2048 -dict=fuzz/rfc5424.dict" ;;
        fuzz_version_info) echo "-max_len=8192 -dict=fuzz/version_info.dict" ;;
        fuzz_ini_file) echo "-max_len=4096 -dict=fuzz/ini_file.dict" ;;
        fuzz_web_answer) echo "-max_len=4096 -dict=fuzz/web_answer.dict" ;;
        *) echo "-max_len=4096" ;;
    esac
}

scratch=
trap 'rm -rf "$scratch"' EXIT

run_one() {
    local name=$1 target="$build/fuzz/$1" status=0
    [ -x "$target" ] || { echo "fuzz/run.sh: $target not built" >&2; return 1; }
    [ -d "fuzz/corpus/$name" ] || { echo "fuzz/run.sh: no seed corpus fuzz/corpus/$name" >&2; return 1; }

    # The fuzzer adds inputs to its corpus directory; keep the committed seeds untouched.
    rm -rf "$scratch"
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/norvale-fuzz.XXXXXX") || return 1
    mkdir -p "$scratch/corpus" "$scratch/artifacts" || return 1
    cp -- "fuzz/corpus/$name"/* "$scratch/corpus/" || return 1

    echo "fuzz/run.sh: $name for ${seconds}s"
    # shellcheck disable=SC2046 # the options are words
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 $(options_for "$name") \
        -artifact_prefix="$scratch/artifacts/" -print_final_stats=1 \
        "$scratch/corpus" || status=$?

    if [ "$status" -ne 0 ] || compgen -G "$scratch/artifacts/*" > /dev/null; then
        local kept="$build/fuzz-artifacts/$name"
        mkdir -p "$kept"
        cp "$scratch"/artifacts/* "$kept/" 2>/dev/null || true
        echo "fuzz/run.sh: $name failed (exit $status); reproducers are in $kept" >&2
        return 1
    fi
    echo "fuzz/run.sh: $name: no failure in ${seconds}s"
}

failed=()
for name in "$@"; do
    run_one "$name" || failed+=("$name")
done
if ((${#failed[@]} > 0)); then
    echo "fuzz/run.sh: failed: ${failed[*]}" >&2
    exit 1
fi
