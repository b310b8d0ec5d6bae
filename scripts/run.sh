#!/usr/bin/env bash
# Builds the receiver and starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVALE_BUILD_TESTS=OFF -DNORVALE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target norvale

exec "$build/norvale" "$@"
