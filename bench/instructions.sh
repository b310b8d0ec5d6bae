#!/usr/bin/env bash
# Instructions per message of the headless receiver, counted by callgrind: the same whatever else
# the machine is doing, so two builds can be compared on a busy machine where CPU times cannot.
# Each build runs twice, once with N messages and once with none, and the difference is divided by
# N; the receiver saves (to a folder under build/) and prints to /dev/null.
#
#   bash bench/instructions.sh --build DIR [--build DIR2 ...] [--count N] [--json] [--tcp]
#                              [--runs R] [--single] [--window [--modern]]
#
# --count: messages per run (default 20000, sent at 2000/s: callgrind runs the receiver about 50
# times slower). The messages take turns among the load generator's mixed layouts unless --single
# (its one 100-byte template) is given. --json: the receiver prints JSON records. --tcp: the
# messages go over one TCP connection, octet-counted, instead of datagrams. --runs: pairs of runs
# per build (default 2), alternating between the builds. --window: the window program instead
# (offscreen, started with "/auto", Save and Display on, 100 lines kept), UDP only; its messages
# are counted in syslog.txt; --modern stores "Modern Messages=ON" for it. The first build's load
# generator sends for all. Needs valgrind (apt
# install valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

builds=()
count=20000
json=()
tcp=0
runs=2
mix=(--mix)
window=0
modern=0
while (($#)); do
    case "$1" in
        --build) builds+=("$2"); shift ;;
        --count) count=$2; shift ;;
        --json) json=(--json) ;;
        --tcp) tcp=1 ;;
        --runs) runs=$2; shift ;;
        --single) mix=() ;;
        --window) window=1 ;;
        --modern) modern=1 ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
((${#builds[@]})) || { echo "give at least one --build" >&2; exit 2; }
if ((window && (tcp || ${#json[@]}))); then echo "--window takes neither --tcp nor --json" >&2; exit 2; fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt install valgrind)" >&2; exit 2; }
for b in "${builds[@]}"; do bench_programs "$b" || exit 2; done
# One load generator for all: the first build's.
bench_programs "${builds[0]}"
sender=$loadgen

mkdir -p build
tmp=$(mktemp -d "$PWD/build/instructions.XXXXXX")
pid=
cleanup() {
    bench_stop "$pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
echo "save folder under $tmp (file system: $(stat -f -c %T "$tmp")); $count messages per run," \
    "$( ((window)) && echo "the window program$( ((modern)) && echo ' in modern mode')" || echo "${json[*]:-display lines}"), over $( ((tcp)) && echo TCP || echo UDP)"

# Prints "handled instructions" for build $1 and $2 messages: the headless program's own count of
# them or, for the window program (which prints none), their sequence numbers in syslog.txt (the
# load generator's "seq=" and ten digits).
measure() {
    local b=$1 n=$2 port work
    bench_programs "$b"
    loadgen=$sender
    port=$(bench_free_port) || exit 2
    work=$(mktemp -d "$tmp/run.XXXXXX")
    local over=()
    ((tcp)) && over=(--tcp)
    if ((window)); then
        mkdir -p "$work/bin" "$work/logs" "$work/config"
        cp "$norvale" "$work/bin/norvale"
        bench_write_settings "$work/bin/settings.ini" ON "$work/logs" "$port" 100
        ((modern)) && printf 'Modern Messages=ON\r\n' >>"$work/bin/settings.ini"
        QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" NORVALE_MAKER_HOST=127.0.0.1:9 \
            valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$work/bin/norvale" /auto \
            >"$work/err" 2>&1 &
    else
        # The headless program itself: callgrind does not follow `norvale --headless` into it.
        XDG_CONFIG_HOME="$work" valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "${headless[@]}" \
            --stats "${json[@]}" "${over[@]}" --port "$port" --save-folder "$work" >/dev/null 2>"$work/err" &
    fi
    pid=$!
    # Callgrind starts a program slowly: the window's libraries take up to a minute.
    for _ in $(seq 600); do
        if ((window)); then
            ! bench_can_bind 4 "$port" && ! bench_can_bind 6 "$port" && break
        else
            grep -q "listening on $( ((tcp)) && echo TCP || echo UDP)" "$work/err" 2>/dev/null && break
        fi
        kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 2; }
        sleep 0.1
    done
    if ((n > 0)); then
        "$loadgen" --port "$port" --count "$n" --rate 2000 "${mix[@]}" "${over[@]}" >/dev/null
    fi
    sleep 3
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    local handled ir
    if ((window)); then
        handled=$(grep -a -o 'seq=[0-9]\{10\}' "$work/logs/syslog.txt" 2>/dev/null | wc -l)
    else
        handled=$(sed -n 's/^norvale: \([0-9][0-9]*\) messages\?$/\1/p' "$work/err" | tail -1)
    fi
    ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/cg.out")
    echo "${handled:-0} ${ir:-0}"
}

declare -A per
for run in $(seq "$runs"); do
    for b in "${builds[@]}"; do
        read -r handled ir <<<"$(measure "$b" "$count")"
        read -r _ ir0 <<<"$(measure "$b" 0)"
        ipm=$(((ir - ir0) / (handled > 0 ? handled : 1)))
        per[$b]="${per[$b]:-} $ipm"
        echo "$b run $run: handled $handled of $count; $ir - $ir0 instructions: $ipm per message"
    done
done
echo "summary (instructions per message, each run):"
for b in "${builds[@]}"; do echo "  $b:${per[$b]}"; done
