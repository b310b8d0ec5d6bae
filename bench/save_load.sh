#!/usr/bin/env bash
# Offers syslog datagrams to the receivers on this machine and reports, per run, loss, the order
# of syslog.txt, the receiver's CPU time per message by thread, each thread's share of a core
# while the datagrams came, its peak memory and, for the window program, the user-interface
# thread's worst lateness.
#
# Three set-ups, each at 100000 and 200000 datagrams per second and as fast as the load generator
# can send, three runs each:
#   headless-nosave  norvale --headless, Save off (standard output to /dev/null)
#   headless-save    norvale --headless, Save on
#   headless-tcp     norvale --headless --tcp, Save on, the messages sent over TCP connections
#                    (--connections, default 10, message i over connection i mod C; --framing
#                    octet or lf, default octet); order is then owed per connection
#   window           the window program (offscreen, "/auto"), Save and Display on, cap 100
#   rsyslog          rsyslogd where it is installed, for comparison: imudp (the same 8 MiB receive
#                    buffer asked for) to omfile, each raw message on a line of syslog.txt
#
#   bash bench/save_load.sh [--quick] [--count N] [--runs R] [--rates "100000 200000 0"]
#                           [--modes "headless-nosave headless-save window"] [--size S]
#                           [--dir FOLDER] [--allow-tmpfs] [--build DIR] [--no-build]
#                           [--stall-reader SECONDS] [--json] [--connections C] [--framing octet|lf]
#                           [--hostile-tcp] [--calls]
#
# --quick: 50000 datagrams, one run per rate. --dir: where the save folders go (default: a
# temporary folder under build/); it must be on a disk-backed file system: tmpfs and ramfs are
# refused unless --allow-tmpfs is given. Rate 0 sends as fast as the load generator can.
# The programs are built Release in build/release (tests off) unless --no-build is given.
# The headless modes start `norvale --headless`, which hands the process over to the norvale-headless
# beside it (copied with it), so their figures are that program's.
# CPU per message counts utime + stime of /proc/PID/task/*/stat over the flood and its drain,
# in clock ticks (1/CLK_TCK s each), divided by the messages received. The share of a core is each
# thread's run time (/proc/PID/task/TID/schedstat, in ns) while the load generator sent, divided
# by the sending time; a group of threads of one name shows its busiest. The window program runs
# with NORVALE_UI_PROBE, whose reports give the user-interface thread's worst lateness.
# --stall-reader S: the headless receiver's standard output goes through a pipe to a reader
# (wc -l) that this script stops (SIGSTOP) when the flood starts and lets go on (SIGCONT) S
# seconds later; the report then shows how many lines the reader got and how many the receiver
# dropped, which together must make every message handled.
# --json: the headless receiver prints JSON records (to /dev/null, as the display lines).
# --hostile-tcp: the headless receiver also listens on TCP, and while the datagrams come two
# clients misbehave there: one sends the start of a frame and then nothing, holding the connection
# open; the other announces a frame of 10 GiB and keeps sending. The report shows how the receiver
# dealt with them (its counts at exit); the UDP figures are to be compared with a run without.
# --calls: system calls and context switches of each thread over the flood and its drain, per
# message, counted by perf stat (tracepoint raw_syscalls:sys_enter); the counting costs CPU
# time of its own, so compare CPU figures from runs without it.
# Goals checked at the end: nothing lost, syslog.txt in order, peak memory at most 50 MiB over
# idle, no thread above 70 % of a core, the user-interface thread never late by more than 100 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

count=1000000
runs=3
rates="100000 200000 0"
modes="headless-nosave headless-save window"
size=100
dir=
allow_tmpfs=0
build=build/release
do_build=1
quick=0
stall=0
json=()
connections=10
framing=octet
hostile=0
calls=0
while (($#)); do
    case "$1" in
        --quick) quick=1 ;;
        --count) count=$2; shift ;;
        --runs) runs=$2; shift ;;
        --rates) rates=$2; shift ;;
        --modes) modes=$2; shift ;;
        --size) size=$2; shift ;;
        --dir) dir=$2; shift ;;
        --allow-tmpfs) allow_tmpfs=1 ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --stall-reader) stall=$2; shift ;;
        --json) json=(--json) ;;
        --connections) connections=$2; shift ;;
        --framing) framing=$2; shift ;;
        --hostile-tcp) hostile=1 ;;
        --calls) calls=1 ;;
        -h|--help) sed -n '2,48p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
if ((quick)); then
    count=50000
    runs=1
fi

bench_ready "$build" "$do_build" || exit 2

bench_save_root "$dir" save_load "$allow_tmpfs" || exit 2

pid=
reader=
hostile_pid=
calls_pid=
cleanup() {
    bench_stop "$calls_pid"
    bench_stop "$hostile_pid"
    bench_stop "$pid"
    if [ -n "$reader" ]; then kill -CONT "$reader" 2>/dev/null || true; bench_stop "$reader"; fi
    if ((made_dir)); then rm -rf "$dir"; fi
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
echo "save folders under $dir (file system: $fstype)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)," \
    "CLK_TCK $hz; $count datagrams of $size bytes per run, $runs run(s) per rate"

# One line per thread: tid, utime, stime, name (the name may hold blanks, so it comes last).
thread_sample() {
    local task line rest
    for task in /proc/"$pid"/task/*; do
        line=$(cat "$task/stat" 2>/dev/null) || continue
        rest=${line##*) }
        read -r -a f <<<"$rest"
        echo "${task##*/} ${f[11]} ${f[12]} $(cat "$task/comm" 2>/dev/null || echo '?')"
    done
}
# One line per thread: tid and nanoseconds run so far.
thread_runtime() {
    local task ns
    for task in /proc/"$pid"/task/*; do
        read -r ns _ <"$task/schedstat" 2>/dev/null || continue
        echo "${task##*/} $ns"
    done
}
total_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

# Two misbehaving TCP clients of port $1 for at most $2 seconds (until SIGTERM): one stops in the
# middle of a frame and holds its connection; one announces 10 GiB and sends until the receiver
# closes on it. Prints what each saw.
hostile_tcp() {
    exec python3 - "$1" "$2" <<'PY'
import signal, socket, sys, time
port, limit = int(sys.argv[1]), float(sys.argv[2])
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
stalled = socket.create_connection(("127.0.0.1", port))
stalled.sendall(b"500 <13>a frame that never ends")
huge = socket.create_connection(("127.0.0.1", port))
huge.settimeout(0.2)
sent, closed_after = 0, None
chunk = b"10737418240 " + b"x" * 65524
start = time.monotonic()
while not stop and time.monotonic() - start < limit:
    if closed_after is None:
        try:
            sent += huge.send(chunk if sent == 0 else chunk[12:])
        except socket.timeout:
            pass
        except OSError:
            closed_after = sent
    else:
        time.sleep(0.1)
print(f"the 10 GiB frame's connection " + (f"was closed after {closed_after} bytes" if closed_after is not None
      else f"was still open after {sent} bytes") + "; the stalled one held its half frame to the end", flush=True)
PY
}

summary=()

# $1 mode, $2 rate, $3 run number
run_once() {
    local mode=$1 rate=$2 run=$3
    local work save=OFF port
    work=$(mktemp -d "$dir/$mode.XXXXXX")
    mkdir -p "$work/bin" "$work/logs" "$work/config"
    bench_copy_programs "$work/bin"
    [ "$mode" = headless-nosave ] || save=ON
    port=$(bench_free_port) || exit 2
    bench_write_settings "$work/bin/settings.ini" "$save" "$work/logs" "$port" 100
    local log=$work/logs/syslog.txt

    local probe=$work/probe.txt
    if [ "$mode" = rsyslog ]; then
        # Nothing but the UDP input and the file: no local socket, no other output.
        cat >"$work/rsyslog.conf" <<EOF
module(load="imudp")
input(type="imudp" port="$port" rcvbufSize="8m")
template(name="rawline" type="string" string="%rawmsg%\n")
*.* action(type="omfile" file="$log" template="rawline")
EOF
        rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" >"$work/out" 2>&1 &
    elif [ "$mode" = window ]; then
        QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" NORVALE_MAKER_HOST=127.0.0.1:9 \
            NORVALE_UI_PROBE="$probe" "$work/bin/norvale" /auto >"$work/out" 2>&1 &
    else
        local out=/dev/null
        if [ "$stall" != 0 ]; then
            mkfifo "$work/stdout"
            wc -l <"$work/stdout" >"$work/reader" &
            reader=$!
            out=$work/stdout
        fi
        local tcp=()
        if [ "$mode" = headless-tcp ] || ((hostile)); then tcp=(--tcp); fi
        XDG_CONFIG_HOME="$work/config" "$work/bin/norvale" --headless --stats "${json[@]}" "${tcp[@]}" --port "$port" \
            >"$out" 2>"$work/out" &
    fi
    pid=$!
    bench_wait_listening "$pid" "$port" "$work/out" || { echo "($mode)" >&2; exit 2; }

    # Idle: the resident size has stopped moving (or 10 s passed); then reset the peak.
    local idle_rss hwm_reset=0
    bench_wait_idle
    idle_rss=$(bench_status_kib VmRSS)
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null && hwm_reset=1

    local drops_before load_before
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    drops_before=$(bench_socket_field drops "$port")
    thread_sample >"$work/threads.before"
    thread_runtime >"$work/runtime.before"
    if ((calls)); then
        perf stat --per-thread -x, -e raw_syscalls:sys_enter,context-switches -p "$pid" -o "$work/calls" &
        calls_pid=$!
    fi
    local limit=$((count / (rate > 0 ? rate : 100000) + 60)) flood_start_ms sent_ms drained_ms
    flood_start_ms=$(date +%s%3N)
    local resume=
    if [ -n "$reader" ]; then
        kill -STOP "$reader"
        (sleep "$stall"; kill -CONT "$reader") &
        resume=$!
    fi
    local over=() streams=1
    if [ "$mode" = headless-tcp ]; then
        over=(--tcp --connections "$connections" --framing "$framing")
        streams=$connections
    fi
    if ((hostile)) && [ "$mode" != window ]; then
        hostile_tcp "$port" "$limit" >"$work/hostile" 2>&1 &
        hostile_pid=$!
    fi
    timeout "$limit" "$loadgen" --port "$port" --count "$count" --rate "$rate" --size "$size" "${over[@]}" \
        >"$work/loadgen" || { echo "$mode: the load generator failed or ran over ${limit}s" >&2; cat "$work/loadgen" >&2; exit 2; }
    if [ -n "$hostile_pid" ]; then
        kill -TERM "$hostile_pid" 2>/dev/null || true
        wait "$hostile_pid" 2>/dev/null || true
        hostile_pid=
    fi
    thread_runtime >"$work/runtime.sent"
    sent_ms=$(date +%s%3N)
    if [ -n "$resume" ]; then wait "$resume"; fi

    # Drained: nothing queued, the file and the CPU time unchanged for 2 s (at most 120 s).
    local last_size=-1 last_ticks=-1 still=0 size_now ticks_now
    for _ in $(seq 240); do
        size_now=$(stat -c %s "$log" 2>/dev/null || echo 0)
        ticks_now=$(total_ticks)
        if [ "$(bench_socket_field rx_queue "$port")" -eq 0 ] && [ "$size_now" -eq "$last_size" ] \
            && [ $((ticks_now - last_ticks)) -le 1 ]; then
            still=$((still + 1))
            ((still >= 4)) && break
        else
            still=0
        fi
        last_size=$size_now
        last_ticks=$ticks_now
        sleep 0.5
    done
    drained_ms=$(( $(date +%s%3N) - 2000 ))
    if [ -n "$calls_pid" ]; then
        kill -INT "$calls_pid"
        wait "$calls_pid" 2>/dev/null || true
        calls_pid=
    fi
    thread_sample >"$work/threads.after"
    thread_runtime >"$work/runtime.after"
    local drops peak rss_end
    drops=$(( $(bench_socket_field drops "$port") - drops_before ))
    peak=$(bench_status_kib VmHWM)
    rss_end=$(bench_status_kib VmRSS)

    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    local reader_lines=-1
    if [ -n "$reader" ]; then
        wait "$reader" 2>/dev/null || true
        reader=
        reader_lines=$(cat "$work/reader")
    fi

    local handled=-1
    if [ "${mode#headless}" != "$mode" ]; then
        handled=$(sed -n 's/^norvale: \([0-9][0-9]*\) messages\?$/\1/p' "$work/out" | tail -1)
        handled=${handled:--1}
    fi

    bench_python - "$mode" "$rate" "$run" "$runs" "$count" "$log" "$save" "$handled" "$drops" "$hz" \
        "$work/threads.before" "$work/threads.after" "$idle_rss" "$peak" "$rss_end" "$hwm_reset" \
        "$work/loadgen" "$work/out" "$load_before" "$work/runtime.before" "$work/runtime.sent" \
        "$flood_start_ms" "$sent_ms" "$drained_ms" "$probe" "$stall" "$reader_lines" "$work/runtime.after" \
        "$streams" "$hostile" "$work/hostile" "$work/calls" >"$work/report" <<'PY'
import os, re, sys
from seqcheck import scan_file
(mode, rate, run, runs, n, log, save, handled, drops, hz, before, after,
 idle, peak, rss_end, hwm_reset, loadgen, out, load, run_before, run_sent,
 t0, t_sent, t_drained, probe, stall, reader_lines, run_after, streams, hostile, hostile_log,
 calls_log) = sys.argv[1:]
reader_lines = int(reader_lines)
n, handled, drops, hz = int(n), int(handled), int(drops), int(hz)
t0, t_sent, t_drained = int(t0), int(t_sent), int(t_drained)
sent = open(loadgen).read().strip()
m = re.search(r"in ([0-9.]+) s: (\d+) per second", sent)
achieved = f"{int(m.group(2))}/s" if m else "?"

if save == "ON":
    seq, size = scan_file(log, n, int(streams))
    received = seq.present
    order = (f"syslog.txt {size} bytes: {seq.present} present, missing {seq.missing}, duplicate {seq.duplicate}, "
             f"out of order {seq.descents}")
else:
    received = handled
    order = "syslog.txt: not saved"
lost = n - received if received >= 0 else -1

def sample(path):
    rows = {}
    for line in open(path):
        tid, ut, st, name = line.rstrip("\n").split(" ", 3)
        rows[tid] = (int(ut), int(st), name)
    return rows
b, a = sample(before), sample(after)
pid_tid = min(a, key=int) if a else None
groups = {}
for tid, (ut, st, name) in a.items():
    ub, sb, _ = b.get(tid, (0, 0, name))
    key = f"main({name})" if tid == pid_tid else name
    g = groups.setdefault(key, [0, 0, 0])
    g[0] += ut - ub
    g[1] += st - sb
    g[2] += 1
per = max(received, 1)
us = lambda ticks: ticks * 1e6 / hz / per
parts = []
total = 0
for key, (ut, st, count) in sorted(groups.items(), key=lambda kv: -(kv[1][0] + kv[1][1])):
    if ut + st == 0:
        continue
    total += ut + st
    label = key + (f" x{count}" if count > 1 else "")
    parts.append(f"{label} {us(ut + st):.2f} (user {us(ut):.2f}, sys {us(st):.2f})")
gone = [tid for tid in b if tid not in a]
cpu = f"CPU us/message: total {us(total):.2f}; " + ("; ".join(parts) if parts else "no ticks counted")
if gone:
    cpu += f" ({len(gone)} thread(s) ended during the run, not counted)"

# Share of a core while the datagrams came, from run time in ns; per name, the busiest thread.
def runtimes(path):
    return {tid: int(ns) for tid, ns in (line.split() for line in open(path))}
rb, rs, ra = runtimes(run_before), runtimes(run_sent), runtimes(run_after)
# The listener threads alone (one per family), from their run time in ns over the flood and its
# drain: finer than the clock ticks above.
listener_ns = sum(ns - rb.get(tid, 0) for tid, ns in ra.items()
                  if a.get(tid, b.get(tid, (0, 0, "?")))[2].startswith(("IdSyslogServer", "norvale-tcp")))
listener_us = listener_ns / 1000 / per
cpu += f"; listener threads by run time {listener_us:.3f} us/message"
send_ns = max((t_sent - t0) * 1e6, 1)
busiest = {}
for tid, ns in rs.items():
    name = a.get(tid, b.get(tid, (0, 0, "?")))[2]
    key = f"main({name})" if tid == pid_tid else name
    busiest[key] = max(busiest.get(key, 0.0), (ns - rb.get(tid, 0)) * 100 / send_ns)
shares = sorted(busiest.items(), key=lambda kv: -kv[1])
top_name, top_share = shares[0] if shares else ("?", 0.0)
core = "share of a core while sending: " + ", ".join(f"{k} {v:.0f}%" for k, v in shares if v >= 0.5)

late_flood = late_idle = None
if mode == "window":
    late_flood = late_idle = 0.0
    first = True
    for line in open(probe, encoding="utf-8", errors="replace") if os.path.exists(probe) else []:
        f = dict(re.findall(r"(\w+)=(\S*)", line.split(" pane_last=")[0]))
        t, late = int(f["time_ms"]), float(f["late_ms"])
        # A report covers the second before it; the first one holds the start-up.
        if t0 <= t and t - 1000 <= t_drained:
            late_flood = max(late_flood, late)
        elif t < t0 and not first:
            late_idle = max(late_idle, late)
        first = False
not_saved = re.findall(r"(\d+) messages? could not be saved", open(out).read())
lost_text = f"lost {lost}" if lost >= 0 else "lost ? (no count)"
mib = lambda kib: int(kib) / 1024
memory = (f"peak memory VmHWM {mib(peak):.1f} MiB" + ("" if hwm_reset == "1" else " (start-up included)")
          + f", idle RSS {mib(idle):.1f} MiB, RSS after {mib(rss_end):.1f} MiB")
rate_text = "full speed" if rate == "0" else f"{rate}/s"
print(f"{mode} at {rate_text}, run {run}/{runs} (load average before: {load}): {sent}")
print(f"  received {received if received >= 0 else '?'} of {n}, {lost_text} (kernel socket drops {drops})"
      + (f", {not_saved[-1]} could not be saved" if not_saved else ""))
print(f"  {order}")
print(f"  {cpu}")
print(f"  {core}")
# perf names each thread "comm-tid"; threads of one name are summed.
calls_text = ""
if os.path.exists(calls_log):
    per_thread = {}
    for line in open(calls_log):
        f = line.strip().split(",")
        if len(f) < 4 or not f[1].isdigit():
            continue
        c = per_thread.setdefault(f[0].rsplit("-", 1)[0], {})
        event = "calls" if f[3].startswith("raw_syscalls") else "switches"
        c[event] = c.get(event, 0) + int(f[1])
    rows = sorted(per_thread.items(), key=lambda kv: -kv[1].get("calls", 0))
    print("  per message, by thread: " + ", ".join(
        f"{name} {c.get('calls', 0) / per:.3f} calls {c.get('switches', 0) / per:.3f} switches"
        for name, c in rows if c.get("calls", 0) or c.get("switches", 0)))
    calls_text = (f", calls/msg {sum(c.get('calls', 0) for c in per_thread.values()) / per:.3f}"
                  f", switches/msg {sum(c.get('switches', 0) for c in per_thread.values()) / per:.3f}")
if late_flood is not None:
    print(f"  user-interface thread: worst lateness {late_flood:.1f} ms during the flood ({late_idle:.1f} ms idle before)")
print(f"  {memory}")
if hostile == "1" and mode != "window":
    counts = re.findall(r"^norvale: received .*$", open(out).read(), re.M)
    print(f"  hostile TCP clients: {open(hostile_log).read().strip()}; at exit: {counts[-1] if counts else '?'}")
printed_ok = True
if reader_lines >= 0:
    dropped = re.findall(r"(\d+) output lines? dropped", open(out).read())
    dropped = int(dropped[-1]) if dropped else 0
    printed_ok = reader_lines + dropped == handled
    print(f"  standard output: the reader, stopped for {stall} s from the flood's start, got {reader_lines} lines;"
          f" {dropped} dropped; together {reader_lines + dropped} of {handled} handled")
order_ok = save != "ON" or ("out of order 0" in order and "duplicate 0" in order)
over_idle = (int(peak) - int(idle)) / 1024
# Full speed shows where the limit lies; the goals are set for the fixed rates. Order holds at any rate.
if rate == "0":
    verdict = "  (no goal at full speed)" if order_ok and printed_ok else "  GOAL MISSED"
else:
    goals = (lost == 0 and order_ok and printed_ok and over_idle <= 50 and top_share <= 70
             and (late_flood is None or late_flood <= 100))
    verdict = "" if goals else "  GOAL MISSED"
print(f"SUMMARY {mode:16} {rate_text:>11} run {run}: sent {achieved:>9}, {lost_text:>10}, "
      f"{'order n/a' if save != 'ON' else 'order ok' if order_ok else 'ORDER BROKEN'}"
      f", CPU {us(total):6.2f} us/msg"
      + (f" (listener {listener_us:5.3f})" if mode.startswith("headless") else "")
      + f", busiest {top_name} {top_share:3.0f}% of a core"
      f", peak {mib(peak):6.1f} MiB (+{over_idle:.1f} over idle)"
      + (f", UI late {late_flood:.0f} ms" if late_flood is not None else "")
      + calls_text + verdict)
PY
    grep -v '^SUMMARY ' "$work/report"
    summary+=("$(sed -n 's/^SUMMARY //p' "$work/report")")
    rm -rf "$work"
}

for mode in $modes; do
    case "$mode" in
        headless-nosave|headless-save|headless-tcp|window) ;;
        rsyslog) command -v rsyslogd >/dev/null || { echo "rsyslogd is not installed" >&2; exit 2; } ;;
        *) echo "unknown mode: $mode" >&2; exit 2 ;;
    esac
    for rate in $rates; do
        for run in $(seq "$runs"); do
            run_once "$mode" "$rate" "$run"
        done
    done
done

echo
echo "summary (save folder file system: $fstype; load average now $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '  %s\n' "${summary[@]}"
echo "goals at the fixed rates: nothing lost, order kept, peak at most 50 MiB over idle, no thread above" \
    "70 % of a core while sending, user-interface thread never late by more than 100 ms; at full speed: order kept"
missed=$(printf '%s\n' "${summary[@]}" | grep -c 'GOAL MISSED' || true)
echo "runs missing a goal: $missed of ${#summary[@]}"
