#!/usr/bin/env bash
# Builds the program and runs it with the given arguments. Without arguments it makes the sample data
# set (examples/make-sample) in build/sample once, then profiles and scores it against its ground
# truth: the Validation Summary table is printed, and predictions.parquet, trace.pftrace, metrics.yaml
# and profiler.log land in build/sample-run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
if [ "$#" -gt 0 ]; then
    cmake --build build --parallel "$(nproc)" --target velmora-profiler
    exec build/src/velmora-profiler "$@"
fi
cmake --build build --parallel "$(nproc)" --target velmora-profiler velmora-sample-table
if [ ! -f build/sample/model.onnx ]; then
    examples/make-sample --output build/sample --table-tool build/examples/velmora-sample-table
fi
exec build/src/velmora-profiler validate --model build/sample/model.onnx --images build/sample/images \
    --ground-truth build/sample/ground_truth.parquet -o build/sample-run
