#!/usr/bin/python3
"""Writes the image folders of the pipeline run tests with Debian's python3-pil.

  pipeline_images.py OUT_DIR
OUT_DIR/mixed: JPEG and PNG images of mixed sizes and modes, plus one corrupt JPEG.
OUT_DIR/many:  40 small PNG images.
"""
import os
import sys

from PIL import Image


def main():
    out = sys.argv[1]
    mixed = os.path.join(out, "mixed")
    many = os.path.join(out, "many")
    os.makedirs(mixed, exist_ok=True)
    os.makedirs(many, exist_ok=True)
    sizes = [(64, 48), (100, 80), (33, 17), (48, 64), (120, 90)]
    for i, (w, h) in enumerate(sizes):
        img = Image.new("RGB", (w, h), ((i * 40) % 256, 128, 200))
        img.save(os.path.join(mixed, f"photo{i}.jpg"), quality=90)
    for i, (w, h, mode) in enumerate([(50, 50, "RGB"), (77, 31, "RGBA"), (16, 96, "L"), (64, 64, "RGB")]):
        color = 90 if mode == "L" else (10, 200, 30, 255)[: len(mode)]
        Image.new(mode, (w, h), color).save(os.path.join(mixed, f"shot{i}.png"))
    with open(os.path.join(mixed, "broken.jpg"), "wb") as fh:
        fh.write(b"\xff\xd8\xff\xe0 this is not a jpeg")
    for i in range(40):
        Image.new("RGB", (24 + i % 5, 20), (i * 6, 50, 90)).save(os.path.join(many, f"f{i:02d}.png"))


if __name__ == "__main__":
    main()
