"""Kept indices of torchvision's nms and batched_nms over DIR/boxes.npy, scores.npy, labels.npy.

Usage: torchvision_nms.py DIR IOU... Prints, per IoU threshold, a class-agnostic line and a
class-aware line: the threshold, "agnostic" or "aware", then the kept indices in kept order.
"""
import sys

import numpy as np
import torch
import torchvision

folder = sys.argv[1]
boxes = torch.from_numpy(np.load(f"{folder}/boxes.npy"))
scores = torch.from_numpy(np.load(f"{folder}/scores.npy"))
labels = torch.from_numpy(np.load(f"{folder}/labels.npy"))
for iou in (float(a) for a in sys.argv[2:]):
    for mode, kept in (("agnostic", torchvision.ops.nms(boxes, scores, iou)),
                       ("aware", torchvision.ops.batched_nms(boxes, scores, labels, iou))):
        print(iou, mode, " ".join(str(i) for i in kept.tolist()))
