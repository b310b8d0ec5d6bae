#!/usr/bin/env bash
# A rule that matches every message of a flood: what the desktop and the rule's program see, and
# what the rule costs the receiving.
#
#   bash bench/alert_load.sh [--rate R] [--seconds S] [--runs K] [--dir FOLDER] [--allow-tmpfs]
#                            [--build DIR] [--no-build] [--modes "headless window"]
#
# headless: norvale-headless with Save on, once without rules and once with a rule that matches
#   every message and runs a program (which notes when it starts and ends, and sleeps 1 s); the
#   report gives loss, the receiver's CPU time per message by thread with and without the rule,
#   the runs started, skipped and failed, and the most that ran at once (the limit is 4).
# window: the window program (offscreen, "/auto") with Save on and a rule that matches every
#   message and notifies, inside a D-Bus session of its own with a stand-in notification service
#   that notes every notification; the report gives loss and the notifications shown (at most one
#   every 5 s, the later ones saying how many more matched).
# Defaults: 10,000 messages a second for 10 s, three runs. The save folders go under --dir
# (default: a temporary folder under build/), on a disk-backed file system.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

rate=10000
seconds=10
runs=3
dir=
allow_tmpfs=0
build=build/release
do_build=1
modes="headless window"
while (($#)); do
    case "$1" in
        --rate) rate=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --runs) runs=$2; shift ;;
        --dir) dir=$2; shift ;;
        --allow-tmpfs) allow_tmpfs=1 ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --modes) modes=$2; shift ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
count=$((rate * seconds))

bench_ready "$build" "$do_build" || exit 2
bench_save_root "$dir" alert_load "$allow_tmpfs" || exit 2
pid=
service=
cleanup() {
    bench_stop "$pid"
    bench_stop "$service"
    if ((made_dir)); then rm -rf "$dir"; fi
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
echo "save folders under $dir (file system: $fstype); $count messages at $rate/s, $runs run(s)"

# Clock ticks of every thread of $pid by name, "name ticks" per line.
ticks_by_name() {
    local task line rest
    for task in /proc/"$pid"/task/*; do
        line=$(cat "$task/stat" 2>/dev/null) || continue
        rest=${line##*) }
        read -r -a f <<<"$rest"
        echo "$(cat "$task/comm" 2>/dev/null | tr ' ' _) $((f[11] + f[12]))"
    done
}

# The messages of syslog.txt $1 out of $count, and whether they are all there once in order.
check_saved() {
    bench_python - "$1" "$count" <<'PY'
import sys
from seqcheck import scan_file
seq, size = scan_file(sys.argv[1], int(sys.argv[2]))
print(f"syslog.txt: {seq.present} of {sys.argv[2]}, missing {seq.missing}, duplicate {seq.duplicate}, "
      f"out of order {seq.descents}")
sys.exit(0 if seq.missing == 0 and seq.duplicate == 0 and seq.descents == 0 else 1)
PY
}

failed=0
# $1 run, $2 "rule" or "none"
headless_run() {
    local work port
    work=$(mktemp -d "$dir/headless.XXXXXX")
    mkdir -p "$work/logs"
    port=$(bench_free_port) || exit 2
    bench_write_settings "$work/settings.ini" ON "$work/logs" "$port" 100
    cat >"$work/alert.sh" <<EOF
#!/bin/sh
echo "start \$(date +%s%N)" >>"$work/runs"
sleep 1
echo "end \$(date +%s%N)" >>"$work/runs"
EOF
    chmod +x "$work/alert.sh"
    local rules=()
    if [ "$2" = rule ]; then
        printf '[Rule1]\r\nName=Every message\r\nText=seq=\r\nProgram=%s\r\n' "$work/alert.sh" >"$work/rules.ini"
        rules=(--rules "$work/rules.ini")
    fi
    "${headless[@]}" --settings "$work/settings.ini" "${rules[@]}" --stats --port "$port" >/dev/null 2>"$work/out" &
    pid=$!
    bench_wait_listening "$pid" "$port" "$work/out" || exit 2
    ticks_by_name >"$work/ticks.before"
    "$loadgen" --port "$port" --count "$count" --rate "$rate" >"$work/loadgen"
    bench_wait_drained "$port" stat -c %s "$work/logs/syslog.txt"
    ticks_by_name >"$work/ticks.after"
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    echo "headless run $1, $2: $(cat "$work/loadgen")"
    check_saved "$work/logs/syslog.txt" | sed 's/^/  /' || failed=1
    bench_python - "$work" "$count" "$hz" <<'PY' || failed=1
import os, sys
work, n, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def ticks(path):
    out = {}
    for line in open(os.path.join(work, path)):
        name, t = line.split()
        out[name] = out.get(name, 0) + int(t)
    return out
b, a = ticks("ticks.before"), ticks("ticks.after")
cpu = {k: a[k] - b.get(k, 0) for k in a}
print("  CPU us/message by thread: " + ", ".join(f"{k} {v * 1e6 / hz / n:.2f}" for k, v in
                                              sorted(cpu.items(), key=lambda kv: -kv[1]) if v)
      + f"; total {sum(cpu.values()) * 1e6 / hz / n:.2f}")
runs = os.path.join(work, "runs")
if os.path.exists(runs):
    events = sorted((int(t), kind) for kind, t in (line.split() for line in open(runs)))
    now = peak = 0
    for _, kind in events:
        now += 1 if kind == "start" else -1
        peak = max(peak, now)
    starts = sum(1 for _, k in events if k == "start")
    print(f"  program runs started {starts}, at most {peak} at once")
    if peak > 4:
        sys.exit(1)
for line in open(os.path.join(work, "out")):
    if line.startswith("norvale: received") or "could not" in line:
        print("  " + line.rstrip())
PY
    rm -rf "$work"
}

window_run() {
    local work port
    work=$(mktemp -d "$dir/window.XXXXXX")
    mkdir -p "$work/bin" "$work/logs" "$work/config"
    bench_copy_programs "$work/bin"
    port=$(bench_free_port) || exit 2
    bench_write_settings "$work/bin/settings.ini" ON "$work/logs" "$port" 100
    printf '\xEF\xBB\xBF[Rule1]\r\nName=Every message\r\nText=seq=\r\nNotify=1\r\n' >"$work/bin/rules.ini"
    # The window and a stand-in notification service share a session bus of their own.
    cat >"$work/session.sh" <<'EOF'
set -eu
work=$1 port=$2 count=$3 rate=$4 loadgen=$5
/usr/bin/python3 - "$work/notes" <<'PY' &
import sys, time, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
notes = open(sys.argv[1], "a", buffering=1)
class Service(dbus.service.Object):
    def __init__(self):
        bus = dbus.SessionBus()
        self.name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next = 0
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next += 1
        notes.write(f"{time.time():.3f}\t{summary}\t{body!r}\n")
        return self.next
    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]
    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "bench", "1", "1.2")
    @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
    def CloseNotification(self, id):
        pass
Service()
GLib.MainLoop().run()
PY
service=$!
for _ in $(seq 100); do
    busctl --user list 2>/dev/null | grep -q org.freedesktop.Notifications && break
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true && break
    sleep 0.1
done
QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" NORVALE_MAKER_HOST=127.0.0.1:9 \
    "$work/bin/norvale" /auto >"$work/out" 2>&1 &
window=$!
for _ in $(seq 200); do
    ss -Hlun "sport = :$port" | grep -q . && break
    sleep 0.05
done
start=$(date +%s.%N)
"$loadgen" --port "$port" --count "$count" --rate "$rate" >"$work/loadgen"
end=$(date +%s.%N)
echo "$start $end" >"$work/times"
# The last interval's notification comes up to 5 s after the last match.
last=-1
for _ in $(seq 120); do
    size=$(stat -c %s "$work/logs/syslog.txt" 2>/dev/null || echo 0)
    [ "$size" = "$last" ] && break
    last=$size
    sleep 0.5
done
sleep 6
kill -TERM "$window"; wait "$window" 2>/dev/null || true
kill -TERM "$service"; wait "$service" 2>/dev/null || true
EOF
    dbus-run-session -- bash "$work/session.sh" "$work" "$port" "$count" "$rate" "$loadgen"
    echo "window run $1: $(cat "$work/loadgen")"
    check_saved "$work/logs/syslog.txt" | sed 's/^/  /' || failed=1
    bench_python - "$work" "$seconds" <<'PY' || failed=1
import os, sys
work, seconds = sys.argv[1], float(sys.argv[2])
start, end = (float(x) for x in open(os.path.join(work, "times")).read().split())
notes = [line.rstrip("\n").split("\t") for line in open(os.path.join(work, "notes"))] \
    if os.path.exists(os.path.join(work, "notes")) else []
times = [float(n[0]) for n in notes]
allowed = int((end - start) // 5) + 2  # the first at once, one per 5 s interval after, and the last one
gaps = [b - a for a, b in zip(times, times[1:])]
print(f"  notifications: {len(notes)} over {end - start:.1f} s of matches (allowed at most {allowed}), "
      f"shortest gap {min(gaps):.2f} s" if gaps else f"  notifications: {len(notes)}")
for n in notes:
    print(f"    {float(n[0]) - start:6.2f} s  {n[1]}  {n[2]}")
ok = 1 <= len(notes) <= allowed and all(g >= 4.9 for g in gaps)
print(f"  goal: {'met' if ok else 'NOT met'}")
sys.exit(0 if ok else 1)
PY
    rm -rf "$work"
}

for run in $(seq "$runs"); do
    for mode in $modes; do
        if [ "$mode" = headless ]; then
            headless_run "$run" none
            headless_run "$run" rule
        else
            window_run "$run"
        fi
    done
done
exit "$failed"
