#!/usr/bin/env bash
# Holds the most TCP connections the headless receiver takes (1000) open on it and reports what
# they cost in resident memory, and that one more is refused. Three runs: connections that send
# nothing, and connections that each stop in the middle of a frame (so each holds a part frame).
#
#   bash bench/tcp_idle.sh [--build DIR] [--no-build] [--runs R] [--connections N]
#
# The programs are built Release in build/release (tests off) unless --no-build is given.
# Goal: at most 20 MiB over the receiver's idle resident size with the connections held.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=build/release
do_build=1
runs=3
connections=1000
while (($#)); do
    case "$1" in
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --runs) runs=$2; shift ;;
        --connections) connections=$2; shift ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
bench_ready "$build" "$do_build" || exit 2

tmp=$(mktemp -d)
pid=
holder=
cleanup() {
    bench_stop "$holder"
    bench_stop "$pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
goal_kib=$((20 * 1024))
missed=0
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $connections connections per run"

# $1: "silent" or "half-frame"
run_once() {
    local kind=$1 run=$2 port idle held
    port=$(bench_free_port) || exit 2
    XDG_CONFIG_HOME="$tmp" "$norvale" --headless --tcp --port "$port" --stats-interval 1 >/dev/null 2>"$tmp/err" &
    pid=$!
    bench_wait_listening "$pid" "$port" "$tmp/err" || exit 2
    bench_wait_idle
    idle=$(bench_status_kib VmRSS)
    # The holder opens the connections, says "held" and keeps them until it is stopped.
    rm -f "$tmp/holder"
    python3 - "$port" "$connections" "$kind" >"$tmp/holder" 2>&1 <<'PY' &
import resource, socket, sys, time
port, n, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "half-frame":
        s.sendall(b"2000 <13>" + b"p" * 1000)
    held.append(s)
extra = socket.create_connection(("127.0.0.1", port))
extra.settimeout(5)
try:
    refused = extra.recv(1) == b""
except OSError:
    refused = True
print(f"held {len(held)}; one more was " + ("closed at once" if refused else "kept"), flush=True)
time.sleep(3600)
PY
    holder=$!
    for _ in $(seq 300); do
        grep -q '^held' "$tmp/holder" 2>/dev/null && break
        kill -0 "$holder" 2>/dev/null || { echo "the client failed:" >&2; cat "$tmp/holder" >&2; exit 2; }
        sleep 0.1
    done
    sleep 2
    bench_wait_idle
    held=$(bench_status_kib VmRSS)
    local counts
    counts=$(grep '^norvale: received' "$tmp/err" | tail -1)
    bench_stop "$holder"
    holder=
    bench_stop "$pid"
    pid=
    local over=$((held - idle)) verdict=""
    if ((over > goal_kib)); then verdict="  GOAL MISSED"; missed=$((missed + 1)); fi
    awk -v k="$kind" -v r="$run" -v i="$idle" -v h="$held" -v o="$over" -v c="$(cat "$tmp/holder")" -v v="$verdict" \
        'BEGIN { printf "SUMMARY %-10s run %d: idle RSS %.1f MiB, with the connections %.1f MiB (+%.1f MiB); %s%s\n",
                 k, r, i / 1024, h / 1024, o / 1024, c, v }'
    echo "  the receiver's last counts: ${counts#norvale: }"
}

for kind in silent half-frame; do
    for run in $(seq "$runs"); do
        run_once "$kind" "$run"
    done
done
echo "goal: the connections cost at most 20 MiB of resident memory; runs missing it: $missed"
((missed == 0))
