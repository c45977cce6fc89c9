#!/usr/bin/python3
"""The chart set of real runs, checked with tools we did not write, and drawn by ApexCharts.

Inputs: the generated sample run (22 images), the same images copied 20 times and run with
--layer-profile, and a trace built by python3-protobuf with inference phases, mask
materialisation, power, temperature, a GPU load and a counter whose name holds a slash.

1. The file lists, in order.
2. Every document read by json with object_pairs_hook: the builders' key orders, every number a
   float, no NaN.
3. Against python3-protobuf's reading of the same trace: the per-second frame counts, the
   end-to-end latencies and the queue depth counters. Against DuckDB: the confusion matrix's column
   totals are the ground-truth boxes per label. Against metrics.yaml: the score histogram sums to
   the '0.10' totals.
4. chart_render.mjs draws every file with ApexCharts in chromium-headless-shell; the PNGs stay in
   OUT_DIR.

Usage: charts_interop_test.py CHART_TOOL PROFILER MAKE_SAMPLE TABLE_TOOL PERFETTO_PROTO INTEROP_DIR OUT_DIR
  CHART_TOOL is run as CHART_TOOL PREDICTIONS GROUND_TRUTH TRACE OUTDIR --charts DIR.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

ACCURACY = ["da_detection_mean_average_precision", "db_detection_metrics", "de_detection_precision_recall",
            "df_detection_f1_curve", "di_detection_class_metrics", "dc_deployment_classifications",
            "dd_detection_confusion_matrix_score50", "dj_tp_fp_scores_score10"]
INLINE = ["t_inline_timings", "t_inline_timings_summary", "t_throughput"]
SAMPLE_22 = ACCURACY + INLINE + [
    "t_latency", "t_latency_summary", "t_concurrency", "t_worker_occupancy", "t_queue_depth", "t_cpu_utilization",
    "t_cpu_utilization_summary", "t_memory_usage", "t_memory_usage_summary"]
REPEATED = ACCURACY + INLINE + [
    "t_fps_series", "t_fps_summary", "t_latency", "t_latency_summary", "t_concurrency", "t_op_breakdown",
    "t_worker_occupancy", "t_queue_depth", "t_cpu_utilization", "t_cpu_utilization_summary", "t_memory_usage",
    "t_memory_usage_summary"]
PYTHON_BUILT = ACCURACY + INLINE + [
    "t_latency", "t_latency_summary", "t_concurrency", "t_inference_breakdown", "t_inference_phase_breakdown",
    "t_postprocess_breakdown", "t_worker_occupancy", "t_queue_depth", "t_sys_a_b", "t_sys_a_b_summary",
    "t_cpu_utilization", "t_cpu_utilization_summary", "t_sys_gpu_load", "t_sys_gpu_load_summary", "t_power_usage",
    "t_power_summary", "t_temperature", "t_temperature_summary"]

# Key orders of the four builders: (key, required) in order; the extra keys some charts add come last.
BUILDER_KEYS = {
    "bar": [("chart", 1), ("title", 1), ("series", 1), ("xaxis", 1), ("dataLabels", 1), ("legend", 1),
            ("plotOptions", 1), ("yaxis", 0), ("subtitle", 0)],
    "line": [("chart", 1), ("title", 1), ("series", 1), ("dataLabels", 1), ("legend", 1), ("stroke", 1),
             ("xaxis", 1), ("yaxis", 0), ("subtitle", 0)],
    "radar": [("chart", 1), ("title", 1), ("series", 1), ("labels", 1), ("yaxis", 1), ("dataLabels", 1),
              ("legend", 1), ("subtitle", 0)],
    "heatmap": [("chart", 1), ("title", 1), ("series", 1), ("xaxis", 1), ("yaxis", 1), ("dataLabels", 1),
                ("subtitle", 0)],
}
EXTRA_KEYS = {"t_throughput": ["colors", "_bar_colors", "_stage_basis", "_effective_parallelism"],
              "t_concurrency": ["_busy_frac"]}


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


class Ordered:
    """A JSON object read with object_pairs_hook: its keys in file order."""

    def __init__(self, pairs):
        self.keys = [k for k, _ in pairs]
        self.values = dict(pairs)

    def __getitem__(self, k):
        return self.values[k]

    def get(self, k, default=None):
        return self.values.get(k, default)

    def __contains__(self, k):
        return k in self.values


def read_document(path):
    def no_int(text):
        raise AssertionError(f"{path}: integer number {text}")

    def no_constant(text):
        raise AssertionError(f"{path}: {text} in a chart document")

    with open(path, encoding="utf-8") as f:
        return json.load(f, object_pairs_hook=Ordered, parse_int=no_int, parse_constant=no_constant)


def check_keys(name, doc):
    kind = doc["chart"]["type"]
    expected = [k for k, required in BUILDER_KEYS[kind] if required or k in doc] + EXTRA_KEYS.get(name, [])
    assert doc.keys == expected, f"{name}: keys {doc.keys}, expected {expected}"
    for obj in [doc["title"]] + ([doc["subtitle"]] if "subtitle" in doc else []):
        assert obj.keys == ["text"], f"{name}: text object {obj.keys}"
    if kind in ("bar", "line", "heatmap"):
        for s in doc["series"]:
            want = ["name", "data", "color"] if "color" in s else ["name", "data"]
            assert s.keys == want, f"{name}: series keys {s.keys}"
    if kind == "bar":
        assert doc["xaxis"].keys in (["categories"], ["categories", "title"]), (name, doc["xaxis"].keys)
        assert doc["plotOptions"]["bar"].keys == ["distributed", "horizontal"], name
        if "yaxis" in doc:
            assert doc["yaxis"].keys == [k for k in ("title", "min", "max") if k in doc["yaxis"]], name
    if kind == "line":
        assert doc["xaxis"].keys[0] == "type" and doc["xaxis"]["type"] == "numeric", name
        for s in doc["series"]:
            for p in s["data"]:
                assert p.keys == ["x", "y"], f"{name}: point keys {p.keys}"


def chart_set(tool, predictions, truth, trace, out_dir):
    charts = os.path.join(out_dir, "charts")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    out = run([tool, predictions, truth, trace, os.path.join(out_dir, "validation"), "--charts", charts],
              text=True).stdout
    # The tool names each chart file on a line "chart NAME" as it writes it.
    order = [line.split()[1][:-5] for line in out.splitlines() if line.startswith("chart ")]
    docs = {}
    for f in os.listdir(charts):
        assert f.endswith(".json"), f
        docs[f[:-5]] = read_document(os.path.join(charts, f))
    return charts, docs, order


def check_set(what, docs, expected, written_order):
    assert sorted(docs) == sorted(expected), f"{what}: files {sorted(docs)}, expected {sorted(expected)}"
    assert written_order == expected, f"{what}: order {written_order}"
    for name, doc in docs.items():
        check_keys(name, doc)


# ---- the trace as python3-protobuf reads it ----

def trace_readout(pb, path):
    trace = pb.Trace()
    with open(path, "rb") as f:
        trace.ParseFromString(f.read())
    names = {}
    for p in trace.packet:
        if p.HasField("track_descriptor"):
            names[p.track_descriptor.uuid] = p.track_descriptor.name
    frames, queues = [], {}
    for p in trace.packet:
        if not p.HasField("track_event"):
            continue
        e = p.track_event
        track = names.get(e.track_uuid, "")
        if track == "frame_e2e" and e.type == pb.TrackEvent.TYPE_INSTANT:
            e2e = [a.uint_value for a in e.debug_annotations if a.name == "e2e_us"]
            if e2e:
                frames.append((p.timestamp, e2e[0]))
        elif track.startswith("queue.") and track != "queue.stats" and e.type == pb.TrackEvent.TYPE_COUNTER:
            queues.setdefault(track[len("queue."):], []).append(e.counter_value)
    frames.sort(key=lambda f: f[0])
    return frames, queues


def per_second_counts(frames):
    t0, span = frames[0][0], frames[-1][0] - frames[0][0]
    if span < 2_000_000_000:
        return None
    buckets = [0] * (span // 1_000_000_000 + 1)
    for ts, _ in frames:
        buckets[(ts - t0) // 1_000_000_000] += 1
    return buckets[:-1]


def line_ys(doc, series):
    return [p["y"] for p in doc["series"][series]["data"]]


def check_against_trace(what, docs, pb, trace_path):
    frames, queues = trace_readout(pb, trace_path)
    counts = per_second_counts(frames)
    if counts is None:
        assert "t_fps_series" not in docs, what
    else:
        assert line_ys(docs["t_fps_series"], 0) == [float(c) for c in counts], (what, counts)
        print(f"{what}: FPS buckets {counts} equal the trace's per-second frame counts")
    assert line_ys(docs["t_latency"], 0) == [e2e / 1000.0 for _, e2e in frames], f"{what}: latency"
    q = docs["t_queue_depth"]
    assert [s["name"] for s in q["series"]] == sorted(queues), (what, sorted(queues))
    for i, channel in enumerate(sorted(queues)):
        assert line_ys(q, i) == [float(v) for v in queues[channel]], f"{what}: queue {channel}"
        assert [p["x"] for p in q["series"][i]["data"]] == [float(k) for k in range(len(queues[channel]))]
    print(f"{what}: {len(frames)} latencies and {len(queues)} queue channels equal the trace's")


def duckdb_boxes_per_label(interop_dir, truth):
    script = """
const { createRequire } = require('node:module');
const req = createRequire(process.argv[1] + '/package.json');
const { DuckDBInstance } = req('@duckdb/node-api');
(async () => {
  const c = await (await DuckDBInstance.create(':memory:')).connect();
  const r = await c.runAndReadAll(`SELECT label, count(box2d)::INTEGER AS n FROM read_parquet('${process.argv[2]}') WHERE box2d IS NOT NULL
                                   GROUP BY label`);
  console.log(JSON.stringify(Object.fromEntries(r.getRowObjects().map((o) => [o.label, o.n]))));
})();
"""
    if not shutil.which("node") or not os.path.isdir(os.path.join(interop_dir, "node_modules", "@duckdb", "node-api")):
        return None
    return json.loads(run(["node", "-e", script, interop_dir, truth], text=True).stdout)


def check_confusion_totals(docs, interop_dir, truth):
    boxes = duckdb_boxes_per_label(interop_dir, truth)
    if boxes is None:
        print("SKIP: @duckdb/node-api is not installed; confusion totals not checked")
        return
    dd = docs["dd_detection_confusion_matrix_score50"]
    labels = dd["xaxis"]["categories"]
    totals = {label: sum(row["data"][g] for row in dd["series"]) for g, label in enumerate(labels)}
    del totals["background"]
    assert totals == {k: float(v) for k, v in boxes.items()}, (totals, boxes)
    print(f"confusion matrix column totals equal DuckDB's boxes per label: {boxes}")


def check_histogram_totals(docs, validation_dir):
    path = os.path.join(validation_dir, "metrics.yaml")
    if not os.path.exists(path):
        print("SKIP: the chart tool wrote no metrics.yaml; histogram totals not checked")
        return
    import yaml
    with open(path) as f:
        totals = yaml.safe_load(f)["deployment"]["score_thresholds"]["0.10"]["totals"]
    dj = docs["dj_tp_fp_scores_score10"]
    sums = [sum(s["data"]) for s in dj["series"]]
    want = [float(totals[k]) for k in ("tp", "cfp", "lfp")]
    assert sums == want, (sums, totals)
    print(f"score histogram sums {sums} equal metrics.yaml's '0.10' tp, cfp, lfp")


# ---- a trace whose frames lie years apart ----

def check_far_apart_frames(pb, profiler, tmp):
    """Frames at 1 ns and at today's wall clock: `report` leaves the frame rates out with one WARN."""
    import resource
    import time
    trace = pb.Trace()
    d = trace.packet.add()
    d.track_descriptor.uuid = 20
    d.track_descriptor.name = "frame_e2e"
    for ts in (1, time.time_ns()):
        p = trace.packet.add()
        p.timestamp = ts
        p.trusted_packet_sequence_id = 1
        p.track_event.type = pb.TrackEvent.TYPE_INSTANT
        p.track_event.track_uuid = 20
        p.track_event.name = "frame_e2e"
        for k, v in (("frame_id", 0), ("e2e_us", 1500)):
            a = p.track_event.debug_annotations.add()
            a.name = k
            a.uint_value = v
    path = os.path.join(tmp, "far-apart.pftrace")
    with open(path, "wb") as f:
        f.write(trace.SerializeToString())

    def limit_memory():  # a bucket per second since 1970 would need 14 GB
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    # AddressSanitizer reserves terabytes of address space for its shadow, so a sanitized build
    # runs without the limit (the bucket cap is still checked by the output below).
    sanitized = "libasan" in subprocess.run(["ldd", profiler], capture_output=True, text=True).stdout
    done = subprocess.run([profiler, "report", path, "--json"], capture_output=True, text=True,
                          preexec_fn=None if sanitized else limit_memory)
    assert done.returncode == 0, (done.returncode, done.stderr)
    timing = json.loads(done.stdout)["timing"]["trace"]
    assert timing["frame_count"] == 2 and "fps" not in timing, timing
    warns = [line for line in done.stderr.splitlines() if "WARN" in line]
    seconds = (time.time_ns() - 1) // 1_000_000_000
    assert len(warns) == 1 and "Frame times span" in warns[0] and "frame rates left out" in warns[0], warns
    assert abs(int(warns[0].split("span ")[1].split()[0]) - seconds) < 600, warns
    print(f"{os.path.getsize(path)}-byte trace with frames {seconds} s apart: report exit 0, no fps, {warns[0]!r}")


# ---- the Python-built trace ----

def python_built_trace(pb):
    sys.dont_write_bytecode = True
    sys.path.insert(0, HERE)
    import trace_interop_test as built
    data, _ = built.build_trace(pb)
    trace = pb.Trace()
    trace.ParseFromString(data)

    def descriptor(uuid, name):
        p = trace.packet.add()
        p.track_descriptor.uuid = uuid
        p.track_descriptor.name = name

    def event(ts, kind, uuid, name=None, frame=None):
        p = trace.packet.add()
        p.timestamp = ts
        p.trusted_packet_sequence_id = 1
        p.track_event.type = kind
        p.track_event.track_uuid = uuid
        if name is not None:
            p.track_event.name = name
        if frame is not None:
            a = p.track_event.debug_annotations.add()
            a.name = "frame_id"
            a.uint_value = frame

    begin, end, instant = 1, 2, 3
    descriptor(40, "inference")
    descriptor(41, "materialize_masks worker")
    system = {"power.cpu_w": ("CPU {:.2f}W", 2.0), "power.gpu_w": ("GPU {:.2f}W", 1.0),
              "temp.cpu_max_mc": ("CPU max {:.0f}°C", 48.0), "gpu_load_pct": ("GPU {:.1f}%", 30.0),
              "a/b_pct": ("A/B {:.1f}%", 5.0)}
    for i, key in enumerate(system):
        descriptor(50 + i, "system." + key)
    t = 5_000_000_000
    for frame in range(30):
        start = t + frame * 20_000_000
        for name, dur in (("input_copy", 400_000), ("invoke", 6_000_000), ("output_copy", 300_000)):
            event(start, begin, 40, name, frame)
            event(start + dur + frame * 100, end, 40)
            start += dur + frame * 100
        event(start, begin, 41, "materialize_masks", frame)
        event(start + 700_000, end, 41)
        for i, (key, (text, base)) in enumerate(system.items()):
            event(t + frame * 20_000_000, instant, 50 + i, text.format(base + frame % 3))
    return trace.SerializeToString()


def check_python_built_charts(docs):
    """What the Python-built trace holds, as the breakdown and telemetry charts must show it."""
    phases = {"input_copy": 400_000, "invoke": 6_000_000, "output_copy": 300_000}
    means = {n: sum((d + f * 100) / 1e6 for f in range(30)) / 30 for n, d in phases.items()}
    b = docs["t_inference_breakdown"]
    assert b["xaxis"]["categories"] == ["input_copy", "output_copy", "invoke"], b["xaxis"]["categories"]
    for got, name in zip(b["series"][0]["data"], b["xaxis"]["categories"]):
        assert abs(got - means[name]) < 1e-12, (name, got, means[name])
    p = docs["t_inference_phase_breakdown"]
    assert p["subtitle"]["text"] == ("Per-phase device timing distribution · phases: "
                                     "H2D=input_copy · Compute=invoke · D2H=output_copy"), p["subtitle"]["text"]
    assert docs["t_postprocess_breakdown"]["xaxis"]["categories"] == ["materialize_masks"]
    assert abs(docs["t_postprocess_breakdown"]["series"][0]["data"][0] - 0.7) < 1e-12
    assert [s["name"] for s in docs["t_power_usage"]["series"]] == ["CPU", "GPU"]
    assert docs["t_power_usage"]["title"]["text"] == "Power usage over time (W)"
    assert docs["t_power_usage"]["yaxis"]["title"]["text"] == "Watts"
    assert docs["t_temperature"]["series"][0]["name"] == "CPU max"
    assert docs["t_sys_gpu_load"]["title"]["text"] == "Gpu Load usage over time (%)"
    assert docs["t_sys_a_b"]["title"]["text"] == "A/b usage over time (%)"
    assert [p["y"] for p in docs["t_sys_a_b"]["series"][0]["data"]] == [5.0 + f % 3 for f in range(30)]
    print("python: breakdown means, phase labels and telemetry groups are the trace's")


def main():
    tool, profiler, make_sample, table_tool, proto, interop_dir, out_dir = (os.path.abspath(a) for a in sys.argv[1:8])
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["protoc", f"--proto_path={os.path.dirname(proto)}", f"--python_out={tmp}", proto], check=True)
        sys.path.insert(0, tmp)
        import perfetto_trace_pb2 as pb
        check_far_apart_frames(pb, profiler, tmp)
        if not os.path.exists("/usr/local/lib/libonnxruntime.so.1"):
            print("SKIP: ONNX Runtime is not installed")
            return SKIP

        sample = os.path.join(tmp, "sample")
        run(["/usr/bin/python3", make_sample, "--output", sample, "--table-tool", table_tool])
        model, truth = os.path.join(sample, "model.onnx"), os.path.join(sample, "ground_truth.parquet")
        run22 = os.path.join(tmp, "run22")
        run([profiler, "bench-internal", "--model", model, "--images", os.path.join(sample, "images"), "-o", run22])
        repeated_images = os.path.join(tmp, "repeated")
        os.makedirs(repeated_images)
        for copy in range(20):
            for f in os.listdir(os.path.join(sample, "images")):
                shutil.copy(os.path.join(sample, "images", f), os.path.join(repeated_images, f"r{copy:02d}_{f}"))
        run_repeated = os.path.join(tmp, "repeated-run")
        run([profiler, "bench-internal", "--model", model, "--images", repeated_images, "-o", run_repeated,
             "--layer-profile"])
        python_trace = os.path.join(tmp, "python.pftrace")
        with open(python_trace, "wb") as f:
            f.write(python_built_trace(pb))

        predictions = os.path.join(run22, "predictions.parquet")
        cases = [("sample", os.path.join(run22, "trace.pftrace"), SAMPLE_22),
                 ("repeated", os.path.join(run_repeated, "trace.pftrace"), REPEATED),
                 ("python", python_trace, PYTHON_BUILT)]
        render_status = 0
        for what, trace, expected in cases:
            case_dir = os.path.join(out_dir, what)
            charts, docs, order = chart_set(tool, predictions, truth, trace, case_dir)
            check_set(what, docs, expected, order)
            print(f"{what}: {len(docs)} chart files in order, key orders and float numbers hold")
            if what == "python":
                check_python_built_charts(docs)
            else:
                check_against_trace(what, docs, pb, trace)
            check_confusion_totals(docs, interop_dir, truth)
            check_histogram_totals(docs, os.path.join(case_dir, "validation"))
            if not shutil.which("node"):
                print("SKIP: node is not installed; charts not drawn")
                render_status = SKIP
                continue
            status = subprocess.run(["node", os.path.join(HERE, "chart_render.mjs"), charts,
                                     os.path.join(case_dir, "png"), interop_dir]).returncode
            if status == SKIP:
                render_status = SKIP
            elif status != 0:
                print(f"FAIL: {what}: rendering failed")
                return 1
    print("charts interop: ok" if render_status == 0 else "charts interop: checked, rendering skipped")
    return render_status


if __name__ == "__main__":
    sys.exit(main())
