#!/usr/bin/python3
"""Writes the image files of the image-size lookup tests into DIR and prints, as one JSON object,
each ground-truth name that must get a size with the size PIL reads from the file it must come from."""
import json
import os
import sys

from PIL import Image


def picture(width, height, seed):
    image = Image.new("RGB", (width, height))
    image.putdata([((x * 7 + seed) % 256, (y * 5) % 256, seed % 256) for y in range(height) for x in range(width)])
    return image


def main(folder):
    os.makedirs(folder, exist_ok=True)
    expected = {}

    def save(file_name, image, names, **options):
        path = os.path.join(folder, file_name)
        image.save(path, **options)
        with Image.open(path) as back:
            for name in names:
                expected[name] = list(back.size)

    # The bare name misses, the ".jpg" candidate holds the picture.
    save("plain.jpg", picture(64, 48, 1), ["plain"], format="JPEG")
    # The name itself is the file; its stem gets the size too.
    save("exact.png", picture(33, 17, 2), ["exact.png", "exact"], format="PNG")
    # A directory part and ".png" in the name, ".PNG" on disk beside the images: the ninth candidate;
    # the stem gets the size too.
    save("x.PNG", picture(20, 30, 3), ["sub/x.png", "x"], format="PNG")
    # ".jpeg" is tried after ".jpg".
    save("photo.jpeg", picture(40, 40, 4), ["photo.txt", "photo"], format="JPEG")
    # Header segments past the first 64 KiB: a 300 KB ICC profile split over APP2 segments.
    save("profiled.jpg", picture(50, 70, 5), ["profiled.jpg", "profiled"], format="JPEG",
         icc_profile=bytes(range(256)) * 1200)
    # Formats the lookup does not read.
    picture(16, 16, 6).save(os.path.join(folder, "art.webp"), format="WEBP")
    picture(16, 16, 7).save(os.path.join(folder, "art.bmp"), format="BMP")
    with open(os.path.join(folder, "notes.jpg"), "w") as f:
        f.write("not a picture\n")
    # Outside the images folder: reachable only through "../" or an absolute name.
    save(os.path.join("..", "outside.jpg"), picture(24, 24, 8), [], format="JPEG")
    print(json.dumps(expected))


if __name__ == "__main__":
    main(sys.argv[1])
