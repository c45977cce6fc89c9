#pragma once

// The handlers of the `report` and `system-info` commands, with plain parameters so the command
// line can call them directly.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/platform/platform.hpp"

namespace velmora::report {

/// The output of `report`: the console summary, or the payload as indented JSON or as YAML.
enum class ReportFormat { Text, Json, Yaml };

/// The largest trace `report` reads: the reader holds the whole file in memory.
inline constexpr std::uint64_t kMaxTraceFileBytes = std::uint64_t{4} << 30;

/// What `report` prints for `trace_path`: the text (ending its own lines) or the document followed
/// by a line end. Errors: "Reading trace: <path>" around "trace file is empty: <path>", "trace file
/// is not a regular file: <path>", the size limit or the reader's error; "Serializing report
/// JSON" / "Serializing report YAML" around a writer failure.
Result<std::string> report_output(const std::filesystem::path& trace_path, ReportFormat format);

/// `report`: writes `report_output` to `out` (standard output by default).
Result<void> run_report(const std::filesystem::path& trace_path, ReportFormat format, std::FILE* out = stdout);

/// Where `system-info` looks: the root prefix of /proc, /sys, /etc and /usr/lib, the `uname` and
/// CPU-count seams and the vendor tools' search path and time-out (the real host by default).
using HostProbeOptions = vision_pipeline::platform::HostEnvironment;

/// What `system-info` prints: "Session slug: <slug>", an empty line, the host description and a
/// line end. `model` defaults to "model.onnx"; an unreadable model only makes detection use its
/// name. Never fails.
std::string system_info_output(const std::optional<std::filesystem::path>& model,
                               const std::optional<std::string>& provider, const HostProbeOptions& options = {});

/// `system-info`: writes `system_info_output` to `out`; always returns 0.
int run_system_info(const std::optional<std::filesystem::path>& model, const std::optional<std::string>& provider,
                    std::FILE* out = stdout, const HostProbeOptions& options = {});

}  // namespace velmora::report
