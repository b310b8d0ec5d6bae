#!/usr/bin/env bash
# A real sender over TLS: rsyslogd, run by this script as an unprivileged user (nobody) with its
# own configuration, pid file and work folder, on loopback only, takes N messages from the load
# generator over plain TCP and forwards them over TLS (its OpenSSL driver, octet-counted frames,
# RFC 5424) to the headless receiver. Both sides check certificates: rsyslog the receiver's
# (x509/name), the receiver rsyslog's (--tls-verify-peer). The certificates are made with openssl
# in a temporary folder. Reports what arrived, in which order, and over which transport.
#
#   bash bench/rsyslog_tls.sh [--count N] [--rate R] [--runs R] [--build DIR] [--no-build]
#
# Needs rsyslog and rsyslog-openssl. Goal: all N arrive, in order, each with "transport":"tls".
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

count=100000
rate=20000
runs=1
build=build/rel
do_build=1
while (($#)); do
    case "$1" in
        --count) count=$2; shift ;;
        --rate) rate=$2; shift ;;
        --runs) runs=$2; shift ;;
        --build) build=$2; shift ;;
        --no-build) do_build=0 ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || { echo "rsyslogd is missing (apt-get install rsyslog rsyslog-openssl)" >&2; exit 2; }
[ -e /usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so ] ||
    { echo "rsyslog's OpenSSL driver is missing (apt-get install rsyslog-openssl)" >&2; exit 2; }
bench_ready_headless "$build" "$do_build" || exit 2

tmp=$(mktemp -d)
chmod 755 "$tmp"
pid=
rsyslog_pid=
cleanup() {
    bench_stop "$rsyslog_pid"
    bench_stop "$pid"
    rm -rf "$tmp"
}
trap cleanup EXIT

pki=$tmp/pki
bench_make_certificates "$pki" "subjectAltName=DNS:receiver.test,IP:127.0.0.1" "subjectAltName=DNS:client.test" ||
    exit 2
# rsyslogd runs as nobody: its key and folder are its own.
mkdir "$tmp/rsyslog"
chown nobody "$tmp/rsyslog" "$pki/client.key"
chmod 755 "$pki"

missed=0
for run in $(seq "$runs"); do
    tls_port=$(bench_free_port)
    in_port=$(bench_free_port)
    out=$tmp/out.json
    XDG_CONFIG_HOME="$tmp" "${headless[@]}" --json --port "$(bench_free_port)" --tls-port "$tls_port" \
        --tls-cert "$pki/receiver.pem" --tls-key "$pki/receiver.key" --tls-ca "$pki/ca.pem" --tls-verify-peer \
        --stats >"$out" 2>"$tmp/err" &
    pid=$!
    cat >"$tmp/rsyslog/rsyslog.conf" <<CONF
global(workDirectory="$tmp/rsyslog"
       DefaultNetstreamDriverCAFile="$pki/ca.pem"
       DefaultNetstreamDriverCertFile="$pki/client.pem"
       DefaultNetstreamDriverKeyFile="$pki/client.key")
main_queue(queue.workerThreads="1")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$in_port")
action(type="omfwd" target="127.0.0.1" port="$tls_port" protocol="tcp"
       StreamDriver="ossl" StreamDriverMode="1" StreamDriverAuthMode="x509/name"
       StreamDriverPermittedPeers="receiver.test" TCP_Framing="octet-counted"
       template="RSYSLOG_SyslogProtocol23Format"
       action.resumeRetryCount="-1" action.resumeInterval="1")
CONF
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$rsyslogd" -n -f "$tmp/rsyslog/rsyslog.conf" \
        -i "$tmp/rsyslog/rsyslogd.pid" >"$tmp/rsyslog/out" 2>&1 &
    rsyslog_pid=$!
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$in_port") 2>/dev/null && break
        kill -0 "$rsyslog_pid" 2>/dev/null || { cat "$tmp/rsyslog/out" >&2; exit 2; }
        sleep 0.05
    done
    "$loadgen" --port "$in_port" --count "$count" --rate "$rate" --tcp --framing lf
    for _ in $(seq 1200); do
        [ "$(wc -l <"$out")" -ge "$count" ] && break
        sleep 0.1
    done
    sleep 1
    bench_stop "$rsyslog_pid"
    rsyslog_pid=
    bench_stop "$pid"
    pid=
    echo "run $run: receiver's counts at exit: $(tail -n 1 "$tmp/err")"
    grep -E "^norvale: .*(failed|warning|closed)" "$tmp/err" | head -5 || true
    result=$(bench_python - "$out" "$count" <<'PY'
import json, sys
from seqcheck import SeqCheck
path, n = sys.argv[1], int(sys.argv[2])
check = SeqCheck(n)
other = 0
peers = set()
with open(path, "rb") as f:
    for line in f:
        record = json.loads(line)
        if record.get("transport") != "tls":
            other += 1
        peers.add(record.get("peer"))
        check.add_text(record["text"].encode())
print(f"records {check.records}, of {n}: missing {n - sum(check.seen)}, out of order {check.descents}, "
      f"duplicates {check.duplicate}, transport other than tls {other}, peers {sorted(peers)}")
PY
)
    echo "run $run: $result"
    [[ "$result" == "records $count, of $count: missing 0, out of order 0, duplicates 0, transport other than tls 0"* ]] ||
        missed=$((missed + 1))
done
echo "goal: all $count messages arrive over TLS in order; runs missing it: $missed"
