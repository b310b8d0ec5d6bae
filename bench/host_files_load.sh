#!/usr/bin/env bash
# Files per host under load: the headless receiver with Save on and --per-host-files takes a flood
# of datagrams from many hosts (the load generator's --hosts: datagram i names host-NNNN, NNNN =
# i mod H) and each run reports loss, whether syslog.txt and every syslog-host-NNNN.txt hold
# exactly their messages in order, the receiver's peak of open descriptors, each thread's CPU time
# per message and its share of a core while the datagrams came.
#
#   bash bench/host_files_load.sh [--count N] [--rate R] [--hosts H] [--runs K] [--dir FOLDER]
#                                 [--allow-tmpfs] [--build DIR] [--no-build] [--without]
#
# --without: the same load without --per-host-files, for comparison (the host files are then not
# checked). Defaults: 2,000,000 datagrams of 100 bytes at 200,000 a second from 1,000 hosts, three runs.
# --dir: where the save folders go (default: a temporary folder under build/), on a disk-backed
# file system: tmpfs and ramfs are refused unless --allow-tmpfs is given.
# Goals checked at the end of each run: nothing lost, every file holds exactly its host's
# messages in order, open descriptors stay within a quarter of the receiver's limit of open files
# (at most 1,024; what it keeps its host files to) and 64 more, no thread above 70 % of a core.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

count=2000000
rate=200000
hosts=1000
runs=3
dir=
allow_tmpfs=0
build=build/release
do_build=1
per_host=(--per-host-files)
while (($#)); do
    case "$1" in
        --count) count=$2; shift ;;
        --rate) rate=$2; shift ;;
        --hosts) hosts=$2; shift ;;
        --runs) runs=$2; shift ;;
        --dir) dir=$2; shift ;;
        --allow-tmpfs) allow_tmpfs=1 ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --without) per_host=() ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

bench_ready_headless "$build" "$do_build" || exit 2

bench_save_root "$dir" host_files_load "$allow_tmpfs" || exit 2

pid=
sampler=
cleanup() {
    bench_stop "$sampler"
    bench_stop "$pid"
    if ((made_dir)); then rm -rf "$dir"; fi
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
echo "save folders under $dir (file system: $fstype)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $count datagrams of 100 bytes" \
    "at $rate/s from $hosts hosts, $runs run(s)"

thread_runtime() {
    local task ns
    for task in /proc/"$pid"/task/*; do
        read -r ns _ <"$task/schedstat" 2>/dev/null || continue
        echo "${task##*/} $ns $(cat "$task/comm" 2>/dev/null || echo '?')"
    done
}
thread_ticks() {
    local task line rest
    for task in /proc/"$pid"/task/*; do
        line=$(cat "$task/stat" 2>/dev/null) || continue
        rest=${line##*) }
        read -r -a f <<<"$rest"
        echo "${task##*/} $((f[11] + f[12])) $(cat "$task/comm" 2>/dev/null || echo '?')"
    done
}
# The receiver's open descriptors, every 50 ms, until stopped: the peak is the last line's.
fd_sampler() {
    local peak=0 n
    while kill -0 "$1" 2>/dev/null; do
        n=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        ((n > peak)) && peak=$n
        echo "$peak" >"$2"
        sleep 0.05
    done
}

failed=0
for run in $(seq "$runs"); do
    work=$(mktemp -d "$dir/run.XXXXXX")
    mkdir -p "$work/logs" "$work/config"
    port=$(bench_free_port) || exit 2
    bench_write_settings "$work/settings.ini" ON "$work/logs" "$port" 100
    XDG_CONFIG_HOME="$work/config" "${headless[@]}" --settings "$work/settings.ini" "${per_host[@]}" --stats \
        --port "$port" >/dev/null 2>"$work/out" &
    pid=$!
    bench_wait_listening "$pid" "$port" "$work/out" || exit 2
    awk '/^Max open files/ { print $4 }' "/proc/$pid/limits" >"$work/fd_limit"
    fd_sampler "$pid" "$work/fds" &
    sampler=$!
    thread_runtime >"$work/runtime.before"
    thread_ticks >"$work/ticks.before"
    start_ms=$(date +%s%3N)
    timeout $((count / rate + 120)) "$loadgen" --port "$port" --count "$count" --rate "$rate" --hosts "$hosts" \
        >"$work/loadgen"
    sent_ms=$(date +%s%3N)
    thread_runtime >"$work/runtime.sent"
    bench_wait_drained "$port" bash -c "cat '$work'/logs/*.txt 2>/dev/null | wc -c"
    thread_ticks >"$work/ticks.after"
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    bench_stop "$sampler"
    wait "$sampler" 2>/dev/null || true
    sampler=
    bench_python - "$run" "$count" "$hosts" "$work" "$start_ms" "$sent_ms" "$hz" "${#per_host[@]}" <<'PY' || failed=1
import os, re, sys
from seqcheck import SeqCheck, scan_file
run, n, hosts, work, t0, t1, hz, per_host = sys.argv[1:]
n, hosts, t0, t1, hz = int(n), int(hosts), int(t0), int(t1), int(hz)
logs = os.path.join(work, "logs")
ok = True
seq, size = scan_file(os.path.join(logs, "syslog.txt"), n)
main_line = (f"syslog.txt: {seq.present} of {n}, missing {seq.missing}, duplicate {seq.duplicate}, "
             f"out of order {seq.descents}")
ok &= seq.present == n and seq.duplicate == 0 and seq.descents == 0
# Each host's file: exactly the numbers i with i mod hosts == its number, ascending.
wrong_files = []
total = 0
names = sorted(f for f in os.listdir(logs) if f.startswith("syslog-"))
expected = {f"syslog-host-{h:04d}.txt" for h in range(min(hosts, n))}
for name in names:
    h = int(name[len("syslog-host-"):-4]) if name in expected else None
    numbers = [int(m) for m in re.findall(rb"seq=(\d{10})", open(os.path.join(logs, name), "rb").read())]
    total += len(numbers)
    want = list(range(h, n, hosts)) if h is not None else []
    if numbers != want:
        wrong_files.append(name)
missing_files = sorted(expected - set(names))
if per_host == "1":
    ok &= not wrong_files and not missing_files and total == n
hosts_line = (f"host files: {len(names)} (expected {len(expected)}), {total} messages in them, "
              f"{len(wrong_files)} not exactly their host's messages in order, {len(missing_files)} missing")
peak_fds = int(open(os.path.join(work, "fds")).read().strip() or 0)
fd_limit = int(open(os.path.join(work, "fd_limit")).read().strip() or 1024)
fd_bound = min(max(fd_limit // 4, 16), 1024) + 64
ok &= peak_fds <= fd_bound

def table(path, value):
    rows = {}
    for line in open(os.path.join(work, path)):
        tid, v, name = line.rstrip("\n").split(" ", 2)
        rows[tid] = (int(v), name)
    return rows
rb, rs = table("runtime.before", int), table("runtime.sent", int)
tb, ta = table("ticks.before", int), table("ticks.after", int)
send_ns = max((t1 - t0) * 1e6, 1)
share = {}
for tid, (ns, name) in rs.items():
    share[name] = max(share.get(name, 0.0), (ns - rb.get(tid, (0, name))[0]) * 100 / send_ns)
cpu = {}
for tid, (ticks, name) in ta.items():
    cpu[name] = cpu.get(name, 0) + ticks - tb.get(tid, (0, name))[0]
top = max(share.values()) if share else 0
ok &= top <= 70
print(f"run {run}: sent {open(os.path.join(work, 'loadgen')).read().strip()}")
print(f"  {main_line}")
print(f"  {hosts_line}")
print(f"  peak open descriptors {peak_fds} (limit of open files {fd_limit}, bound {fd_bound})")
print("  CPU us/message by thread: " + ", ".join(f"{k} {v * 1e6 / hz / n:.2f}" for k, v in
                                              sorted(cpu.items(), key=lambda kv: -kv[1]) if v))
print("  share of a core while sending: " + ", ".join(f"{k} {v:.0f}%" for k, v in
                                                      sorted(share.items(), key=lambda kv: -kv[1]) if v >= 0.5))
for line in open(os.path.join(work, "out")):
    if "could not" in line or "cannot" in line or line.startswith("norvale: received"):
        print("  " + line.rstrip())
print(f"  goals: {'met' if ok else 'NOT met'}")
sys.exit(0 if ok else 1)
PY
    rm -rf "$work"
done
exit "$failed"
