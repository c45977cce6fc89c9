#!/usr/bin/python3
"""Writes the image folders of the session tests with Debian's python3-pil.

  session_images.py OUT_DIR
OUT_DIR/three:       three small PNG and JPEG images.
OUT_DIR/unsupported: files that are not images the run reads.
OUT_DIR/broken:      one good PNG and one corrupt JPEG.
"""
import os
import sys

from PIL import Image


def main():
    out = sys.argv[1]
    three = os.path.join(out, "three")
    unsupported = os.path.join(out, "unsupported")
    os.makedirs(three, exist_ok=True)
    os.makedirs(unsupported, exist_ok=True)
    broken = os.path.join(out, "broken")
    os.makedirs(broken, exist_ok=True)
    Image.new("RGB", (20, 20), (1, 2, 3)).save(os.path.join(broken, "good.png"))
    with open(os.path.join(broken, "bad.jpg"), "wb") as fh:
        fh.write(b"\xff\xd8\xff\xe0 this is not a jpeg")
    Image.new("RGB", (64, 48), (200, 30, 30)).save(os.path.join(three, "a.png"))
    Image.new("RGB", (40, 72), (30, 200, 30)).save(os.path.join(three, "b.jpg"), quality=90)
    Image.new("L", (32, 32), 128).save(os.path.join(three, "c.png"))
    Image.new("RGB", (8, 8)).save(os.path.join(unsupported, "x.gif"))
    with open(os.path.join(unsupported, "notes.txt"), "w") as fh:
        fh.write("not an image\n")


if __name__ == "__main__":
    main()
