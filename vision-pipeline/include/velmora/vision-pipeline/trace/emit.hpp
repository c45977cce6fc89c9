#pragma once

// The timeline emitters: each call is one info-level log event of the target "explicit.timeline",
// which `TimelineLayer` writes as a slice, instant or counter sample. Every time stamp is wall-clock
// nanoseconds since the Unix epoch. When info events reach no layer, each emitter is one check.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/system/sample.hpp"
#include "velmora/vision-pipeline/trace/hailo.hpp"
#include "velmora/vision-pipeline/trace/neutron.hpp"

namespace velmora::vision_pipeline::trace {

/// The wall-clock time of a monotonic instant: now_real − (now_mono − anchor), floored at 0; the
/// current wall clock when the anchor lies in the future; 0 when the wall clock reads before 1970.
std::uint64_t realtime_offset_ns(std::chrono::steady_clock::time_point anchor) noexcept;

/// A slice (an instant when start = end).
void emit_timeline_slice(std::string_view name, std::string_view track, std::uint64_t start_ns,
                         std::uint64_t end_ns);
void emit_timeline_instant(std::string_view name, std::string_view track, std::uint64_t ts_ns);

/// The "frame_e2e" instant of one finished frame.
void emit_frame_e2e(std::uint64_t ts_ns, std::string_view image_name, std::uint64_t frame_id,
                    std::uint64_t e2e_us);

/// A channel's queue statistics over the run.
struct ChannelQueueStats {
    std::string channel;
    std::uint32_t capacity = 0;
    std::uint32_t peak_depth = 0;
    double mean_depth = 0;
    double backpressure_frac = 0;
    double empty_frac = 0;
};

/// One depth reading of a channel, at an offset from the run start.
struct QueueDepthSample {
    std::string channel;
    std::uint64_t offset_ns = 0;
    std::int64_t depth = 0;
};

/// One "queue_stats" instant per record on "queue.stats", all at `ts_ns`.
void emit_queue_stats(std::span<const ChannelQueueStats> records, std::uint64_t ts_ns);
/// One counter sample per record on "queue.<channel>" at base + offset.
void emit_queue_depth_counters(std::span<const QueueDepthSample> samples, std::uint64_t base_ns);

/// The "pipeline_config" instant; absent optionals are left out of the event.
void emit_pipeline_config(std::uint64_t ts_ns, std::uint64_t capture_depth, std::uint64_t preprocess_depth,
                          std::uint64_t pipeline_slots, std::uint64_t inflight_cap,
                          std::uint64_t postprocess_depth, std::uint64_t decoder_count, std::uint64_t mask_depth,
                          std::optional<std::string_view> dataset_id, std::string_view timing_basis,
                          std::optional<std::uint64_t> host_cores);

/// The system tracks: per sample, instants whose names carry the values ("CPU 45.2%", "Mem 1234
/// MB", "VDD_IN 4.20W", "cpu0-thermal 45°C", "CPU max 48°C", ...), at base + the sample's time.
void emit_system_samples(std::span<const system::SystemSample> samples, std::uint64_t base_ns);

/// The phases of one inference as the engine named and timed them.
struct InferencePhaseTimings {
    std::vector<std::string> names;
    std::vector<std::uint64_t> durations_us;
};

/// What the roundtrip emitter reads of one measured iteration: the `timestamp_ns` of its first
/// inference stage timing (offset from the run start) and its inference phases.
struct RoundtripMeasurement {
    std::optional<std::uint64_t> inference_timestamp_ns;
    std::optional<InferencePhaseTimings> inference_phases;
};

/// The engine of a model-only run, for the per-layer track prefix.
enum class EngineKind : std::uint8_t { OnnxRuntime, TensorRt, Other };

/// One iteration's slices at base + its inference start: "roundtrip" and the phases on
/// "inference", the layers on "<ort|tensorrt|tflite>.<layer>" and the Neutron kernels of the
/// capture on "neutron.<kernel>", each laid end to end from that start.
void emit_inference_roundtrips(const RoundtripMeasurement& measurement,
                               std::span<const inference::LayerTiming> layers, EngineKind engine,
                               std::optional<std::string_view> neutron_capture,
                               const std::vector<NeutronStatRow>& neutron_rows, std::uint64_t base_ns);

/// The Hailo contexts laid end to end from `base_ns` on "hailo.contexts" (named by the model
/// layers they run when a mapping is given), then a summary instant on "hailo.summary".
void emit_hailo_contexts(const HailoProfile& profile, const LayerMapping* layer_mapping, std::uint64_t base_ns);

/// "model.3,9-11": the distinct "/model.<n>/" numbers of a context's non-auxiliary layers as
/// ranges, and the number of those layers.
std::pair<std::string, std::size_t> hailo_context_ranges(const ContextMapping& context);

/// The track of a power rail: "system.power.{dram,cpu,gpu,ane}_w" for those exact labels, else
/// "system.power.rail.<slug>" (ASCII alphanumerics lower-cased, other runs as one "_"), with
/// "x%08x" of a SipHash-1-3 of the label when the slug is empty.
std::string power_rail_track(std::string_view label);

/// SipHash-1-3 with both keys 0 (64-bit result).
std::uint64_t siphash13(std::string_view bytes) noexcept;

}  // namespace velmora::vision_pipeline::trace
