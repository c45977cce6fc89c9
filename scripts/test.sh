#!/usr/bin/env bash
# Configures, builds and runs every test. VELMORA_SANITIZE=1 builds with ASan and UBSan in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
extra=()
if [ "${VELMORA_SANITIZE:-0}" = "1" ]; then
    build_dir=build-sanitize
    extra+=(-DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
jobs=$(nproc)

cmake -S . -B "$build_dir" -G Ninja "${extra[@]}"
cmake --build "$build_dir" --parallel "$jobs"
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" "$@"
cd ..
# Each libFuzzer target briefly (VELMORA_FUZZ_SECONDS each, default 10, 0 skips); skipped without clang-16.
if [ "${VELMORA_FUZZ_SECONDS:-10}" != "0" ]; then scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-10}"; fi
