#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, only those missing.
# Everything it says goes to standard error: run.sh passes standard output to the receiver's records.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qt6-base-dev libcurl4-openssl-dev libpcre2-dev libssl-dev libxcb1-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format
    bsdutils openssl python3 locales
    desktop-file-utils appstream man-db groff-base dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    echo "Installing missing packages: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# The display-line tests format dates under these locales.
for loc in de_DE en_US; do
    if ! locale -a 2>/dev/null | grep -i "^${loc}\.utf-\?8$" >/dev/null; then
        echo "Generating locale ${loc}.UTF-8" >&2
        sudo=()
        if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
        "${sudo[@]}" localedef -i "$loc" -f UTF-8 "${loc}.UTF-8" >&2
    fi
done
