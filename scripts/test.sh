#!/usr/bin/env bash
# Configures, builds and runs every test, with warnings as errors. VELMORA_SANITIZE=1 builds with ASan and
# UBSan in build-sanitize/ instead (-O1, line tables only, no benchmarks, so that it builds fast); there the
# aarch64 cross build is left out, as it runs no sanitized code. VELMORA_JOBS sets the parallel jobs
# (default: all cores); VELMORA_BUILD_TARGETS, when set, builds only those targets (with ctest
# arguments that select their tests). Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
config=(-DVELMORA_WERROR=ON)
ctest_extra=()
if [ "${VELMORA_SANITIZE:-0}" = "1" ]; then
    build_dir=build-sanitize
    config+=(-DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
             "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
    ctest_extra+=(-E '^decoder_per_scale_aarch64$')
fi
jobs="${VELMORA_JOBS:-$(nproc)}"

cmake -S . -B "$build_dir" -G Ninja "${config[@]}"
targets=()
if [ -n "${VELMORA_BUILD_TARGETS:-}" ]; then
    read -r -a names <<<"$VELMORA_BUILD_TARGETS"
    targets=(--target "${names[@]}")
fi
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" "${ctest_extra[@]}" "$@"
cd ..
# Each libFuzzer target briefly (VELMORA_FUZZ_SECONDS each, default 10, 0 skips); skipped without clang-16.
if [ "${VELMORA_FUZZ_SECONDS:-10}" != "0" ]; then scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-10}"; fi
