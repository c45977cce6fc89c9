#!/usr/bin/python3
"""PNG fixtures and the samples a decode must give, per destination element type.

usage: make_png_fixtures.py OUTDIR
For each fixture NAME writes OUTDIR/NAME.png and OUTDIR/NAME.<dtype>.bin for dtype in u8, i8,
u16, i16, f32 (native byte order), and one line "NAME WIDTH HEIGHT FORMAT" in
OUTDIR/manifest.txt.

8-bit files are written by Pillow and their reference samples read back with Pillow (palette
expanded to RGB, alpha dropped, grey+alpha reduced to its grey samples, grey with tRNS kept
grey). 16-bit files are written by OpenCV and read back with cv2.IMREAD_UNCHANGED (channels put
back in RGB order, alpha dropped), since Pillow reads 16-bit RGB as 8-bit; their u8 and i8
references are the high bytes.

Also writes one file per PNG colour type, bit depth and transparency in OUTDIR/modes/, by hand,
with NAME.rgb.bin: the 8-bit RGB picture Pillow's convert("RGB") gives for it, and one line
"NAME WIDTH HEIGHT FORMAT" (the format a u8 decode gives) in OUTDIR/modes/manifest.txt.
"""
import os
import struct
import sys
import warnings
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
        out["u8"] = (v >> 8).astype(np.uint8)
        out["i8"] = ((v >> 8) ^ 0x80).astype(np.uint8).view(np.int8)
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


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(row, depth):
    """One scanline's bytes: samples of 1, 2 or 4 bits packed most significant first."""
    if depth == 8:
        return row.astype(np.uint8).tobytes()
    if depth == 16:
        return row.astype(">u2").tobytes()
    bits = np.unpackbits(row.astype(np.uint8).reshape(-1, 1), axis=1)[:, 8 - depth:]
    return np.packbits(bits.reshape(-1)).tobytes()


def write_png(path, samples, color_type, depth, plte=None, trns=None, interlaced=False):
    """Any colour type and depth, filter 0 on every line, optionally Adam7-interlaced."""
    h, w = samples.shape[:2]
    flat = samples.reshape(h, w, -1)
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes if interlaced else [(0, 0, 1, 1)]:
        sub = flat[y0::dy, x0::dx]
        if sub.size == 0:
            continue
        for row in sub:
            raw += b"\x00" + pack_row(row.reshape(-1), depth)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, int(interlaced)))
    if plte is not None:
        data += chunk(b"PLTE", plte.astype(np.uint8).tobytes())
    if trns is not None:
        data += chunk(b"tRNS", trns)
    data += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def write_modes(out):
    """Every PNG colour type at every depth it allows, with and without transparency."""
    os.makedirs(out, exist_ok=True)
    # Pillow suggests RGBA for palettes with transparency; convert("RGB") is what is compared.
    warnings.simplefilter("ignore", UserWarning)
    manifest = []
    rng = np.random.default_rng(11)
    palette = rng.integers(0, 256, size=(256, 3))
    cases = []
    for depth in (1, 2, 4, 8, 16):
        cases.append(("grey%d" % depth, 0, depth, 1, None))
    cases += [("grey8_trns", 0, 8, 1, struct.pack(">H", 7)), ("grey16_trns", 0, 16, 1, struct.pack(">H", 700)),
              ("grey_alpha8", 4, 8, 2, None), ("grey_alpha16", 4, 16, 2, None),
              ("rgb8", 2, 8, 3, None), ("rgb16", 2, 16, 3, None),
              ("rgb8_trns", 2, 8, 3, struct.pack(">HHH", 1, 2, 3)),
              ("rgb16_trns", 2, 16, 3, struct.pack(">HHH", 100, 200, 300)),
              ("rgba8", 6, 8, 4, None), ("rgba16", 6, 16, 4, None)]
    for depth in (1, 2, 4, 8):
        cases.append(("palette%d" % depth, 3, depth, 1, None))
    cases.append(("palette8_trns", 3, 8, 1, bytes(range(0, 256, 3))))
    for name, color_type, depth, channels, trns in cases:
        for interlaced in (False, True) if depth >= 8 else (False,):
            full = name + ("_adam7" if interlaced else "")
            samples = rng.integers(0, 1 << depth, size=(H, W, channels))
            samples[0, 0] = 0
            samples[0, 1] = (1 << depth) - 1
            path = os.path.join(out, full + ".png")
            plte = palette[: 1 << depth] if color_type == 3 else None
            write_png(path, samples, color_type, depth, plte=plte, trns=trns, interlaced=interlaced)
            image = Image.open(path)
            if image.mode in ("I", "I;16", "I;16B"):
                # Pillow's convert("RGB") clips 16-bit grey at 255; the decoder keeps the high
                # byte of every sample, as libpng's strip_16 does (and as Pillow does itself for
                # 16-bit RGB, RGBA and grey+alpha).
                assert (np.asarray(image) == samples[:, :, 0]).all()
                grey = (samples[:, :, 0] >> 8).astype(np.uint8)
                rgb = np.repeat(grey[:, :, None], 3, axis=2)
            else:
                rgb = np.asarray(image.convert("RGB"))
            np.ascontiguousarray(rgb, dtype=np.uint8).tofile(os.path.join(out, full + ".rgb.bin"))
            manifest.append("%s %d %d %s" % (full, W, H, "Grey" if color_type in (0, 4) else "Rgb"))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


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
        if back.mode in ("P", "RGBA"):
            back = back.convert("RGB")
        if back.mode == "LA":
            back = back.getchannel("L")
        if back.mode == "1":
            back = back.convert("L")
        if back.mode == "L" and "transparency" in back.info:
            back.info.pop("transparency")
        emit(name, np.asarray(back), 8, fmt)

    rgb = pattern(3, 8, 1)
    pillow("rgb8", Image.fromarray(rgb, "RGB"), "Rgb")
    pillow("rgba8", Image.fromarray(pattern(4, 8, 2), "RGBA"), "Rgb")
    pillow("grey8", Image.fromarray(pattern(1, 8, 3)[:, :, 0], "L"), "Grey")
    pillow("grey8_trns", Image.fromarray(pattern(1, 8, 4)[:, :, 0], "L"), "Grey", transparency=7)
    pillow("grey_alpha8", Image.fromarray(pattern(2, 8, 5), "LA"), "Grey")
    palette = Image.fromarray(rgb, "RGB").quantize(colors=16)
    pillow("palette", palette, "Rgb")
    pillow("palette_trns", palette, "Rgb", transparency=3)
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
            back = back[:, :, [2, 1, 0]]
        emit(name, back, 16, fmt)

    opencv("rgb16", pattern(3, 16, 8), "Rgb")
    opencv("rgba16", pattern(4, 16, 9), "Rgb")
    opencv("grey16", pattern(1, 16, 10), "Grey")
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")
    write_modes(os.path.join(out, "modes"))


if __name__ == "__main__":
    main()
