#!/usr/bin/python3
"""Writes pictures a folder of real photographs holds besides plain baseline JPEGs.

  odd_pictures.py OUT_DIR PICTURE
From PICTURE (a baseline JPEG) and Debian's python3-pil and cjpeg:
  progressive.jpg  cjpeg -progressive
  cmyk.jpg         Pillow, four components
  empty.jpg        0 bytes
  zero-size.jpg    PICTURE with 0x0 in its frame header
  truncated.jpg    the first 40 % of PICTURE's bytes (well above 1000)
  rgba.png         RGBA, 1280x720 (the largest size of the sample, so that 4 bytes a pixel would not fit)
  grey16.png       16-bit grey, 1280x720
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image


def main():
    out, picture = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    data = open(picture, "rb").read()
    image = Image.open(picture).convert("RGB")

    ppm = os.path.join(out, "source.ppm")
    image.save(ppm)
    subprocess.run(["cjpeg", "-progressive", "-outfile", os.path.join(out, "progressive.jpg"), ppm], check=True)
    os.remove(ppm)
    image.convert("CMYK").save(os.path.join(out, "cmyk.jpg"), quality=90)
    open(os.path.join(out, "empty.jpg"), "wb").close()

    sof = 2
    while data[sof + 1] != 0xC0:  # walk the segments to the baseline frame header
        sof += 2 + int.from_bytes(data[sof + 2 : sof + 4], "big")
    zero = bytearray(data)
    zero[sof + 5 : sof + 9] = b"\x00\x00\x00\x00"  # height, width
    open(os.path.join(out, "zero-size.jpg"), "wb").write(bytes(zero))
    cut = data[: len(data) * 2 // 5]
    assert len(cut) >= 1000
    open(os.path.join(out, "truncated.jpg"), "wb").write(cut)

    rng = np.random.default_rng(5)
    rgba = rng.integers(0, 256, size=(720, 1280, 4), dtype=np.uint8)
    Image.fromarray(rgba, "RGBA").save(os.path.join(out, "rgba.png"))
    grey = rng.integers(0, 65536, size=(720, 1280), dtype=np.uint16)
    Image.fromarray(grey).save(os.path.join(out, "grey16.png"))
    assert Image.open(os.path.join(out, "grey16.png")).mode in ("I", "I;16")


if __name__ == "__main__":
    main()
