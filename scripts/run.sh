#!/usr/bin/env bash
# Builds the program and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)" --target velmora-profiler
exec build/src/velmora-profiler "$@"
