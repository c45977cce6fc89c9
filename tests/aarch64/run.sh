#!/usr/bin/env bash
# Builds the decoder and its per-scale tests for aarch64 and runs them under qemu-user on three
# processors that differ in fp16, dotprod and i8mm; then checks that each vector tier's output is
# bit-identical to the x86-64 lane emulation of that tier.
# Usage: run.sh BUILD_DIR X86_TIER_DUMP
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$1"
x86_dump="$2"

for lib in libgtest.a libtbb.so libyaml.so libfmt.so; do
    if [ ! -e "/usr/lib/aarch64-linux-gnu/$lib" ]; then
        echo "aarch64: /usr/lib/aarch64-linux-gnu/$lib missing; run scripts/setup.sh (scripts/setup.d/aarch64.sh)" >&2
        exit 1
    fi
done

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64.cmake" -DVELMORA_WERROR=ON >/dev/null
cmake --build "$build" --target decoder_per_scale_tests per_scale_tier_dump

fixtures="$build/fixtures"
export VELMORA_PER_SCALE_FIXTURES="$fixtures"
rm -rf "$fixtures"
mkdir -p "$fixtures"
for t in f32 f16 u8 i8; do
    /usr/bin/python3 "$root/decoder/tests/scripts/per_scale_reference.py" make "$fixtures/$t" "$t" 18
done

status=0
for cpu in max cortex-a76 cortex-a53; do
    echo "== qemu-aarch64 -cpu $cpu"
    if ! qemu-aarch64 -cpu "$cpu" "$build/decoder/decoder_per_scale_tests" --gtest_brief=1; then
        echo "aarch64 ($cpu): decoder_per_scale_tests failed" >&2
        status=1
    fi
    tiers=(base)
    [ "$cpu" != cortex-a53 ] && tiers+=(fp16)
    for tier in "${tiers[@]}"; do
        if cmp -s <(qemu-aarch64 -cpu "$cpu" "$build/decoder/per_scale_tier_dump" native "$tier") \
                  <("$x86_dump" emulated "$tier"); then
            echo "aarch64 ($cpu): $tier tier bit-identical to the x86-64 emulation"
        else
            echo "aarch64 ($cpu): $tier tier differs from the x86-64 emulation:" >&2
            diff <(qemu-aarch64 -cpu "$cpu" "$build/decoder/per_scale_tier_dump" native "$tier") \
                 <("$x86_dump" emulated "$tier") | head -20 >&2 || true
            status=1
        fi
    done
done
exit $status
