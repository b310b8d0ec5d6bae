#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the installed tree: the files, the
# desktop entry and metainfo (with their validators), the manual page, and the installed program's
# command line.
# Usage: check_install.sh CMAKE BUILD_DIR "EXPECTED VERSION LINE"
set -uo pipefail
cmake_command=$1
build=$2
expected_version=$3
id=example.kelmora.Norvale

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$cmake_command" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi

expected=(
    bin/norvale
    bin/norvale-headless
    "share/applications/$id.desktop"
    "share/metainfo/$id.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$id.svg"
    share/man/man1/norvale.1.gz
    share/man/man1/norvale-headless.1.gz
    share/doc/norvale/copyright
    share/doc/norvale/changelog.gz
    share/doc/norvale/license.txt
    lib/systemd/system/norvale-headless.service
    etc/logrotate.d/norvale
)
for size in 16 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for f in "${expected[@]}"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for program in norvale norvale-headless; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
# One manual page for both names.
[ "$(readlink "$prefix/share/man/man1/norvale-headless.1.gz")" = norvale.1.gz ] \
    || fail "share/man/man1/norvale-headless.1.gz is not a link to norvale.1.gz"
for size in 16 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
    [ -f "$png" ] || continue
    # Width and height are the big-endian words at bytes 16 and 20 of the PNG header.
    dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [ "$dims" = "${size}x${size}" ] || fail "$png is $dims, not ${size}x${size}"
done

desktop=$prefix/share/applications/$id.desktop
grep -qx 'Exec=norvale' "$desktop" || fail "the desktop entry does not run norvale"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's icon is not $id"
if command -v desktop-file-validate >/dev/null; then
    # Hints pass (two main categories is a hint); errors and warnings do not.
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
    if grep -E ': (error|warning):' <<<"$out"; then fail "desktop-file-validate complains"; fi
else
    echo "SKIPPED: desktop-file-validate is missing (package desktop-file-utils); desktop entry not validated"
fi
if command -v appstreamcli >/dev/null; then
    out=$(appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" 2>&1) \
        || fail "appstreamcli validate: $out"
else
    echo "SKIPPED: appstreamcli is missing (package appstream); metainfo not validated"
fi

unit=$prefix/lib/systemd/system/norvale-headless.service
grep -qx "ExecStart=$prefix/bin/norvale-headless --port 514 --save-folder /var/lib/norvale" "$unit" \
    || fail "the service does not start the installed headless program: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null; then
    # The manual page lies in the prefix, not where man looks; it is rendered below instead.
    out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify complains: $out"
else
    echo "SKIPPED: systemd-analyze is missing (package systemd); service unit not verified"
fi

if command -v man >/dev/null; then
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/norvale.1.gz" \
        >"$work/man.txt" 2>"$work/man.err"; then
        fail "man -l failed: $(cat "$work/man.err")"
    fi
    [ -s "$work/man.err" ] && fail "man -l warns: $(cat "$work/man.err")"
    for option in --headless --port --json --stats --settings --save-folder --help --version /auto; do
        grep -q -- "$option" "$work/man.txt" || fail "the manual page does not mention $option"
    done
    grep -q '^ *norvale, norvale-headless - ' "$work/man.txt" \
        || fail "the manual page's NAME does not list both programs: $(grep -m1 -A1 '^NAME' "$work/man.txt")"
    # Through its own name too.
    LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$prefix/share/man/man1/norvale-headless.1.gz" >"$work/man2.txt" 2>&1 \
        && cmp -s "$work/man.txt" "$work/man2.txt" || fail "man -l norvale-headless.1.gz: $(head -n 3 "$work/man2.txt")"
else
    echo "SKIPPED: man is missing (package man-db); manual page not rendered"
fi

# The installed programs must find their own version resources.
for program in norvale norvale-headless; do
    out=$("$prefix/bin/$program" --version 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "$program --version exited with $status: $out"
    [ "$out" = "$expected_version" ] || fail "$program --version printed '$out', expected '$expected_version'"
done

# Installed under the system's program folders, the program keeps its settings in the per-user
# place even for root, who could write beside it: a copy in /usr/local/bin (a tmpfs there, in a
# mount namespace of this check's own) with a settings.ini beside it that must be ignored.
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    free_port() {
        python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])'
    }
    beside_port=$(free_port)
    own_port=$(free_port)
    own=$work/config/KELMORA/Norvale
    mkdir -p "$own" "$work/home"
    printf '[Settings]\nPort=%s\n' "$own_port" >"$own/settings.ini"
    # shellcheck disable=SC2016
    unshare --mount --propagation private bash -c '
        set -u
        mount -t tmpfs tmpfs /usr/local/bin || exit 3
        cp "$1" /usr/local/bin/norvale
        cp "$1-headless" /usr/local/bin/norvale-headless
        printf "[Settings]\nPort=%s\n" "$2" >/usr/local/bin/settings.ini
        export HOME=$3/home XDG_CONFIG_HOME=$3/config
        timeout -s TERM 5 /usr/local/bin/norvale --headless >/dev/null 2>"$3/system.err"
        # The window: the port it listens on, and what it leaves there from its start to its exit.
        QT_QPA_PLATFORM=offscreen /usr/local/bin/norvale /auto >"$3/window.out" 2>&1 &
        window=$!
        for _ in $(seq 100); do
            for port in "$2" "$4"; do
                awk -v p=":$(printf %04X "$port")\$" "\$2 ~ p { found = 1 } END { exit !found }" /proc/net/udp \
                    && echo "$port" >"$3/window.port"
            done
            [ -s "$3/window.port" ] && break
            sleep 0.1
        done
        kill -TERM "$window"
        wait "$window"
        ls -A /usr/local/bin >"$3/system.ls"
        cat /usr/local/bin/settings.ini >"$3/system.ini"
    ' check "$prefix/bin/norvale" "$beside_port" "$work" "$own_port"
    [ "$(head -n 1 "$work/system.err")" = "norvale: settings from \"$own/settings.ini\"; not saving messages" ] \
        || fail "the headless receiver in /usr/local/bin took its settings elsewhere: $(cat "$work/system.err")"
    grep -q "listening on UDP port $own_port " "$work/system.err" \
        || fail "the headless receiver in /usr/local/bin did not listen on the per-user port: $(cat "$work/system.err")"
    [ "$(cat "$work/window.port" 2>/dev/null)" = "$own_port" ] \
        || fail "the window in /usr/local/bin did not listen on the per-user port $own_port: $(cat "$work/window.port" "$work/window.out" 2>&1)"
    [ "$(tr '\n' ' ' <"$work/system.ls")" = "norvale norvale-headless settings.ini " ] \
        || fail "the window left files beside itself in /usr/local/bin: $(cat "$work/system.ls")"
    [ "$(cat "$work/system.ini")" = "$(printf '[Settings]\nPort=%s' "$beside_port")" ] \
        || fail "the window changed the settings.ini beside itself: $(cat "$work/system.ini")"
else
    echo "SKIPPED: needs root and unshare --mount; settings of a program under /usr not checked"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "installed tree in order"
