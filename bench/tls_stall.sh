#!/usr/bin/env bash
# 1000 clients that open TLS connections to the headless receiver and never finish (nor start)
# their handshake, against the same load without them: in each run the receiver takes N datagrams
# over UDP and N messages over 10 TCP connections at a fixed rate, once alone and once while the
# 1000 connections hang; the script reports the messages that arrived, the receiver's CPU time per
# message, how long the hanging connections were held and what the receiver counted.
#
#   bash bench/tls_stall.sh [--runs R] [--count N] [--rate R] [--clients C] [--build DIR] [--no-build]
#
# Defaults: 3 runs of 200,000 messages a transport at 50,000 a second, 1000 clients.
# Goals: the same messages arrive (none lost) with and without the hanging clients, and every one
# of them is closed within the handshake time-out (10 s) and a second of slack.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

runs=3
count=200000
rate=50000
clients=1000
build=build/rel
do_build=1
while (($#)); do
    case "$1" in
        --runs) runs=$2; shift ;;
        --count) count=$2; shift ;;
        --rate) rate=$2; shift ;;
        --clients) clients=$2; shift ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
bench_ready_headless "$build" "$do_build" || exit 2

tmp=$(mktemp -d "$PWD/norvale-tls-stall.XXXXXX")
pid=
holder=
cleanup() {
    bench_stop "$holder"
    bench_stop "$pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
(
    cd "$tmp"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -keyout receiver.key -out receiver.pem
    chmod 600 receiver.key
) >/dev/null 2>&1 || { echo "openssl could not make the certificate" >&2; exit 2; }
ticks=$(getconf CLK_TCK)
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); output on $(bench_fs_type "$tmp")"
echo "each run: $count datagrams and $count TCP messages (10 connections) at $rate a second, alone and beside $clients hanging TLS clients"

# $1: alone or hanging; prints one line of figures
phase() {
    local kind=$1 udp tcp tls out lines cpu0 cpu1 expected
    udp=$(bench_free_port); tcp=$(bench_free_port); tls=$(bench_free_port)
    out=$tmp/out
    rm -f "$tmp/err" # the last run's start line must not pass for this one's
    XDG_CONFIG_HOME="$tmp" "${headless[@]}" --json --stats --port "$udp" --tcp-port "$tcp" --tls-port "$tls" \
        --tls-cert "$tmp/receiver.pem" --tls-key "$tmp/receiver.key" >"$out" 2>"$tmp/err" &
    pid=$!
    for _ in $(seq 200); do
        grep -qs "listening on TLS port" "$tmp/err" && break
        kill -0 "$pid" 2>/dev/null || { cat "$tmp/err" >&2; exit 2; }
        sleep 0.05
    done
    if [ "$kind" = hanging ]; then
        # Opens the connections, says "open", then notes when each is closed by the receiver.
        python3 - "$tls" "$clients" >"$tmp/holder" 2>&1 <<'PY' &
import resource, selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
sel = selectors.DefaultSelector()
opened = {}
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    opened[s] = time.monotonic()
    sel.register(s, selectors.EVENT_READ)
print("open", flush=True)
held = []
deadline = time.monotonic() + 60
while opened and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except ConnectionResetError:
            data = b""
        if not data:
            held.append(time.monotonic() - opened.pop(s))
            sel.unregister(s)
            s.close()
held.sort()
print(f"closed {len(held)} of {n}; held at most {held[-1] if held else 0:.2f} s, "
      f"{sum(1 for h in held if h < 1)} within 1 s; still open after 60 s {len(opened)}", flush=True)
PY
        holder=$!
        for _ in $(seq 600); do grep -q open "$tmp/holder" 2>/dev/null && break; sleep 0.05; done
    fi
    cpu0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    "$loadgen" --port "$udp" --count "$count" --rate "$rate" >"$tmp/loadgen"
    "$loadgen" --port "$tcp" --count "$count" --rate "$rate" --tcp --connections 10 >/dev/null
    expected=$((2 * count))
    local last=-1 still=0
    for _ in $(seq 600); do
        lines=$(wc -l <"$out")
        [ "$lines" -ge "$expected" ] && break
        if [ "$lines" -eq "$last" ]; then still=$((still + 1)); ((still >= 20)) && break; else still=0; fi
        last=$lines
        sleep 0.1
    done
    cpu1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    local held=""
    if [ "$kind" = hanging ]; then
        wait "$holder" || true
        holder=
        held="; hanging clients: $(tail -n 1 "$tmp/holder")"
    fi
    bench_stop "$pid"
    pid=
    local udp_got tcp_got
    udp_got=$(grep -c '"transport":"udp"' "$out" || true)
    tcp_got=$(grep -c '"transport":"tcp"' "$out" || true)
    echo "$kind: UDP $udp_got of $count ($(grep -o '[0-9]* send errors' "$tmp/loadgen")), TCP $tcp_got of $count, CPU $(awk -v t="$((cpu1 - cpu0))" -v k="$ticks" -v n="$expected" 'BEGIN { printf "%.2f", t / k / n * 1e6 }') us/msg$held; counts at exit: $(tail -n 1 "$tmp/err")"
}

missed=0
for run in $(seq "$runs"); do
    for kind in alone hanging; do
        line=$(phase "$kind")
        echo "run $run: $line"
        [[ "$line" == *"UDP $count of $count ("*"), TCP $count of $count"* ]] || missed=$((missed + 1))
        if [ "$kind" = hanging ]; then
            held=$(sed -n 's/.*held at most \([0-9.]*\) s.*/\1/p' <<<"$line")
            [[ "$line" == *"closed $clients of $clients"* ]] && awk -v h="$held" 'BEGIN { exit !(h <= 11) }' ||
                missed=$((missed + 1))
        fi
    done
done
echo "goals: every message arrives with and without the hanging clients, each of them closed within 11 s; misses: $missed"
