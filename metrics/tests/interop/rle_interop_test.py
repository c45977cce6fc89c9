"""Run-length encoding, area, bounding box, union and IoU of masks against an independent numpy
encoder of the COCO run-length format (column-major runs, the first one background).

Usage: rle_interop_test.py PATH/TO/metrics_probe
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np


def encode(mask):
    """COCO RLE counts of a boolean (h, w) mask."""
    flat = np.asarray(mask, dtype=np.uint8).flatten(order="F")
    change = np.flatnonzero(np.diff(np.concatenate([[0], flat])))
    bounds = np.concatenate([change, [flat.size]])
    return np.diff(np.concatenate([[0], bounds])).tolist()


def bbox(mask):
    ys, xs = np.nonzero(mask)
    if xs.size == 0:
        return [0.0, 0.0, 0.0, 0.0]
    return [float(xs.min()), float(ys.min()), float(xs.max() - xs.min() + 1), float(ys.max() - ys.min() + 1)]


def iou(a, b, crowd):
    inter = np.count_nonzero(a & b)
    if inter == 0:
        return 0.0
    return inter / np.count_nonzero(a) if crowd else inter / np.count_nonzero(a | b)


def random_mask(rng, h, w):
    kind = rng.integers(5)
    if kind == 0:
        return rng.random((h, w)) < rng.uniform(0.05, 0.95)
    if kind == 1:
        return np.zeros((h, w), dtype=bool)
    if kind == 2:
        return np.ones((h, w), dtype=bool)
    m = np.zeros((h, w), dtype=bool)
    for _ in range(int(rng.integers(1, 4))):
        y0, x0 = int(rng.integers(h)), int(rng.integers(w))
        m[y0:y0 + int(rng.integers(1, h + 1)), x0:x0 + int(rng.integers(1, w + 1))] = True
    return m


def main():
    probe = sys.argv[1]
    rng = np.random.default_rng(3)
    failures = 0
    for h, w in [(1, 1), (1, 7), (7, 1), (5, 4), (16, 16), (31, 17), (48, 64)]:
        a_masks = [random_mask(rng, h, w) for _ in range(12)]
        b_masks = [random_mask(rng, h, w) for _ in range(5)]
        crowd = [int(rng.random() < 0.4) for _ in b_masks]
        # Half of the masks go in as crops of their bounding region placed on the canvas.
        a_json = []
        for i, m in enumerate(a_masks):
            if i % 2 and m.any():
                x, y, bw, bh = (int(v) for v in bbox(m))
                crop = m[y:y + bh, x:x + bw]
                a_json.append({"h": bh, "w": bw, "x": x, "y": y, "canvas_h": h, "canvas_w": w,
                               "hex": crop.astype(np.uint8).tobytes().hex()})
            else:
                a_json.append({"h": h, "w": w, "hex": m.astype(np.uint8).tobytes().hex()})
        b_json = [{"h": h, "w": w, "hex": m.astype(np.uint8).tobytes().hex()} for m in b_masks]
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"a": a_json, "b": b_json, "crowd": crowd}, f)
            path = f.name
        try:
            out = json.loads(subprocess.run([probe, "rle", path], check=True, capture_output=True, text=True).stdout)
        finally:
            os.unlink(path)
        for i, m in enumerate(a_masks):
            got = out["masks"][i]
            if got["counts"] != encode(m) or got["area"] != int(np.count_nonzero(m)) or got["bbox"] != bbox(m):
                print(f"{h}x{w} mask {i}: ours {got}, numpy {encode(m)} {bbox(m)}")
                failures += 1
        expected_iou = [iou(a, b, crowd[g]) for g, b in enumerate(b_masks) for a in a_masks]
        if not np.allclose(out["iou"], expected_iou, rtol=0, atol=0):
            print(f"{h}x{w}: IoU differs\n{out['iou']}\n{expected_iou}")
            failures += 1
        union = np.logical_or.reduce(a_masks)
        if out["union"] != encode(union):
            print(f"{h}x{w}: union differs")
            failures += 1
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
