#!/usr/bin/python3
"""Writes the image folders of the session tests with Debian's python3-pil.

  session_images.py OUT_DIR
OUT_DIR/three:       three small PNG and JPEG images.
OUT_DIR/unsupported: files that are not images the run reads.
OUT_DIR/broken:      one good PNG and one corrupt JPEG.
OUT_DIR/first_unreadable: three unreadable files (empty, garbage, a PNG whose pixel data is
                     damaged) sorted before two good pictures.
OUT_DIR/none_readable: only unreadable files, one with a header the size pre-scan reads.
"""
import io
import os
import sys

from PIL import Image


def damaged_png(size):
    """A PNG whose header is sound and whose pixel data fails its checksum."""
    buf = io.BytesIO()
    Image.new("RGB", size, (9, 99, 199)).save(buf, format="PNG")
    data = bytearray(buf.getvalue())
    idat = data.index(b"IDAT") + 4
    for i in range(idat, idat + 8):
        data[i] ^= 0x5A
    return bytes(data)


def write_unreadable(folder):
    open(os.path.join(folder, "a0_empty.jpg"), "wb").close()
    with open(os.path.join(folder, "a1_garbage.png"), "wb") as fh:
        fh.write(bytes((i * 37 + 11) % 256 for i in range(600)))
    with open(os.path.join(folder, "a2_damaged.png"), "wb") as fh:
        fh.write(damaged_png((48, 40)))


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
    first_unreadable = os.path.join(out, "first_unreadable")
    none_readable = os.path.join(out, "none_readable")
    os.makedirs(first_unreadable, exist_ok=True)
    os.makedirs(none_readable, exist_ok=True)
    write_unreadable(first_unreadable)
    Image.new("RGB", (64, 48), (200, 30, 30)).save(os.path.join(first_unreadable, "b.png"))
    Image.new("RGB", (40, 32), (30, 200, 30)).save(os.path.join(first_unreadable, "c.jpg"), quality=90)
    write_unreadable(none_readable)
    with open(os.path.join(unsupported, "notes.txt"), "w") as fh:
        fh.write("not an image\n")


if __name__ == "__main__":
    main()
