#!/usr/bin/env bash
# Floods the window program (offscreen, started with "/auto", Save and Display on) with datagrams
# and reports loss, order in syslog.txt, the user-interface thread's worst lateness and peak memory.
#
# Builds nothing itself; build the Release programs first:
#   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNORVALE_BUILD_TESTS=OFF
#   cmake --build build/bench -j2 --target norvale norvale_loadgen
#
#   bash bench/gui_load.sh [--norvale PATH] [--loadgen PATH] [--count N] [--rate R] [--size S]
#                          [--cap C] [--target 127.0.0.1|::1] [--no-save] [--keep]
#                          [--find TEXT] [--colours] [--mix] [--modern]
#                          [--tcp-rate R [--connections C]]
#
# Defaults: build/bench/norvale, build/bench/norvale_loadgen, 1000000 datagrams of 100 bytes at
# 100000 per second to 127.0.0.1, cap 100. A copy of the program runs in a temporary folder with
# its settings.ini beside it; --no-save turns Save off (to tell the log file's share of the cost;
# order and loss are then read from the pane's last line only); --keep leaves that folder (syslog.txt, probe report) for a look.
# --find TEXT runs the flood against the pane's find bar: the program opens it with TEXT and
# "Show only matching" on (through NORVALE_BENCH_FIND, read beside NORVALE_UI_PROBE and meant for
# measurements only), so every match is highlighted and the filter is applied to each message;
# use a text every message holds (e.g. "seq=") so that the pane still ends on the newest message.
# --colours stores "Severity Colours=ON" in the copy's settings.ini, so lines are coloured.
# --mix sends the load generator's mix of senders' layouts (RFC 3164 and RFC 5424 with structured
# data, UTF-8, binary bytes) instead of one template; --modern stores "Modern Messages=ON".
# --tcp-rate R stores "TCP=ON" and, while the datagrams go, sends R messages a second more over C
# TCP connections (default 10), as many seconds' worth as the datagrams take; their sequence
# numbers follow the datagrams', and order is checked per connection and for the datagrams.
# Goals: every message saved once and in order, the pane ending on the newest one, the
# user-interface thread never late by more than 100 ms and at most 50 MiB over idle; with a cap
# above 1000 lines (the line view) never late by more than 50 ms and at most 2.5 times the kept
# text over idle (or 50 MiB, for a pane whose text is small).
# Exit status 0 when every goal is met, 1 when one is missed, 2 on a failed run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

norvale=build/bench/norvale
loadgen=build/bench/norvale_loadgen
count=1000000
rate=100000
size=100
cap=100
target=127.0.0.1
keep=0
save=ON
find=
colours=0
mix=()
modern=0
tcp_rate=0
connections=10
while (($#)); do
    case "$1" in
        --norvale) norvale=$2; shift ;;
        --loadgen) loadgen=$2; shift ;;
        --count) count=$2; shift ;;
        --rate) rate=$2; shift ;;
        --size) size=$2; shift ;;
        --cap) cap=$2; shift ;;
        --target) target=$2; shift ;;
        --keep) keep=1 ;;
        --no-save) save=OFF ;;
        --find) find=$2; shift ;;
        --colours) colours=1 ;;
        --mix) mix=(--mix) ;;
        --modern) modern=1 ;;
        --tcp-rate) tcp_rate=$2; shift ;;
        --connections) connections=$2; shift ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
for program in "$norvale" "$loadgen"; do
    [ -x "$program" ] || { echo "$program is not built (see the build commands at the top)" >&2; exit 2; }
done

# Goals on the reference machine. Caps above 1000 lines are the line view's: it must answer
# sooner, and its memory is measured against the text it keeps.
text_pane_most_lines=1000
max_late_goal_ms=100
mem_goal_kib=$((50 * 1024))
((cap > text_pane_most_lines)) && max_late_goal_ms=50

tmp=$(mktemp -d)
echo "save folder under $tmp (file system: $(stat -f -c %T "$tmp"))"
pid=
cleanup() {
    bench_stop "$pid"
    if ((keep)); then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
mkdir -p "$tmp/bin" "$tmp/logs" "$tmp/config"
cp "$norvale" "$tmp/bin/norvale"

port=$(bench_free_port) || exit 2
bench_write_settings "$tmp/bin/settings.ini" "$save" "$tmp/logs" "$port" "$cap"
if ((colours)); then
    sed -i 's/^Display=ON\r$/Display=ON\r\nSeverity Colours=ON\r/' "$tmp/bin/settings.ini"
    grep -q '^Severity Colours=ON' "$tmp/bin/settings.ini" || { echo "could not switch colours on" >&2; exit 2; }
fi
more_settings=
((modern)) && more_settings+='Modern Messages=ON\r\n'
((tcp_rate > 0)) && more_settings+='TCP=ON\r\n'
if [ -n "$more_settings" ]; then
    printf "$more_settings" >>"$tmp/bin/settings.ini"
fi
# The datagrams' count at their rate gives the seconds; TCP sends as many seconds' worth.
tcp_count=0
if ((tcp_rate > 0)); then
    ((rate > 0)) || { echo "--tcp-rate needs a --rate above 0" >&2; exit 2; }
    tcp_count=$((count * tcp_rate / rate / connections * connections))
    # Its first number is a multiple of the connections, so that number s came over s mod C.
    ((count % connections == 0)) || { echo "--count must be a multiple of --connections" >&2; exit 2; }
fi
total=$((count + tcp_count))
find_env=()
[ -n "$find" ] && find_env=(NORVALE_BENCH_FIND="$find")
log=$tmp/logs/syslog.txt
probe=$tmp/probe.txt

env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$tmp/config" NORVALE_UI_PROBE="$probe" NORVALE_MAKER_HOST=127.0.0.1:9 \
    "${find_env[@]}" "$tmp/bin/norvale" /auto >"$tmp/out" 2>&1 &
pid=$!

bench_wait_listening "$pid" "$port" "$tmp/out" || exit 2

# Idle: the resident size has stopped moving (or 10 s passed).
bench_wait_idle
idle_rss=$(bench_status_kib VmRSS)
startup_hwm=$(bench_status_kib VmHWM)
# Reset the peak, so that what follows is the flood's own.
echo 5 >"/proc/$pid/clear_refs" 2>/dev/null && hwm_reset=1 || hwm_reset=0

rcvbuf_errors() { awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["RcvbufErrors"] }' /proc/net/snmp; }
rcvbuf_errors6() { awk '$1 == "Udp6RcvbufErrors" { print $2 }' /proc/net/snmp6; }
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
thread_ticks() { # "ui listeners others" CPU ticks so far; a thread's name may hold blanks
    local ui=0 listeners=0 others=0 tid line rest
    for tid in /proc/"$pid"/task/*; do
        line=$(cat "$tid/stat" 2>/dev/null) || continue
        rest=${line##*) }
        read -r -a f <<<"$rest"
        local t=$((f[11] + f[12]))
        if [ "${tid##*/}" = "$pid" ]; then ui=$((ui + t))
        elif grep -q '^IdSyslogServer' "$tid/comm"; then listeners=$((listeners + t))
        else others=$((others + t)); fi
    done
    echo "$ui $listeners $others"
}
file_size() { stat -c %s "$log" 2>/dev/null || echo 0; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
before4=$(rcvbuf_errors)
before6=$(rcvbuf_errors6)
drops_before=$(bench_socket_field drops "$port")
ticks_before=$(ticks)
read -r ui_before listeners_before others_before < <(thread_ticks)
flood_start_ms=$(date +%s%3N)

send_limit=$((count / (rate > 0 ? rate : 100000) + 60))
tcp_pid=
if ((tcp_count > 0)); then
    timeout "$send_limit" "$loadgen" --port "$port" --count "$tcp_count" --rate "$tcp_rate" --target "$target" \
        --size "$size" "${mix[@]}" --tcp --connections "$connections" --first "$count" >"$tmp/loadgen-tcp" 2>&1 &
    tcp_pid=$!
fi
timeout "$send_limit" "$loadgen" --port "$port" --count "$count" --rate "$rate" --target "$target" --size "$size" \
    "${mix[@]}" >"$tmp/loadgen" || { echo "the load generator failed or ran over ${send_limit}s" >&2; cat "$tmp/loadgen" >&2; exit 2; }
if [ -n "$tcp_pid" ]; then
    wait "$tcp_pid" || { echo "the TCP load generator failed or ran over ${send_limit}s" >&2; cat "$tmp/loadgen-tcp" >&2; exit 2; }
fi
sent_ms=$(date +%s%3N)

# Drained once nothing is queued and the file has stopped growing for 2 s (at most 120 s).
bench_wait_drained "$port" file_size
drained_ms=$(( $(date +%s%3N) - 2000 ))
ticks_after=$(ticks)
read -r ui_after listeners_after others_after < <(thread_ticks)
drops=$(( $(bench_socket_field drops "$port") - drops_before ))
e4=$(( $(rcvbuf_errors) - before4 ))
e6=$(( $(rcvbuf_errors6) - before6 ))
peak_hwm=$(bench_status_kib VmHWM)
rss_end=$(bench_status_kib VmRSS)
# One more report after the flood, so the pane's final state is in the file.
sleep 1.2
kill -0 "$pid" 2>/dev/null || { echo "the program ended during the run" >&2; exit 2; }

cat "$tmp/loadgen"
[ -n "$tcp_pid" ] && cat "$tmp/loadgen-tcp"
bench_python - "$log" "$total" "$probe" "$flood_start_ms" "$drained_ms" "$connections" "$((tcp_count > 0 ? count : 0))" <<'PY' >"$tmp/verify"
import os, re, sys
from seqcheck import SeqCheck
path, n, probe, t0, t1 = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
streams, udp_below = int(sys.argv[6]), int(sys.argv[7])
data = open(path, "rb").read() if os.path.exists(path) else b""
seq = SeqCheck(n, streams if udp_below else 1, udp_below)
seq.add_text(data)
messages = data.count(b"<134>")
print(f"last_in_file {seq.last} records {seq.records} messages {messages} present {seq.present} missing {seq.missing} "
      f"duplicate {seq.duplicate} out_of_range {seq.out_of_range} descents {seq.descents} bytes {len(data)}")
late_flood = late_all = 0.0
late_idle = 0.0
first = True
pane = last = ""
text_bytes = 0
for line in open(probe, encoding="utf-8", errors="replace"):
    f = dict(re.findall(r"(\w+)=(\S*)", line.split(" pane_last=")[0]))
    t, late = int(f["time_ms"]), float(f["late_ms"])
    late_all = max(late_all, float(f["late_max_ms"]))
    # A report covers the second before it.
    if t0 <= t and t - 1000 <= t1:
        late_flood = max(late_flood, late)
    elif t < t0 and not first:  # the first report holds the start-up
        late_idle = max(late_idle, late)
    first = False
    pane, last = f["pane_lines"], line.rstrip("\n").split(" pane_last=", 1)[-1]
    text_bytes = int(f.get("pane_text_bytes", 0))
m = re.search(r"seq=(\d{10})", last)
print(f"late_flood {late_flood:.1f} late_all {late_all:.1f} late_idle {late_idle:.1f} pane_lines {pane} pane_last_seq {int(m.group(1)) if m else -1} pane_text_bytes {text_bytes}")
PY
read -r _ last_in_file _ records _ messages _ present _ missing _ duplicate _ out_of_range _ descents _ bytes <"$tmp/verify"
read -r _ late_flood _ late_all _ late_idle _ pane_lines _ pane_last_seq _ pane_text_bytes < <(sed -n 2p "$tmp/verify")

hz=$(getconf CLK_TCK)
seconds() { awk -v t="$1" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'; }
cpu=$(seconds $((ticks_after - ticks_before)))
lost=$((total - present))
peak_over_idle=$((peak_hwm - idle_rss))
echo "offered $count datagrams of $size bytes at $rate per second to $target, port $port, cap $cap$( ((${#mix[@]})) && echo ', mixed layouts')"
((tcp_count > 0)) && echo "and $tcp_count messages over $connections TCP connections at $tcp_rate per second at the same time"
echo "modern messages $( ((modern)) && echo on || echo off)"
echo "pane: find and filter $([ -n "$find" ] && echo "on, text \"$find\"" || echo off), colour by severity $( ((colours)) && echo on || echo off)"
echo "syslog.txt: $bytes bytes, $messages messages, $present of $total sequence numbers present;" \
    "missing $missing, duplicate $duplicate, out of order $descents, unknown $out_of_range"
echo "kernel: socket drops $drops, RcvbufErrors delta IPv4 $e4, IPv6 $e6"
echo "send took $(( sent_ms - flood_start_ms )) ms; drained $(( drained_ms - flood_start_ms )) ms after the start; receiver CPU ${cpu} s"
echo "receiver CPU by thread: user interface $(seconds $((ui_after - ui_before))) s," \
    "listeners $(seconds $((listeners_after - listeners_before))) s, others $(seconds $((others_after - others_before))) s;" \
    "machine load average before the run: $load_before"
echo "user-interface thread: worst lateness ${late_flood} ms during the flood (${late_all} ms since start-up, start-up included; ${late_idle} ms idle before the flood)"
echo "pane: $pane_lines lines, last line carries seq=$pane_last_seq, kept text $((pane_text_bytes / 1024)) KiB"
echo "memory: idle VmRSS $((idle_rss / 1024)) MiB ($idle_rss KiB), start-up VmHWM $startup_hwm KiB;" \
    "flood VmHWM $peak_hwm KiB$( ((hwm_reset)) || echo ' (peak not reset: includes start-up)'), VmRSS after $rss_end KiB;" \
    "peak over idle $((peak_over_idle / 1024)) MiB ($peak_over_idle KiB)"

verdict=0
check() { # $1: met (1/0), $2: goal text
    if (($1)); then echo "goal met:    $2"; else echo "goal MISSED: $2"; verdict=1; fi
}
check $((lost == 0 && duplicate == 0 && descents == 0 && out_of_range == 0)) \
    "every message in syslog.txt exactly once and in order (lost $lost)"
check "$(awk -v l="$late_flood" -v g="$max_late_goal_ms" 'BEGIN { print (l <= g) ? 1 : 0 }')" \
    "user-interface thread never late by more than $max_late_goal_ms ms (worst $late_flood ms)"
if ((cap > text_pane_most_lines)); then
    # Kept text of a few MiB is dwarfed by what any pane costs: the text pane's 50 MiB hold then.
    ratio=$(awk -v p="$peak_over_idle" -v t="$pane_text_bytes" 'BEGIN { printf "%.2f", (t > 0 ? p * 1024 / t : 99) }')
    check "$(awk -v r="$ratio" -v p="$peak_over_idle" -v g="$mem_goal_kib" 'BEGIN { print (r <= 2.5 || p <= g) ? 1 : 0 }')" \
        "peak memory over idle at most 2.5 times the kept text, or 50 MiB ($ratio times: $((peak_over_idle / 1024)) MiB for $((pane_text_bytes / 1048576)) MiB)"
else
    check $((peak_over_idle <= mem_goal_kib)) "peak memory at most 50 MiB over idle ($((peak_over_idle / 1024)) MiB)"
fi
check $((pane_last_seq == last_in_file)) "the pane ends on the newest saved message (seq $pane_last_seq, file $last_in_file)"
exit "$verdict"
