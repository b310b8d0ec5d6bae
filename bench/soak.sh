#!/usr/bin/env bash
# Soak run: the window program (offscreen, started with "/auto", Save and Display on) receives a
# steady stream of mixed real-world datagrams for a long time. Every 30 s it prints the time, the
# datagrams sent, the messages saved so far and the receiver's resident size; at the end, loss,
# duplicates and order of syslog.txt and the growth of the resident size after the first minute.
# syslog.txt holds the messages with nothing between them, so saved messages are counted by their
# sequence numbers ("seq=" and ten digits), not by lines. "sent" is the sender's last report,
# read after the file has been scanned; it is at most 0.2 s old.
#
#   bash bench/soak.sh [--minutes N] [--rate R] [--dir FOLDER] [--allow-tmpfs] [--rss-slack MiB]
#                      [--build DIR] [--no-build] [--keep]
#
# Defaults: 10 minutes at 20000 datagrams per second to 127.0.0.1, slack 4 MiB. --dir: where the
# program's copy, its settings.ini and its save folder go (default: a temporary folder under
# build/); it must be on a disk-backed file system: tmpfs and ramfs are refused unless
# --allow-tmpfs is given. The programs are built Release in build/release (tests off) unless
# --no-build is given. --keep leaves the folder (syslog.txt, the sender's output) for a look.
# Passes with zero loss, no duplicate, nothing out of order, and a resident size that after the
# first minute grows by no more than the slack. Exit status 0 pass, 1 fail, 2 a failed run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

minutes=10
rate=20000
dir=
allow_tmpfs=0
slack_mib=4
build=build/release
do_build=1
keep=0
while (($#)); do
    case "$1" in
        --minutes) minutes=$2; shift ;;
        --rate) rate=$2; shift ;;
        --dir) dir=$2; shift ;;
        --allow-tmpfs) allow_tmpfs=1 ;;
        --rss-slack) slack_mib=$2; shift ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --keep) keep=1 ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || { echo "--minutes takes a whole number of minutes, at least 1" >&2; exit 2; }
[[ "$rate" =~ ^[1-9][0-9]*$ ]] || { echo "--rate takes a whole number of datagrams per second" >&2; exit 2; }
[[ "$slack_mib" =~ ^[0-9]+$ ]] || { echo "--rss-slack takes a whole number of MiB" >&2; exit 2; }

bench_ready "$build" "$do_build" || exit 2

if [ -z "$dir" ]; then
    mkdir -p build
    work=$(mktemp -d "$PWD/build/soak.XXXXXX")
else
    mkdir -p "$dir"
    work=$(mktemp -d "$(cd "$dir" && pwd)/soak.XXXXXX")
fi
pid=
sender=
cleanup() {
    bench_stop "$sender"
    bench_stop "$pid"
    if ((keep)); then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fstype=$(bench_fs_type "$work" "$allow_tmpfs") || exit 2

count=$((rate * minutes * 60))
# The long layout is about 2 KB on the wire and is cut to 1 KB by the receiver; about 350 bytes
# a message on average, with room to spare.
need_kib=$((count * 400 / 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
    echo "$work has $((free_kib / 1024)) MiB free; the run needs about $((need_kib / 1024)) MiB" >&2
    exit 2
fi

mkdir -p "$work/bin" "$work/logs" "$work/config"
cp "$norvale" "$work/bin/norvale"

port=$(bench_free_port) || exit 2
bench_write_settings "$work/bin/settings.ini" ON "$work/logs" "$port" 100
log=$work/logs/syslog.txt

# The update check goes to a closed loopback port, so the run sends nothing off this machine.
QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" NORVALE_MAKER_HOST=127.0.0.1:9 \
    "$work/bin/norvale" /auto >"$work/out" 2>&1 &
pid=$!
bench_wait_listening "$pid" "$port" "$work/out" || exit 2

# Scans syslog.txt from byte $1 on; prints the offset to go on from and the sequence numbers
# found. A number cut off at the end of what is written so far is left for the next scan.
scan_saved() {
    bench_python - "$log" "$1" <<'PY'
import sys
from seqcheck import count_from
print(*count_from(sys.argv[1], int(sys.argv[2])))
PY
}
scan_offset=0
saved=0
saved_so_far() {
    local found
    read -r scan_offset found < <(scan_saved "$scan_offset")
    saved=$((saved + found))
}
sent_so_far() { sed -n 's/^progress [0-9.]* s: sent \([0-9]*\)$/\1/p' "$work/sender" | tail -1; }

echo "soak: $minutes min at $rate datagrams/s ($count in all) to 127.0.0.1 port $port"
echo "folder $work (file system: $fstype); $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "receiver pid $pid, idle VmRSS $(bench_status_kib VmRSS) KiB"
drops_before=$(bench_socket_field drops "$port")

"$loadgen" --port "$port" --count "$count" --rate "$rate" --mix --progress 0.2 >"$work/sender" 2>&1 &
sender=$!
start=$(date +%s)
baseline_kib=
rss_max_after_kib=0
next=30
printf '%8s %12s %12s %12s\n' elapsed sent saved VmRSS
while kill -0 "$sender" 2>/dev/null; do
    sleep 1
    kill -0 "$pid" 2>/dev/null || { echo "the receiver ended during the run:" >&2; cat "$work/out" >&2; exit 2; }
    elapsed=$(($(date +%s) - start))
    if ((elapsed >= next)); then
        rss=$(bench_status_kib VmRSS)
        saved_so_far
        printf '%7ds %12s %12s %9s KiB\n' "$elapsed" "$(sent_so_far)" "$saved" "$rss"
        if ((elapsed >= 60)); then
            [ -n "$baseline_kib" ] || baseline_kib=$rss
            ((rss > rss_max_after_kib)) && rss_max_after_kib=$rss
        fi
        next=$((next + 30))
    fi
done
wait "$sender" || { echo "the load generator failed:" >&2; cat "$work/sender" >&2; sender=; exit 2; }
sender=

# Drained once nothing is queued and the file has stopped growing for 2 s (at most 120 s).
log_size() { stat -c %s "$log" 2>/dev/null || echo 0; }
bench_wait_drained "$port" log_size
kill -0 "$pid" 2>/dev/null || { echo "the receiver ended during the run:" >&2; cat "$work/out" >&2; exit 2; }
elapsed=$(($(date +%s) - start))
rss_end=$(bench_status_kib VmRSS)
hwm=$(bench_status_kib VmHWM)
drops=$(( $(bench_socket_field drops "$port") - drops_before ))
saved_so_far
sent_total=$(sed -n 's/^sent \([0-9]*\) .*/\1/p' "$work/sender")
printf '%7ds %12s %12s %9s KiB (drained)\n' "$elapsed" "$sent_total" "$saved" "$rss_end"
if [ -n "$baseline_kib" ]; then
    ((rss_end > rss_max_after_kib)) && rss_max_after_kib=$rss_end
fi

grep '^sent ' "$work/sender"
bench_python - "$log" "$count" "$work/sender" "$saved" "$drops" "${baseline_kib:-}" "$rss_max_after_kib" "$rss_end" \
    "$hwm" "$slack_mib" <<'PY'
import re, sys
from seqcheck import scan_file
(path, n, sender, saved, drops, baseline, rss_max, rss_end, hwm, slack) = sys.argv[1:]
n, saved, drops, rss_max, rss_end, hwm, slack = int(n), int(saved), int(drops), int(rss_max), int(rss_end), int(hwm), int(slack)
m = re.search(r"^sent (\d+) .*\((\d+) send errors\)$", open(sender).read(), re.M)
sent, send_errors = (int(m.group(1)), int(m.group(2))) if m else (-1, -1)

seq, size = scan_file(path, n)
records, dup, out_of_range, descents, present = seq.records, seq.duplicate, seq.out_of_range, seq.descents, seq.present
lost = sent - present if sent >= 0 else -1
print(f"sent {sent} (send errors {send_errors}); syslog.txt {size / 2**20:.1f} MiB holds {records} messages "
      f"({saved} counted while running), {present} distinct sequence numbers; lost {lost}; duplicates {dup}, "
      f"out of order {descents}, unknown {out_of_range}; kernel socket drops {drops}")
if baseline:
    growth = (rss_end - int(baseline)) / 1024
    worst = (rss_max - int(baseline)) / 1024
    memory_ok = growth <= slack and worst <= slack
    print(f"VmRSS after the first minute {int(baseline) / 1024:.1f} MiB, at the end {rss_end / 1024:.1f} MiB "
          f"(growth {growth:+.1f} MiB, highest {worst:+.1f} MiB over it); VmHWM {hwm / 1024:.1f} MiB")
else:
    memory_ok = False
    print(f"the run ended within its first minute: no memory figure after it (VmRSS at the end {rss_end / 1024:.1f} MiB)")
loss_ok = sent > 0 and lost == 0 and dup == 0 and descents == 0 and out_of_range == 0
print(f"{'PASS' if loss_ok and memory_ok else 'FAIL'}: zero loss, each message once and in order: "
      f"{'yes' if loss_ok else 'NO'}; memory flat within {slack} MiB after the first minute: "
      f"{'yes' if memory_ok else 'NO'}")
sys.exit(0 if loss_ok and memory_ok else 1)
PY
