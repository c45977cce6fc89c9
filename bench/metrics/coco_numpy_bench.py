"""Times the numpy COCO reference on a data set written by coco_bench; prints the seconds and the
twelve summary values as JSON on one line."""

import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "metrics", "tests", "interop"))
import coco_reference as ref  # noqa: E402


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    images = []
    for im in data["images"]:
        images.append({
            "dets": [{"box": d[:4], "cat": int(d[4]), "score": np.float32(d[5])} for d in im["dets"]],
            "truths": [{"box": t[:4], "cat": int(t[4]), "crowd": bool(t[5])} for t in im["truths"]],
        })
    start = time.perf_counter()
    summary, _ = ref.evaluate(images, data["categories"])
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "summary": summary}))


if __name__ == "__main__":
    main()
