#!/usr/bin/python3
"""Builds the ONNX fixtures of the engine tests with Debian's python3-onnx and numpy.

  onnx_fixtures.py models OUT_DIR     small graphs and their numpy references
  onnx_fixtures.py testdata OUT_DIR   single-input 4-D float models of libonnx-testdata
Each writes OUT_DIR/index.json describing what it made.
"""
import glob
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(model, path, props=None):
    for key, value in (props or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    model.ir_version = 7
    if model.graph.name:
        onnx.checker.check_model(model)
    onnx.save(model, path)


def yolo_model(out):
    """x [1,3,8,8] -> sigmoid(W @ reshape(x, [1,3,64]) + b): a YOLO-shaped [1, 84, 64] output."""
    rng = np.random.default_rng(7)
    w = rng.standard_normal((84, 3)).astype(np.float32)
    b = rng.standard_normal((84, 1)).astype(np.float32)
    nodes = [
        helper.make_node("Reshape", ["images", "shape"], ["flat"]),
        helper.make_node("MatMul", ["W", "flat"], ["mm"]),
        helper.make_node("Add", ["mm", "B"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["output0"]),
    ]
    graph = helper.make_graph(
        nodes, "yolo_tiny",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 84, 64])],
        [numpy_helper.from_array(np.array([1, 3, 64], np.int64), "shape"),
         numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")])
    meta = {"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}]}
    path = os.path.join(out, "yolo.onnx")
    save(helper.make_model(graph, opset_imports=OPSET), path,
         {"velmora": json.dumps(meta), "labels": json.dumps(["person", "car", "bus"])})
    cases = []
    for i in range(3):
        x = rng.random((1, 3, 8, 8), dtype=np.float32)
        y = 1.0 / (1.0 + np.exp(-(w @ x.reshape(1, 3, 64) + b)))
        x.tofile(os.path.join(out, f"yolo_in{i}.bin"))
        y.astype(np.float32).tofile(os.path.join(out, f"yolo_out{i}.bin"))
        cases.append({"input": f"yolo_in{i}.bin", "output": f"yolo_out{i}.bin"})
    return {"model": path, "metadata": json.dumps(meta), "cases": cases}


def identity_model(out, name, in_type, in_shape, out_type=None, props=None, graph_name="g"):
    """Input -> Identity (or Cast to out_type) -> output."""
    if out_type is None or out_type == in_type:
        node = helper.make_node("Identity", ["x"], ["y"])
        out_type = in_type
    else:
        node = helper.make_node("Cast", ["x"], ["y"], to=out_type)
    graph = helper.make_graph([node], graph_name,
                              [helper.make_tensor_value_info("x", in_type, in_shape)],
                              [helper.make_tensor_value_info("y", out_type, in_shape)])
    path = os.path.join(out, name + ".onnx")
    save(helper.make_model(graph, opset_imports=OPSET), path, props)
    return path


def models(out):
    index = {"yolo": yolo_model(out)}
    f = TensorProto.FLOAT
    index["dynamic_batch"] = identity_model(out, "dynamic_batch", f, ["N", 3, 4, 4])
    index["dynamic_hw"] = identity_model(out, "dynamic_hw", f, [1, 3, "H", "W"])
    index["int64_output"] = identity_model(out, "int64_output", f, [1, 1, 2, 2], TensorProto.INT64)
    index["int32_input"] = identity_model(out, "int32_input", TensorProto.INT32, [1, 1, 2, 2], TensorProto.FLOAT)
    index["u8_identity"] = identity_model(out, "u8_identity", TensorProto.UINT8, [1, 2, 2, 3])
    index["f16_identity"] = identity_model(out, "f16_identity", TensorProto.FLOAT16, [1, 1, 2, 2])
    index["bool_scalar"] = identity_model(out, "bool_scalar", TensorProto.BOOL, [])
    index["fallback_meta"] = identity_model(out, "fallback_meta", f, [1, 1, 1, 1],
                                            props={"velmora": "", "velmora.json": '{"from":"json key"}',
                                                   "labels": "not json"}, graph_name="")
    return index


def testdata(out):
    chosen = []
    root = "/usr/share/libonnx-testdata/data"
    for model_path in sorted(glob.glob(os.path.join(root, "pytorch-converted", "*", "model.onnx")) +
                             sorted(glob.glob(os.path.join(root, "simple", "*", "model.onnx")))):
        case = os.path.join(os.path.dirname(model_path), "test_data_set_0")
        if not os.path.isdir(case):
            continue
        model = onnx.load(model_path)
        inits = {i.name for i in model.graph.initializer}
        inputs = [i for i in model.graph.input if i.name not in inits]
        if len(inputs) != 1 or len(model.graph.output) != 1:
            continue
        t = inputs[0].type.tensor_type
        o = model.graph.output[0].type.tensor_type
        if t.elem_type != TensorProto.FLOAT or o.elem_type != TensorProto.FLOAT or len(t.shape.dim) != 4:
            continue
        tin = onnx.TensorProto()
        tout = onnx.TensorProto()
        with open(os.path.join(case, "input_0.pb"), "rb") as fh:
            tin.ParseFromString(fh.read())
        with open(os.path.join(case, "output_0.pb"), "rb") as fh:
            tout.ParseFromString(fh.read())
        x = numpy_helper.to_array(tin).astype(np.float32)
        y = numpy_helper.to_array(tout).astype(np.float32)
        if x.ndim != 4 or x.shape[0] != 1:
            continue
        name = os.path.basename(os.path.dirname(model_path))
        x.tofile(os.path.join(out, name + "_in.bin"))
        y.tofile(os.path.join(out, name + "_out.bin"))
        chosen.append({"name": name, "model": model_path, "input": name + "_in.bin", "output": name + "_out.bin",
                       "output_shape": list(y.shape)})
    return {"models": chosen}


def main():
    what, out = sys.argv[1], sys.argv[2]
    index = models(out) if what == "models" else testdata(out)
    with open(os.path.join(out, "index.json"), "w") as fh:
        json.dump(index, fh)


if __name__ == "__main__":
    main()
