#!/usr/bin/python3
"""yaml_json_compare.py YAML JSON: the YAML file read by python3-yaml must equal the JSON file read
through `jq -c .`: the same keys in the same order at every level, equal values, and a NaN or
infinity of the YAML where the JSON has null. Prints the first difference and exits 1 otherwise."""
import json
import math
import subprocess
import sys

import yaml


def same(a, b, where):
    if isinstance(a, dict) or isinstance(b, dict):
        if not (isinstance(a, dict) and isinstance(b, dict)):
            return f"{where}: {a!r} against {b!r}"
        if list(a.keys()) != list(b.keys()):
            return f"{where}: keys {list(a.keys())} against {list(b.keys())}"
        for key in a:
            diff = same(a[key], b[key], f"{where}.{key}")
            if diff:
                return diff
        return None
    if isinstance(a, list) or isinstance(b, list):
        if not (isinstance(a, list) and isinstance(b, list)) or len(a) != len(b):
            return f"{where}: {a!r} against {b!r}"
        for i, (x, y) in enumerate(zip(a, b)):
            diff = same(x, y, f"{where}[{i}]")
            if diff:
                return diff
        return None
    if isinstance(a, float) and not math.isfinite(a):
        return None if b is None else f"{where}: {a!r} against {b!r}"
    if isinstance(a, bool) != isinstance(b, bool) or isinstance(a, str) != isinstance(b, str) or a != b:
        return f"{where}: {a!r} against {b!r}"
    return None


def main(yaml_path, json_path):
    with open(yaml_path) as f:
        from_yaml = yaml.safe_load(f)
    compact = subprocess.run(["jq", "-c", ".", json_path], check=True, capture_output=True, text=True).stdout
    from_json = json.loads(compact)
    diff = same(from_yaml, from_json, "$")
    if diff:
        print(diff)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
