#!/usr/bin/env bash
# The program's own options: --help and --version succeed on standard output; options that are
# clearly ours and wrong exit 2 with the usage on standard error; Qt's options and /auto still
# reach Qt and the window.
# Usage: check_command_line.sh NORVALE "EXPECTED VERSION LINE"
set -uo pipefail
norvale=$1
expected_version=$2

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME ARGS...: runs the program with a private home; leaves status, out and err.
run() {
    local name=$1
    shift
    HOME=$work/home XDG_CONFIG_HOME=$work/config timeout 20 "$norvale" "$@" \
        >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    out=$(cat "$work/$name.out")
    err=$(cat "$work/$name.err")
}

run help --help
[ "$status" -eq 0 ] || fail "--help exited with $status"
[[ "$out" == Usage:* && "$out" == *--version* && "$out" == */auto* ]] || fail "--help printed: $out"
[ -z "$err" ] || fail "--help wrote to standard error: $err"

run version --version
[ "$status" -eq 0 ] || fail "--version exited with $status ($err)"
[ "$out" = "$expected_version" ] || fail "--version printed '$out', expected '$expected_version'"

# args, and what standard error must name.
wrong=(
    "--headless --bogus|unknown option: --bogus"
    "--headless --port 0|invalid port"
    "--port 5514|--port needs --headless"
    "--json|--json needs --headless"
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

# Unknown options of the window are found only after Qt took its own, in either spelling: the
# error names the unknown option, not Qt's. (The display check before Qt reads only the
# environment, hence QT_QPA_PLATFORM as well.)
for platform in -platform --platform; do
    QT_QPA_PLATFORM=offscreen run window "$platform" offscreen --no-such-option
    [ "$status" -eq 2 ] || fail "'$platform offscreen --no-such-option' exited with $status, expected 2"
    [[ "$err" == *"unknown option: --no-such-option"* ]] || fail "'$platform offscreen --no-such-option' said: $err"
done

# A Qt option and /auto start the window: it is still running after a moment. The settings beside
# a copy of the program give /auto a free high port instead of 514.
mkdir -p "$work/bin"
cp "$norvale" "$work/bin/norvale"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Settings]\nPort=%s\n' "$port" >"$work/bin/settings.ini"
HOME=$work/home XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen \
    "$work/bin/norvale" -platform offscreen /auto >"$work/auto.out" 2>&1 &
pids+=($!)
sleep 3
if kill -0 "${pids[0]}" 2>/dev/null; then
    kill "${pids[0]}"
else
    wait "${pids[0]}"
    fail "'-platform offscreen /auto' ended with status $?: $(cat "$work/auto.out")"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "command line in order"
