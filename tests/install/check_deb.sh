#!/usr/bin/env bash
# Builds the Debian package from this build and checks its file list, its dependencies and the
# paths inside the service unit. Exits 77 (skipped) when the Debian packaging tools are missing.
# Usage: check_deb.sh CPACK BUILD_DIR
set -uo pipefail
cpack_command=$1
build=$2
id=example.kelmora.Norvale

for tool in dpkg-deb dpkg-shlibdeps objdump; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is missing (packages dpkg, dpkg-dev, binutils); the Debian package is not checked"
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

# A link's line ends in "-> TARGET"; its own path comes before that.
dpkg-deb -c "$deb" | awk '{ print ($(NF - 1) == "->" ? $(NF - 2) : $NF) }' | sed 's|^\./|/|' >"$work/files"
expected=(
    /usr/bin/norvale
    /usr/bin/norvale-headless
    "/usr/share/applications/$id.desktop"
    "/usr/share/metainfo/$id.metainfo.xml"
    "/usr/share/icons/hicolor/scalable/apps/$id.svg"
    /usr/share/man/man1/norvale.1.gz
    /usr/share/man/man1/norvale-headless.1.gz
    /usr/share/doc/norvale/copyright
    /usr/share/doc/norvale/changelog.gz
    /usr/share/doc/norvale/license.txt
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

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

# Every library the packaged programs link must come with a dependency on the package that holds
# it, and Qt's platform plugins (loaded at run time) must be there too.
depends=" $(dpkg-deb -f "$deb" Depends | tr -d ' ' | tr ',' ' ') "
[[ "$depends" == *" qt6-qpa-plugins "* ]] || fail "Depends lacks qt6-qpa-plugins: $depends"
needed=
for program in norvale norvale-headless; do
    own=$(objdump -p "$work/root/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}')
    [ -n "$own" ] || fail "objdump found no libraries in the packaged $program"
    needed="$needed $own"
done
# The packaged headless program, stripped as it is, still links nothing of the window's.
out=$(bash "$(dirname "$0")/check_headless_links.sh" "$work/root/usr/bin/norvale-headless") \
    || fail "the packaged headless program: $out"
for soname in $(tr ' ' '\n' <<<"$needed" | sort -u); do
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64|x86_64/ {print $NF; exit}')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v s="$soname" '$1 == s {print $NF; exit}')
    # dpkg knows a file by the path its package gives, which the merged /usr can hide.
    owner=
    real=$(readlink -f "$path")
    for candidate in "$path" "$real" "${real#/usr}" "$(dirname "$path")/$(basename "$real")"; do
        [ -n "$candidate" ] || continue
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1)
        [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
        fail "no package holds $soname ($path)"
    elif [[ "$depends" != *" $owner("* && "$depends" != *" $owner "* ]]; then
        fail "Depends lacks $owner (for $soname): $depends"
    fi
done

grep -qx /etc/logrotate.d/norvale "$work/control/conffiles" 2>/dev/null \
    || fail "the logrotate snippet is not a conffile"
for script in postinst prerm postrm; do
    if [ ! -x "$work/control/$script" ]; then
        fail "the package has no executable $script"
    elif ! sh -n "$work/control/$script"; then
        fail "$script is not valid sh"
    fi
done

grep -qx 'ExecStart=/usr/bin/norvale-headless --port 514 --save-folder /var/lib/norvale' "$work/root/usr/lib/systemd/system/norvale-headless.service" \
    || fail "the packaged service does not start /usr/bin/norvale-headless"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package $(basename "$deb") in order"
