"""numpy's dequantization of integer arrays, the reference of the f32 conversion.

Usage: numpy_dequantize.py DIR NAME SCALE ZERO_POINT... For each NAME, reads DIR/NAME.npy and
writes DIR/NAME.f32.npy = (q.astype(float32) - float32(zero_point)) * float32(scale), and
DIR/NAME.T.f32.npy the same of the transposed array (C order).
"""
import sys

import numpy as np

folder = sys.argv[1]
args = sys.argv[2:]
for k in range(0, len(args), 3):
    name, scale, zero_point = args[k], np.float32(args[k + 1]), np.float32(int(args[k + 2]))
    q = np.load(f"{folder}/{name}.npy")
    np.save(f"{folder}/{name}.f32.npy", (q.astype(np.float32) - zero_point) * scale)
    t = np.ascontiguousarray(q.T)
    np.save(f"{folder}/{name}.T.f32.npy", (t.astype(np.float32) - zero_point) * scale)
