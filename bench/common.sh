# Helpers shared by the bench scripts; sourced, not run.

# python3 with bench/ on its module path, for the sequence check of bench/seqcheck.py (and no
# __pycache__ left in the source tree).
bench_python() {
    PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$PWD/bench${PYTHONPATH:+:$PYTHONPATH}" python3 "$@"
}

# Builds the Release programs (tests off) into build folder $1.
bench_build() {
    # The bench targets on: scripts/run.sh configures the same folder without them.
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=ON >/dev/null
    cmake --build "$1" -j2 --target norvale norvale_loadgen >/dev/null
}

# Sets norvale and loadgen to the programs in build folder $1, and headless to the command that
# runs the headless receiver: norvale-headless beside norvale, or `norvale --headless` in a build
# from before that program existed (for comparisons); fails when norvale or loadgen is not built.
bench_programs() {
    norvale=$1/app/norvale
    [ -x "$norvale" ] || norvale=$1/norvale
    loadgen=$1/norvale_loadgen
    local program
    for program in "$norvale" "$loadgen"; do
        [ -x "$program" ] || { echo "$program is not built" >&2; return 1; }
    done
    headless=("$(dirname "$norvale")/norvale-headless")
    [ -x "${headless[0]}" ] || headless=("$norvale" --headless)
}

# Copies the programs of bench_programs to folder $1 as they are installed, side by side: norvale
# and, where the build has it, norvale-headless, to which `norvale --headless` hands over.
bench_copy_programs() {
    cp "$norvale" "$1/norvale"
    if [ "${headless[0]}" != "$norvale" ]; then cp "${headless[0]}" "$1/norvale-headless"; fi
}

# Builds into build folder $1 when $2 is 1, then sets norvale and loadgen as bench_programs does.
bench_ready() {
    if [ "$2" = 1 ]; then
        bench_build "$1"
    fi
    bench_programs "$1"
}

# As bench_ready for the headless receiver alone: builds (when $2 is 1) and sets only headless and
# loadgen, so that a server without the window's libraries can run the receiver's benchmarks.
bench_ready_headless() {
    if [ "$2" = 1 ]; then
        cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=ON >/dev/null
        cmake --build "$1" -j2 --target norvale-headless norvale_loadgen >/dev/null
    fi
    headless=("$1/norvale-headless")
    loadgen=$1/norvale_loadgen
    local program
    for program in "${headless[0]}" "$loadgen"; do
        [ -x "$program" ] || { echo "$program is not built" >&2; return 1; }
    done
}

# Prints the file-system type of folder $1. Memory is no place to measure saving: tmpfs and
# ramfs fail unless $2 is 1.
bench_fs_type() {
    local fstype
    fstype=$(stat -f -c %T "$1")
    case "$fstype" in
        tmpfs|ramfs)
            if [ "${2:-0}" != 1 ]; then
                echo "$1 is on $fstype, which is memory, not disk; choose --dir on a disk or give --allow-tmpfs" >&2
                return 1
            fi ;;
    esac
    echo "$fstype"
}

# Where a script's save folders go: folder $1 (made when missing) or, when $1 is empty, a new
# folder build/$2.XXXXXX that the script removes at its end (made_dir=1). Sets dir and made_dir,
# and fstype as bench_fs_type finds it (tmpfs and ramfs only when $3 is 1).
bench_save_root() {
    if [ -z "$1" ]; then
        mkdir -p build
        dir=$(mktemp -d "$PWD/build/$2.XXXXXX")
        made_dir=1
    else
        mkdir -p "$1"
        dir=$(cd "$1" && pwd)
        made_dir=0
    fi
    if ! fstype=$(bench_fs_type "$dir" "$3"); then
        if ((made_dir)); then rmdir "$dir"; fi
        return 1
    fi
}

# Succeeds when UDP port $2 is free on family $1 (4 or 6).
bench_can_bind() {
    python3 - "$1" "$2" <<'PY'
import socket, sys
fam = socket.AF_INET if sys.argv[1] == "4" else socket.AF_INET6
s = socket.socket(fam, socket.SOCK_DGRAM)
if fam == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
try:
    s.bind(("" if fam == socket.AF_INET else "::", int(sys.argv[2])))
except OSError:
    sys.exit(1)
PY
}

# Prints a high port that is free on both families right now.
bench_free_port() {
    local p
    for _ in $(seq 100); do
        p=$((40000 + RANDOM % 20000))
        if bench_can_bind 4 "$p" && bench_can_bind 6 "$p"; then echo "$p"; return 0; fi
    done
    echo "no free port" >&2
    return 1
}

# settings.ini $1 for the window program: Save $2 (ON or OFF) into folder $3, port $4, Display
# on with cap $5.
bench_write_settings() {
    printf '\xEF\xBB\xBF[Settings]\r\nSave=%s\r\nSave Folder=%s\r\nPort=%s\r\nDisplay=ON\r\nDisplay Lines=%s\r\n\r\n' \
        "$2" "$3" "$4" "$5" >"$1"
}

# $1: rx_queue (bytes queued) or drops, summed over the UDP sockets on port $2, both families.
bench_socket_field() {
    local total=0 queue drops hexport
    hexport=$(printf '%04X' "$2")
    while read -r queue drops; do
        if [ "$1" = rx_queue ]; then total=$((total + 16#$queue)); else total=$((total + drops)); fi
    done < <(awk -v p=":$hexport" 'NR > 1 && substr($2, length($2) - 4) == p { split($5, q, ":"); print q[2], $13 }' \
        /proc/net/udp /proc/net/udp6)
    echo "$total"
}

# Ends process $1 if it still runs (one the calling script started): SIGTERM, up to 5 s, SIGKILL.
bench_stop() {
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$1" 2>/dev/null || true
    fi
}

# Waits until process $1 holds UDP port $2 on both families; fails, showing its output file $3,
# when it ended or does not listen within 10 s.
bench_wait_listening() {
    for _ in $(seq 200); do
        kill -0 "$1" 2>/dev/null || { echo "the program ended at start-up:" >&2; cat "$3" >&2; return 1; }
        if ! bench_can_bind 4 "$2" && ! bench_can_bind 6 "$2"; then return 0; fi
        sleep 0.05
    done
    echo "the program does not listen on port $2" >&2
    return 1
}

# Waits until nothing is queued on UDP port $1 and the size that the rest of the arguments print
# (a command) has not changed for 2 s, or 120 s passed.
bench_wait_drained() {
    local port=$1 last=-1 still=0 size_now
    shift
    for _ in $(seq 240); do
        size_now=$("$@")
        if [ "$(bench_socket_field rx_queue "$port")" -eq 0 ] && [ "$size_now" -eq "$last" ]; then
            still=$((still + 1))
            ((still >= 4)) && return 0
        else
            still=0
        fi
        last=$size_now
        sleep 0.5
    done
}

# Field $1 (VmRSS, VmHWM, ...) of /proc/$pid/status in KiB, for the caller's process $pid.
bench_status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

# Waits until the resident size of $pid has stopped moving (under 64 KiB in half a second), at
# most 10 s.
bench_wait_idle() {
    local prev now
    prev=$(bench_status_kib VmRSS)
    for _ in $(seq 20); do
        sleep 0.5
        now=$(bench_status_kib VmRSS)
        if [ $((now > prev ? now - prev : prev - now)) -lt 64 ]; then return 0; fi
        prev=$now
    done
}

# Makes in folder $1 a CA (ca.pem, ca.key) and two certificates that it signs, receiver.pem and
# client.pem with their keys, whose extensions are $2 and $3 (e.g. "subjectAltName=IP:127.0.0.1");
# the keys are readable by their owner only.
bench_make_certificates() {
    local dir=$1 receiver_ext=$2 client_ext=$3
    mkdir -p "$dir"
    (
        cd "$dir"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
            -keyout ca.key -out ca.pem
        for who in receiver client; do
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$who.test" -keyout "$who.key" \
                -out "$who.csr"
            ext=$receiver_ext
            [ "$who" = client ] && ext=$client_ext
            openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
                -extfile <(echo "$ext") -out "$who.pem"
        done
        chmod 600 ./*.key
    ) >/dev/null 2>&1 || { echo "openssl could not make the certificates" >&2; return 2; }
}
