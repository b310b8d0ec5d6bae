#!/usr/bin/env bash
# The headless program links what receiving, parsing, printing and saving need and nothing of the
# window's: readelf -d lists Qt Core among its libraries, and no Qt Gui, Widgets or Network, no
# HTTP client library (libcurl), no X11 or xcb and no OpenGL. OpenSSL's libssl and libcrypto are
# its own: it receives syslog over TLS.
# Usage: check_headless_links.sh PROGRAM
set -uo pipefail
program=$1

if ! command -v readelf >/dev/null; then
    echo "SKIPPED: readelf is missing (package binutils); the libraries are not checked"
    exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! dynamic=$(LC_ALL=C readelf -d "$program" 2>&1); then
    echo "FAIL: readelf -d $program: $dynamic"
    exit 1
fi
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
# A program that lists no libraries at all says nothing about the ones it must not list.
grep -q '^libQt6Core\.so' <<<"$needed" || fail "$program does not list libQt6Core: $(echo $needed)"
for soname in $needed; do
    case $soname in
        libQt6Gui.* | libQt6Widgets.* | libQt6Network.* | libQt6OpenGL.* | libQt6DBus.* | libQt6XcbQpa.* \
            | libcurl.* | libX11.* | libX11-xcb.* | libxcb* | libGL.* | libGLX.* \
            | libOpenGL.* | libEGL.*)
            fail "$program links $soname" ;;
    esac
done

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "$(basename "$program") links only: $(echo $needed)"
