#!/usr/bin/python3
"""`velmora-profiler report` against tools we did not write.

1. A trace written by the pipeline's writer: the per-stage means of `report --json` equal those
   computed from `protoc --decode` of the same file (with the report's trimming of the first and
   last five slices of a stage that has twenty or more).
2. `report --json` parsed by jq and by json, and `report --yaml` parsed by python3-yaml, give the
   same document.
3. A trace built by python3-protobuf is reported with the expected frame count and stage counts.

Usage: report_interop_test.py PROFILER TRACE_PROBE PERFETTO_PROTO METRICS_INTEROP_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

import yaml


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def trimmed_means(slices):
    by_name = {}
    for name, start, end in slices:
        by_name.setdefault(name, []).append((start, end))
    means = {}
    for name, group in by_name.items():
        group.sort()
        if len(group) >= 20:
            group = group[5:-5]
        ms = [max(end - start, 0) / 1e6 for start, end in group]
        means[name] = round(sum(ms) / len(ms), 4)
    return means


def protoc_slices(proto, path):
    import re
    with open(path, "rb") as f:
        text = run(["protoc", f"--proto_path={os.path.dirname(proto)}", "--decode=perfetto.protos.Trace",
                    os.path.basename(proto)], stdin=f, cwd=os.path.dirname(proto)).decode()
    stacks, out = {}, []
    for p in re.split(r"^packet \{", text, flags=re.M)[1:]:
        ts = re.search(r"^  timestamp: (\d+)", p, re.M)
        kind = re.search(r"^    type: (\w+)", p, re.M)
        uuid = re.search(r"^    track_uuid: (\d+)", p, re.M)
        if not (ts and kind and uuid):
            continue
        name = re.search(r'^    name: "([^"]*)"', p, re.M)
        stack = stacks.setdefault(uuid.group(1), [])
        if kind.group(1) == "TYPE_SLICE_BEGIN":
            stack.append((name.group(1) if name else "", int(ts.group(1))))
        elif kind.group(1) == "TYPE_SLICE_END" and stack:
            n, start = stack.pop()
            out.append((n, start, int(ts.group(1))))
    stages = {"capture", "preprocess", "infer_wait", "postprocess", "mask_encode", "infer_submit", "model_decode",
              "copy_from_device", "materialize_masks"}
    return [s for s in out if s[0] in stages]


def check_documents(profiler, path):
    doc_json = run([profiler, "report", path, "--json"])
    via_jq = json.loads(run(["jq", "-S", "."], input=doc_json))
    via_json = json.loads(doc_json)
    via_yaml = yaml.safe_load(run([profiler, "report", path, "--yaml"]))
    assert via_jq == via_json == via_yaml, "JSON and YAML documents differ"
    return via_json


def main():
    profiler, probe, proto, metrics_interop = (os.path.abspath(a) for a in sys.argv[1:5])
    with tempfile.TemporaryDirectory() as tmp:
        ours = os.path.join(tmp, "ours.pftrace")
        run([probe, "--write-sample", ours])
        doc = check_documents(profiler, ours)
        expected = trimmed_means(protoc_slices(proto, ours))
        got = {n: s["mean_ms"] for n, s in doc["timing"]["trace"]["stages"].items()}
        assert set(got) == set(expected), (got, expected)
        for n in got:
            assert abs(got[n] - expected[n]) < 1e-9, (n, got[n], expected[n])
        text = run([profiler, "report", ours]).decode()
        assert "  Frames: 40\n" in text and "  Stage timing (steady-state, ms)\n" in text, text

        sys.dont_write_bytecode = True
        sys.path.insert(0, metrics_interop)
        import trace_interop_test as built  # the python3-protobuf trace builder
        pb = built.compile_schema(proto, tmp)
        data, _ = built.build_trace(pb)
        theirs = os.path.join(tmp, "python.pftrace")
        with open(theirs, "wb") as f:
            f.write(data)
        doc = check_documents(profiler, theirs)
        trace = doc["timing"]["trace"]
        assert trace["frame_count"] == 30, trace["frame_count"]
        assert {n: s["count"] for n, s in trace["stages"].items()} == {
            "capture": 20, "preprocess": 20, "infer_submit": 20, "model_decode": 20}, trace["stages"]
        assert [s["stage"] for s in doc["timing"]["concurrency"]["stages"]] == [
            "capture", "preprocess", "inference", "model_decode"]
    print("report interop: ok")


if __name__ == "__main__":
    main()
