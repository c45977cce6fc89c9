"""PNG instance masks written by PIL (grey, grey 16-bit, RGB, RGBA, palette, 1-bit, with and without
transparency) decode to the masks numpy computes from the same pixels: luma >= 128 is foreground,
full-image masks and crops placed at a corner (off-image rows and columns dropped).

Usage: png_mask_interop_test.py PATH/TO/metrics_probe
"""

import io
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rle_interop_test import encode  # noqa: E402


def luma(rgb):
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return (299 * r + 587 * g + 114 * b) // 1000


def png_bytes(image, **params):
    buf = io.BytesIO()
    image.save(buf, format="PNG", **params)
    return buf.getvalue()


def variants(rng, h, w):
    """(PNG bytes, the grey value per pixel the decoder must see)."""
    grey = rng.integers(0, 256, (h, w), dtype=np.uint8)
    rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    out = [
        (png_bytes(Image.fromarray(grey, "L")), grey),
        (png_bytes(Image.fromarray(grey, "L"), transparency=0), grey),
        (png_bytes(Image.fromarray(rgb, "RGB")), luma(rgb)),
        (png_bytes(Image.fromarray(np.dstack([rgb, grey]), "RGBA")), luma(rgb)),
    ]
    wide = (grey.astype(np.uint16) << 8) | rng.integers(0, 256, (h, w), dtype=np.uint16)
    out.append((png_bytes(Image.fromarray(wide, "I;16")), (wide >> 8).astype(np.uint8)))
    bits = grey >= 128
    out.append((png_bytes(Image.fromarray(bits)), np.where(bits, 255, 0)))
    palette_image = Image.fromarray(rgb, "RGB").quantize(colors=16)
    pal = np.array(palette_image.getpalette()[: 16 * 3], dtype=np.uint8).reshape(-1, 3)
    out.append((png_bytes(palette_image), luma(pal[np.array(palette_image)])))
    return out


def main():
    probe = sys.argv[1]
    rng = np.random.default_rng(9)
    cases = []  # (payload entry, expected counts)
    W, H = 40, 30
    for png, grey in variants(rng, H, W):
        fg = grey >= 128
        cases.append(({"hex": png.hex(), "width": W, "height": H, "x": 0, "y": 0}, encode(fg)))
    for (x, y) in [(3, 4), (35.5, 2.5), (-4, -3), (-2.5, 28), (50, 0)]:
        for png, grey in variants(rng, 8, 10)[:3]:
            fg = grey >= 128
            canvas = np.zeros((H, W), dtype=bool)
            x0, y0 = int(np.rint(x)), int(np.rint(y))  # rint rounds halves to even
            for cy in range(fg.shape[0]):
                for cx in range(fg.shape[1]):
                    if 0 <= y0 + cy < H and 0 <= x0 + cx < W:
                        canvas[y0 + cy, x0 + cx] = fg[cy, cx]
            cases.append(({"hex": png.hex(), "width": W, "height": H, "x": x, "y": y}, encode(canvas)))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"masks": [c[0] for c in cases]}, f)
        path = f.name
    try:
        out = json.loads(subprocess.run([probe, "png", path], check=True, capture_output=True, text=True).stdout)
    finally:
        os.unlink(path)
    bad = [i for i, ((_, expected), got) in enumerate(zip(cases, out)) if got.get("counts") != expected]
    for i in bad:
        print(f"case {i}: {out[i]} expected {cases[i][1]}")
    if bad:
        sys.exit(1)
    print(f"{len(cases)} PNG masks: ok")


if __name__ == "__main__":
    main()
