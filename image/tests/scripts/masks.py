#!/usr/bin/python3
"""Reference mask tiles written from the tile arithmetic, in numpy.

Usage: masks.py OUTDIR. Integer tiles are computed in int64, f32 tiles in float32 with the same
operation order (chunks of four products, then the remainder). Writes raw inputs, the expected
tiles concatenated per path, and OUTDIR/manifest.txt with one line per tile.
"""
import os
import sys

import numpy as np

F = np.float32
out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
rng = np.random.default_rng(99)

PH, PW, C = 160, 160, 32
WIDTH, HEIGHT = 640, 480
LETTERBOX = (F(0.0), F(0.125), F(1.0), F(0.875))  # left, top, right, bottom
N = 30

# Smooth prototypes so masks have real regions, plus noise.
yy, xx = np.mgrid[0:PH, 0:PW]
protos_f32 = np.stack([np.sin(xx / (5.0 + k) + k) * np.cos(yy / (7.0 + k)) for k in range(C)], axis=-1)
protos_f32 = (protos_f32 + rng.normal(0, 0.2, protos_f32.shape)).astype(np.float32)
protos_i8 = np.clip(np.round(protos_f32 * 50) + 3, -128, 127).astype(np.int8)
coefs_i8 = rng.integers(-60, 60, size=(N, C)).astype(np.int8)
coefs_f32 = rng.normal(0, 1, size=(N, C)).astype(np.float32)
PZP, CZP, PSCALE = 3, -5, F(0.02)

boxes = []
for i in range(N):
    x0, x1 = sorted(rng.uniform(0, 1, 2))
    y0, y1 = sorted(rng.uniform(0.1, 0.9, 2))
    boxes.append([x0, y0, x1, y1])
boxes[0] = [0.9, 0.8, 0.1, 0.2]          # swapped corners
boxes[1] = [0.5, 0.5, 0.5, 0.5]          # degenerate: one pixel
boxes[2] = [0.0, 0.125, 0.3, 0.4]        # touches the picture's left and top border
boxes[3] = [1.0, 0.3, 1.0, 0.6]          # left edge on the right border
boxes[4] = [0.40, 0.40, 0.402, 0.403]    # narrower than one prototype cell
boxes = np.array(boxes, dtype=np.float32)


def round_pixel(v):
    return 0 if not v > 0 else int(np.floor(float(v) + 0.5))


def clamp01(v):
    return F(0) if v < 0 else (F(1) if v > 1 else v)


def axis(lo, hi, l0, ls, out, proto):
    a, b = np.fmin(lo, hi), np.fmax(lo, hi)
    n0, n1 = clamp01(F((a - l0) / ls)), clamp01(F((b - l0) / ls))
    W, P = F(out), F(proto)
    b0 = round_pixel(F(W * n0))
    b1 = min(out, round_pixel(F(W * n1)))
    bsize = b1 - b0 if b1 >= b0 + 1 else 1
    first = F(F(F(l0 + F(ls * F(F(F(b0) + F(0.5)) / W))) * P) - F(0.5))
    p0 = min(max(proto, 1) - 1, max(0, int(np.floor(first))))
    last = F(F(F(l0 + F(ls * F(F(F(F(b1) - F(1)) + F(0.5)) / W))) * P) - F(0.5))
    p1 = min(proto, max(0, int(np.ceil(last)) + 1))
    psize = p1 - p0 if p1 >= p0 + 1 else 1
    return n0, n1, b0, bsize, p0, psize


def samples(b0, count, l0, ls, out, proto, p0, psize):
    t = np.arange(b0, b0 + count).astype(np.float32) + F(0.5)
    t = t / F(out)
    t = t * ls
    t = l0 + t
    t = t * F(proto)
    t = t - F(0.5)
    sx = t - F(p0)
    fl = np.floor(sx)
    lo = np.clip(fl, 0, psize - 1).astype(np.int64)
    hi = np.clip(fl + 1, 0, psize - 1).astype(np.int64)
    frac = np.clip(sx - fl, F(0), F(1)).astype(np.float32)
    weight = (frac * F(1024)).astype(np.int64)
    return lo, hi, frac, weight


lx, ly = LETTERBOX[0], LETTERBOX[1]
lw = max(F(LETTERBOX[2] - LETTERBOX[0]), F(2.0 ** -23))
lh = max(F(LETTERBOX[3] - LETTERBOX[1]), F(2.0 ** -23))


def tile(i, path):
    box = boxes[i]
    nx0, nx1, bx0, bw, px0, pw = axis(box[0], box[2], lx, lw, WIDTH, PW)
    ny0, ny1, by0, bh, py0, ph = axis(box[1], box[3], ly, lh, HEIGHT, PH)
    cols = samples(bx0, bw, lx, lw, WIDTH, PW, px0, pw)
    rows = samples(by0, bh, ly, lh, HEIGHT, PH, py0, ph)
    if path == "int":
        win = protos_i8[py0:py0 + ph, px0:px0 + pw, :].astype(np.int64)
        c = coefs_i8[i].astype(np.int64)
        grid = ((c - CZP)[None, None, :] * (win - PZP)).sum(axis=-1)
        g00 = grid[rows[0]][:, cols[0]]
        g01 = grid[rows[0]][:, cols[1]]
        g10 = grid[rows[1]][:, cols[0]]
        g11 = grid[rows[1]][:, cols[1]]
        wx = cols[3][None, :]
        wy = rows[3][:, None]
        v = (g00 * (1024 - wx) + g01 * wx) * (1024 - wy) + (g10 * (1024 - wx) + g11 * wx) * wy
        out = np.where(v > 0, 255, 0)
    else:
        if path == "f32":
            win = protos_f32[py0:py0 + ph, px0:px0 + pw, :]
        else:  # f32 coefficients with i8 prototypes
            win = protos_i8[py0:py0 + ph, px0:px0 + pw, :].astype(np.float32) - F(PZP)
        c = coefs_f32[i]
        acc = np.zeros((ph, pw), np.float32)
        k = 0
        while k + 4 <= C:
            t = [c[k + j] * win[:, :, k + j] for j in range(4)]
            acc = acc + (((t[0] + t[1]) + t[2]) + t[3])
            k += 4
        while k < C:
            acc = acc + c[k] * win[:, :, k]
            k += 1
        fx = cols[2][None, :]
        fy = rows[2][:, None]
        g00 = acc[rows[0]][:, cols[0]]
        g01 = acc[rows[0]][:, cols[1]]
        g10 = acc[rows[1]][:, cols[0]]
        g11 = acc[rows[1]][:, cols[1]]
        upper = g00 + fx * (g01 - g00)
        lower = g10 + fx * (g11 - g10)
        value = upper + fy * (lower - upper)
        out = np.where(value > 0, 255, 0)
    return out.astype(np.uint8), (bw, bh, nx0, ny0, nx1, ny1)


protos_i8.tofile(os.path.join(out_dir, "protos_i8_nhwc.bin"))
np.ascontiguousarray(protos_i8.transpose(2, 0, 1)).tofile(os.path.join(out_dir, "protos_i8_nchw.bin"))
protos_f32.tofile(os.path.join(out_dir, "protos_f32.bin"))
coefs_i8.tofile(os.path.join(out_dir, "coefs_i8.bin"))
coefs_f32.tofile(os.path.join(out_dir, "coefs_f32.bin"))
boxes.tofile(os.path.join(out_dir, "boxes.bin"))
manifest = [f"setup {PH} {PW} {C} {WIDTH} {HEIGHT} {N} {PZP} {CZP} {float(PSCALE).hex()} "
            + " ".join(float(v).hex() for v in LETTERBOX)]
for path in ("int", "f32", "f32i8"):
    blob = []
    for i in range(N):
        t, (bw, bh, a, b, c, d) = tile(i, path)
        blob.append(t.ravel())
        manifest.append(f"tile {path} {i} {bw} {bh} " + " ".join(float(v).hex() for v in (a, b, c, d)))
    np.concatenate(blob).tofile(os.path.join(out_dir, f"tiles_{path}.bin"))
with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
