#!/usr/bin/env bash
# Syslog over TLS against plain TCP at the same rate, in the same run: the headless receiver takes
# N messages over C connections of each kind in turn (octet-counted frames, --json into a file on
# disk), and the script reports for each what was lost or out of order, and the receiver's CPU
# time per message (user and system, from /proc/PID/stat, over the whole load and its drain).
# The TLS clients check the receiver's certificate and show their own, which the receiver checks
# (--tls-verify-peer); the certificates are made with openssl in a temporary folder.
#
#   bash bench/tls_load.sh [--runs R] [--rate R] [--count N] [--connections C] [--dir FOLDER]
#                          [--build DIR] [--no-build]
#
# Defaults: 3 runs of 500,000 messages at 50,000 a second over 10 connections, the output in a
# temporary folder under the working folder (--dir: elsewhere; not on tmpfs).
# Goals: nothing lost or out of order; TLS's CPU per message at most twice TCP's in each run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

runs=3
rate=50000
count=500000
connections=10
dir=$PWD
build=build/rel
do_build=1
while (($#)); do
    case "$1" in
        --runs) runs=$2; shift ;;
        --rate) rate=$2; shift ;;
        --count) count=$2; shift ;;
        --connections) connections=$2; shift ;;
        --dir) dir=$2; shift ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
bench_ready_headless "$build" "$do_build" || exit 2
command -v openssl >/dev/null || { echo "openssl is missing (package openssl)" >&2; exit 2; }

tmp=$(mktemp -d "$dir/norvale-tls-bench.XXXXXX")
pid=
cleanup() {
    bench_stop "$pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
fstype=$(bench_fs_type "$tmp") || exit 2

# A CA, the receiver's certificate for 127.0.0.1 and a client's, all signed by the CA.
pki=$tmp/pki
bench_make_certificates "$pki" "subjectAltName=IP:127.0.0.1" "extendedKeyUsage=clientAuth" || exit 2

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); output on $fstype ($tmp)"
echo "each run: $count messages at $rate a second over $connections connections, TCP then TLS"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# $1: tcp or tls; prints "lost L, out of order O, CPU U us/msg"
run_once() {
    local kind=$1 port out before after lines
    port=$(bench_free_port) || exit 2
    out=$tmp/$kind.json
    local listen=(--tcp-port "$port")
    local send=(--tcp)
    if [ "$kind" = tls ]; then
        listen=(--tls-port "$port" --tls-cert "$pki/receiver.pem" --tls-key "$pki/receiver.key" --tls-ca "$pki/ca.pem"
            --tls-verify-peer)
        send=(--tls --tls-ca "$pki/ca.pem" --tls-cert "$pki/client.pem" --tls-key "$pki/client.key")
    fi
    rm -f "$tmp/err" # the last run's start line must not pass for this one's
    XDG_CONFIG_HOME="$tmp" "${headless[@]}" --json --port "$(bench_free_port)" "${listen[@]}" >"$out" 2>"$tmp/err" &
    pid=$!
    for _ in $(seq 200); do
        grep -qs "listening on $(tr a-z A-Z <<<"$kind") port" "$tmp/err" && break
        kill -0 "$pid" 2>/dev/null || { cat "$tmp/err" >&2; exit 2; }
        sleep 0.05
    done
    before=$(cpu_ticks "$pid")
    "$loadgen" --port "$port" --count "$count" --rate "$rate" --connections "$connections" "${send[@]}" >"$tmp/loadgen"
    # Drained: every line is out, or nothing more comes for 2 s.
    local last=-1 still=0
    for _ in $(seq 600); do
        lines=$(wc -l <"$out")
        [ "$lines" -ge "$count" ] && break
        if [ "$lines" -eq "$last" ]; then still=$((still + 1)); ((still >= 20)) && break; else still=0; fi
        last=$lines
        sleep 0.1
    done
    after=$(cpu_ticks "$pid")
    bench_stop "$pid"
    pid=
    bench_python - "$out" "$count" "$connections" "$kind" "$((after - before))" "$ticks" <<'PY'
import json, sys
from seqcheck import SeqCheck
path, n, streams, kind, used, ticks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
check = SeqCheck(n, streams)
wrong = 0
with open(path, "rb") as f:
    for line in f:
        record = json.loads(line)
        if record.get("transport") != kind:
            wrong += 1
        check.add_text(record["text"].encode())
lost = n - sum(check.seen)
print(f"lost {lost}, out of order {check.descents}, duplicates {check.duplicate}, transport other than {kind} {wrong}, "
      f"CPU {used / ticks / n * 1e6:.2f} us/msg")
PY
}

results=()
for run in $(seq "$runs"); do
    tcp=$(run_once tcp)
    tls=$(run_once tls)
    echo "run $run: TCP: $tcp"
    echo "run $run: TLS: $tls"
    results+=("$tcp|$tls")
done
missed=0
for r in "${results[@]}"; do
    tcp_cpu=$(sed -n 's/.*CPU \([0-9.]*\) us.*/\1/p' <<<"${r%%|*}")
    tls_cpu=$(sed -n 's/.*CPU \([0-9.]*\) us.*/\1/p' <<<"${r##*|}")
    ratio=$(awk -v a="$tls_cpu" -v b="$tcp_cpu" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    clean=1
    for part in "${r%%|*}" "${r##*|}"; do
        [[ "$part" == "lost 0, out of order 0, duplicates 0, transport other than "*" 0, CPU"* ]] || clean=0
    done
    echo "TLS/TCP CPU per message: $ratio$( ((clean)) || echo "; messages lost, doubled or out of order")"
    if ((!clean)) || awk -v x="$ratio" 'BEGIN { exit !(x > 2) }'; then missed=$((missed + 1)); fi
done
echo "goals: nothing lost or out of order, TLS CPU per message at most 2 times TCP's; runs missing a goal: $missed"
