#!/usr/bin/env bash
# Builds every libFuzzer target in build-fuzz/ (clang-16, libc++, ASan, UBSan) and runs each for the
# given number of seconds (default 60), several at once. New inputs go to build-fuzz/corpus/<name>/;
# the seed corpus <lib>/fuzz/corpus/<name>/ is read, never written. A crash leaves its input in
# build-fuzz/artifacts/ and fails the script. Without clang-16 the script says so and succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
llvm=/usr/lib/llvm-16/lib
toolchain_ok=1
for need in "$llvm/libc++.so" "$llvm/libc++abi.so" "$llvm/clang/16/lib/linux/libclang_rt.fuzzer-$(uname -m).a"; do
    [ -e "$need" ] || toolchain_ok=0
done
command -v clang++-16 >/dev/null 2>&1 || toolchain_ok=0
if [ "$toolchain_ok" = 0 ]; then
    echo "fuzz: clang-16 with libc++ and the libFuzzer runtime is not installed (scripts/packages/fuzz.txt); skipping"
    exit 0
fi

build_dir=build-fuzz
jobs=$(nproc)
cmake -S fuzz -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
if ! cmake --build "$build_dir" --parallel "$jobs" >"$build_dir/build.log" 2>&1; then
    cat "$build_dir/build.log"
    echo "fuzz: build failed"
    exit 1
fi

manifest="$build_dir/fuzz_targets.txt"
mkdir -p "$build_dir/logs" "$build_dir/artifacts"
names=()
pids=()

run_one() {
    local name=$1 exe=$2 seeds=$3
    local work="$build_dir/corpus/$name"
    mkdir -p "$work"
    local dirs=("$work")
    [ -d "$seeds" ] && dirs+=("$seeds")
    "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -artifact_prefix="$build_dir/artifacts/$name-" "${dirs[@]}" >"$build_dir/logs/$name.log" 2>&1
}

status=0
finish() {  # waits for the oldest running target and reports it
    local pid=${pids[0]} name=${names[0]}
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
    if wait "$pid"; then
        echo "fuzz: $name ok ($(grep -Eo 'Done [0-9]+ runs' "$build_dir/logs/$name.log" | tail -1 || true))"
    else
        echo "fuzz: $name FAILED (log: $build_dir/logs/$name.log)"
        tail -n 30 "$build_dir/logs/$name.log"
        status=1
    fi
}

count=0
while IFS=$'\t' read -r name exe seeds; do
    [ -n "$name" ] || continue
    run_one "$name" "$exe" "$seeds" &
    pids+=("$!")
    names+=("$name")
    count=$((count + 1))
    if [ "${#pids[@]}" -ge "$jobs" ]; then finish; fi
done <"$manifest"
while [ "${#pids[@]}" -gt 0 ]; do finish; done

echo "fuzz: $count target(s), ${seconds}s each: $([ "$status" -eq 0 ] && echo passed || echo FAILED)"
exit "$status"
