#!/usr/bin/python3
"""Writes inputs and reference outputs for the image kernel tests.

Usage: reference.py OUTDIR. Each case is a line of OUTDIR/manifest.txt naming raw files in OUTDIR.
References come from Pillow (resampling), numpy (the YCbCr relations) and OpenCV (YUV to RGB).
"""
import os
import sys

import numpy as np
from PIL import Image
import cv2

KR = [0.299, 0.2126, 0.2627]
KB = [0.114, 0.0722, 0.0593]

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
manifest = []
rng = np.random.default_rng(1234)


def save(name, array):
    np.ascontiguousarray(array).astype(np.uint8).tofile(os.path.join(out_dir, name))


# ---- resampling against Pillow's bilinear filter ---------------------------------------------
RESIZE = [
    # channels, sw, sh, box (l, t, r, b) or None, dw, dh
    (3, 1920, 1080, None, 640, 360),
    (3, 640, 480, None, 320, 240),
    (3, 320, 320, None, 640, 640),
    (3, 1000, 700, (10.5, 3.25, 900.0, 700.0), 417, 301),
    (3, 97, 61, None, 200, 45),
    (1, 333, 222, None, 100, 77),
    (4, 256, 256, (0.0, 0.0, 128.5, 200.0), 300, 90),
    (3, 50, 40, None, 50, 17),
    (3, 50, 40, None, 13, 40),
    (1, 7, 5, (1.25, 0.5, 6.0, 4.75), 3, 9),
    # Reductions past the unrolled horizontal kernels (more than six tap pairs) and RGBA through them.
    (4, 640, 480, None, 256, 200),
    (4, 900, 300, None, 100, 50),
    (3, 2000, 1200, None, 64, 37),
]
for i, (ch, sw, sh, box, dw, dh) in enumerate(RESIZE):
    shape = (sh, sw) if ch == 1 else (sh, sw, ch)
    # Smooth content plus noise: both gradients and single-pixel detail reach the filter.
    yy, xx = np.mgrid[0:sh, 0:sw]
    base = (127 + 100 * np.sin(xx / 17.0) * np.cos(yy / 11.0))
    if ch > 1:
        base = np.repeat(base[:, :, None], ch, axis=2)
    img = np.clip(base + rng.integers(-40, 40, size=shape), 0, 255).astype(np.uint8)
    mode = {1: "L", 3: "RGB", 4: "RGBA"}[ch]
    full_box = box if box is not None else (0, 0, sw, sh)
    if ch == 4:
        # Pillow premultiplies RGBA before resampling; the kernel does not, so each channel is
        # resampled on its own.
        res = np.dstack([np.asarray(Image.fromarray(img[:, :, c], "L").resize((dw, dh), Image.BILINEAR, box=full_box))
                         for c in range(4)])
    else:
        res = np.asarray(Image.fromarray(img, mode).resize((dw, dh), Image.BILINEAR, box=full_box))
    save(f"resize{i}.in", img)
    save(f"resize{i}.out", res)
    l, t, r, b = full_box
    manifest.append(f"resize resize{i} {ch} {sw} {sh} {l!r} {t!r} {r - l!r} {b - t!r} {dw} {dh}")


# ---- YUV to RGB ----------------------------------------------------------------------------
def ycbcr_to_rgb(y, u, v, full, matrix):
    kr, kb = KR[matrix], KB[matrix]
    kg = 1.0 - kr - kb
    y = y.astype(np.float64)
    u = u.astype(np.float64) - 128.0
    v = v.astype(np.float64) - 128.0
    if not full:
        y = (y - 16.0) * 255.0 / 219.0
        u = u * 255.0 / 224.0
        v = v * 255.0 / 224.0
    r = y + 2.0 * (1.0 - kr) * v
    g = y - (2.0 * kb * (1.0 - kb) / kg) * u - (2.0 * kr * (1.0 - kr) / kg) * v
    b = y + 2.0 * (1.0 - kb) * u
    rgb = np.stack([r, g, b], axis=-1)
    return np.clip(np.floor(rgb + 0.5), 0, 255).astype(np.uint8)


def planes(fmt, w, h, lo=0, hi=256):
    """Random planes and their per-pixel chroma (nearest siting)."""
    y = rng.integers(lo, hi, size=(h, w), dtype=np.uint8)
    cw = (w + 1) // 2 if fmt in ("nv12", "nv16", "yuyv", "vyuy") else w
    chh = (h + 1) // 2 if fmt == "nv12" else h
    u = rng.integers(lo, hi, size=(chh, cw), dtype=np.uint8)
    v = rng.integers(lo, hi, size=(chh, cw), dtype=np.uint8)
    rows = np.arange(h) // (2 if fmt == "nv12" else 1)
    cols = np.arange(w) // (1 if fmt == "nv24" else 2)
    return y, u, v, u[rows][:, cols], v[rows][:, cols]


def pack(fmt, w, h, y, u, v):
    """The image bytes as the library lays them out (tightly packed rows)."""
    if fmt in ("nv12", "nv16"):
        s = w + (w & 1)
        luma = np.zeros((h, s), np.uint8)
        luma[:, :w] = y
        uv = np.zeros((u.shape[0], s), np.uint8)
        uv[:, 0:2 * u.shape[1]:2] = u
        uv[:, 1:2 * u.shape[1]:2] = v
        return np.concatenate([luma.ravel(), uv.ravel()])
    if fmt == "nv24":
        s = w + (w & 1)
        luma = np.zeros((h, s), np.uint8)
        luma[:, :w] = y
        uv = np.zeros((h, 2 * s), np.uint8)
        uv[:, 0:2 * w:2] = u
        uv[:, 1:2 * w:2] = v
        return np.concatenate([luma.ravel(), uv.ravel()])
    # Packed 4:2:2, even width.
    g = np.zeros((h, w // 2, 4), np.uint8)
    if fmt == "yuyv":
        g[:, :, 0], g[:, :, 1], g[:, :, 2], g[:, :, 3] = y[:, 0::2], u, y[:, 1::2], v
    else:
        g[:, :, 0], g[:, :, 1], g[:, :, 2], g[:, :, 3] = v, y[:, 0::2], u, y[:, 1::2]
    return g.ravel()


def opencv_rgb(fmt, w, h, y, u, v):
    """OpenCV's conversion of the same picture (BT.601 limited range)."""
    if fmt == "nv12":
        return cv2.cvtColor(pack("nv12", w, h, y, u, v).reshape(h * 3 // 2, w), cv2.COLOR_YUV2RGB_NV12)
    # OpenCV has no NV16, NV24 or VYUY: the same samples as YUYV (4:2:2), or UYVY with U and V swapped.
    if fmt in ("nv16", "yuyv"):
        return cv2.cvtColor(pack("yuyv", w, h, y, u, v).reshape(h, w, 2), cv2.COLOR_YUV2RGB_YUYV)
    if fmt == "vyuy":
        # VYUY bytes V Y0 U Y1 become UYVY bytes U Y0 V Y1 once bytes 0 and 2 of each group swap.
        vyuy = pack("vyuy", w, h, y, u, v).reshape(h, w // 2, 4)
        return cv2.cvtColor(vyuy[:, :, [2, 1, 0, 3]].reshape(h, w, 2), cv2.COLOR_YUV2RGB_UYVY)
    return None


for fmt in ("nv12", "nv16", "nv24", "yuyv", "vyuy"):
    sizes = [(98, 36), (31, 17)] if fmt.startswith("nv") else [(98, 36)]
    for (w, h) in sizes:
        for full in (0, 1):
            for matrix in (0, 1, 2):
                y, u, v, up, vp = planes(fmt, w, h)
                name = f"{fmt}_{w}x{h}_{full}{matrix}"
                save(name + ".in", pack(fmt, w, h, y, u, v))
                save(name + ".out", ycbcr_to_rgb(y, up, vp, full, matrix))
                manifest.append(f"yuv {name} {fmt} {w} {h} {full} {matrix} 1")
        if w % 2 == 0 and fmt != "nv24":
            # OpenCV raises luma below 16 to 16 first: compare on the legal video range.
            y, u, v, up, vp = planes(fmt, w, h, 16, 236)
            name = f"{fmt}_{w}x{h}_cv"
            save(name + ".in", pack(fmt, w, h, y, u, v))
            save(name + ".out", opencv_rgb(fmt, w, h, y, u, v))
            manifest.append(f"yuv {name} {fmt} {w} {h} 0 0 2")
    if fmt == "nv24":
        # OpenCV's YCrCb conversion is full-range BT.601 on 4:4:4 samples.
        w, h = 98, 36
        y, u, v, up, vp = planes(fmt, w, h)
        name = "nv24_cv"
        save(name + ".in", pack(fmt, w, h, y, u, v))
        save(name + ".out", cv2.cvtColor(np.dstack([y, v, u]), cv2.COLOR_YCrCb2RGB))
        manifest.append(f"yuv {name} nv24 {w} {h} 1 0 2")

# ---- quarter turns and flips against numpy ---------------------------------------------------
# The flip applies first, then the clockwise (k = -1), half (2) or counter-clockwise (1) turn.
rot_src = rng.integers(0, 256, size=(48, 64, 3), dtype=np.uint8)
save("rot.in", rot_src)
for rot_name, k in (("none", 0), ("cw90", -1), ("r180", 2), ("ccw90", 1)):
    for flip_name, axis in (("none", None), ("vertical", 0), ("horizontal", 1)):
        a = rot_src if axis is None else np.flip(rot_src, axis)
        out = np.rot90(a, k)
        name = f"rot_{rot_name}_{flip_name}"
        save(name + ".out", out)
        manifest.append(f"rotate {name} {rot_name} {flip_name} {out.shape[1]} {out.shape[0]}")

with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
