"""The evaluator's summary, per-class values and deployment counts against independent references:
the numpy COCO evaluation in coco_reference.py and an assignment by scipy.optimize.linear_sum_assignment.

Usage: coco_interop_test.py PATH/TO/metrics_probe
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.optimize import linear_sum_assignment

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coco_reference as ref  # noqa: E402

TOLERANCE = 1e-12

# A small set of f32 scores gives many exact ties across and within images; the last pair differs
# only beyond the sixth decimal, so the two tie after rounding but keep their raw order per image.
TIE_SCORES = [np.float32(v) for v in (0.95, 0.9, 0.8, 0.75, 0.6, 0.5, 0.45, 0.3, 0.2, 0.1, 0.05)] + [
    np.float32(0.1234561), np.float32(0.1234564)]


def random_box(rng, W, H, integral):
    kind = rng.integers(3)
    side = {0: (3, 30), 1: (34, 94), 2: (100, 300)}[int(kind)]
    w = rng.uniform(*side)
    h = np.clip(w * rng.uniform(0.5, 2.0), 2, H - 1)
    w, h = min(w, W - 1), min(h, H - 1)
    x, y = rng.uniform(0, W - w), rng.uniform(0, H - h)
    if integral:
        x, y, w, h = np.floor(x), np.floor(y), max(2.0, np.floor(w)), max(2.0, np.floor(h))
        w, h = min(w, W - x), min(h, H - y)
    return [float(x), float(y), float(w), float(h)]


def jitter(rng, box, W, H, integral):
    x, y, w, h = box
    dx, dy = rng.normal(0, 0.08) * w, rng.normal(0, 0.08) * h
    w2, h2 = w * np.exp(rng.normal(0, 0.1)), h * np.exp(rng.normal(0, 0.1))
    x2, y2 = np.clip(x + dx, 0, W - 2), np.clip(y + dy, 0, H - 2)
    w2, h2 = min(w2, W - x2), min(h2, H - y2)
    if integral:
        x2, y2 = np.floor(x2), np.floor(y2)
        w2, h2 = max(1.0, min(np.round(w2), W - x2)), max(1.0, min(np.round(h2), H - y2))
    return [float(x2), float(y2), float(w2), float(h2)]


def ellipse_crop(rng, box, full):
    """A row-major crop of the (integral) box: an ellipse with a few random holes, or the full box."""
    x, y, w, h = (int(v) for v in box)
    if full:
        return np.ones((h, w), dtype=bool)
    yy, xx = np.mgrid[0:h, 0:w]
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    inside = ((xx - cx) / max(w / 2.0, 0.5)) ** 2 + ((yy - cy) / max(h / 2.0, 0.5)) ** 2 <= 1.0
    return inside & (rng.random((h, w)) > 0.05)


def generate(seed, n_images, K, W, H, masks):
    rng = np.random.default_rng(seed)
    images = []
    for i in range(n_images):
        truths, dets = [], []
        for _ in range(int(rng.integers(0, 12))):
            crowd = bool(rng.random() < 0.07)
            truths.append({"box": random_box(rng, W, H, masks), "cat": int(rng.integers(K)), "crowd": crowd})
        for t in truths:
            for _ in range(int(rng.choice([0, 1, 1, 1, 2]))):
                cat = t["cat"] if rng.random() < 0.9 else int(rng.integers(K))
                dets.append({"box": jitter(rng, t["box"], W, H, masks), "cat": cat})
        for _ in range(int(rng.integers(0, 6))):
            dets.append({"box": random_box(rng, W, H, masks), "cat": int(rng.integers(K))})
        if i % 97 == 5:  # more than 100 detections of one class: the cut matters
            for _ in range(130):
                dets.append({"box": random_box(rng, W, H, masks), "cat": 0})
        order = rng.permutation(len(dets))
        dets = [dets[j] for j in order]
        for d in dets:
            d["score"] = TIE_SCORES[int(rng.integers(len(TIE_SCORES)))] if rng.random() < 0.7 else np.float32(
                rng.random())
        if masks:
            for obj in truths:
                obj["crop"] = ellipse_crop(rng, obj["box"], obj["crowd"])
            for obj in dets:
                obj["crop"] = ellipse_crop(rng, obj["box"], False)
        images.append({"name": f"img{i:05d}", "width": W, "height": H, "dets": dets, "truths": truths})
    return images


def to_probe_json(images, K, masks):
    def obj(o, keys):
        out = {k: o[k] for k in keys}
        if "crop" in o:
            c = o["crop"]
            out["crop"] = {"x": int(o["box"][0]), "y": int(o["box"][1]), "w": c.shape[1], "h": c.shape[0],
                           "hex": c.astype(np.uint8).tobytes().hex()}
        return out

    return {
        "categories": K, "mask_mode": masks, "score_thresholds": [0.1, 0.5],
        "images": [{"name": im["name"], "width": im["width"], "height": im["height"],
                    "dets": [dict(obj(d, ["box", "cat"]), score=float(d["score"])) for d in im["dets"]],
                    "truths": [obj(t, ["box", "cat", "crowd"]) for t in im["truths"]]} for im in images]}


def full_masks(images):
    """Full-image masks for the numpy reference, placed from the crops."""
    for im in images:
        for o in im["dets"] + im["truths"]:
            if "crop" in o:
                m = np.zeros((im["height"], im["width"]), dtype=bool)
                x, y = int(o["box"][0]), int(o["box"][1])
                c = o["crop"]
                m[y:y + c.shape[0], x:x + c.shape[1]] = c
                o["mask"] = m


def deployment_reference(images, K, threshold, tp_iou=0.5):
    """Per-class gt, tp, cfp, lfp, fn from a minimum-cost assignment on 1 - IoU per image."""
    counts = np.zeros((K, 5), dtype=np.int64)
    for im in images:
        truths = [t for t in im["truths"] if not t["crowd"]]
        for t in truths:
            counts[t["cat"], 0] += 1
        kept = [d for d in im["dets"] if ref.round6(np.float32(d["score"]))[()] >= threshold]
        if not kept:
            for t in truths:
                counts[t["cat"], 4] += 1
            continue
        if not truths:
            for d in kept:
                counts[d["cat"], 3] += 1
            continue
        iou = ref.box_iou([d["box"] for d in kept], [t["box"] for t in truths], np.zeros(len(truths), dtype=bool))
        rows, cols = linear_sum_assignment(1.0 - iou)
        found = np.zeros(len(truths), dtype=bool)
        assigned = dict(zip(rows.tolist(), cols.tolist()))
        for r, d in enumerate(kept):
            p = d["cat"]
            if r not in assigned:
                counts[p, 3] += 1
                continue
            j = assigned[r]
            g = truths[j]["cat"]
            found[j] = True
            if iou[r, j] >= tp_iou:
                if p == g:
                    counts[p, 1] += 1
                else:
                    counts[p, 2] += 1
                    counts[g, 4] += 1
            else:
                counts[p, 3] += 1
                counts[g, 4] += 1
        for j, t in enumerate(truths):
            if not found[j]:
                counts[t["cat"], 4] += 1
    return counts


def run_probe(probe, payload):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(payload, f)
        path = f.name
    try:
        out = subprocess.run([probe, "coco", path], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    return json.loads(out)


def compare(label, ours, theirs):
    ours, theirs = np.asarray(ours, dtype=np.float64), np.asarray(theirs, dtype=np.float64)
    diff = np.max(np.abs(ours - theirs))
    if not diff <= TOLERANCE:
        raise AssertionError(f"{label}: max difference {diff}\nours   {ours.tolist()}\ntheirs {theirs.tolist()}")
    print(f"{label}: equal within {diff:.1e}")


def check_coverage(images, summary):
    truths = [t for im in images for t in im["truths"]]
    assert any(t["crowd"] for t in truths), "no crowd truths generated"
    assert all(v > -1 for v in summary), f"an area range without truths: {summary}"
    scores = [float(d["score"]) for im in images for d in im["dets"]]
    assert len(scores) - len(set(scores)) > len(scores) // 2, "too few score ties"


def main():
    probe = sys.argv[1]
    cases = [
        # seed, images, classes, width, height, masks
        (1, 400, 10, 640, 480, False),
        (2, 300, 8, 320, 240, False),
        (3, 150, 9, 200, 160, True),
    ]
    for seed, n, K, W, H, masks in cases:
        images = generate(seed, n, K, W, H, masks)
        ours = run_probe(probe, to_probe_json(images, K, masks))
        assert ours["image_count"] == n
        if masks:
            full_masks(images)
        summary, classes = ref.evaluate(images, K, masks=False)
        check_coverage(images, summary)
        compare(f"seed {seed} bbox summary", ours["bbox"]["summary"], summary)
        compare(f"seed {seed} bbox per class", ours["bbox"]["per_class"], classes)
        if masks:
            summary, classes = ref.evaluate(images, K, masks=True)
            compare(f"seed {seed} segm summary", ours["segm"]["summary"], summary)
            compare(f"seed {seed} segm per class", ours["segm"]["per_class"], classes)
        crowd = sum(t["crowd"] for im in images for t in im["truths"])
        assert ours["deployment"]["crowd_ignored"] == crowd
        for report in ours["deployment"]["reports"]:
            expected = deployment_reference(images, K, report["threshold"])
            got = np.array(report["per_class"], dtype=np.int64)
            if masks:
                # Integral boxes make equal-cost assignments common, and which of two tied detections
                # of different classes takes a truth changes tp/cfp; only the invariants must hold.
                assert np.array_equal(got[:, 0], expected[:, 0]), "gt counts differ"
                assert np.array_equal(got[:, 0], got[:, 1] + got[:, 4]), "gt != tp + fn"
                assert got[:, 1:4].sum() == expected[:, 1:4].sum(), "kept detections differ"
                print(f"seed {seed} deployment at {report['threshold']}: invariants hold")
                continue
            if not np.array_equal(got, expected):
                raise AssertionError(f"deployment at {report['threshold']}:\nours {got.tolist()}\nref  {expected.tolist()}")
            confusion = np.array(report["confusion"]).reshape(K + 1, K + 1)
            assert np.array_equal(confusion[:, :K].sum(axis=0), expected[:, 0]), "confusion columns != gt"
            print(f"seed {seed} deployment at {report['threshold']}: counts equal")
    print("ok")


if __name__ == "__main__":
    main()
