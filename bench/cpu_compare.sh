#!/usr/bin/env bash
# CPU per saved message and peak memory of the headless receiver (Save on) and of the window
# program (Save and Display on), side by side with rsyslogd (imudp to omfile) where it is
# installed, in interleaved rounds: each round runs every front end at every rate in turn, so
# that a busy moment of the machine falls on all of them alike. A last round with --calls counts
# the system calls and context switches of each thread per message (perf stat), kept apart
# because the counting costs CPU time of its own.
#
#   bash bench/cpu_compare.sh [--runs R] [--rates "100000 200000 0"] [--count N] [--dir FOLDER]
#                             [--build DIR] [--no-build] [--no-calls]
#
# Each run is one run of bench/save_load.sh (see there: loss, order, CPU, memory); its whole
# output goes to standard output, and a table of medians comes last. Rate 0 (as fast as the load
# generator can) is there for loss; the ratio is given for the fixed rates.
# Goals: CPU per message at most half of rsyslogd's at each fixed rate, nothing lost at any rate,
# peak memory at most 16 MiB headless and 35 MiB for the window.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

runs=3
rates="100000 200000 0"
count=1000000
build=build/release
do_build=1
calls=1
pass=()
while (($#)); do
    case "$1" in
        --runs) runs=$2; shift ;;
        --rates) rates=$2; shift ;;
        --count) count=$2; shift ;;
        --dir) pass+=(--dir "$2"); shift ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        --no-calls) calls=0 ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

bench_ready "$build" "$do_build" || exit 2
modes="headless-save window"
if command -v rsyslogd >/dev/null; then
    modes="rsyslog $modes"
else
    echo "rsyslogd is not installed (Debian: apt-get install rsyslog): no ratios, only the figures"
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
# $1: the round's label, $2 the mode, $3 the rate; the rest: more options for save_load.sh.
one_run() {
    local label=$1 mode=$2 rate=$3 output
    shift 3
    output=$(bash bench/save_load.sh --no-build --build "$build" --runs 1 --count "$count" "${pass[@]}" \
        --modes "$mode" --rates "$rate" "$@") || {
        echo "$output"
        echo "save_load.sh failed" >&2
        exit 2
    }
    echo "$output"
    # The summary lines of save_load.sh follow its "summary (" line, two blanks in.
    sed -n '/^summary (/,$ s/^  \([a-z-]* .* run [0-9]*:.*\)$/'"$label"' \1/p' <<<"$output" >>"$results"
    sed -n 's/^  per message, by thread: \(.*\)$/threads '"$mode $rate"' \1/p' <<<"$output" >>"$results"
}

for round in $(seq "$runs"); do
    for rate in $rates; do
        for mode in $modes; do
            echo "== round $round of $runs: $mode at rate $rate"
            one_run "round$round" "$mode" "$rate"
        done
    done
done
if ((calls)); then
    for rate in $rates; do
        [ "$rate" = 0 ] && continue
        for mode in $modes; do
            echo "== system calls and context switches: $mode at rate $rate"
            one_run calls "$mode" "$rate" --calls
        done
    done
fi

echo
echo "machine: $(nproc) cores, load average now $(cut -d' ' -f1-3 /proc/loadavg)"
bench_python - "$results" <<'PY'
import re, statistics, sys
rows = []
threads = []
for line in open(sys.argv[1]):
    if line.startswith("threads "):
        threads.append(line.split(" ", 3)[1:])
        continue
    m = re.match(r"(\S+) (\S+)\s+(full speed|\S+) run \d+: .*?(lost \d+|lost \?).*?CPU\s+([\d.]+) us/msg.*?peak\s+([\d.]+) MiB"
                 r"(?:.*?calls/msg ([\d.]+), switches/msg ([\d.]+))?", line)
    if m:
        rows.append(m.groups())
timed = [r for r in rows if r[0] != "calls"]
rates = list(dict.fromkeys(r[2] for r in timed))
modes = list(dict.fromkeys(r[1] for r in timed))
limits = {"headless-save": 16.0, "window": 35.0}
print("medians of the timed rounds (CPU us per saved message; peak resident memory, the largest of the runs):")
missed = 0
for rate in rates:
    base = [float(r[4]) for r in timed if r[1] == "rsyslog" and r[2] == rate]
    base_median = statistics.median(base) if base else None
    for mode in modes:
        mine = [r for r in timed if r[1] == mode and r[2] == rate]
        if not mine:
            continue
        cpu = statistics.median(float(r[4]) for r in mine)
        peak = max(float(r[5]) for r in mine)
        lost = [r[3] for r in mine]
        ok_lost = all(l == "lost 0" for l in lost)
        text = f"  {rate:>11} {mode:14} CPU {cpu:5.2f} us/msg (runs: {', '.join(r[4] for r in mine)})"
        misses = [] if ok_lost else ["loss"]
        if mode != "rsyslog" and base_median and rate != "full speed":
            ratio = cpu / base_median
            text += f", {ratio:.2f} of rsyslogd's {base_median:.2f}"
            if ratio > 0.5:
                misses.append("CPU")
        text += f", peak {peak:.1f} MiB"
        if mode in limits and peak > limits[mode]:
            misses.append("memory")
        text += f", {'; '.join(sorted(set(lost)))}"
        if mode != "rsyslog" and misses:
            text += "  GOAL MISSED: " + ", ".join(misses)
            missed += 1
        print(text)
counted = [r for r in rows if r[0] == "calls" and r[6] is not None]
if counted:
    print("system calls and context switches per message (the round with --calls), all threads and by thread:")
    for r in counted:
        print(f"  {r[2]:>11} {r[1]:14} {r[6]} calls, {r[7]} switches")
        for mode, rate, text in threads:
            if mode == r[1] and rate + "/s" == r[2]:
                print(f"  {'':11} {'':14}   by thread: {text.strip()}")
print("goals: at most half of rsyslogd's CPU per message at each fixed rate, nothing lost at any rate, peak"
      " at most 16 MiB headless and 35 MiB for the window")
print(f"front ends and rates missing a goal: {missed}")
PY
