#!/usr/bin/python3
"""The trace reader against traces it did not write, and the pipeline's writer against protoc.

1. A trace built with python3-protobuf from Perfetto's public schema (stage slices with frame ids,
   end-to-end instants, a pipeline configuration, queue counters at counter_value 30, system
   instants) is read by the reader with the expected slices and timings.
2. A trace written by the pipeline's own writer is decoded by `protoc --decode`; the per-stage
   mean durations computed from protoc's text equal those the reader finds.

Usage: trace_interop_test.py TRACE_PROBE PERFETTO_PROTO
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def compile_schema(proto, out_dir):
    subprocess.run(["protoc", f"--proto_path={os.path.dirname(proto)}", f"--python_out={out_dir}", proto], check=True)
    sys.path.insert(0, out_dir)
    import perfetto_trace_pb2  # noqa: E402
    return perfetto_trace_pb2


def build_trace(pb):
    trace = pb.Trace()

    def packet():
        return trace.packet.add()

    def descriptor(uuid, name):
        p = packet()
        p.track_descriptor.uuid = uuid
        p.track_descriptor.name = name

    def event(ts, kind, uuid, name=None, uints=(), doubles=(), strings=(), counter=None):
        p = packet()
        p.timestamp = ts
        p.trusted_packet_sequence_id = 1
        e = p.track_event
        e.type = kind
        e.track_uuid = uuid
        if name is not None:
            e.name = name
        for k, v in uints:
            a = e.debug_annotations.add()
            a.name = k
            a.uint_value = v
        for k, v in doubles:
            a = e.debug_annotations.add()
            a.name = k
            a.double_value = v
        for k, v in strings:
            a = e.debug_annotations.add()
            a.name = k
            a.string_value = v
        if counter is not None:
            e.counter_value = counter

    begin, end, instant, counter = 1, 2, 3, 4
    tracks = {"capture": 11, "preprocess": 12, "infer_submit": 13, "model_decode": 14}
    for name, uuid in tracks.items():
        descriptor(uuid, f"{name} worker")
    descriptor(20, "frame_e2e")
    descriptor(21, "pipeline.config")
    descriptor(22, "queue.preprocessed")
    descriptor(23, "system.cpu_pct")
    event(1, instant, 21, "pipeline_config",
          uints=[("capture_depth", 2), ("preprocess_depth", 2), ("pipeline_slots", 3), ("inflight_cap", 2),
                 ("postprocess_depth", 1), ("decoder_count", 1), ("mask_depth", 0), ("host_cores", 8)],
          strings=[("timing_basis", "opaque")])
    durations = {"capture": 3_000_000, "preprocess": 2_000_000, "infer_submit": 9_000_000, "model_decode": 1_000_000}
    expected_slices = []
    t = 1_000_000_000
    for frame in range(30):
        start = t + frame * 20_000_000
        for stage, dur in durations.items():
            d = dur + frame * 1000
            event(start, begin, tracks[stage], stage, uints=[("frame_id", frame)])
            event(start + d, end, tracks[stage])
            expected_slices.append([frame, stage, start, start + d])
            start += d
        event(start, instant, 20, "frame_e2e", uints=[("frame_id", frame), ("e2e_us", 15_000 + frame)])
        event(start, counter, 22, counter=frame % 4)
        event(start, instant, 23, f"CPU {frame}.5%")
    return trace.SerializeToString(), expected_slices


def probe(tool, path):
    out = subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def check_python_built_trace(tool, pb, tmp):
    data, expected_slices = build_trace(pb)
    path = os.path.join(tmp, "python.pftrace")
    with open(path, "wb") as f:
        f.write(data)
    got = probe(tool, path)
    assert got["timing_basis"] == "opaque", got["timing_basis"]
    assert got["capture_depth"] == 2 and got["inflight_cap"] == 2 and got["host_cores"] == 8
    assert got["stage_slices"] == expected_slices, "stage slices differ"
    assert [f[0] for f in got["frame_e2e"]] == list(range(30))
    assert [f[2] for f in got["frame_e2e"]] == [15_000 + i for i in range(30)]
    assert [d for _, d in got["queue_depth_series"]["preprocessed"]] == [i % 4 for i in range(30)]
    assert [v for _, v in got["system_series"]["cpu_pct"]] == [i + 0.5 for i in range(30)]


def protoc_stage_means(proto, path):
    with open(path, "rb") as f:
        text = subprocess.run(["protoc", f"--proto_path={os.path.dirname(proto)}", "--decode=perfetto.protos.Trace",
                               os.path.basename(proto)], stdin=f, check=True, capture_output=True,
                              cwd=os.path.dirname(proto)).stdout.decode()
    # One packet per "packet {" block; pair BEGIN and END per track uuid.
    packets = re.split(r"^packet \{", text, flags=re.M)[1:]
    open_slices, durations = {}, {}
    for p in packets:
        ts = re.search(r"^  timestamp: (\d+)", p, re.M)
        kind = re.search(r"^    type: (\w+)", p, re.M)
        uuid = re.search(r"^    track_uuid: (\d+)", p, re.M)
        if not (ts and kind and uuid):
            continue
        name = re.search(r'^    name: "([^"]*)"', p, re.M)
        stack = open_slices.setdefault(uuid.group(1), [])
        if kind.group(1) == "TYPE_SLICE_BEGIN":
            stack.append((name.group(1) if name else "", int(ts.group(1))))
        elif kind.group(1) == "TYPE_SLICE_END" and stack:
            n, start = stack.pop()
            durations.setdefault(n, []).append(int(ts.group(1)) - start)
    return {n: sum(v) / len(v) / 1e6 for n, v in durations.items()}


def check_our_writer_against_protoc(tool, proto, tmp):
    path = os.path.join(tmp, "ours.pftrace")
    subprocess.run([tool, "--write-sample", path], check=True)
    expected = protoc_stage_means(proto, path)
    got = probe(tool, path)
    means = {}
    for _, name, start, end in got["stage_slices"]:
        means.setdefault(name, []).append(end - start)
    means = {n: sum(v) / len(v) / 1e6 for n, v in means.items()}
    assert set(means) == {"capture", "preprocess", "infer_submit", "model_decode"}, means
    for n, m in means.items():
        assert abs(m - expected[n]) < 1e-9, (n, m, expected[n])


def main():
    tool, proto = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        pb = compile_schema(proto, tmp)
        check_python_built_trace(tool, pb, tmp)
        check_our_writer_against_protoc(tool, proto, tmp)
    print("trace interop: ok")


if __name__ == "__main__":
    main()
