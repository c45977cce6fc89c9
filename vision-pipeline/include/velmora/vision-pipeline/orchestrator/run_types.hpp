#pragma once

// The records that cross the boundary of a profiling run: its configuration, the event and frame
// interfaces through which it talks to the program, and what it returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/vision-pipeline/error.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/gauge.hpp"
#include "velmora/vision-pipeline/session/run_stats.hpp"
#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::vision_pipeline {

namespace inference {
class InferenceBackend;
}

/// The error of the pipeline library.
using PipelineError = Error;
using PipelineErrorKind = ErrorKind;

/// The configuration of one profiling run, built by the command-line layer and moved into the
/// session. Counts of 0 in the depth fields mean "automatic".
struct SessionConfig {
    /// Decode-buffer size forced by `--max-image-size WxH`; absent lets the header pre-scan decide.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> max_image_size;
    /// Pictures with more pixels are left out of the size pre-scan and skipped; absent takes
    /// VELMORA_MAX_IMAGE_PIXELS, else 268435456 (16384 × 16384).
    std::optional<std::uint64_t> max_image_pixels;
    std::string model_path;
    std::string output_dir;
    /// The last component of `model_path` (lossy UTF-8), "unknown" without one.
    std::string model_name;
    /// The `--delegate` value; empty when not given.
    std::string delegate;
    std::string provider = "cpu";
    /// Directory of input images; absent means a model-only run.
    std::optional<std::string> images_dir;
    std::optional<std::string> neutron_statistics;
    /// "v-" and the hexadecimal session number.
    std::optional<std::string> session_id;
    /// "ds-" and the hexadecimal dataset number.
    std::optional<std::string> dataset_id;
    std::uint64_t warmup = 5;
    std::uint64_t iterations = 100;
    std::uint64_t pre_nms_top_k = 8400;
    std::uint64_t max_det = 300;
    std::uint64_t inference_depth = 0;
    /// 0 or 1 in this release (device batching is off).
    std::uint64_t batch_size = 0;
    std::uint64_t capture_depth = 0;
    std::uint64_t preprocess_depth = 0;
    std::uint64_t postprocess_depth = 0;
    std::uint64_t mask_depth = 0;
    float conf_threshold = 0.001f;
    float iou_threshold = 0.7f;
    float sahi_overlap = 0.2f;
    bool layer_profile = false;
    /// Handed unchanged to the Materialize Masks stage: when set, frames also carry mask bitmaps.
    bool mask_stage_switch = false;
    bool sahi = false;
};

/// Receives the events of a run. Called from the run thread and from stage threads, so an
/// implementation must be thread-safe and must not block for long; it cannot fail (a callback
/// that cannot deliver drops the event itself).
class EventCallback {
public:
    virtual ~EventCallback() = default;
    virtual void emit(PipelineEvent event) = 0;
};

/// A callback over an ordered list: every member but the last gets a copy of the event, in list
/// order, the last one the event itself; an empty list drops the event.
class EventFanOut final : public EventCallback {
public:
    EventFanOut() = default;
    explicit EventFanOut(std::vector<std::unique_ptr<EventCallback>> callbacks) : callbacks_(std::move(callbacks)) {}
    void push_back(std::unique_ptr<EventCallback> callback) { callbacks_.push_back(std::move(callback)); }
    std::size_t size() const noexcept { return callbacks_.size(); }
    void emit(PipelineEvent event) override;

private:
    std::vector<std::unique_ptr<EventCallback>> callbacks_;
};

/// One detection's mask clipped to the image: bytes 0 or 1, row-major, `width` × `height`, its
/// top-left pixel at (`x`, `y`) on the image.
struct MaskBitmap {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const MaskBitmap&, const MaskBitmap&) = default;
};

/// One finished frame as the Logger receives it and hands it to the sink.
struct FrameRecord {
    std::string image_name;
    /// Corner boxes normalised to the source image (0 to 1); empty without a decoder or when
    /// decoding failed.
    std::vector<decoder::DetectBox> detections;
    /// One entry per detection: the PNG-encoded instance mask, or absent.
    std::vector<std::optional<std::vector<std::uint8_t>>> masks;
    /// Present only when `mask_stage_switch` is set: per detection an optional bitmap.
    std::optional<std::vector<std::optional<MaskBitmap>>> mask_bitmaps;
    /// Width and height of the source image.
    std::pair<std::uint32_t, std::uint32_t> image_size{0, 0};
    std::uint64_t load_ns = 0;
    std::uint64_t preprocess_ns = 0;
    std::uint64_t inference_ns = 0;
    /// Model decode and mask decode together.
    std::uint64_t decode_ns = 0;
    /// The same value as `load_ns`.
    std::uint64_t capture_ns = 0;
    double e2e_ms = 0.0;
    /// The frame's end on the trace time base.
    std::uint64_t emit_ts_ns = 0;
    double sahi_e2e_ms = 0.0;
    double sahi_merge_ms = 0.0;
    std::uint32_t sahi_tiles = 0;
    float sahi_overlap = 0.0f;
    std::uint64_t frame_id = 0;
};

/// The frame consumer of the Logger stage.
class PredictionSink {
public:
    virtual ~PredictionSink() = default;
    /// Called once per finished frame, in the order frames reach the Logger. The sink copies what
    /// it keeps. Fails with kind `Sink` after `finish`.
    virtual std::expected<void, Error> write_prediction(const FrameRecord& record) = 0;
    /// Flushes and closes the sink; a second call does nothing and succeeds.
    virtual std::expected<void, Error> finish() = 0;
};

/// Forwards each operation to every member in order, also after a member has failed; returns the
/// first failure (later ones are dropped) and succeeds for an empty list.
class FanOutSink final : public PredictionSink {
public:
    FanOutSink() = default;
    explicit FanOutSink(std::vector<std::unique_ptr<PredictionSink>> sinks) : sinks_(std::move(sinks)) {}
    void push_back(std::unique_ptr<PredictionSink> sink) { sinks_.push_back(std::move(sink)); }
    std::size_t size() const noexcept { return sinks_.size(); }
    std::expected<void, Error> write_prediction(const FrameRecord& record) override;
    std::expected<void, Error> finish() override;

private:
    std::vector<std::unique_ptr<PredictionSink>> sinks_;
};

/// What a full pipeline run hands back to the session.
struct PipelineOutcome {
    std::optional<std::uint64_t> host_cores;
    /// Mean compute-phase duration of the Inference stage, milliseconds.
    std::optional<double> inference_compute_avg_ms;
    std::string timing_basis;
    std::uint64_t capture_depth = 0;
    std::uint64_t preprocess_depth = 0;
    std::uint64_t pipeline_slots = 0;
    std::uint64_t inflight_cap = 0;
    std::uint64_t postprocess_depth = 0;
    std::uint64_t decoder_count = 0;
    std::uint64_t mask_depth = 0;
    /// In arrival order.
    std::vector<FrameMeasurement> measurements;
    std::vector<system::SystemSample> system_samples;
    /// One per gauge: decoded, preprocessed, raw_output, decoded_output, src_return, dst_return.
    std::vector<QueueStats> queue_stats;
    std::vector<QueueSample> queue_samples;
    /// The engine, handed back.
    std::unique_ptr<inference::InferenceBackend> engine;
    /// The event callback, handed back.
    std::unique_ptr<EventCallback> events;
    std::uint64_t expected_frames = 0;
    /// decode_skipped + preprocess_skipped + infer_skipped (+ tile_parents_failed).
    std::uint64_t skipped = 0;
    std::uint64_t decode_skipped = 0;
    std::uint64_t preprocess_skipped = 0;
    std::uint64_t infer_skipped = 0;
    std::uint64_t decode_failures = 0;
    std::uint64_t mask_failures = 0;
    /// Tiled runs: parents lost through a failed tile decode, each counted once; part of `skipped`.
    std::uint64_t tile_parents_failed = 0;
    /// Detections over all frames.
    std::uint64_t detections = 0;
    /// An Inference stage error, else a Logger failure; the stages have already drained.
    std::optional<Error> deferred_error;

    PipelineOutcome();
    PipelineOutcome(PipelineOutcome&&) noexcept;
    PipelineOutcome& operator=(PipelineOutcome&&) noexcept;
    ~PipelineOutcome();
};

/// The frame accounting of a full run.
struct FrameAccounting {
    std::uint64_t expected = 0;
    std::uint64_t completed = 0;
    std::uint64_t decode_skipped = 0;
    std::uint64_t preprocess_skipped = 0;
    std::uint64_t infer_skipped = 0;
    std::uint64_t decode_failures = 0;
    std::uint64_t mask_failures = 0;
    friend bool operator==(const FrameAccounting&, const FrameAccounting&) = default;
};

/// The report of a run over images. The statistics are those of `outcome.measurements`, computed
/// once when the report is built (all zero, and `per_stage` empty, without measurements).
struct FullPipelineReport {
    PipelineOutcome outcome;
    FrameAccounting accounting;
    /// End-to-end latency of the frames (`StageKind::EndToEnd`), microseconds.
    StageLatencyStats end_to_end;
    FpsStats fps;
    /// Per-stage latency, microseconds, in the order the stages appear in the first frame.
    std::vector<StageLatencyStats> per_stage;
    CoverageSummary coverage;
    /// Reduced system samples.
    std::vector<system::SystemSample> system_samples;
    std::uint32_t model_input_width = 0;
    std::uint32_t model_input_height = 0;
    /// min(frames found, warmup).
    std::uint64_t warmup = 0;
    float conf_threshold = 0.0f;
    float iou_threshold = 0.0f;
    /// Engine profiler outputs, when the engine gave them.
    std::optional<std::string> hailo_context_profile;
    std::optional<std::string> tflite_delegate_output;
    std::optional<std::string> ort_profile_path;
};

/// A model-only run: its figures went out as events.
struct ModelOnlyReport {};

/// What the session returns when a run completes.
struct RunResult {
    std::variant<FullPipelineReport, ModelOnlyReport> report;
    /// `output_dir`/"trace.pftrace".
    std::filesystem::path trace_path;
    /// Present only when the run had a prediction writer, ended without a fatal error and the file
    /// exists.
    std::optional<std::filesystem::path> predictions_path;
    /// A fatal error that stopped the run early (the report holds what completed).
    std::optional<Error> fatal_error;
};

}  // namespace velmora::vision_pipeline
