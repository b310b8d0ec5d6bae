#!/usr/bin/env bash
# Offers N datagrams at a chosen rate to `norvale --headless` and reports what it delivered,
# what the kernel dropped and the receiver's CPU time.
#
#   bash bench/headless_load.sh [--json] [--count N] [--rate R] [--target 127.0.0.1|::1]
#                               [--size S] [--verify]
#
# --rate 0 (the default) sends as fast as the load generator can. Standard output of the
# receiver goes to /dev/null; with --verify it goes to a file instead and every sequence number
# is checked to appear exactly once.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

json=()
count=1000000
rate=0
target=127.0.0.1
size=100
verify=0
while (($#)); do
    case "$1" in
        --json) json=(--json) ;;
        --count) count=$2; shift ;;
        --rate) rate=$2; shift ;;
        --target) target=$2; shift ;;
        --size) size=$2; shift ;;
        --verify) verify=1 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

build=build/bench
bench_build "$build"
bench_programs "$build" || exit 2
port=$(bench_free_port) || exit 2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=/dev/null
if ((verify)); then out=$tmp/out; fi

rcvbuf_errors() { awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["RcvbufErrors"] }' /proc/net/snmp; }
rcvbuf_errors6() { awk '$1 == "Udp6RcvbufErrors" { print $2 }' /proc/net/snmp6; }

"$norvale" --headless "${json[@]}" --stats --port "$port" >"$out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/err" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$tmp/err" || { cat "$tmp/err" >&2; exit 1; }

before4=$(rcvbuf_errors)
before6=$(rcvbuf_errors6)
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ticks_before=$(ticks)

"$loadgen" --port "$port" --count "$count" --rate "$rate" --target "$target" --size "$size"

# Let the receiver drain what is queued.
for _ in $(seq 200); do
    [ "$(bench_socket_field rx_queue "$port")" -eq 0 ] && break
    sleep 0.05
done
sleep 0.2
ticks_after=$(ticks)
drops=$(bench_socket_field drops "$port")
after4=$(rcvbuf_errors)
after6=$(rcvbuf_errors6)
kill -TERM "$pid"
wait "$pid"
received=$(sed -n 's/^norvale: \([0-9]*\) messages\?$/\1/p' "$tmp/err")

hz=$(getconf CLK_TCK)
awk -v n="$count" -v r="$received" -v d="$drops" -v e4="$((after4 - before4))" -v e6="$((after6 - before6))" \
    -v t="$((ticks_after - ticks_before))" -v hz="$hz" -v mode="${json[*]:-display}" -v rate="$rate" 'BEGIN {
    cpu = t / hz
    printf "mode %s, offered %d at %s per second\n", mode, n, (rate == 0 ? "full speed" : rate)
    printf "received %d, lost %d (socket drops %d; system RcvbufErrors delta IPv4 %d, IPv6 %d)\n", r, n - r, d, e4, e6
    printf "receiver CPU %.2f s, %.2f s per million messages\n", cpu, (r > 0 ? cpu * 1e6 / r : 0)
}'

if ((verify)); then
    bench_python - "$out" "$count" "${json[*]:-}" <<'PY'
import sys
from seqcheck import SEQ, SeqCheck
path, n = sys.argv[1], int(sys.argv[2])
seq = SeqCheck(n)
bad = 0
with open(path, "rb") as f:
    for line in f:
        m = SEQ.search(line)
        if not m:
            bad += 1
            continue
        seq.add(int(m.group(1)))
# A number outside the run counts as a duplicate here.
print(f"verify: {seq.present} distinct sequence numbers, {seq.missing} missing, {seq.duplicate + seq.out_of_range} duplicate, "
      f"{bad} lines without one")
PY
fi
