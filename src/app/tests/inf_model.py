"""Writes a copy of an ONNX detector whose output carries +Inf: in the class-0 score row of
anchors 0-7 and in the width row of anchors 8-15 (rows 0-3 are cx, cy, w, h; scores follow).
Usage: inf_model.py <model.onnx> <out.onnx>"""
import sys

import numpy
import onnx
from onnx import helper, numpy_helper

source, target = sys.argv[1:3]
model = onnx.load(source)
graph = model.graph
output = graph.output[0]
shape = [d.dim_value for d in output.type.tensor_type.shape.dim]
for node in graph.node:
    node.output[:] = ["finite_" + o if o == output.name else o for o in node.output]
poison = numpy.zeros(shape, dtype=numpy.float32)
poison[0, 4, 0:8] = numpy.inf
poison[0, 2, 8:16] = numpy.inf
graph.initializer.append(numpy_helper.from_array(poison, "poison"))
graph.node.append(helper.make_node("Add", ["finite_" + output.name, "poison"], [output.name]))
onnx.checker.check_model(model)
onnx.save(model, target)
