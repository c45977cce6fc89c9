/*
 * Runs protoc over a trace file and parses its text output into TextNode trees. decode_trace
 * decodes against the bundled Perfetto schema and keeps the top-level packet entries;
 * decode_raw_status only reports whether the wire format parses. parse_text_format is line-based
 * and depends on protoc printing one field, opening brace or closing brace per line.
 */
#pragma once

// Decodes trace files with protoc (our Perfetto subset .proto) and reads protoc's text output into
// a small tree for assertions.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../test_util.hpp"

namespace velmora::vision_pipeline::testing {

// Repeated fields stay in file order. get and child return the first match, while all returns
// every child of that name.
struct TextNode {
    // Quoted values are stored unescaped without their quotes; numbers and enum names such as
    // TYPE_SLICE_BEGIN are stored as printed.
    std::vector<std::pair<std::string, std::string>> scalars;  // in order; strings unescaped
    std::vector<std::pair<std::string, TextNode>> children;

    std::optional<std::string> get(std::string_view name) const {
        for (const auto& [k, v] : scalars)
            if (k == name) return v;
        return std::nullopt;
    }
    const TextNode* child(std::string_view name) const {
        for (const auto& [k, v] : children)
            if (k == name) return &v;
        return nullptr;
    }
    std::vector<const TextNode*> all(std::string_view name) const {
        std::vector<const TextNode*> out;
        for (const auto& [k, v] : children)
            if (k == name) out.push_back(&v);
        return out;
    }
    bool has(std::string_view name) const { return get(name).has_value() || child(name) != nullptr; }
};

/// Undoes protoc's C-style string escapes (octal bytes, \n, \", \\ ...).
inline std::string unescape_text(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end of the text is kept as is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        const char c = s[++i];
        // Reads up to three octal digits, e.g. "\12" gives byte 10; i is moved back one because
        // the for loop advances it again.
        if (c >= '0' && c <= '7') {
            int v = 0;
            int n = 0;
            while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') v = v * 8 + (s[i++] - '0'), ++n;
            --i;
            out.push_back(static_cast<char>(v));
        } else if (c == 'n') {
            out.push_back('\n');
        } else if (c == 't') {
            out.push_back('\t');
        } else if (c == 'r') {
            out.push_back('\r');
        } else {
            // Any other escaped character, such as a quote or a backslash, stands for itself.
            out.push_back(c);
        }
    }
    return out;
}

inline TextNode parse_text_format(std::string_view text) {
    TextNode root;
    // Open messages, innermost last; each "}" closes the innermost one.
    std::vector<TextNode*> stack{&root};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        if (line == "}") {
            stack.pop_back();
            continue;
        }
        if (line.ends_with(" {")) {
            // The pointer to the new child stays valid, because nothing else is added to the
            // parent's children until this child is closed.
            auto& entry = stack.back()->children.emplace_back(std::string(line.substr(0, line.size() - 2)), TextNode{});
            stack.push_back(&entry.second);
            continue;
        }
        const std::size_t colon = line.find(": ");
        // Lines that are neither a brace nor a "name: value" pair are skipped.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 2);
        std::string v = value.size() >= 2 && value.front() == '"' ? unescape_text(value.substr(1, value.size() - 2))
                                                                  : std::string(value);
        stack.back()->scalars.emplace_back(std::string(line.substr(0, colon)), std::move(v));
    }
    return root;
}

/// The packets of a trace file as protoc decodes them with our schema; fails the test when protoc
/// rejects the file.
inline std::vector<TextNode> decode_trace(const std::filesystem::path& file) {
    int status = -1;
    // stderr is merged into the output so protoc's error text appears in the failure message
    // below.
    const std::string out = run_command(std::string(VP_PROTOC) + " --decode=perfetto.protos.Trace -I " +
                                            shell_quote(VP_TRACE_PROTO_DIR) + " " +
                                            shell_quote(std::string(VP_TRACE_PROTO_DIR) + "/perfetto_trace.proto") +
                                            " < " + shell_quote(file.string()) + " 2>&1",
                                        &status);
    // A failed decode fails the test but still returns whatever packets were parsed.
    EXPECT_EQ(status, 0) << out;
    std::vector<TextNode> packets;
    for (auto& [k, v] : parse_text_format(out).children)
        if (k == "packet") packets.push_back(std::move(v));
    return packets;
}

/// protoc --decode_raw of a file: its exit status (0 when the framing, varints and tags are valid).
inline int decode_raw_status(const std::filesystem::path& file, std::string* output = nullptr) {
    int status = -1;
    std::string out =
        run_command(std::string(VP_PROTOC) + " --decode_raw < " + shell_quote(file.string()) + " 2>&1", &status);
    // The output is returned only on request; the exit status is the result.
    if (output != nullptr) *output = std::move(out);
    return status;
}

}  // namespace velmora::vision_pipeline::testing
