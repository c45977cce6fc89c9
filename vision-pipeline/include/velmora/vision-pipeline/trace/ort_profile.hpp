#pragma once

// Streams an ONNX Runtime profile (a JSON array with one event object per line) onto the
// timeline: node events are grouped by model run ("SequentialExecutor::Execute"), warm-up runs
// are skipped, and each later run's nodes are placed next to the measured inference of the
// matching frame. Only the nodes of the current run are held in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/common/error.hpp"

namespace velmora::vision_pipeline::trace {

/// One line of the profile, as read.
struct OrtTraceEvent {
    std::string cat;
    std::string name;
    std::string ph;
    std::uint64_t ts = 0;   // µs
    std::uint64_t dur = 0;  // µs
    std::uint64_t pid = 0;
    std::uint64_t tid = 0;
    std::optional<std::string> op_name;  // args.op_name when it is a string
};

/// Parses one event object strictly: required keys present once each, integers unsigned and
/// whole, nothing after the object. The error is the reader's message.
std::expected<OrtTraceEvent, std::string> parse_ort_trace_event(std::string_view line);

/// Where the runs go: per measured frame, the `timestamp_ns` of its first inference stage timing
/// (none when it has no inference stage), the runs to skip, the base time, and the count placed.
struct OrtPlacement {
    std::span<const std::optional<std::uint64_t>> inference_starts_ns;
    std::uint64_t skip_runs = 0;
    std::uint64_t base_ns = 0;
    std::uint64_t placed = 0;
};

/// Reads the profile, emits the placed runs' nodes as slices on "ort.<op_name>" and deletes the
/// file at the end. Returns the number of model runs read, or "Failed to open ORT profile: <path>"
/// / "Failed to read line from ORT profile" (the file is then left in place).
Result<std::uint64_t> stream_ort_profile(const std::filesystem::path& path, OrtPlacement& placement);

/// `stream_ort_profile` for the session: returns the runs placed; a failure is logged at warn
/// level ("Failed to stream ORT profile") and the runs placed before it stay in the trace.
std::uint64_t stream_ort_profile_to_trace(std::span<const std::optional<std::uint64_t>> inference_starts_ns,
                                          const std::filesystem::path& profile_path, std::uint64_t skip_runs,
                                          std::uint64_t base_ns);

}  // namespace velmora::vision_pipeline::trace
