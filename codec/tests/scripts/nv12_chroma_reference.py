#!/usr/bin/python3
"""Reference NV12 chroma for layouts whose chroma is not already 4:2:0 (4:1:1, 4:4:0, mixed).

Takes the reference decoder's raw Cb and Cr planes and resamples each to one sample per 2x2
luma pixels by its own sampling factors: output pair j of chroma row i covers luma columns
2j, 2j+1 and rows 2i, 2i+1; in the plane that is column floor(2j*h/max_h) and row
floor(2i*v/max_v), with a window of max(1, floor(2h/max_h)) columns and max(1, floor(2v/max_v))
rows (one sample repeated where the plane is sparser, a box average where it is denser).
Samples outside the plane are not counted; the average truncates.

usage: nv12_chroma_reference.py OUT WIDTH HEIGHT MAX_H MAX_V  CB PW PH H V  CR PW PH H V
Writes ceil(HEIGHT/2) rows of ceil(WIDTH/2) (Cb, Cr) pairs.
"""
import sys

import numpy as np


def resample(plane, width, height, h, v, max_h, max_v):
    out_w = (width + 1) // 2
    out_h = (height + 1) // 2
    ph, pw = plane.shape
    bx = max(1, (2 * h) // max_h)
    by = max(1, (2 * v) // max_v)
    out = np.zeros((out_h, out_w), dtype=np.uint8)
    for i in range(out_h):
        y0 = (2 * i * v) // max_v
        rows = plane[y0:min(y0 + by, ph)]
        for j in range(out_w):
            x0 = (2 * j * h) // max_h
            window = rows[:, x0:min(x0 + bx, pw)].astype(np.int64)
            out[i, j] = window.sum() // max(window.size, 1)
    return out


def main():
    a = sys.argv[1:]
    out_path = a[0]
    width, height, max_h, max_v = (int(x) for x in a[1:5])
    planes = []
    for k in (5, 10):
        path = a[k]
        pw, ph, h, v = (int(x) for x in a[k + 1:k + 5])
        data = np.fromfile(path, dtype=np.uint8).reshape(ph, pw)
        planes.append(resample(data, width, height, h, v, max_h, max_v))
    pairs = np.stack(planes, axis=-1)  # rows x pairs x (Cb, Cr)
    pairs.tofile(out_path)


if __name__ == "__main__":
    main()
