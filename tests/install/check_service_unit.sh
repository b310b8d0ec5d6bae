#!/usr/bin/env bash
# The installed service unit keeps to its sandbox: systemd's own review of the unit file rates its
# exposure at 2.0 or less (0 is the least exposed, 10 the most), while the unit keeps what the
# receiver needs: binding port 514 over both families and a state folder to save in.
# Exit 77 (skipped) where systemd-analyze is missing or cannot review a unit file offline.
# Usage: check_service_unit.sh CMAKE BUILD_DIR
set -uo pipefail
cmake_command=$1
build=$2
limit=2.0

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIPPED: systemd-analyze is missing (package systemd); service unit not reviewed"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$cmake_command" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi
unit=$work/prefix/lib/systemd/system/norvale-headless.service

review=$(systemd-analyze security --offline=true "$unit" 2>&1)
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$review")
if [ -z "$level" ]; then
    if grep -qiE 'unrecognized option|unknown option' <<<"$review"; then
        echo "SKIPPED: this systemd-analyze cannot review a unit file offline: $review"
        exit 77
    fi
    fail "systemd-analyze security printed no exposure level: $review"
elif awk -v level="$level" -v limit="$limit" 'BEGIN { exit !(level > limit) }'; then
    fail "exposure $level is above $limit; what counts against it:"
    grep -F '✗' <<<"$review"
fi

# A lower number is easy to get by taking away what the receiver needs; these stay.
setting() { sed -n "s/^$1=//p" "$unit" | tr '\n' ' '; }
for needed in "AmbientCapabilities:CAP_NET_BIND_SERVICE" "CapabilityBoundingSet:CAP_NET_BIND_SERVICE" \
    "RestrictAddressFamilies:AF_INET" "RestrictAddressFamilies:AF_INET6" "StateDirectory:norvale"; do
    words=" $(setting "${needed%%:*}") "
    [[ "$words" == *" ${needed#*:} "* ]] || fail "${needed%%:*} lost ${needed#*:}: $words"
done
for forbidden in PrivateNetwork IPAddressDeny PrivateUsers; do
    [ -z "$(setting "$forbidden")" ] || fail "$forbidden=$(setting "$forbidden") would cut the receiver off the senders"
done
# The system call filter keeps the receiver from raising its own descriptor limit: the unit must
# give room for its 1000 TCP connections and the rest it holds.
nofile=$(setting LimitNOFILE)
[[ "${nofile// /}" =~ ^[0-9]+$ ]] && ((${nofile// /} >= 1256)) \
    || fail "LimitNOFILE=${nofile:-(unset)} leaves no room for 1000 TCP connections"
# The headless program itself, which loads no window library (not `norvale --headless`).
[ "$(setting ExecStart)" = "$work/prefix/bin/norvale-headless --port 514 --save-folder /var/lib/norvale " ] \
    || fail "the service does not run the headless receiver on port 514 saving to its state folder: $(setting ExecStart)"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "service unit exposure $level (at most $limit)"
