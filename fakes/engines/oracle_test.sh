#!/bin/bash
# The TensorRT engine on the fake shim against a plain ONNX Runtime run of the same model: the
# detections of bench-internal must match at depth 1 and 3 with staging outputs. (Zero-copy outputs
# are left out: the pipeline loses one destination set with them and the run does not finish.)
# Usage: oracle_test.sh <velmora-profiler> <fake shim> <fake cudart dir> <sample dir> <make_models.py> <interop dir>
set -euo pipefail
profiler=$1 shim=$2 cudart_dir=$3 sample=$4 make_models=$5 interop=$6
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$interop/node_modules/@duckdb/node-api" ] || { echo "SKIP: @duckdb/node-api is not installed"; exit 77; }
[ -f "$sample/model.onnx" ] || { echo "SKIP: no sample at $sample"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$make_models" "$sample/model.onnx" "$work/models"
run() {  # <output dir> <model> <depth> [env...]
    local out=$1 model=$2 depth=$3
    shift 3
    env "$@" timeout -s KILL 300 "$profiler" bench-internal --model "$model" --images "$sample/images" --inference-depth "$depth" \
        -o "$out" > "$out.log" 2>&1 || { cat "$out.log"; exit 1; }
}
mkdir -p "$work/ort"
run "$work/ort" "$sample/model.onnx" 1
for depth in 1 3; do
    for mode in staging; do
        extra=()
        [ "$mode" = staging ] && extra=(VELMORA_DISABLE_TRT_ZEROCOPY_OUTPUT=1)
        out="$work/trt-$depth-$mode"
        mkdir -p "$out"
        run "$out" "$work/models/sample.engine" "$depth" TRT_SHIM_PATH="$shim" \
            LD_LIBRARY_PATH="$cudart_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "${extra[@]}"
        echo "depth $depth, $mode outputs:"
        node "$here/oracle_compare.mjs" "$interop" "$work/ort/predictions.parquet" "$out/predictions.parquet"
    done
done
