"""numpy candidate extraction over one int8 YOLO detection output, timed.

Usage: quant_reference.py OUTPUT.npy REPEATS. Prints the mean milliseconds of the best class per
anchor (the maximum and the highest class holding it) with the int8 threshold -64 (conf 0.25 at
scale 1/256, zero point -128), on the raw int8 scores.
"""
import sys
import time

import numpy as np

scores = np.load(sys.argv[1])[0][4:]
repeats = int(sys.argv[2])


def extract(s):
    best = s.max(0)
    label = s.shape[0] - 1 - s[::-1].argmax(0)
    keep = np.nonzero(best >= -64)[0]
    return keep, label[keep], best[keep]


extract(scores)
start = time.perf_counter()
for _ in range(repeats):
    extract(scores)
print((time.perf_counter() - start) / repeats * 1000.0)
