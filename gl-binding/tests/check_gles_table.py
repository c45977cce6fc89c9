#!/usr/bin/env python3
"""Checks the compiled GLES table against the Khronos registry: the OpenGL ES 3.2 commands plus the
two GL_OES_EGL_image commands, each with the names whose <alias> points at it, in registry order."""
import os
import re
import subprocess
import sys

xml_path, binary = sys.argv[1:3]
text = open(xml_path, encoding="utf-8").read()

# Commands and their alias targets, read with regular expressions (independent of the generator).
aliases = {}
commands_part = re.search(r'<commands namespace="GL">(.*?)</commands>', text, re.S).group(1)
for block in re.findall(r"<command[^>]*>(.*?)</command>", commands_part, re.S):
    name = re.search(r"<proto[^>]*>.*?<name>(\w+)</name>", block, re.S).group(1)
    for target in re.findall(r'<alias name="(\w+)"/>', block):
        aliases.setdefault(target, []).append(name)
wanted = {"glEGLImageTargetTexture2DOES", "glEGLImageTargetRenderbufferStorageOES"}
for m in re.finditer(r'<feature api="gles2" name="(GL_ES_VERSION_\w+)"[^>]*>(.*?)</feature>', text, re.S):
    if m.group(1) in ("GL_ES_VERSION_2_0", "GL_ES_VERSION_3_0", "GL_ES_VERSION_3_1", "GL_ES_VERSION_3_2"):
        wanted.update(re.findall(r'<command name="(\w+)"/>', m.group(2)))
expected = [[n] + aliases.get(n, []) for n in sorted(wanted)]

env = dict(os.environ, VELMORA_DUMP_GLES_TABLE="1")
out = subprocess.run([binary, "--gtest_filter=GlesTableDump.*"], env=env, capture_output=True, text=True,
                     check=True).stdout
actual = [line.split()[1:] for line in out.splitlines() if line.startswith("GLES ")]
if actual != expected:
    for a, e in zip(actual, expected):
        if a != e:
            print("first difference: table", a, "registry", e)
            break
    print("table has %d commands, registry %d" % (len(actual), len(expected)))
    sys.exit(1)
print("GLES table matches the registry: %d commands, %d with aliases" %
      (len(actual), sum(1 for r in actual if len(r) > 1)))
