#!/usr/bin/env bash
# Builds the Debian package from this build and checks its file list, its dependencies and the
# paths inside the service unit. Exits 77 (skipped) when the Debian packaging tools are missing.
# Usage: check_deb.sh CPACK BUILD_DIR
set -uo pipefail
cpack_command=$1
build=$2
id=example.kelmora.Norvale

for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is missing (packages dpkg, dpkg-dev); the Debian package is not checked"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$cpack_command" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
fi
debs=("$work"/out/norvale_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: expected one norvale_*.deb, found: ${debs[*]}"
    exit 1
fi
deb=${debs[0]}

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/files"
expected=(
    /usr/bin/norvale
    "/usr/share/applications/$id.desktop"
    "/usr/share/metainfo/$id.metainfo.xml"
    "/usr/share/icons/hicolor/scalable/apps/$id.svg"
    /usr/share/man/man1/norvale.1.gz
    /usr/lib/systemd/system/norvale-headless.service
    /etc/logrotate.d/norvale
)
for size in 16 24 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for f in "${expected[@]}"; do
    grep -qxF "$f" "$work/files" || fail "not in the package: $f"
done
# Nothing may land outside the package's places (a stray build or prefix path, /usr/etc, ...).
while read -r f; do
    case $f in
        /usr/bin/* | /usr/share/* | /usr/lib/systemd/system/* | /etc/logrotate.d/* | */) ;;
        *) fail "unexpected file in the package: $f" ;;
    esac
done <"$work/files"

depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libcurl4 libpcre2-16-0 qt6-qpa-plugins; do
    [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/logrotate.d/norvale "$work/control/conffiles" 2>/dev/null \
    || fail "the logrotate snippet is not a conffile"

dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/norvale --headless --port 514' "$work/root/usr/lib/systemd/system/norvale-headless.service" \
    || fail "the packaged service does not start /usr/bin/norvale"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package $(basename "$deb") in order"
