#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "velmora/vision-pipeline/events/stage.hpp"
#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::vision_pipeline {

// The "system" event carries the sampler's own record.
using system::PowerRail;
using system::PowerReading;
using system::RailKind;
using system::SystemSample;
using system::ThermalReading;

/// The pipeline as it was built, with the effective depths.
struct PipelineTopology {
    std::uint64_t capture_depth = 0;
    std::uint64_t pipeline_slots = 0;
    std::uint64_t preprocess_depth = 0;
    std::uint64_t postprocess_depth = 0;
    std::uint64_t mask_depth = 0;
    std::optional<std::uint64_t> expected_frames;
    friend bool operator==(const PipelineTopology&, const PipelineTopology&) = default;
};

struct StageTiming {
    PipelineStage stage;
    std::uint64_t duration_us = 0;
    std::uint64_t timestamp_ns = 0;
    std::optional<std::uint64_t> input_bytes;
    std::optional<std::uint64_t> output_bytes;
    friend bool operator==(const StageTiming&, const StageTiming&) = default;
};

/// The engine's own phases of one inference, index for index.
struct InferencePhaseTimings {
    std::vector<std::string> names;
    std::vector<std::uint64_t> durations_us;
    friend bool operator==(const InferencePhaseTimings&, const InferencePhaseTimings&) = default;
};

/// One measured frame.
struct FrameMeasurement {
    std::uint64_t frame_id = 0;
    std::vector<StageTiming> stages;
    std::uint64_t total_us = 0;
    std::uint64_t stages_sum_us = 0;
    /// stages_sum_us / total_us as a fraction (0.0 when total_us is 0).
    double coverage_pct = 0.0;
    std::uint64_t unmeasured_us = 0;
    std::uint64_t arrival_ns = 0;
    std::optional<InferencePhaseTimings> inference_phases;
    bool is_tiled = false;
    friend bool operator==(const FrameMeasurement&, const FrameMeasurement&) = default;
};

/// Frame rates over one-second windows, frames per second.
struct FpsStats {
    double mean = 0.0;
    double min = 0.0;
    double max = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    friend bool operator==(const FpsStats&, const FpsStats&) = default;
};

/// The result of a finished run.
struct RunCompletion {
    std::uint64_t iterations = 0;
    double mean_ms = 0.0;
    double p95_ms = 0.0;
    double p99_ms = 0.0;
    double min_ms = 0.0;
    double max_ms = 0.0;
    double total_time_ms = 0.0;
    FpsStats fps;
    std::uint64_t skipped_frames = 0;
    std::uint64_t total_frames = 0;
    std::filesystem::path trace_path;
    friend bool operator==(const RunCompletion&, const RunCompletion&) = default;
};

/// One event of a profiling run. The payload's alternatives stand in the order of the wire tags
/// "config", "iteration", "system", "setup", "warning", "error", "finalizing", "complete".
struct PipelineEvent {
    struct Setup {
        std::string message;
    };
    struct Warning {
        std::string message;
    };
    struct Error {
        std::string message;
    };
    struct Finalizing {};

    using Payload = std::variant<PipelineTopology, FrameMeasurement, SystemSample, Setup, Warning, Error,
                                 Finalizing, RunCompletion>;
    Payload payload;

    /// The wire tag of the payload ("config", ..., "complete").
    std::string_view tag() const noexcept;
};

/// Debug texts: the record's name, then each member's name and value in declared order
/// ("PipelineTopology { capture_depth: 1, ..., expected_frames: None }"); an event shows its
/// kind around its record ("Config(PipelineTopology { .. })", "Warning { message: \"..\" }",
/// "Finalizing"). Texts are quoted and escaped, optionals are Some(..) or None.
std::string debug_string(const PipelineTopology& topology);
std::string debug_string(const StageTiming& timing);
std::string debug_string(const FrameMeasurement& measurement);
std::string debug_string(const SystemSample& sample);
std::string debug_string(const RunCompletion& completion);
std::string debug_string(const PipelineEvent& event);

/// Why a text did not decode as an event. The messages follow the JSON reader's wording
/// ("missing field `type`", "duplicate field `stages`", "unknown variant `Config`, expected ...").
struct EventParseError {
    std::string message;
    const std::string& display() const noexcept { return message; }
};

/// The compact JSON text of `event`: "type" first, then the payload's members in their fixed order,
/// absent optionals as null, floats in shortest round-trip form at their width and non-finite floats
/// as null. Strings that are not valid UTF-8 (paths, sensor names, messages) are written with each
/// invalid sequence replaced by U+FFFD, so encoding never fails and no event is ever lost.
std::string encode_pipeline_event(const PipelineEvent& event);

/// Writes `event` on standard error as one line "PROF:<json>\n" in a single write. "setup" events
/// produce no output. Never fails towards the caller; a write error is ignored.
void emit_prof_event(const PipelineEvent& event);

/// As `emit_prof_event`, but reports a failed write (standard error closed, its pipe's reader gone:
/// EPIPE once SIGPIPE is ignored) so that the caller can stop emitting.
std::expected<void, std::error_code> write_prof_event(const PipelineEvent& event);

/// "PROF:<json>\n" for `event`, or nothing for a "setup" event (what `emit_prof_event` writes).
std::optional<std::string> prof_line(const PipelineEvent& event);

/// Decodes one JSON event text (a line after its "PROF:" prefix). Members may come in any order and
/// unknown members are ignored; missing or duplicated members, unknown tags, wrong types and trailing
/// text are refused. A null float member reads as NaN, since the writer writes non-finite floats as null.
std::expected<PipelineEvent, EventParseError> parse_pipeline_event(std::string_view text);

/// The JSON text of an event line (the line without its terminator, after the five-byte "PROF:"
/// prefix), or nothing when the line is not an event line.
std::optional<std::string_view> prof_line_payload(std::string_view line) noexcept;

}  // namespace velmora::vision_pipeline
