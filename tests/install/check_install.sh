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
    "share/applications/$id.desktop"
    "share/metainfo/$id.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$id.svg"
    share/man/man1/norvale.1.gz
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
[ -x "$prefix/bin/norvale" ] || fail "bin/norvale is not executable"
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
grep -qx "ExecStart=$prefix/bin/norvale --headless --port 514 --save-folder /var/lib/norvale" "$unit" \
    || fail "the service does not start the installed program: $(grep ExecStart "$unit")"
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
else
    echo "SKIPPED: man is missing (package man-db); manual page not rendered"
fi

# The installed program must find its own version resource.
out=$("$prefix/bin/norvale" --version 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "norvale --version exited with $status: $out"
[ "$out" = "$expected_version" ] || fail "norvale --version printed '$out', expected '$expected_version'"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "installed tree in order"
