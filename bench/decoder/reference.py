"""numpy + torchvision post-processing of one YOLO detection output, timed.

Usage: reference.py OUTPUT.npy REPEATS. Prints the mean milliseconds of the detection decode
(conf 0.25, class-aware NMS at IoU 0.7, 300 kept) and of the validation decode (conf 0.001,
multi-label, top-k 8400, class-aware NMS, 300 kept), single-threaded.
"""
import sys
import time

import numpy as np
import torch
import torchvision

torch.set_num_threads(1)
output = np.load(sys.argv[1])[0]
repeats = int(sys.argv[2])


def corners(boxes):
    half_w = boxes[:, 2] * np.float32(0.5)
    half_h = boxes[:, 3] * np.float32(0.5)
    return np.stack([boxes[:, 0] - half_w, boxes[:, 1] - half_h, boxes[:, 0] + half_w, boxes[:, 1] + half_h], 1)


def detect(out):
    boxes, scores = out[:4].T, out[4:].T
    label = np.argmax(scores, axis=1)
    best = scores[np.arange(scores.shape[0]), label]
    keep = np.nonzero(best >= np.float32(0.25))[0]
    b = torch.from_numpy(corners(boxes[keep]))
    kept = torchvision.ops.batched_nms(b, torch.from_numpy(best[keep]), torch.from_numpy(label[keep]), 0.7)[:300]
    return kept


def validate(out):
    boxes, scores = out[:4].T, out[4:].T
    anchor, label = np.nonzero(scores >= np.float32(0.001))
    s = scores[anchor, label]
    if s.shape[0] > 8400:
        top = np.argpartition(-s, 8400)[:8400]
        anchor, label, s = anchor[top], label[top], s[top]
    b = torch.from_numpy(corners(boxes[anchor]))
    kept = torchvision.ops.batched_nms(b, torch.from_numpy(s), torch.from_numpy(label), 0.7)[:300]
    return kept


def mean_ms(fn):
    fn(output)
    start = time.perf_counter()
    for _ in range(repeats):
        fn(output)
    return (time.perf_counter() - start) * 1000.0 / repeats


print(f"{mean_ms(detect):.6f} {mean_ms(validate):.6f}")
