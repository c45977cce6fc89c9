#!/usr/bin/python3
"""Runs a .tflite model on ArmNN's reference back-end (an independent TFLite reader) and writes each
output's raw bytes.

Usage: armnn_reference.py MODEL OUT_PREFIX INPUT_FILE...
Each input file holds one input's raw bytes, in the model's input order; output i is written to
OUT_PREFIX.i. Prints the inputs' and outputs' names and shapes, one per line."""

import sys
import warnings

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import pyarmnn as ann

DTYPES = {
    ann.DataType_Float32: np.float32,
    ann.DataType_QAsymmU8: np.uint8,
    ann.DataType_QAsymmS8: np.int8,
    ann.DataType_QSymmS8: np.int8,
    ann.DataType_Signed32: np.int32,
}


def main():
    model, prefix, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]
    parser = ann.ITfLiteParser()
    network = parser.CreateNetworkFromBinaryFile(model)
    in_names = parser.GetSubgraphInputTensorNames(0)
    out_names = parser.GetSubgraphOutputTensorNames(0)
    in_info = [parser.GetNetworkInputBindingInfo(0, n) for n in in_names]
    out_info = [parser.GetNetworkOutputBindingInfo(0, n) for n in out_names]
    runtime = ann.IRuntime(ann.CreationOptions())
    optimized, _ = ann.Optimize(network, [ann.BackendId("CpuRef")], runtime.GetDeviceSpec(), ann.OptimizerOptions())
    net_id, _ = runtime.LoadNetwork(optimized)
    data = []
    for info, path in zip(in_info, inputs):
        dtype = DTYPES[info[1].GetDataType()]
        data.append(np.fromfile(path, dtype=dtype))
    input_tensors = ann.make_input_tensors(in_info, data)
    output_tensors = ann.make_output_tensors(out_info)
    runtime.EnqueueWorkload(net_id, input_tensors, output_tensors)
    results = ann.workload_tensors_to_ndarray(output_tensors)
    for i, r in enumerate(results):
        np.ascontiguousarray(r).tofile(f"{prefix}.{i}")
    for n, info in zip(in_names, in_info):
        print("input", n, list(info[1].GetShape()))
    for n, info in zip(out_names, out_info):
        print("output", n, list(info[1].GetShape()))


if __name__ == "__main__":
    main()
