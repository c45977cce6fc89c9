"""Prints the JSON twin of a YAML file, read by an independent YAML 1.2 reader (ruamel.yaml)."""
import json
import sys

from ruamel.yaml import YAML

with open(sys.argv[1], encoding="utf-8") as f:
    data = YAML(typ="safe", pure=True).load(f)
print(json.dumps(data))
