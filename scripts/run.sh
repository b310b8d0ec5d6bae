#!/usr/bin/env bash
# Builds the receiver and starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target norvale >&2

# Without a display there is no window to show: receive headless instead, with the headless
# program itself (building norvale built it too).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [[ " $* " != *" --headless "* ]] \
    && [[ " $* " != *" --help "* ]]; then
    echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): starting norvale-headless" >&2
    exec "$build/norvale-headless" "$@"
fi
exec "$build/norvale" "$@"
