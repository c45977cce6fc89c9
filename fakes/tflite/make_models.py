#!/usr/bin/python3
"""Writes the .tflite test models into a directory (real TFLite flatbuffers, file identifier TFL3).

Usage: make_models.py OUTDIR

Tables are built with the flatbuffers builder by field slot, numbered as in the public TFLite
schema (the subset in tflite_subset.fbs beside this script)."""

import os
import struct
import sys

import flatbuffers
import numpy as np

FLOAT32, INT32, UINT8, BOOL, INT8 = 0, 2, 3, 6, 9
ADD, CONCATENATION, CONV_2D, DEQUANTIZE, LOGISTIC, MUL, RESHAPE, CUSTOM, QUANTIZE = 0, 2, 3, 6, 14, 18, 22, 32, 114
OPT_CONV2D, OPT_CONCAT, OPT_ADD, OPT_RESHAPE, OPT_MUL = 1, 10, 11, 17, 21
SAME, VALID = 0, 1


def vec(b, fmt, xs, align=None):
    size = struct.calcsize(fmt)
    b.StartVector(size, len(xs), align or size)
    prepend = {"i": b.PrependInt32, "f": b.PrependFloat32, "q": b.PrependInt64, "B": b.PrependUint8}[fmt]
    for x in reversed(list(xs)):
        prepend(x)
    return b.EndVector()


def offsets(b, offs):
    b.StartVector(4, len(offs), 4)
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


class Graph:
    def __init__(self, description=None):
        self.tensors = []
        self.buffers = [b""]
        self.ops = []
        self.opcodes = []
        self.inputs = []
        self.outputs = []
        self.description = description

    def tensor(self, name, shape, ttype=FLOAT32, data=None, quant=None):
        buf = 0
        if data is not None:
            self.buffers.append(np.ascontiguousarray(data).tobytes())
            buf = len(self.buffers) - 1
        self.tensors.append((name, list(shape), ttype, buf, quant))
        return len(self.tensors) - 1

    def op(self, code, inputs, outputs, options=None, custom=None):
        key = (code, custom)
        if key not in self.opcodes:
            self.opcodes.append(key)
        self.ops.append((self.opcodes.index(key), inputs, outputs, options))

    def serialize(self):
        b = flatbuffers.Builder(1024)
        buffers = []
        for data in self.buffers:
            d = vec(b, "B", data, 16) if data else None
            b.StartObject(1)
            if d is not None:
                b.PrependUOffsetTRelativeSlot(0, d, 0)
            buffers.append(b.EndObject())
        tensors = []
        for name, shape, ttype, buf, quant in self.tensors:
            n = b.CreateString(name)
            s = vec(b, "i", shape)
            q = None
            if quant is not None:
                scale = vec(b, "f", [quant[0]])
                zp = vec(b, "q", [quant[1]])
                b.StartObject(7)
                b.PrependUOffsetTRelativeSlot(2, scale, 0)
                b.PrependUOffsetTRelativeSlot(3, zp, 0)
                q = b.EndObject()
            b.StartObject(6)
            b.PrependUOffsetTRelativeSlot(0, s, 0)
            b.PrependInt8Slot(1, ttype, -1)
            b.PrependUint32Slot(2, buf, 0xFFFFFFFF)
            b.PrependUOffsetTRelativeSlot(3, n, 0)
            if q is not None:
                b.PrependUOffsetTRelativeSlot(4, q, 0)
            tensors.append(b.EndObject())
        ops = []
        for opcode, ins, outs, options in self.ops:
            iv = vec(b, "i", ins)
            ov = vec(b, "i", outs)
            opt = None
            if options is not None:
                opt_type, build = options
                opt = build(b)
            b.StartObject(6)
            b.PrependUint32Slot(0, opcode, 0xFFFFFFFF)
            b.PrependUOffsetTRelativeSlot(1, iv, 0)
            b.PrependUOffsetTRelativeSlot(2, ov, 0)
            if opt is not None:
                b.PrependUint8Slot(3, opt_type, 0)
                b.PrependUOffsetTRelativeSlot(4, opt, 0)
            ops.append(b.EndObject())
        tv = offsets(b, tensors)
        inputs = vec(b, "i", self.inputs)
        outputs = vec(b, "i", self.outputs)
        opv = offsets(b, ops)
        gname = b.CreateString("main")
        b.StartObject(5)
        b.PrependUOffsetTRelativeSlot(0, tv, 0)
        b.PrependUOffsetTRelativeSlot(1, inputs, 0)
        b.PrependUOffsetTRelativeSlot(2, outputs, 0)
        b.PrependUOffsetTRelativeSlot(3, opv, 0)
        b.PrependUOffsetTRelativeSlot(4, gname, 0)
        graph = b.EndObject()
        codes = []
        for code, custom in self.opcodes:
            cc = b.CreateString(custom) if custom else None
            b.StartObject(4)
            # The old one-byte code field and the newer 32-bit one both carry the operator.
            b.PrependInt8Slot(0, min(code, 127), -1)
            if cc is not None:
                b.PrependUOffsetTRelativeSlot(1, cc, 0)
            b.PrependInt32Slot(2, 1, -1)
            b.PrependInt32Slot(3, code, -1)
            codes.append(b.EndObject())
        codes_v = offsets(b, codes)
        graphs_v = offsets(b, [graph])
        buffers_v = offsets(b, buffers)
        desc = b.CreateString(self.description) if self.description else None
        b.StartObject(5)
        b.PrependUint32Slot(0, 3, 0)
        b.PrependUOffsetTRelativeSlot(1, codes_v, 0)
        b.PrependUOffsetTRelativeSlot(2, graphs_v, 0)
        if desc is not None:
            b.PrependUOffsetTRelativeSlot(3, desc, 0)
        b.PrependUOffsetTRelativeSlot(4, buffers_v, 0)
        model = b.EndObject()
        b.Finish(model, file_identifier=b"TFL3")
        return bytes(b.Output())


def conv_options(padding, stride, act=0):
    def build(b):
        b.StartObject(6)
        b.PrependInt8Slot(0, padding, 0)
        b.PrependInt32Slot(1, stride, 0)
        b.PrependInt32Slot(2, stride, 0)
        b.PrependInt8Slot(3, act, 0)
        b.PrependInt32Slot(4, 1, 1)
        b.PrependInt32Slot(5, 1, 1)
        return b.EndObject()
    return (OPT_CONV2D, build)


def act_options(kind, act=0):
    def build(b):
        b.StartObject(1)
        b.PrependInt8Slot(0, act, 0)
        return b.EndObject()
    return (kind, build)


def concat_options(axis):
    def build(b):
        b.StartObject(2)
        b.PrependInt32Slot(0, axis, 0)
        return b.EndObject()
    return (OPT_CONCAT, build)


def reshape_options(shape):
    def build(b):
        s = vec(b, "i", shape)
        b.StartObject(1)
        b.PrependUOffsetTRelativeSlot(0, s, 0)
        return b.EndObject()
    return (OPT_RESHAPE, build)


def add_logistic(description=None):
    g = Graph(description)
    x = g.tensor("input", [1, 4])
    c = g.tensor("bias", [1, 4], data=np.array([[0.5, -1.0, 2.0, 0.0]], np.float32))
    s = g.tensor("sum", [1, 4])
    y = g.tensor("output", [1, 4])
    g.op(ADD, [x, c], [s], act_options(OPT_ADD))
    g.op(LOGISTIC, [s], [y])
    g.inputs, g.outputs = [x], [y]
    return g


def detect():
    rng = np.random.default_rng(7)
    g = Graph()
    x = g.tensor("images", [1, 8, 8, 3])
    wb = g.tensor("box_w", [4, 3, 3, 3], data=rng.uniform(-0.5, 0.5, (4, 3, 3, 3)).astype(np.float32))
    bb = g.tensor("box_b", [4], data=np.array([0.1, -0.2, 0.3, 0.0], np.float32))
    wc = g.tensor("cls_w", [2, 1, 1, 3], data=rng.uniform(-1, 1, (2, 1, 1, 3)).astype(np.float32))
    bc = g.tensor("cls_b", [2], data=np.array([0.05, -0.05], np.float32))
    box = g.tensor("box_map", [1, 4, 4, 4])
    cls = g.tensor("cls_map", [1, 4, 4, 2])
    box_r = g.tensor("boxes", [1, 16, 4])
    cls_s = g.tensor("cls_sig", [1, 4, 4, 2])
    scores = g.tensor("scores", [1, 16, 2])
    gain = g.tensor("gain", [1, 1, 2], data=np.array([[[1.5, 0.75]]], np.float32))
    scaled = g.tensor("scaled", [1, 16, 2])
    det = g.tensor("detections", [1, 16, 6])
    g.op(CONV_2D, [x, wb, bb], [box], conv_options(SAME, 2))
    g.op(CONV_2D, [x, wc, bc], [cls], conv_options(VALID, 2, act=1))
    g.op(RESHAPE, [box], [box_r], reshape_options([1, 16, 4]))
    g.op(LOGISTIC, [cls], [cls_s])
    g.op(RESHAPE, [cls_s], [scores], reshape_options([1, 16, 2]))
    g.op(MUL, [scores, gain], [scaled], act_options(OPT_MUL))
    g.op(CONCATENATION, [box_r, scaled], [det], concat_options(2))
    g.inputs, g.outputs = [x], [det, scores]
    return g


def quant_i8():
    g = Graph()
    x = g.tensor("input_q", [1, 4, 4, 3], INT8, quant=(0.05, -3))
    f = g.tensor("input_f", [1, 4, 4, 3])
    gain = g.tensor("gain", [1, 1, 1, 3], data=np.array([[[[2.0, -1.0, 0.5]]]], np.float32))
    m = g.tensor("scaled", [1, 4, 4, 3])
    y = g.tensor("output_q", [1, 4, 4, 3], INT8, quant=(0.1, 2))
    g.op(DEQUANTIZE, [x], [f])
    g.op(MUL, [f, gain], [m], act_options(OPT_MUL))
    g.op(QUANTIZE, [m], [y])
    g.inputs, g.outputs = [x], [y]
    return g


def two_inputs():
    g = Graph()
    a = g.tensor("a", [1, 4])
    b2 = g.tensor("b", [1, 4])
    y = g.tensor("sum", [1, 4])
    g.op(ADD, [a, b2], [y], act_options(OPT_ADD))
    g.inputs, g.outputs = [a, b2], [y]
    return g


def neutron(description=None):
    g = Graph(description)
    x = g.tensor("input", [1, 16], UINT8)
    y = g.tensor("output", [1, 16], UINT8)
    g.op(CUSTOM, [x], [y], custom="NeutronGraph")
    g.inputs, g.outputs = [x], [y]
    return g


def image_u8():
    g = Graph()
    x = g.tensor("image", [1, 10, 20, 4], UINT8)
    y = g.tensor("flat", [1, 800], UINT8)
    g.op(RESHAPE, [x], [y], reshape_options([1, 800]))
    g.inputs, g.outputs = [x], [y]
    return g


def types():
    g = Graph()
    x = g.tensor("x", [2, 2])
    q = g.tensor("q", [4], INT8, quant=(0.5, 5))
    flag = g.tensor("flag", [4], BOOL)
    zs = g.tensor("zero_scale", [4], INT8, quant=(0.0, 5))
    zz = g.tensor("zero_both", [4], UINT8, quant=(0.0, 0))
    y = g.tensor("out", [4])
    g.op(RESHAPE, [x], [y], reshape_options([4]))
    g.inputs, g.outputs = [x, q, flag, zs, zz], [y]
    return g


def no_inputs():
    g = Graph()
    c = g.tensor("c", [4], data=np.arange(4, dtype=np.float32))
    y = g.tensor("out", [4])
    g.op(RESHAPE, [c], [y], reshape_options([4]))
    g.inputs, g.outputs = [], [y]
    return g


def bad_name():
    g = add_logistic()
    name, shape, ttype, buf, quant = g.tensors[0]
    g.tensors[0] = (b"in\xff\xfeput", shape, ttype, buf, quant)
    return g


MODELS = {
    "add_logistic_f32": add_logistic,
    "detect_f32": detect,
    "quant_i8": quant_i8,
    "two_inputs_f32": two_inputs,
    "neutron_u8": neutron,
    "neutron_invoke_fail": lambda: neutron("fake:invoke_status=1"),
    "types": types,
    "image_u8": image_u8,
    "no_inputs": no_inputs,
    "bad_name": bad_name,
    "alloc_fail": lambda: add_logistic("fake:allocate_status=1"),
    "invoke_fail": lambda: add_logistic("fake:invoke_status=12"),
    "null_output": lambda: add_logistic("fake:null_output=0"),
    "unset_dims": lambda: add_logistic("fake:unset_dims=0"),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in MODELS.items():
        data = make().serialize()
        with open(os.path.join(out, name + ".tflite"), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "not_a_model.tflite"), "wb") as f:
        f.write(b"this is not a flatbuffer model at all" * 4)


if __name__ == "__main__":
    main()
