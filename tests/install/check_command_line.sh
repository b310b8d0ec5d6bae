#!/usr/bin/env bash
# The program's own options: --help and --version succeed on standard output; options that are
# clearly ours and wrong exit 2 with the usage on standard error; Qt's options and /auto still
# reach Qt and the window; the manual page describes exactly the options --help lists. The same
# for the headless program, whose options are the headless ones, --help and --version.
# Usage: check_command_line.sh NORVALE "EXPECTED VERSION LINE" MANUAL_PAGE NORVALE_HEADLESS
set -uo pipefail
norvale=$1
expected_version=$2
manual=$3
headless=$4

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME ARGS...: runs the program ($program) with a private home, after env takes the arguments
# in env_args; leaves status, out and err.
env_args=()
program=$norvale
run() {
    local name=$1
    shift
    env "${env_args[@]}" HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 20 "$program" "$@" \
        >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    out=$(cat "$work/$name.out")
    err=$(cat "$work/$name.err")
}

run help --help
[ "$status" -eq 0 ] || fail "--help exited with $status"
[[ "$out" == Usage:* && "$out" == *--version* && "$out" == */auto* ]] || fail "--help printed: $out"
[ -z "$err" ] || fail "--help wrote to standard error: $err"

# The options of the usage (one entry each, two blanks in) against the first name in each tag of
# the manual page's OPTIONS section.
listed=$(grep -oE '^  (--[a-z-]+|/[a-z]+)' "$work/help.out" | sed 's/^  //' | sort -u)
described=$(awk '/^\.SH /{options = ($2 == "OPTIONS")} options && tag {print $2; tag = 0} options && /^\.TP/{tag = 1}' \
    "$manual" | sed 's/\\-/-/g' | sort -u)
[ -n "$listed" ] || fail "--help lists no options"
[ "$listed" = "$described" ] ||
    fail "the manual page describes $(echo $described) but --help lists $(echo $listed)"

run version --version
[ "$status" -eq 0 ] || fail "--version exited with $status ($err)"
[ "$out" = "$expected_version" ] || fail "--version printed '$out', expected '$expected_version'"

# args, and what standard error must name.
wrong=(
    "--headless --bogus|unknown option: --bogus"
    "--headless --port 0|invalid port"
    "--port 5514|--port needs --headless"
    "--json|--json needs --headless"
    "--stats|--stats needs --headless"
    "--headless --json=1|unknown option: --json=1"
    "--headless --port=65536|invalid port: 65536 (1..65535)"
    "--save-folder $work|--save-folder needs --headless"
    "--settings=x.ini|--settings=x.ini needs --headless"
    "--headless --settings|--settings needs a file"
    "--headless --save-folder=|--save-folder needs a folder"
)
for entry in "${wrong[@]}"; do
    read -ra args <<<"${entry%%|*}"
    run wrong "${args[@]}"
    [ "$status" -eq 2 ] || fail "'${args[*]}' exited with $status, expected 2"
    [ -z "$out" ] || fail "'${args[*]}' wrote to standard output: $out"
    [[ "$err" == *"${entry#*|}"* && "$err" == *Usage:* ]] || fail "'${args[*]}' said: $err"
done

# The headless program: its own usage, with --version and without the window's /auto, naming only
# options the manual page describes; the same version line; its wrong options exit 2 with the
# usage, /auto among them. `norvale --headless --help` still shows the whole usage.
program=$headless
run headless-help --help
[ "$status" -eq 0 ] || fail "norvale-headless --help exited with $status"
[[ "$out" == "Usage: norvale-headless "* && "$out" == *--version* && "$out" == *--port* && "$out" != */auto* ]] \
    || fail "norvale-headless --help printed: $out"
[ -z "$err" ] || fail "norvale-headless --help wrote to standard error: $err"
headless_listed=$(grep -oE '^  (--[a-z-]+|/[a-z]+)' "$work/headless-help.out" | sed 's/^  //' | sort -u)
[ -n "$headless_listed" ] || fail "norvale-headless --help lists no options"
not_described=$(comm -23 <(echo "$headless_listed") <(echo "$described"))
[ -z "$not_described" ] || fail "norvale-headless --help lists $(echo $not_described), which the manual page does not describe"

run headless-version --version
[ "$status" -eq 0 ] || fail "norvale-headless --version exited with $status ($err)"
[ "$out" = "$expected_version" ] || fail "norvale-headless --version printed '$out', expected '$expected_version'"

headless_wrong=(
    "--bogus|unknown option: --bogus|Usage: norvale-headless "
    "--port 0|invalid port: 0 (1..65535)|Usage: norvale-headless "
    "/auto|unknown option: /auto|Usage: norvale-headless "
    "--headless --bogus|unknown option: --bogus|Usage: norvale [--headless "
)
for entry in "${headless_wrong[@]}"; do
    IFS='|' read -r words says usage <<<"$entry"
    read -ra args <<<"$words"
    run headless-wrong "${args[@]}"
    [ "$status" -eq 2 ] || fail "'norvale-headless ${args[*]}' exited with $status, expected 2"
    [ -z "$out" ] || fail "'norvale-headless ${args[*]}' wrote to standard output: $out"
    [[ "$err" == "norvale: $says"$'\n'"$usage"* ]] || fail "'norvale-headless ${args[*]}' said: $err"
done
program=$norvale

run headless-help-of-norvale --headless --help
[ "$status" -eq 0 ] && [ "$out" = "$(cat "$work/help.out")" ] \
    || fail "norvale --headless --help exited with $status and printed: $out"

# Unknown options of the window are found only after Qt took its own, in either spelling: the
# error names the unknown option, not Qt's. (The display check before Qt reads only the
# environment, hence QT_QPA_PLATFORM as well.)
for platform in -platform --platform; do
    QT_QPA_PLATFORM=offscreen run window "$platform" offscreen --no-such-option
    [ "$status" -eq 2 ] || fail "'$platform offscreen --no-such-option' exited with $status, expected 2"
    [[ "$err" == *"unknown option: --no-such-option"* ]] || fail "'$platform offscreen --no-such-option' said: $err"
done

# Without any display the options are still judged first: an unknown one is named, Qt's own (and
# the values they take) are left alone, and only then does the missing display stop the start.
# args, and what standard error must name.
no_display=(
    "--bogus|unknown option: --bogus"
    "/auto --bogus|unknown option: --bogus"
    "--platform offscreen --bogus|unknown option: --bogus"
    "-style fusion --bogus=1|unknown option: --bogus=1"
    "--|unknown option: --"
    "|no display"
    "/auto|no display"
    "--style fusion --reverse|no display"
    "--style=fusion -reverse|no display"
    "-qwindowtitle --looks-like-an-option|no display"
)
env_args=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
for entry in "${no_display[@]}"; do
    read -ra args <<<"${entry%%|*}"
    run no-display "${args[@]}"
    [ "$status" -eq 2 ] || fail "'${args[*]}' without a display exited with $status, expected 2"
    [ -z "$out" ] || fail "'${args[*]}' without a display wrote to standard output: $out"
    if [[ "$err" != *"${entry#*|}"* ]]; then
        fail "'${args[*]}' without a display said: $(head -n 1 <<<"$err")"
    elif [[ "${entry#*|}" == unknown* && ("$err" != *Usage:* || "$err" == *"no display"*) ]]; then
        fail "'${args[*]}' without a display said: $(head -n 1 <<<"$err")"
    fi
done
env_args=()

# A Qt option and /auto start the window: it listens on the stored port at once and shows what
# arrives in its pane (read from the report of the latency probe, which its event loop writes every
# second), and ends with status 0 on SIGTERM. The settings beside a copy of the program give /auto a
# free high port instead of 514.
mkdir -p "$work/bin"
cp "$norvale" "$work/bin/norvale"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Settings]\nPort=%s\n' "$port" >"$work/bin/settings.ini"
probe=$work/probe.txt
HOME=$work/home XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen NORVALE_UI_PROBE=$probe \
    "$work/bin/norvale" -platform offscreen /auto >"$work/auto.out" 2>&1 &
window=$!
pids+=("$window")
shown=
for _ in $(seq 100); do
    printf '<13>window check %s' "$port" >"/dev/udp/127.0.0.1/$port" 2>/dev/null
    if grep -q "pane_last=.*window check $port" "$probe" 2>/dev/null; then
        shown=1
        break
    fi
    sleep 0.2
done
[ -n "$shown" ] || fail "'-platform offscreen /auto' showed no datagram sent to port $port within 20 s: $(cat "$work/auto.out")"
kill -TERM "$window" 2>/dev/null
( sleep 10; kill -KILL "$window" 2>/dev/null ) &
watchdog=$!
wait "$window"
status=$?
kill "$watchdog" 2>/dev/null
pids=()
[ "$status" -eq 0 ] || fail "'-platform offscreen /auto' ended with status $status on SIGTERM: $(cat "$work/auto.out")"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "command line in order"
