#!/usr/bin/python3
"""A YOLOv8-seg-shaped frame split per stride level, and its decode in numpy.

make DIR DTYPE SEED  writes the level tensors (raw little-endian), the decoder schema and the numpy
                     reference: detections (corner boxes in input pixels, score, label, anchor) and
                     each detection's mask sigmoid(coefficients . prototypes).
bench DIR N          times the numpy decode of DIR's tensors N times; prints the mean in ms.

The numpy decode: dequantize ((q - zero point) * scale in float32), DFL softmax expectation per
side, centre-size boxes, sigmoid scores, best class per anchor above 0.5, greedy class-agnostic
suppression at IoU 0.5, at most 300 kept.
"""
import json
import os
import sys
import time

import numpy as np

STRIDES = (8, 16, 32)
INPUT = 640
REG_MAX = 16
NC = 80
NM = 32
PROTO = 160
NP_TYPES = {"f32": np.float32, "f16": np.float16, "u8": np.uint8, "i8": np.int8}
SCHEMA_TYPES = {"f32": "float32", "f16": "float16", "u8": "uint8", "i8": "int8"}


def quantize(x, dtype, lo, hi):
    """The tensor in `dtype` with the scale and zero point covering [lo, hi]."""
    if dtype in ("f32", "f16"):
        return x.astype(NP_TYPES[dtype]), 1.0, 0
    info = np.iinfo(NP_TYPES[dtype])
    scale = np.float32((hi - lo) / (info.max - info.min))
    zp = int(round(info.min - lo / scale))
    q = np.clip(np.round(x / scale) + zp, info.min, info.max).astype(NP_TYPES[dtype])
    return q, float(scale), zp


def make(out_dir, dtype, seed):
    rng = np.random.default_rng(seed)
    os.makedirs(out_dir, exist_ok=True)
    tensors = []
    levels = []
    for s in STRIDES:
        g = INPUT // s
        boxes = rng.normal(0.0, 1.5, (1, g, g, 4 * REG_MAX)).astype(np.float32)
        scores = (rng.normal(-7.0, 1.0, (1, g, g, NC))).astype(np.float32)
        coefs = rng.normal(0.0, 1.0, (1, g, g, NM)).astype(np.float32)
        levels.append((s, g, boxes, scores, coefs))
    # Planted objects: (level, row, col, class, score logit, side distances in cells); each has a
    # weaker twin one cell to the right that suppression removes.
    planted = [(0, 10, 12, 3, 4.0, (3, 2, 4, 5)), (0, 50, 60, 17, 3.6, (6, 6, 6, 6)),
               (1, 8, 30, 0, 3.3, (2, 3, 2, 3)), (1, 25, 5, 42, 3.0, (4, 1, 3, 2)),
               (2, 4, 4, 79, 2.7, (5, 5, 7, 4)), (2, 15, 11, 9, 2.4, (1, 2, 3, 1))]
    bins = np.arange(REG_MAX, dtype=np.float32)
    for li, r, c, cls, logit, dist in planted:
        _, g, boxes, scores, _ = levels[li]
        for dc, extra in ((0, 0.0), (1, -1.5)):
            scores[0, r, c + dc, :] = -9.0
            scores[0, r, c + dc, cls] = logit + extra
            for k, d in enumerate(dist):
                boxes[0, r, c + dc, k * REG_MAX:(k + 1) * REG_MAX] = -2.0 * (bins - d) ** 2 / 4.0
    protos = rng.normal(0.0, 1.0, (1, PROTO, PROTO, NM)).astype(np.float32)

    children = {"boxes": [], "scores": [], "mask_coefs": []}
    for s, g, boxes, scores, coefs in levels:
        for role, x, lo, hi, ch in (("boxes", boxes, -12.0, 4.0, 4 * REG_MAX), ("scores", scores, -12.0, 6.0, NC),
                                    ("mask_coefs", coefs, -4.0, 4.0, NM)):
            q, scale, zp = quantize(x, dtype, lo, hi)
            name = f"{role}_{s}"
            q.tofile(os.path.join(out_dir, name + ".bin"))
            tensors.append({"name": name, "shape": [1, g, g, ch], "dtype": dtype, "scale": scale, "zero_point": zp})
            feature = {"boxes": "num_features", "scores": "num_classes", "mask_coefs": "num_protos"}[role]
            child = {"name": name, "shape": [1, g, g, ch], "stride": s, "dtype": SCHEMA_TYPES[dtype],
                     "dshape": [{"batch": 1}, {"height": g}, {"width": g}, {feature: ch}],
                     "quantization": {"scale": scale, "zero_point": zp, "dtype": SCHEMA_TYPES[dtype]}}
            children[role].append(child)
    q, scale, zp = quantize(protos, dtype, -4.0, 4.0)
    q.tofile(os.path.join(out_dir, "protos.bin"))
    tensors.append({"name": "protos", "shape": [1, PROTO, PROTO, NM], "dtype": dtype, "scale": scale,
                    "zero_point": zp})
    total = sum((INPUT // s) ** 2 for s in STRIDES)
    schema = {
        "schema_version": 2,
        "outputs": [
            {"type": "boxes", "name": "boxes", "encoding": "dfl", "shape": [1, 4, total],
             "dshape": [{"batch": 1}, {"box_coords": 4}, {"num_boxes": total}],
             "outputs": children["boxes"]},
            {"type": "scores", "name": "scores", "activation_required": "sigmoid", "shape": [1, NC, total],
             "dshape": [{"batch": 1}, {"num_classes": NC}, {"num_boxes": total}], "outputs": children["scores"]},
            {"type": "mask_coefs", "name": "mask_coefs", "shape": [1, NM, total],
             "dshape": [{"batch": 1}, {"num_protos": NM}, {"num_boxes": total}], "outputs": children["mask_coefs"]},
            {"type": "protos", "name": "protos", "shape": [1, PROTO, PROTO, NM],
             "dshape": [{"batch": 1}, {"height": PROTO}, {"width": PROTO}, {"num_protos": NM}],
             "quantization": {"scale": scale, "zero_point": zp, "dtype": SCHEMA_TYPES[dtype]}},
        ],
    }
    with open(os.path.join(out_dir, "schema.json"), "w") as f:
        json.dump(schema, f)
    meta = {"tensors": tensors}
    dets, masks = decode(load(out_dir, meta))
    meta["detections"] = dets
    masks.astype(np.float32).tofile(os.path.join(out_dir, "masks.bin"))
    with open(os.path.join(out_dir, "meta.json"), "w") as f:
        json.dump(meta, f)


def load(out_dir, meta):
    arrays = {}
    for t in meta["tensors"]:
        a = np.fromfile(os.path.join(out_dir, t["name"] + ".bin"), dtype=NP_TYPES[t["dtype"]]).reshape(t["shape"])
        arrays[t["name"]] = (a, np.float32(t["scale"]), np.float32(t["zero_point"]))
    return arrays


def deq(entry):
    a, scale, zp = entry
    if a.dtype in (np.float32, np.float16):
        return a.astype(np.float32)
    return (a.astype(np.float32) - zp) * scale


def decode(arrays):
    all_boxes, all_scores, all_coefs = [], [], []
    for s in STRIDES:
        g = INPUT // s
        x = deq(arrays[f"boxes_{s}"]).reshape(g * g, 4, REG_MAX)
        e = np.exp(x - x.max(axis=2, keepdims=True))
        p = e / e.sum(axis=2, keepdims=True)
        d = (p * np.arange(REG_MAX, dtype=np.float32)).sum(axis=2)
        cols, rows = np.meshgrid(np.arange(g, dtype=np.float32) + 0.5, np.arange(g, dtype=np.float32) + 0.5)
        ax, ay = cols.reshape(-1), rows.reshape(-1)
        l, t, r, b = d[:, 0], d[:, 1], d[:, 2], d[:, 3]
        all_boxes.append(np.stack([((r - l) * 0.5 + ax) * s, ((b - t) * 0.5 + ay) * s, (l + r) * s, (t + b) * s], 1))
        all_scores.append(1.0 / (1.0 + np.exp(-deq(arrays[f"scores_{s}"]).reshape(g * g, NC))))
        all_coefs.append(deq(arrays[f"mask_coefs_{s}"]).reshape(g * g, NM))
    boxes = np.concatenate(all_boxes)
    scores = np.concatenate(all_scores)
    coefs = np.concatenate(all_coefs)
    best = scores.max(axis=1)
    label = scores.argmax(axis=1)
    idx = np.nonzero(best >= 0.5)[0]
    idx = idx[np.argsort(-best[idx], kind="stable")]
    corners = np.stack([boxes[:, 0] - boxes[:, 2] * 0.5, boxes[:, 1] - boxes[:, 3] * 0.5,
                        boxes[:, 0] + boxes[:, 2] * 0.5, boxes[:, 1] + boxes[:, 3] * 0.5], 1)
    kept = []
    for i in idx:
        ok = True
        for k in kept:
            a, c = corners[i], corners[k]
            iw = max(0.0, min(a[2], c[2]) - max(a[0], c[0]))
            ih = max(0.0, min(a[3], c[3]) - max(a[1], c[1]))
            inter = iw * ih
            union = (a[2] - a[0]) * (a[3] - a[1]) + (c[2] - c[0]) * (c[3] - c[1]) - inter
            if inter > 0.5 * union:
                ok = False
                break
        if ok:
            kept.append(i)
        if len(kept) == 300:
            break
    protos = deq(arrays["protos"])[0].reshape(PROTO * PROTO, NM)
    masks = np.zeros((len(kept), PROTO, PROTO), dtype=np.float32)
    for n, i in enumerate(kept):
        masks[n] = (1.0 / (1.0 + np.exp(-(protos @ coefs[i])))).reshape(PROTO, PROTO)
    dets = [{"box": [float(v) for v in corners[i]], "score": float(best[i]), "label": int(label[i]),
             "anchor": int(i)} for i in kept]
    return dets, masks


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "bench":
        with open(os.path.join(sys.argv[2], "meta.json")) as f:
            meta = json.load(f)
        arrays = load(sys.argv[2], meta)
        n = int(sys.argv[3])
        decode(arrays)
        start = time.perf_counter()
        for _ in range(n):
            decode(arrays)
        print((time.perf_counter() - start) * 1000.0 / n)


if __name__ == "__main__":
    main()
