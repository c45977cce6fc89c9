/*
 * Turns TOML text into a ProfilerConfig with toml++ and wraps read and parse failures in errors
 * that name the file. load_profiler_config reads the file, checks that it is UTF-8 and hands the
 * text to parse_profiler_config. That function walks the validate, studio and output tables in
 * that order and returns at the first error. The helpers split each lookup into absent, present
 * and valid, or wrong type, and start each error with the node's line and column. Keys and tables
 * that are not read here are ignored.
 */
#include "config/profiler_config.hpp"

// toml++ is used header-only with its exception-free interface, in this one translation unit.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "velmora/common/text.hpp"

namespace velmora::config {

namespace {

// Gives the position where the node begins in the parsed text.
std::string where(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("line {}, column {}", begin.line, begin.column);
}

// Quotes strings and puts other scalars in backticks so the offending value reads clearly in
// messages. A node of none of the listed kinds is a date or time, the only TOML kinds left.
std::string describe(const toml::node& node) {
    if (const auto* s = node.as_string()) return fmt::format("string \"{}\"", s->get());
    if (const auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
    if (const auto* f = node.as_floating_point()) return fmt::format("float `{}`", f->get());
    if (const auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (node.is_table()) return "a table";
    if (node.is_array()) return "an array";
    return "a date or time";
}

ErrorReport type_error(const toml::node& node, std::string_view key, std::string_view expected) {
    return ErrorReport(fmt::format("TOML parse error at {}: invalid type for `{}`: expected {}, found {}", where(node),
                                   key, expected, describe(node)));
}

// Has three outcomes: a null table for an absent key, the table itself, or an error when the key
// holds something else, such as "validate = 1".
Result<const toml::table*> section(const toml::table& root, std::string_view name) {
    const toml::node* node = root.get(name);
    if (node == nullptr) return nullptr;
    const toml::table* table = node->as_table();
    if (table == nullptr) return std::unexpected(type_error(*node, name, "a table"));
    return table;
}

// Has the same three outcomes for string keys; section_name only builds the dotted key in the
// message.
Result<std::optional<std::string>> string_key(const toml::table& t, std::string_view section_name,
                                              std::string_view key) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    if (const auto* s = node->as_string()) return std::optional<std::string>{s->get()};
    return std::unexpected(type_error(*node, fmt::format("{}.{}", section_name, key), "a string"));
}

/// A threshold of the validate table: a TOML float or integer from 0.0 to 1.0 (NaN and the
/// infinities, which TOML can spell, are refused like any other value out of range).
Result<std::optional<float>> threshold_key(const toml::table& t, std::string_view key) {
    // Integers are accepted and converted as well as floats, so "iou_threshold = 1" reads as 1.0.
    const toml::node* node = t.get(key);
    if (node == nullptr) return std::optional<float>{};
    const std::string full_key = fmt::format("validate.{}", key);
    float value = 0.0F;
    if (const auto* f = node->as_floating_point()) {
        value = static_cast<float>(f->get());
    } else if (const auto* i = node->as_integer()) {
        value = static_cast<float>(i->get());
    } else {
        return std::unexpected(type_error(*node, full_key, "a float"));
    }
    // The check runs after narrowing to float. 1e300 fits a double but becomes infinity as a
    // float, so it is refused here, while describe still shows the source value.
    if (!std::isfinite(value) || value < 0.0F || value > 1.0F) {
        return std::unexpected(ErrorReport(fmt::format("TOML parse error at {}: invalid value for `{}`: expected a "
                                                       "finite number from 0.0 to 1.0, found {}",
                                                       where(*node), full_key, describe(*node))));
    }
    return std::optional<float>{value};
}

}  // namespace

Result<ProfilerConfig> parse_profiler_config(std::string_view text, std::string_view source_name) {
    // With exceptions off, failure comes back in the result, which must be tested before the table
    // is used. Duplicate keys and bad syntax both fail at this point.
    toml::parse_result parsed = toml::parse(text, source_name);
    if (!parsed) {
        const auto& err = parsed.error();
        return std::unexpected(ErrorReport(fmt::format("TOML parse error at line {}, column {}: {}",
                                                       err.source().begin.line, err.source().begin.column,
                                                       err.description())));
    }
    const toml::table& root = parsed.table();
    ProfilerConfig config;

    auto validate = section(root, "validate");
    if (!validate) return std::unexpected(validate.error());
    // A present table, even an empty one, makes config.validate engaged.
    if (*validate != nullptr) {
        const toml::table& t = **validate;
        ValidateSection v;
        if (const toml::node* node = t.get("warmup")) {
            const auto* i = node->as_integer();
            // Fractional and negative values get the same type error, so 2.5 and -1 both fail.
            if (i == nullptr || i->get() < 0) {
                return std::unexpected(type_error(*node, "validate.warmup", "a non-negative integer"));
            }
            // The value is non-negative here, so it always fits the unsigned field.
            v.warmup = static_cast<std::uint64_t>(i->get());
        }
        auto conf = threshold_key(t, "conf_threshold");
        if (!conf) return std::unexpected(conf.error());
        v.conf_threshold = *conf;
        auto iou = threshold_key(t, "iou_threshold");
        if (!iou) return std::unexpected(iou.error());
        v.iou_threshold = *iou;
        auto output = string_key(t, "validate", "output");
        if (!output) return std::unexpected(output.error());
        // Paths are built from the text as written, without normalisation.
        if (*output) v.output = std::filesystem::path(**output);
        auto delegate = string_key(t, "validate", "delegate");
        if (!delegate) return std::unexpected(delegate.error());
        if (*delegate) v.delegate = std::filesystem::path(**delegate);
        config.validate = std::move(v);
    }

    auto studio = section(root, "studio");
    if (!studio) return std::unexpected(studio.error());
    if (*studio != nullptr) {
        auto server = string_key(**studio, "studio", "server");
        if (!server) return std::unexpected(server.error());
        // A table with no server key still creates a StudioSection, with server absent.
        config.studio = StudioSection{std::move(*server)};
    }

    auto output = section(root, "output");
    if (!output) return std::unexpected(output.error());
    if (*output != nullptr) {
        auto format = string_key(**output, "output", "format");
        if (!format) return std::unexpected(format.error());
        config.output = OutputSection{std::move(*format)};
    }
    return config;
}

Result<ProfilerConfig> load_profiler_config(const std::optional<std::filesystem::path>& path) {
    if (!path) return ProfilerConfig{};
    const std::string shown = path->string();
    // Binary mode keeps the bytes unchanged for the UTF-8 check.
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        // A failed stream open does not always set errno; when errno is zero, the error is
        // reported as ENOENT.
        const std::error_code code(errno != 0 ? errno : ENOENT, std::generic_category());
        return std::unexpected(ErrorReport::from_io(code).context("Failed to read config file: " + shown));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() reports a failure during the read itself; reaching the end of the file alone does not
    // set it.
    if (in.bad()) {
        const std::error_code code(errno != 0 ? errno : EIO, std::generic_category());
        return std::unexpected(ErrorReport::from_io(code).context("Failed to read config file: " + shown));
    }
    // Invalid UTF-8 is reported as a read error before any parsing, so the TOML reader never sees
    // that text.
    if (!is_valid_utf8(text)) {
        return std::unexpected(
            ErrorReport("stream did not contain valid UTF-8").context("Failed to read config file: " + shown));
    }
    auto config = parse_profiler_config(text, shown);
    // The TOML error becomes the cause, and the outer message names the file.
    if (!config) return std::unexpected(std::move(config.error()).context("Failed to parse config file: " + shown));
    return config;
}

}  // namespace velmora::config
