#!/usr/bin/python3
"""Writes small JPEG and PNG files carrying an EXIF Orientation, written by Pillow.

usage: make_exif_fixtures.py OUTDIR
Makes OUTDIR/orient_<v>.jpg and OUTDIR/orient_<v>.png for v in 0..9 (0 and 9 lie outside the
EXIF range), plus OUTDIR/orient_none.jpg without EXIF.
"""
import os
import sys

from PIL import Image


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    image = Image.new("RGB", (24, 16), (200, 30, 90))
    for v in range(10):
        exif = Image.Exif()
        exif[0x0112] = v
        image.save(os.path.join(out, "orient_%d.jpg" % v), exif=exif.tobytes())
        image.save(os.path.join(out, "orient_%d.png" % v), exif=exif.tobytes())
    image.save(os.path.join(out, "orient_none.jpg"))


if __name__ == "__main__":
    main()
