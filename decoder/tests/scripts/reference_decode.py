"""Reference decode of YOLO outputs with numpy and torchvision, for comparison with the decoder.

Usage: reference_decode.py DIR CONF IOU MAX_DET. Reads DIR/det.npy ([1, 4 + C, N] f32, flat
detection) and, when present, DIR/seg.npy ([1, 4 + C + P, N] f32) with P = the last axis of
DIR/protos.npy. Prints one line per kept detection: the route name, the label, then the bit
patterns (hex) of the score and of x1, y1, x2, y2, then (segmentation) the hex bits of the mask
coefficients.
"""
import os
import sys

import numpy as np
import torch
import torchvision

folder, conf, iou, max_det = sys.argv[1], np.float32(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])


def hexbits(values):
    return " ".join(format(int(v), "08x") for v in np.asarray(values, dtype=np.float32).view(np.uint32))


def decode(output, protos_count):
    rows = output.shape[0]
    boxes = output[:4].T
    scores = output[4:rows - protos_count].T
    coefs = output[rows - protos_count:].T
    classes = scores.shape[1]
    # Best class, equal maxima to the highest class.
    label = classes - 1 - np.argmax(scores[:, ::-1], axis=1)
    best = scores[np.arange(scores.shape[0]), label]
    keep = np.nonzero(best >= conf)[0]
    cx, cy, w, h = (boxes[keep, k] for k in range(4))
    half_w = w * np.float32(0.5)
    half_h = h * np.float32(0.5)
    corners = np.stack([cx - half_w, cy - half_h, cx + half_w, cy + half_h], axis=1).astype(np.float32)
    kept = torchvision.ops.batched_nms(torch.from_numpy(corners), torch.from_numpy(best[keep]),
                                       torch.from_numpy(label[keep].astype(np.int64)), iou)[:max_det].numpy()
    return label[keep][kept], best[keep][kept], corners[kept], coefs[keep][kept]


for name, protos_file in (("det", None), ("seg", "protos.npy")):
    path = os.path.join(folder, f"{name}.npy")
    if not os.path.exists(path):
        continue
    p = np.load(os.path.join(folder, protos_file)).shape[-1] if protos_file else 0
    labels, scores, corners, coefs = decode(np.load(path)[0], p)
    for i in range(len(labels)):
        extra = (" " + hexbits(coefs[i])) if p else ""
        print(name, labels[i], hexbits([scores[i]]), hexbits(corners[i]) + extra)
