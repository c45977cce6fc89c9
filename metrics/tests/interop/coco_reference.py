"""An independent numpy implementation of the COCO detection evaluation, used as the oracle of the
evaluator tests and as the reference of the evaluation benchmark.

It follows the standard COCO rules (greedy per-image matching with ignored truths last and crowd
re-use, cumulative TP/FP with the 2^-52 guard, the precision envelope, recall points by left
searchsorted, means over entries above -1) with the deliberate differences of our evaluator:
  * detections are ranked across images in the order the images were given (not by image id);
  * scores are f32 values rounded to 6 decimals (halves away from zero) before ranking;
    the per-image sort and cut to 100 use the raw f32 score;
  * truth area is the mask's pixel count when it has a mask (in the box evaluation too), else its
    box w*h (there is no annotation `area` field);
  * detection area is always the box w*h, in the mask evaluation too.
"""

import numpy as np

IOU_THRESHOLDS = np.linspace(0.5, 0.95, 10)
RECALL_THRESHOLDS = np.linspace(0.0, 1.0, 101)
MAX_DETS = [1, 10, 100]
AREA_RANGES = [(0.0, 1e10), (0.0, 32.0 ** 2), (32.0 ** 2, 96.0 ** 2), (96.0 ** 2, 1e10)]
EPS = np.spacing(1.0)


def round6(scores_f32):
    """f32 -> f64, times 1e6, rounded half away from zero, divided by 1e6."""
    y = np.asarray(scores_f32, dtype=np.float32).astype(np.float64) * 1e6
    t = np.trunc(y)
    frac = y - t
    t = t + np.where(frac >= 0.5, 1.0, 0.0) - np.where(frac <= -0.5, 1.0, 0.0)
    return t / 1e6


def box_iou(dt, gt, crowd):
    """COCO box IoU: no +1; the detection's own area is the denominator for crowd truths."""
    dt = np.asarray(dt, dtype=np.float64).reshape(-1, 4)
    gt = np.asarray(gt, dtype=np.float64).reshape(-1, 4)
    if len(dt) == 0 or len(gt) == 0:
        return np.zeros((len(dt), len(gt)))
    iw = np.minimum((dt[:, 0] + dt[:, 2])[:, None], (gt[:, 0] + gt[:, 2])[None, :]) - np.maximum(
        dt[:, 0][:, None], gt[:, 0][None, :])
    ih = np.minimum((dt[:, 1] + dt[:, 3])[:, None], (gt[:, 1] + gt[:, 3])[None, :]) - np.maximum(
        dt[:, 1][:, None], gt[:, 1][None, :])
    overlap = (iw > 0) & (ih > 0)
    inter = np.where(overlap, iw * ih, 0.0)
    da = (dt[:, 2] * dt[:, 3])[:, None]
    ga = (gt[:, 2] * gt[:, 3])[None, :]
    union = np.where(np.asarray(crowd, dtype=bool)[None, :], da, (ga + da) - inter)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(overlap, inter / union, 0.0)


def mask_iou(dt_masks, gt_masks, crowd):
    """Mask IoU on full binary arrays; intersection over the detection's area for crowd truths."""
    out = np.zeros((len(dt_masks), len(gt_masks)))
    for g, gm in enumerate(gt_masks):
        for d, dm in enumerate(dt_masks):
            inter = np.count_nonzero(dm & gm)
            if inter == 0:
                continue
            denom = np.count_nonzero(dm) if crowd[g] else np.count_nonzero(dm | gm)
            out[d, g] = inter / denom
    return out


def evaluate_image(ious, det_area, gt_area, gt_crowd, area_range):
    """Greedy matching of one image and category in one area range, at every IoU threshold."""
    lo, hi = area_range
    gt_crowd = np.asarray(gt_crowd, dtype=bool)
    gt_area = np.asarray(gt_area, dtype=np.float64)
    gt_ig = gt_crowd | (gt_area < lo) | (gt_area > hi)
    order = np.argsort(gt_ig, kind="stable")
    gt_ig = gt_ig[order]
    crowd = gt_crowd[order]
    D, G, T = ious.shape[0], len(order), len(IOU_THRESHOLDS)
    ious = ious[:, order] if D and G else ious
    dtm = np.zeros((T, D), dtype=bool)
    dtig = np.zeros((T, D), dtype=bool)
    gtm = np.zeros((T, G), dtype=bool)
    if D and G:
        for ti, thr in enumerate(IOU_THRESHOLDS):
            for d in range(D):
                best = min(thr, 1 - 1e-10)
                m = -1
                for g in range(G):
                    if gtm[ti, g] and not crowd[g]:
                        continue
                    if m > -1 and not gt_ig[m] and gt_ig[g]:
                        break
                    if ious[d, g] < best:
                        continue
                    best = ious[d, g]
                    m = g
                if m == -1:
                    continue
                dtig[ti, d] = gt_ig[m]
                dtm[ti, d] = True
                gtm[ti, m] = True
    det_area = np.asarray(det_area, dtype=np.float64)
    out_of_range = (det_area < lo) | (det_area > hi)
    dtig = dtig | (~dtm & out_of_range[None, :])
    return dtm, dtig, gt_ig


def accumulate(per_image, num_categories):
    """per_image[k] is the list, in image order, of (scores, match results per area range)."""
    T, R, K, A, M = len(IOU_THRESHOLDS), len(RECALL_THRESHOLDS), num_categories, len(AREA_RANGES), len(MAX_DETS)
    precision = -np.ones((T, R, K, A, M))
    recall = -np.ones((T, K, A, M))
    for k in range(K):
        entries = per_image[k]
        for a in range(A):
            for m, max_det in enumerate(MAX_DETS):
                if not entries:
                    continue
                scores = np.concatenate([e[0][:max_det] for e in entries])
                dtm = np.concatenate([e[1][a][0][:, :max_det] for e in entries], axis=1)
                dtig = np.concatenate([e[1][a][1][:, :max_det] for e in entries], axis=1)
                gtig = np.concatenate([e[1][a][2] for e in entries])
                npig = np.count_nonzero(gtig == 0)
                if npig == 0:
                    continue
                inds = np.argsort(-scores, kind="mergesort")
                dtm, dtig = dtm[:, inds], dtig[:, inds]
                tps = dtm & ~dtig
                fps = ~dtm & ~dtig
                tp_sum = np.cumsum(tps, axis=1).astype(np.float64)
                fp_sum = np.cumsum(fps, axis=1).astype(np.float64)
                for t in range(T):
                    tp, fp = tp_sum[t], fp_sum[t]
                    nd = len(tp)
                    rc = tp / npig
                    pr = tp / (fp + tp + EPS)
                    recall[t, k, a, m] = rc[-1] if nd else 0.0
                    pr = np.maximum.accumulate(pr[::-1])[::-1] if nd else pr
                    idx = np.searchsorted(rc, RECALL_THRESHOLDS, side="left")
                    q = np.zeros(R)
                    ok = idx < nd
                    q[ok] = pr[idx[ok]]
                    precision[t, :, k, a, m] = q
    return precision, recall


def _mean(values):
    v = values[values > -1]
    return -1.0 if v.size == 0 else float(np.mean(v))


def summarize(precision, recall):
    m = len(MAX_DETS) - 1
    t50 = [int(np.flatnonzero(IOU_THRESHOLDS == 0.5)[0])]
    t75 = [int(np.flatnonzero(IOU_THRESHOLDS == 0.75)[0])]
    return [
        _mean(precision[:, :, :, 0, m]),
        _mean(precision[t50, :, :, 0, m]),
        _mean(precision[t75, :, :, 0, m]),
        _mean(precision[:, :, :, 1, m]),
        _mean(precision[:, :, :, 2, m]),
        _mean(precision[:, :, :, 3, m]),
        _mean(recall[:, :, 0, 0]),
        _mean(recall[:, :, 0, 1]),
        _mean(recall[:, :, 0, m]),
        _mean(recall[:, :, 1, m]),
        _mean(recall[:, :, 2, m]),
        _mean(recall[:, :, 3, m]),
    ]


def per_class(precision, recall):
    m = len(MAX_DETS) - 1
    t50 = int(np.flatnonzero(IOU_THRESHOLDS == 0.5)[0])
    t75 = int(np.flatnonzero(IOU_THRESHOLDS == 0.75)[0])
    out = []
    for k in range(precision.shape[2]):
        out.append([_mean(precision[:, :, k, 0, m]), _mean(precision[t50, :, k, 0, m]),
                    _mean(precision[t75, :, k, 0, m]), _mean(recall[:, k, 0, m])])
    return out


def evaluate(images, num_categories, masks=False):
    """images: list of dicts with 'dets' (box, cat, score f32, optional mask array) and 'truths'
    (box, cat, crowd, optional mask array). Returns (summary, per_class)."""
    per_image = [[] for _ in range(num_categories)]
    for img in images:
        dets, truths = img["dets"], img["truths"]
        for k in range(num_categories):
            di = [i for i, d in enumerate(dets) if d["cat"] == k]
            ti = [i for i, t in enumerate(truths) if t["cat"] == k]
            if not di and not ti:
                continue
            raw = np.array([dets[i]["score"] for i in di], dtype=np.float32)
            keep = np.argsort(-raw, kind="stable")[: MAX_DETS[-1]]
            di = [di[i] for i in keep]
            scores = round6(np.array([dets[i]["score"] for i in di], dtype=np.float32))
            det_boxes = np.array([dets[i]["box"] for i in di], dtype=np.float64).reshape(-1, 4)
            gt_boxes = np.array([truths[i]["box"] for i in ti], dtype=np.float64).reshape(-1, 4)
            crowd = np.array([truths[i]["crowd"] for i in ti], dtype=bool)
            det_area = det_boxes[:, 2] * det_boxes[:, 3]
            gt_area = np.array([np.count_nonzero(truths[i]["mask"]) if truths[i].get("mask") is not None
                                else truths[i]["box"][2] * truths[i]["box"][3] for i in ti], dtype=np.float64)
            if masks:
                ious = mask_iou([dets[i]["mask"] for i in di], [truths[i]["mask"] for i in ti], crowd)
            else:
                ious = box_iou(det_boxes, gt_boxes, crowd)
            matches = [evaluate_image(ious, det_area, gt_area, crowd, ar) for ar in AREA_RANGES]
            per_image[k].append((scores, matches))
    precision, recall = accumulate(per_image, num_categories)
    return summarize(precision, recall), per_class(precision, recall)
