#!/usr/bin/python3
"""Derives the engine stand-ins' model files from the sample detector.

    make_models.py MODEL.onnx OUTPUT_DIR

OUTPUT_DIR receives:
  sample.engine            "ftrt" engine of the fake TensorRT shim (JSON I/O header + the ONNX model)
                           with a ZIP trailer holding velmora.json and labels.txt
  side/sample.engine       the same engine without a trailer, velmora.json and labels.txt beside it
  truncated.engine         sample.engine cut inside its ONNX model
"""
import io
import json
import os
import struct
import sys
import zipfile

import onnx

# ONNX element types to the shim's data-type codes (0 F32, 1 F16, 2 I8, 3 I32, other U8).
TRT_CODES = {onnx.TensorProto.FLOAT: 0, onnx.TensorProto.FLOAT16: 1, onnx.TensorProto.INT8: 2,
             onnx.TensorProto.INT32: 3, onnx.TensorProto.UINT8: 5}


def io_records(model):
    records = []
    for mode, values in ((1, model.graph.input), (2, model.graph.output)):
        for v in values:
            t = v.type.tensor_type
            dims = [d.dim_value if d.HasField("dim_value") else -1 for d in t.shape.dim]
            records.append({"name": v.name, "dims": dims, "dtype": TRT_CODES[t.elem_type], "mode": mode})
    return records


def ftrt_engine(model, onnx_bytes):
    header = json.dumps({"io": io_records(model)}).encode()
    return b"ftrt" + struct.pack("<I", len(header)) + header + onnx_bytes


def metadata_texts(model):
    props = {p.key: p.value for p in model.metadata_props}
    labels = json.loads(props.get("labels", "[]"))
    return props["velmora"], "".join(label + "\n" for label in labels)


def with_trailer(body, entries):
    """The body with a ZIP archive appended; offsets count from the start of the file (as zip -A)."""
    buf = io.BytesIO(body)
    buf.seek(0, io.SEEK_END)
    with zipfile.ZipFile(buf, "a", zipfile.ZIP_DEFLATED) as z:
        for name, text in entries:
            z.writestr(name, text)
    return buf.getvalue()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    model_path, out = sys.argv[1], sys.argv[2]
    onnx_bytes = open(model_path, "rb").read()
    model = onnx.load_from_string(onnx_bytes)
    velmora, labels = metadata_texts(model)
    engine = ftrt_engine(model, onnx_bytes)
    write(os.path.join(out, "sample.engine"), with_trailer(engine, [("velmora.json", velmora), ("labels.txt", labels)]))
    write(os.path.join(out, "side", "sample.engine"), engine)
    write(os.path.join(out, "side", "velmora.json"), velmora)
    write(os.path.join(out, "side", "labels.txt"), labels)
    write(os.path.join(out, "truncated.engine"), engine[: len(engine) - len(onnx_bytes) // 2])


if __name__ == "__main__":
    main()
