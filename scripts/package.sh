#!/usr/bin/env bash
# Builds a Release program and the Debian package norvale_<version>_<arch>.deb in build/package/,
# then runs lintian on it. Not part of the test command: lintian is slow and its verdicts are for
# release, not for every change.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

if ! command -v lintian >/dev/null; then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    echo "Installing lintian" >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends lintian >&2
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
build=build/package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=OFF \
    "${launcher[@]}" >&2
cmake --build "$build" -j"$(nproc)" --target norvale >&2
rm -f "$build"/norvale_*.deb
(cd "$build" && cpack -G DEB >&2)

deb=$(ls "$build"/norvale_*.deb)
echo "built $deb" >&2
# Lintian's findings are shown; errors fail the script.
lintian --info --fail-on error "$deb"
