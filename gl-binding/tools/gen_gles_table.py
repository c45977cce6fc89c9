#!/usr/bin/env python3
"""Generates the GLES entry-point table from the Khronos registry (gl.xml).

The table holds every command of OpenGL ES 3.2 plus the two GL_OES_EGL_image commands, in
alphabetical order of the primary name; each command carries the registry's equivalent names
(the commands whose <alias> points at it), in registry order.

Outputs: the command list (names and aliases), the typed call wrappers, and, for tests, a
loader that wraps every command in a counting trampoline.
"""
import sys
import xml.etree.ElementTree as ET

EXTRA = ("glEGLImageTargetTexture2DOES", "glEGLImageTargetRenderbufferStorageOES")
ES_FEATURES = ("GL_ES_VERSION_2_0", "GL_ES_VERSION_3_0", "GL_ES_VERSION_3_1", "GL_ES_VERSION_3_2")


def text_without_name(elem):
    parts = [elem.text or ""]
    for child in elem:
        if child.tag != "name":
            parts.append("".join(child.itertext()))
        parts.append(child.tail or "")
    return " ".join("".join(parts).split())


def load(path):
    root = ET.parse(path).getroot()
    commands = {}
    order = []
    for cmd in root.find("commands").findall("command"):
        proto = cmd.find("proto")
        name = proto.find("name").text
        params = [text_without_name(p) for p in cmd.findall("param")]
        aliases = [a.get("name") for a in cmd.findall("alias")]
        commands[name] = (text_without_name(proto), params, aliases)
        order.append(name)
    wanted = set(EXTRA)
    for feat in root.findall("feature"):
        if feat.get("api") == "gles2" and feat.get("name") in ES_FEATURES:
            for req in feat.findall("require"):
                for c in req.findall("command"):
                    wanted.add(c.get("name"))
    alias_of = {}
    for name in order:
        for target in commands[name][2]:
            alias_of.setdefault(target, []).append(name)
    return [(n, commands[n][0], commands[n][1], alias_of.get(n, [])) for n in sorted(wanted)]


def write_list(table, out):
    lines = ["// Generated from gl.xml by gen_gles_table.py; do not edit.",
             '#include "velmora/gl_binding/gles.hpp"', "", "namespace velmora::gl::detail {", "namespace {"]
    for i, (name, _, _, aliases) in enumerate(table):
        if aliases:
            lines.append("const char* const a%d[] = {%s};" % (i, ", ".join('"%s"' % a for a in aliases)))
    lines += ["}  // namespace", "", "const GlesCommandInfo kGlesCommands[kGlesCommandCount] = {"]
    for i, (name, _, _, aliases) in enumerate(table):
        if aliases:
            lines.append('    {"%s", a%d, %d},' % (name, i, len(aliases)))
        else:
            lines.append('    {"%s", nullptr, 0},' % name)
    lines += ["};", "", "}  // namespace velmora::gl::detail", ""]
    out.write("\n".join(lines))


def signature(params):
    return ", ".join(params) if params else ""


def write_calls(table, out):
    lines = ["// Generated from gl.xml by gen_gles_table.py; do not edit.", "#pragma once", "",
             "// Typed calls through the process-wide GLES table; an unresolved command throws.", "",
             "namespace velmora::gl {", ""]
    for i, (name, ret, params, _) in enumerate(table):
        decl = ", ".join("%s p%d" % (t, k) for k, t in enumerate(params))
        args = ", ".join("p%d" % k for k in range(len(params)))
        lines.append("inline %s %s(%s) {" % (ret, name, decl))
        lines.append("    using Fn = %s (*)(%s);" % (ret, signature(params)))
        lines.append("    return reinterpret_cast<Fn>(detail::gles_address(%d))(%s);" % (i, args))
        lines.append("}")
    lines += ["", "}  // namespace velmora::gl", ""]
    out.write("\n".join(lines))


def write_counting(table, out):
    lines = ["// Generated from gl.xml by gen_gles_table.py; do not edit.",
             '#include "velmora/gl_binding/gles_counting.hpp"', "", "#include <atomic>", "#include <cstring>", "",
             "namespace velmora::gl::testing {", "namespace {",
             "void* g_real[kGlesCommandCount];",
             "std::atomic<std::uint64_t> g_calls[kGlesCommandCount];"]
    for i, (name, ret, params, _) in enumerate(table):
        decl = ", ".join("%s p%d" % (t, k) for k, t in enumerate(params))
        args = ", ".join("p%d" % k for k in range(len(params)))
        lines.append("%s t%d(%s) {" % (ret, i, decl))
        lines.append("    g_calls[%d].fetch_add(1, std::memory_order_relaxed);" % i)
        lines.append("    using Fn = %s (*)(%s);" % (ret, signature(params)))
        lines.append("    return reinterpret_cast<Fn>(g_real[%d])(%s);" % (i, args))
        lines.append("}")
    lines.append("void* const g_tramp[kGlesCommandCount] = {%s};" %
                 ", ".join("reinterpret_cast<void*>(&t%d)" % i for i in range(len(table))))
    lines += ["}  // namespace", "",
              "void* counting_wrap(std::size_t index, void* real) {",
              "    if (!real) return nullptr;",
              "    g_real[index] = real;",
              "    return g_tramp[index];",
              "}",
              "std::uint64_t call_count(std::size_t index) { return g_calls[index].load(); }",
              "void reset_call_counts() { for (auto& c : g_calls) c.store(0); }",
              "", "}  // namespace velmora::gl::testing", ""]
    out.write("\n".join(lines))


def main():
    xml, list_out, calls_out, counting_out = sys.argv[1:5]
    table = load(xml)
    if len(table) != 360:
        sys.exit("expected 360 GLES commands, found %d" % len(table))
    with open(list_out, "w") as f:
        write_list(table, f)
    with open(calls_out, "w") as f:
        write_calls(table, f)
    with open(counting_out, "w") as f:
        write_counting(table, f)


if __name__ == "__main__":
    main()
