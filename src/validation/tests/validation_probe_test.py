#!/usr/bin/python3
"""Offline validation of the generated sample through validation_probe, checked from outside: the
table against metrics.yaml (python3-yaml), metrics.yaml against the payload's JSON (jq), a write
past the file-size limit (bash ulimit), and the error texts.

validation_probe_test.py PROBE PROFILER MAKE_SAMPLE SAMPLE_TABLE YAML_JSON_COMPARE
Exit 77 (skipped) without ONNX Runtime."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import yaml

COCO_KEYS = ["AP", "AP50", "AP75", "APs", "APm", "APl", "AR1", "AR10", "AR100", "ARs", "ARm", "ARl"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(args, cwd, shell=False):
    return subprocess.run(args, cwd=cwd, shell=shell, capture_output=True, text=True)


def error_chain(stderr):
    """The messages of the program's exit text, outermost first."""
    lines = stderr.rstrip("\n").split("\n")
    if not lines or not lines[0].startswith("Error: "):
        return []
    chain = [lines[0][len("Error: "):]]
    chain += [re.sub(r"^    \d+: ", "", line) for line in lines[1:] if re.match(r"^    \d+: ", line)]
    return chain


def follows(chain, outer, inner):
    return outer in chain and chain.index(outer) + 1 < len(chain) and chain[chain.index(outer) + 1] == inner


def check_table_against_yaml(stdout, doc):
    check(stdout.startswith("Validation metrics written to out/metrics.yaml\n"), "confirmation line first")
    check("  Validation Summary (22 images)\n" in stdout, "22 images in the title")
    detection = stdout.split("  Detection\n", 1)[1].split("\n\n", 1)[0]
    rows = dict(re.findall(r"^    (\S+) +(-?\d+\.\d{3})$", detection, re.M))
    check(list(rows) == COCO_KEYS, f"twelve detection rows, got {list(rows)}")
    for key in COCO_KEYS:
        check(rows.get(key) == f"{doc['detection']['summary'][key]:.3f}", f"detection {key} equals metrics.yaml")
    check(rows.get("AP") == "0.916", f"detection AP 0.916, got {rows.get('AP')}")
    deployment = doc["deployment"]
    check(f"  Deployment (tp_iou={deployment['tp_iou']:.2f})\n" in stdout, "deployment title")
    for threshold, figures in deployment["score_thresholds"].items():
        t = figures["totals"]
        row = f"  {threshold:<10}{t['precision']:>10.3f}{t['recall']:>10.3f}{t['f1']:>10.3f}\n"
        check(row in stdout, f"deployment row {row!r} equals metrics.yaml")
    check("  0.10           0.486     0.982     0.650\n" in stdout, "deployment 0.10 on the sample")
    check("  0.50           1.000     0.835     0.910\n" in stdout, "deployment 0.50 on the sample")
    check("  Dropped rows\n  " + "-" * 71 + "\n  None\n" in stdout, "no dropped rows")
    check(re.search(r"\n  Validation wall-clock: \d+\.\d{3}s\n={71}\n\n$", stdout) is not None, "wall-clock and rule last")


def main(probe, profiler, make_sample, sample_table, compare):
    if not os.path.exists("/usr/local/lib/libonnxruntime.so.1"):
        print("ONNX Runtime is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="validation_probe_")
    try:
        made = run(["/usr/bin/python3", make_sample, "--output", "sample", "--table-tool", sample_table], work)
        assert made.returncode == 0, made.stderr
        profiled = run([profiler, "bench-internal", "--model", "sample/model.onnx", "--images", "sample/images",
                        "-o", "sample-run"], work)
        assert profiled.returncode == 0, profiled.stderr[-4000:]
        pred, gt, trace = "sample-run/predictions.parquet", "sample/ground_truth.parquet", "sample-run/trace.pftrace"

        # The sample, with the run's trace.
        done = run([probe, pred, gt, trace, "out", "--json", "out/metrics.json"], work)
        check(done.returncode == 0, f"probe on the sample exits 0: {done.stderr}")
        print(done.stdout)
        with open(os.path.join(work, "out/metrics.yaml")) as f:
            doc = yaml.safe_load(f)
        check_table_against_yaml(done.stdout, doc)
        check("trace" in doc["timing"] and "runtime" in doc["timing"], "timing has the trace and runtime parts")
        same = run(["/usr/bin/python3", compare, "out/metrics.yaml", "out/metrics.json"], work)
        check(same.returncode == 0, f"metrics.yaml reads back as the pretty JSON: {same.stdout}{same.stderr}")

        # A file-size limit during the rewrite: the earlier file stays, nothing is printed.
        with open(os.path.join(work, "out/metrics.yaml"), "rb") as f:
            before = f.read()
        check(len(before) > 1024, "metrics.yaml is larger than the limit")
        full = run(f"(ulimit -f 1; trap '' XFSZ; exec '{probe}' {pred} {gt} {trace} out)", work, shell=True)
        check(full.returncode == 1, f"disk full exits 1, got {full.returncode}")
        check(error_chain(full.stderr)[:1] == ["Failed to write out/metrics.yaml"], f"disk-full message: {full.stderr}")
        check(full.stdout == "", f"nothing printed on a failed write: {full.stdout!r}")
        with open(os.path.join(work, "out/metrics.yaml"), "rb") as f:
            check(f.read() == before, "the earlier metrics.yaml is byte-identical")
        check(sorted(os.listdir(os.path.join(work, "out"))) == ["metrics.json", "metrics.yaml"], "no temporary file left")

        # Error texts, each a cause right under its context.
        open(os.path.join(work, "gt.feather"), "w").close()
        cases = [
            ([probe, "x.parquet", gt, "err"], "Failed to load predictions file: x.parquet", "failed to open x.parquet"),
            ([probe, pred, "gt.feather", "err"], "Failed to load ground-truth file: gt.feather",
             "unsupported Velmora file extension: .feather"),
            # The predictions hold a group column ("val"), so they serve as a ground truth of that group.
            ([probe, pred, pred, "err", "--annotation-set", "test"], "Validation failed",
             f"Ground truth {pred} contains no annotation rows for group 'test' -- nothing to validate against. "
             "Check that the ground-truth file matches the dataset split being evaluated (the session's val_group "
             "/ --annotation-set), or pass a --ground-truth file whose `group` column includes 'test'."),
        ]
        for args, outer, inner in cases:
            failed = run(args, work)
            chain = error_chain(failed.stderr)
            check(failed.returncode == 1 and follows(chain, outer, inner), f"{outer!r} over {inner!r}: {failed.stderr}")
            check(failed.stdout == "", f"nothing on standard output for {outer!r}")
        check(not os.path.exists(os.path.join(work, "err")), "no output directory after a failed validation")
        grouped = run([probe, pred, pred, "grouped"], work)
        check(grouped.returncode == 0, f"the group 'val' is found: {grouped.stderr}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
