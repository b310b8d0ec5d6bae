#!/usr/bin/env bash
# Soak run of the headless receiver: half of the rate as datagrams, half over TCP connections, with
# Save on and --json or display lines to /dev/null, for a long time. Every 10 s it prints the time,
# the receiver's counts so far (read from its --stats-interval lines) and its resident size; at the
# end, loss against what the load generators sent and the growth of the resident size after the
# first minute.
#
#   bash bench/headless_soak.sh [--minutes N] [--rate R] [--connections C] [--json] [--dir FOLDER]
#                               [--allow-tmpfs] [--rss-slack KiB] [--build DIR] [--no-build] [--keep]
#
# Defaults: 10 minutes at 80000 messages per second in all (40000 datagrams and 40000 messages over
# 5 TCP connections, octet-counted), slack 512 KiB. --dir: where the save folder goes (default: a
# temporary folder under build/); it must be on a disk-backed file system: tmpfs and ramfs are
# refused unless --allow-tmpfs is given. The programs are built Release in build/release (tests
# off) unless --no-build is given. --keep leaves the folder for a look.
# Passes with nothing lost (every message sent was received and saved, the kernel dropped none)
# and a resident size that after the first minute grows by no more than the slack.
# Exit status 0 pass, 1 fail, 2 a failed run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

minutes=10
rate=80000
connections=5
json=()
dir=
allow_tmpfs=0
slack_kib=512
build=build/release
do_build=1
keep=0
while (($#)); do
    case "$1" in
        --minutes) minutes=$2; shift ;;
        --rate) rate=$2; shift ;;
        --connections) connections=$2; shift ;;
        --json) json=(--json) ;;
        --dir) dir=$2; shift ;;
        --allow-tmpfs) allow_tmpfs=1 ;;
        --rss-slack) slack_kib=$2; shift ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --keep) keep=1 ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

bench_ready "$build" "$do_build" || exit 2
mkdir -p build
if [ -z "$dir" ]; then dir=$(mktemp -d "$PWD/build/headless-soak.XXXXXX"); else mkdir -p "$dir"; fi
fs=$(stat -f -c %T "$dir")
case "$fs" in
    tmpfs|ramfs)
        if ((!allow_tmpfs)); then
            echo "$dir is on $fs, not a disk; give --dir on a disk or --allow-tmpfs" >&2
            exit 2
        fi ;;
esac

pid= udp_pid= tcp_pid=
cleanup() {
    bench_stop "$udp_pid"
    bench_stop "$tcp_pid"
    bench_stop "$pid"
    ((keep)) || rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/logs" "$dir/config"
port=$(bench_free_port) || exit 2
half=$((rate / 2))
each=$((half * 60 * minutes))
echo "folder $dir (file system: $fs); $minutes min at $rate messages per second: $half datagrams" \
    "and $half over $connections TCP connections, ${json[*]:-display lines}, Save on"

XDG_CONFIG_HOME="$dir/config" "${headless[@]}" --stats-interval 10 "${json[@]}" --tcp --port "$port" \
    --save-folder "$dir/logs" >/dev/null 2>"$dir/err" &
pid=$!
for _ in $(seq 200); do
    grep -q "listening on TCP" "$dir/err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/err" >&2; exit 2; }
    sleep 0.05
done
grep -q "listening on TCP" "$dir/err" || { echo "the receiver does not listen" >&2; exit 2; }

start=$(date +%s)
"$loadgen" --port "$port" --count "$each" --rate "$half" >"$dir/udp.out" &
udp_pid=$!
"$loadgen" --port "$port" --count "$each" --rate "$half" --tcp --connections "$connections" >"$dir/tcp.out" &
tcp_pid=$!

# The latest counts line: "received N (UDP u, TCP t), printed p, saved s, ..." or its JSON form.
counts_now() {
    grep -E '"stats"|^norvale: received' "$dir/err" | tail -1
}
field() { # $1 JSON key, $2 text pattern before the number
    local line
    line=$(counts_now)
    if [[ $line == \{* ]]; then
        sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$line"
    else
        sed -n "s/.*$2 \([0-9][0-9]*\).*/\1/p" <<<"$line"
    fi
}

rss_at_minute=
rss_max=0
samples=()
while kill -0 "$udp_pid" 2>/dev/null || kill -0 "$tcp_pid" 2>/dev/null; do
    sleep 10
    now=$(($(date +%s) - start))
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    samples+=("$now:$rss")
    if ((now >= 60)); then
        [ -n "$rss_at_minute" ] || rss_at_minute=$rss
        ((rss > rss_max)) && rss_max=$rss
    fi
    printf '%4d s  received %s  saved %s  dropped by the kernel %s  resident %s KiB\n' "$now" \
        "$(field received_udp 'received')" "$(field saved ', saved')" "$(field kernel_drops 'dropped by the kernel')" "$rss"
done
wait "$udp_pid" || true
wait "$tcp_pid" || true
udp_pid= tcp_pid=

# Drained: the saved count stands still for 3 s.
last=-1
for _ in $(seq 60); do
    sleep 1
    saved=$(field saved ', saved')
    [ "$saved" = "$last" ] && break
    last=$saved
done
kill -TERM "$pid"
wait "$pid" || true
pid=

exit_line=$(grep -E '"stats":"exit"|^norvale: received' "$dir/err" | tail -1)
num() { # $1 JSON key, $2 text pattern
    if [[ $exit_line == \{* ]]; then
        sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$exit_line"
    else
        sed -n "s/.*$2 \([0-9][0-9]*\).*/\1/p" <<<"$exit_line"
    fi
}
sent_udp=$(sed -n 's/^sent \([0-9]*\) .*/\1/p' "$dir/udp.out")
sent_tcp=$(sed -n 's/^sent \([0-9]*\) .*/\1/p' "$dir/tcp.out")
received_udp=$(num received_udp '(UDP')
received_tcp=$(num received_tcp ', TCP')
saved=$(num saved ', saved')
kernel=$(num kernel_drops 'dropped by the kernel')
sent=$((sent_udp + sent_tcp))
echo "sent $sent (UDP $sent_udp, TCP $sent_tcp); received UDP $received_udp, TCP $received_tcp; saved $saved;" \
    "dropped by the kernel $kernel"
growth=$((rss_max - ${rss_at_minute:-0}))
echo "resident size after the first minute: $rss_at_minute KiB, at most $rss_max KiB: growth $growth KiB" \
    "(slack $slack_kib KiB)"
echo "samples (s:KiB): ${samples[*]}"
status=0
if [ "$received_udp" != "$sent_udp" ] || [ "$received_tcp" != "$sent_tcp" ] || [ "$saved" != "$sent" ]; then
    echo "FAIL: messages lost" >&2
    status=1
fi
if [ -z "$rss_at_minute" ] || ((growth > slack_kib)); then
    echo "FAIL: the resident size grew by more than the slack" >&2
    status=1
fi
((status == 0)) && echo "PASS"
exit "$status"
