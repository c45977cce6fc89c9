"""Kept indices of OpenCV's cv2.dnn.NMSBoxes over DIR/rects.npy (x, y, w, h) and DIR/scores.npy.

Usage: opencv_nms.py LIMIT IOU[,IOU...] DIR... Prints, per folder and IoU threshold, a
class-agnostic line and a class-aware line (NMSBoxes per label of DIR/labels.npy, merged by score,
cut to LIMIT): the threshold, "agnostic" or "aware", then the kept indices in kept order.
"""
import sys

import cv2
import numpy as np

limit = int(sys.argv[1])
ious = [float(a) for a in sys.argv[2].split(",")]
for folder in sys.argv[3:]:
    rects = np.load(f"{folder}/rects.npy").astype(np.float64)
    # NMSBoxes takes non-negative thresholds: shift the scores (order kept) so all pass 0.
    scores = np.load(f"{folder}/scores.npy").astype(np.float64)
    scores = scores - scores.min() + 1.0
    labels = np.load(f"{folder}/labels.npy")

    def nms(index, iou):
        if len(index) == 0:
            return []
        kept = cv2.dnn.NMSBoxes([tuple(r) for r in rects[index]], scores[index].tolist(), 0.0, iou, 1.0, 0)
        return [int(index[k]) for k in np.array(kept).reshape(-1)]

    for iou in ious:
        agnostic = nms(np.arange(len(scores)), iou)[:limit]
        aware = []
        for label in np.unique(labels):
            aware += nms(np.nonzero(labels == label)[0], iou)
        aware = sorted(aware, key=lambda i: -scores[i])[:limit]
        print(iou, "agnostic", " ".join(map(str, agnostic)))
        print(iou, "aware", " ".join(map(str, aware)))
