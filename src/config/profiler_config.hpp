#pragma once

// The optional TOML configuration file: fallback values for `validate` runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/common/error.hpp"

namespace velmora::config {

struct ValidateSection {
    std::optional<std::uint64_t> warmup;
    std::optional<float> conf_threshold;
    std::optional<float> iou_threshold;
    std::optional<std::filesystem::path> output;
    std::optional<std::filesystem::path> delegate;
};

/// Accepted and type-checked; no operation reads it.
struct StudioSection {
    std::optional<std::string> server;
};

/// Accepted and type-checked; no operation reads it.
struct OutputSection {
    std::optional<std::string> format;
};

/// The whole file; an absent section is the same as an empty one.
struct ProfilerConfig {
    std::optional<ValidateSection> validate;
    std::optional<StudioSection> studio;
    std::optional<OutputSection> output;
};

/// Loads the file at `path`; no path gives the empty configuration without touching the disk.
/// Errors: "Failed to read config file: {path}" (missing, unreadable or not UTF-8) and
/// "Failed to parse config file: {path}" (TOML syntax, duplicate key, wrong type or range), each with
/// the underlying error as its cause.
Result<ProfilerConfig> load_profiler_config(const std::optional<std::filesystem::path>& path);

/// Parses configuration text; the error is the TOML reader's (line, column and the offending text).
Result<ProfilerConfig> parse_profiler_config(std::string_view text, std::string_view source_name);

}  // namespace velmora::config
