#pragma once

// Reading a finished trace.pftrace back: the whole file is decoded as a Perfetto `Trace` message,
// then reduced to what the run measured (stage slices per frame, end-to-end instants, inference
// phases, engine operator timings, queue statistics and depths, system series, and the last
// pipeline configuration).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/metrics/concurrency.hpp"

namespace velmora::metrics {

struct StageSlice {
    std::optional<std::uint64_t> frame_id;
    std::string name;
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    friend bool operator==(const StageSlice&, const StageSlice&) = default;
};

struct FrameE2eSample {
    std::optional<std::uint64_t> frame_id;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t e2e_us = 0;
    friend bool operator==(const FrameE2eSample&, const FrameE2eSample&) = default;
};

struct InferencePhaseSlice {
    std::optional<std::uint64_t> frame_id;
    std::string name;
    std::uint64_t duration_ns = 0;
    friend bool operator==(const InferencePhaseSlice&, const InferencePhaseSlice&) = default;
};

struct BackendOpSlice {
    std::string name;
    std::uint64_t duration_ns = 0;
    friend bool operator==(const BackendOpSlice&, const BackendOpSlice&) = default;
};

/// A trace file read back. Time stamps are nanoseconds as written.
struct ParsedTrace {
    // The last "pipeline.config" instant (as a whole; zeros and absents without one).
    std::string timing_basis;
    std::optional<std::string> dataset_id;
    std::optional<std::uint32_t> host_cores;
    std::uint32_t capture_depth = 0;
    std::uint32_t preprocess_depth = 0;
    std::uint32_t pipeline_slots = 0;
    std::uint32_t inflight_cap = 0;
    std::uint32_t postprocess_depth = 0;
    std::uint32_t decoder_count = 0;
    std::uint32_t mask_depth = 0;

    /// Closed slices named after a pipeline stage, in the order of their END events.
    std::vector<StageSlice> stage_slices;
    /// The track (TrackEvent track_uuid, 0 without one) of each of `stage_slices`, index for index:
    /// slices of one thread track are one worker's.
    std::vector<std::uint64_t> stage_slice_tracks;
    /// "frame_e2e" instants by time stamp (stable).
    std::vector<FrameE2eSample> frame_e2e;
    /// Closed slices on "inference" and "*.slot*" tracks, in END order.
    std::vector<InferencePhaseSlice> inference_phases;
    /// Closed slices on engine operator tracks ("tflite.", "tensorrt.", "ort.", "neutron.", "hailo."),
    /// in END order.
    std::vector<BackendOpSlice> backend_ops;
    /// Complete "queue.stats" instants, in file order.
    std::vector<QueueStats> queue_stats;
    /// Values read from the names of instants on "system.<key>" tracks, by key.
    std::map<std::string, std::vector<std::pair<std::uint64_t, double>>> system_series;
    /// Counter samples on "queue.<channel>" tracks, by channel.
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::int64_t>>> queue_depth_series;
};

/// Why the bytes did not decode: "failed to decode Protobuf message: " followed by the message and
/// field path from the innermost level out ("TrackEvent.name: TracePacket.track_event: Trace.packet: ")
/// and the cause ("buffer underflow", "invalid varint", ...).
struct TraceDecodeError {
    std::string message;
    const std::string& display() const noexcept { return message; }
};

/// Decodes a whole trace held in memory and derives the record; nothing on error.
std::expected<ParsedTrace, TraceDecodeError> decode_perfetto_trace(std::span<const std::uint8_t> bytes);

/// Reads `path` whole and decodes it. Errors: "Failed to read trace file: <path>" around the system
/// error, "Failed to decode pftrace: <path>" around the decoder's message.
Result<ParsedTrace> read_perfetto_trace(const std::filesystem::path& path);

}  // namespace velmora::metrics
