"""The fake service's methods and data: tokens, sessions, stages, the dataset ds-1000 and its files.

`register` fills the fake's method and path tables; `set_base` gives the URL the sample image URLs
point at, and the directory where the sample JPEGs are made (with cjpeg) on first use.
"""

import base64
import json
import os
import subprocess
import threading
import time
import urllib.parse

DATASET_ID = 0x1000  # "ds-1000"
SAMPLE_COUNT = 237
SEQUENCES = ("drive_a", "drive_b")
LABELS = [
    {"id": 1, "dataset_id": DATASET_ID, "index": 0, "name": "car", "color": 255},
    {"id": 2, "dataset_id": DATASET_ID, "index": 1, "name": "person"},
    {"id": 3, "dataset_id": DATASET_ID, "index": 2, "name": "bike"},
    # A second label named "car": the later index is the one samples get.
    {"id": 4, "dataset_id": DATASET_ID, "index": 3, "name": "car"},
]
LABEL_CYCLE = ("car", "person", "bike")

TASK = {"id": 42, "name": "t", "type": "validation", "status": "running", "manage_type": None,
        "instance_type": "local", "date": "2024-05-01T10:20:30Z"}

_base = {"url": "http://127.0.0.1", "dir": "/tmp"}
_files_lock = threading.Lock()


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def mint_token(username, lifetime=86400):
    claims = {"exp": int(time.time()) + lifetime, "username": username, "server": "test"}
    return b64(b"{}") + "." + b64(json.dumps(claims).encode()) + ".sig"


def sample(k):
    """Sample k of ds-1000: two sequences, sizes of their own, one or two annotations."""
    seq = SEQUENCES[0] if k < 120 else SEQUENCES[1]
    frame = k if k < 120 else k - 120
    width, height = 64 + 16 * (k % 4), 48 + 16 * (k % 3)
    name = "%s_%06d.jpg" % (seq, frame)
    annotations = [{
        "label_name": LABEL_CYCLE[k % 3],
        "object_id": "o%d-0" % k,
        "box2d": {"x": 0.1 + 0.001 * (k % 7), "y": 0.2, "w": 0.4, "h": 0.3},
        # A label index of the service's own, which the label list replaces.
        "label_index": 99,
    }]
    if k % 2 == 0:
        annotations.append({
            "label_name": LABEL_CYCLE[(k + 1) % 3],
            "object_id": "o%d-1" % k,
            "box2d": {"x": 0.55, "y": 0.5, "w": 0.25, "h": 0.25},
            "polygon": [[[0.55, 0.5], [0.8, 0.5], [0.8, 0.75], [0.55, 0.75]]],
        })
    raw = {
        "id": k + 1, "group": "val", "sequence_name": seq, "image_name": name,
        "image_url": "%s/files/ds-1000/%s" % (_base["url"], name),
        "width": width, "height": height, "annotations": annotations,
    }
    # The second sequence leaves the frame number to be read from the image name.
    if k < 120:
        raw["frame_number"] = frame
    return raw


def sample_size(name):
    for k in range(SAMPLE_COUNT):
        s = sample(k)
        if s["image_name"] == name:
            return s["width"], s["height"]
    return None


# Two small datasets beside ds-1000: "ds-2000" holds samples that go wrong in a download (the
# second's image is no picture, the third has no image name), "ds-2001" pages for ever.
ODD_DATASET_ID = 0x2000
LOOP_DATASET_ID = 0x2001


def odd_samples():
    files = _base["url"] + "/files/"
    return [
        {"id": 1, "image_name": "first.jpg", "image_url": files + "ds-1000/drive_a_000000.jpg",
         "sensors": {"lidar.pcd": "UENEIGlubGluZQ=="}},
        {"id": 2, "sequence_name": "s", "image_url": files + "ds-2000/blob"},
        {"id": 3, "sequence_name": "s", "image_url": files + "ds-2000/picture"},
    ]


# "ds-3000": VELMORA_BENCH_FILES samples named f<k>.jpg, served from VELMORA_BENCH_FILES_URL (the
# client benchmark's loopback file server).
BENCH_DATASET_ID = 0x3000


def bench_page(params):
    count = int(os.environ.get("VELMORA_BENCH_FILES", "0"))
    url = os.environ.get("VELMORA_BENCH_FILES_URL", "")
    start = int((params.get("continue_token") or "b0")[1:])
    end = min(start + (params.get("limit") or 100), count)
    names = ["f%05d.jpg" % k for k in range(start, end)]
    page = {"samples": [{"id": k + 1, "image_name": n, "image_url": url + n} for k, n in zip(range(start, end), names)]}
    if end < count:
        page["continue_token"] = "b%d" % end
    return page


def samples_count(params):
    totals = {DATASET_ID: SAMPLE_COUNT, ODD_DATASET_ID: 3, LOOP_DATASET_ID: 5,
              BENCH_DATASET_ID: int(os.environ.get("VELMORA_BENCH_FILES", "0"))}
    return {"total": totals.get(params.get("dataset_id"), 0)}


def samples_list(params):
    if params.get("dataset_id") == ODD_DATASET_ID:
        return {"samples": odd_samples()}
    if params.get("dataset_id") == BENCH_DATASET_ID:
        return bench_page(params)
    if params.get("dataset_id") == LOOP_DATASET_ID:
        return {"samples": [sample(0)], "continue_token": "again"}
    if params.get("dataset_id") != DATASET_ID:
        return {"samples": []}
    start = int((params.get("continue_token") or "o0")[1:])
    limit = params.get("limit") or 100
    end = min(start + limit, SAMPLE_COUNT)
    page = {"samples": [sample(k) for k in range(start, end)]}
    if end < SAMPLE_COUNT:
        page["continue_token"] = "o%d" % end
    return page


def label_list(params):
    return LABELS if params.get("dataset_id") == DATASET_ID else []


def training_session(params):
    return {"id": params.get("trainer_session_id", 31), "trainer_id": 17, "model": "yolo", "name": "ts",
            "description": "",
            "params": {"model_params": {}, "dataset_params": {
                "dataset_id": DATASET_ID, "annotation_set_id": 5, "train_group_name": "train",
                "val_group_name": "val"}},
            "docker_task": TASK}


def validation_session(params):
    return {"id": params.get("validate_session_id", 31), "description": "", "dataset_id": DATASET_ID,
            "experiment_id": 17, "training_session_id": 31, "gt_annotation_set_id": 5,
            "params": {"model_params": {"validation": {"val_group": "val"}},
                       "validate_params": {"model": "best.onnx"}},
            "docker_task": TASK}


def jpeg_for(name):
    """The sample's JPEG, made once with cjpeg from a gradient of the sample's size."""
    size = sample_size(name)
    if size is None:
        return None
    path = os.path.join(_base["dir"], name)
    with _files_lock:
        if not os.path.exists(path):
            width, height = size
            pixels = bytes((x * 4 + y) % 256 for y in range(height) for x in range(width) for _ in range(3))
            ppm = b"P6 %d %d 255\n" % (width, height) + pixels
            jpeg = subprocess.run(["cjpeg", "-quality", "85"], input=ppm, capture_output=True, check=True).stdout
            with open(path + ".tmp", "wb") as f:
                f.write(jpeg)
            os.rename(path + ".tmp", path)
    with open(path, "rb") as f:
        return f.read()


def sample_file(url):
    name = urllib.parse.unquote(url.path[len("/files/ds-1000/"):])
    return jpeg_for(name) if "/" not in name else None


def odd_sample_file(url):
    name = url.path[len("/files/ds-2000/"):]
    if name == "picture":
        return jpeg_for("drive_a_000000.jpg")
    return b"not a picture" if name == "blob" else None


def model_bytes(url):
    query = urllib.parse.parse_qs(url.query)
    if "file" not in query or "training_session_id" not in query:
        return None
    return b"".join(b"%08d model %s\n" % (i, query["file"][0].encode()) for i in range(8000))


def register(methods, paths, prefixes):
    methods.update({
        "auth.login": lambda p: {"token": mint_token(p.get("username", ""))},
        "auth.refresh": lambda p: {"token": mint_token(p.get("username", ""))},
        "trainer.get": lambda p: {"id": 17, "project_id": 3, "name": "e", "description": ""},
        "trainer.session.get": training_session,
        "trainer.get_artifacts": lambda p: [{"name": "best.onnx", "modelType": "onnx"}],
        "validate.session.get": validation_session,
        "cloud.server.start": lambda p: {"id": 7, "val_session_id": 255},
        "validate.session.metrics": lambda p: "ok",
        "samples.count": samples_count,
        "samples.list": samples_list,
        "label.list": label_list,
        "status.stages": lambda p: TASK,
        "status.update": lambda p: TASK,
        "docker.update.status": lambda p: TASK,
        "job.run": lambda p: {"task_id": 42, "job_id": "j-1"},
    })
    paths["/download_model"] = model_bytes
    prefixes["/files/ds-1000/"] = sample_file
    prefixes["/files/ds-2000/"] = odd_sample_file


def set_base(url, directory):
    _base["url"] = url
    _base["dir"] = directory
    os.makedirs(directory, exist_ok=True)
