#!/usr/bin/python3
"""PNG fixtures and the samples a decode must give, per destination element type.

usage: make_png_fixtures.py OUTDIR
For each fixture NAME writes OUTDIR/NAME.png and OUTDIR/NAME.<dtype>.bin for dtype in u8, i8,
u16, i16, f32 (native byte order; the u8 and i8 files are absent for 16-bit files), and one line
"NAME WIDTH HEIGHT FORMAT" in OUTDIR/manifest.txt.

8-bit files are written by Pillow and their reference samples read back with Pillow (palette
expanded to RGB or RGBA, grey+alpha reduced to its grey samples, grey with tRNS kept grey).
16-bit files are written by OpenCV and read back with cv2.IMREAD_UNCHANGED (channels put back
in RGB order), since Pillow reads 16-bit RGB as 8-bit.
"""
import os
import struct
import sys
import zlib

import cv2
import numpy as np
from PIL import Image

W, H = 37, 23


def pattern(channels, depth, seed):
    rng = np.random.default_rng(seed)
    hi = 256 if depth == 8 else 65536
    dtype = np.uint8 if depth == 8 else np.uint16
    a = rng.integers(0, hi, size=(H, W, channels), dtype=np.int64)
    a[0, 0] = 0
    a[0, 1] = hi - 1
    return a.astype(dtype)


def conversions(samples, depth):
    v = samples.astype(np.int64)
    out = {}
    if depth == 8:
        out["u8"] = samples.astype(np.uint8)
        out["i8"] = (v ^ 0x80).astype(np.uint8).view(np.int8)
        out["u16"] = (v * 257).astype(np.uint16)
        out["i16"] = ((v * 257) ^ 0x8000).astype(np.uint16).view(np.int16)
        out["f32"] = samples.astype(np.float32) / np.float32(255.0)
    else:
        out["u16"] = samples.astype(np.uint16)
        out["i16"] = (v ^ 0x8000).astype(np.uint16).view(np.int16)
        out["f32"] = samples.astype(np.float32) / np.float32(65535.0)
    return out


def write_adam7(path, samples):
    """An 8-bit RGB PNG with Adam7 interlacing, written by hand (Pillow writes none)."""
    h, w, c = samples.shape
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        sub = samples[y0::dy, x0::dx]
        if sub.size == 0:
            continue
        for row in sub:
            raw += b"\x00" + row.tobytes()

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = []

    def emit(name, samples, depth, fmt):
        for dtype, arr in conversions(samples, depth).items():
            np.ascontiguousarray(arr).tofile(os.path.join(out, "%s.%s.bin" % (name, dtype)))
        manifest.append("%s %d %d %s" % (name, W, H, fmt))

    def pillow(name, image, fmt, **save):
        path = os.path.join(out, name + ".png")
        image.save(path, **save)
        back = Image.open(path)
        if back.mode == "P":
            back = back.convert("RGBA" if "transparency" in back.info else "RGB")
        if back.mode == "LA":
            back = back.getchannel("L")
        if back.mode == "1":
            back = back.convert("L")
        if back.mode == "L" and "transparency" in back.info:
            back.info.pop("transparency")
        emit(name, np.asarray(back), 8, fmt)

    rgb = pattern(3, 8, 1)
    pillow("rgb8", Image.fromarray(rgb, "RGB"), "Rgb")
    pillow("rgba8", Image.fromarray(pattern(4, 8, 2), "RGBA"), "Rgba")
    pillow("grey8", Image.fromarray(pattern(1, 8, 3)[:, :, 0], "L"), "Grey")
    pillow("grey8_trns", Image.fromarray(pattern(1, 8, 4)[:, :, 0], "L"), "Grey", transparency=7)
    pillow("grey_alpha8", Image.fromarray(pattern(2, 8, 5), "LA"), "Grey")
    palette = Image.fromarray(rgb, "RGB").quantize(colors=16)
    pillow("palette", palette, "Rgb")
    pillow("palette_trns", palette, "Rgba", transparency=3)
    interlaced = pattern(3, 8, 6)
    write_adam7(os.path.join(out, "rgb8_interlaced.png"), interlaced)
    assert (np.asarray(Image.open(os.path.join(out, "rgb8_interlaced.png"))) == interlaced).all()
    emit("rgb8_interlaced", interlaced, 8, "Rgb")
    bits = Image.fromarray((pattern(1, 8, 7)[:, :, 0] > 127).astype(np.uint8) * 255, "L").convert("1")
    pillow("bilevel", bits, "Grey")

    def opencv(name, samples, fmt):
        path = os.path.join(out, name + ".png")
        c = samples.shape[2]
        bgr = samples[:, :, 0] if c == 1 else samples[:, :, [2, 1, 0, 3][:c]]
        cv2.imwrite(path, bgr)
        back = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        if back.ndim == 2:
            back = back[:, :, None]
        else:
            back = back[:, :, [2, 1, 0, 3][: back.shape[2]]]
        emit(name, back, 16, fmt)

    opencv("rgb16", pattern(3, 16, 8), "Rgb")
    opencv("rgba16", pattern(4, 16, 9), "Rgba")
    opencv("grey16", pattern(1, 16, 10), "Grey")
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
