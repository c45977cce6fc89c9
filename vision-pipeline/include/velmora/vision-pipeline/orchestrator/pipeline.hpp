#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/decoder/decoder.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"
#include "velmora/vision-pipeline/error.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/orchestrator/stage_records.hpp"
#include "velmora/vision-pipeline/system/monitor.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/neutron.hpp"

namespace velmora::vision_pipeline {

class ReadFailures;

/// Tiled (SAHI) inference settings of a run.
struct TilingSettings {
    std::uint64_t tile_width = 0;
    std::uint64_t tile_height = 0;
    float overlap = 0.0f;
};

/// Everything one pipeline run is given. The members marked "moved" are consumed by the run.
struct PipelineContext {
    std::optional<TilingSettings> tiling;
    /// The system monitor whose samples the run forwards (optional).
    std::optional<system::SystemMonitor> monitor;
    /// Moved: the first Pre-processing processor; it allocates every pool tensor.
    std::unique_ptr<image::ImageProcessor> processor;
    /// Moved: the engine input tensor of buffer set 0 (a staging tensor or the slot-0 import).
    std::optional<tensor::TensorDyn> slot0_input;
    /// Moved: one per Model Decoder thread; empty when the model has no decoder configuration.
    std::vector<decoder::Decoder> decoders;
    /// Moved: the first output buffer set, if the session made one.
    std::optional<std::vector<tensor::TensorDyn>> first_output_set;
    std::optional<std::string> dataset_id;
    /// The reference instant of every frame and of the queue sampler.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    /// Moved.
    std::unique_ptr<FrameSource> source;
    /// Moved into the Inference thread and handed back in the outcome.
    std::unique_ptr<inference::InferenceBackend> engine;
    /// Handed back in the outcome (optional).
    std::unique_ptr<EventCallback> events;
    /// The run's Neutron schedule, shared read-only (optional).
    std::shared_ptr<const std::vector<trace::NeutronStatRow>> neutron_profile;
    std::uint64_t expected_frames = 0;
    std::uint64_t input_width = 0;
    std::uint64_t input_height = 0;
    /// The largest decoded image the run has to hold.
    std::uint64_t max_w = 0;
    std::uint64_t max_h = 0;
    /// D, the per-stage buffer depth.
    std::uint64_t depth = 2;
    std::uint64_t capture_depth = 1;
    std::uint64_t preprocess_depth = 1;
    std::uint64_t mask_depth = 1;
    /// Moved into the Logger (optional).
    std::unique_ptr<PredictionSink> sink;
    /// Trace-clock nanoseconds of `start`.
    std::uint64_t trace_time_base = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool zero_copy_input = false;
    bool decoder_present = false;
    bool mask_stage_switch = false;
    trace::EngineKind engine_kind = trace::EngineKind::Other;
    /// Tiled runs: makes each mask thread's tile merge state.
    TileMergeFactory tile_merge;
    /// The pictures already found unreadable (by the warm-up), so that each gives one WARN over
    /// the run; the run makes its own when absent.
    std::shared_ptr<ReadFailures> read_failures;
};

/// Runs the stage threads over the context's frame source until every frame has reached the
/// Logger or failed, and returns what the run measured. Errors that stop the run before or while
/// its threads start, a panicking stage and an engine that did not come back are errors; a failed
/// Inference stage or Logger is the outcome's deferred error.
std::expected<PipelineOutcome, Error> run_pipeline(PipelineContext context);

/// The error for a stage thread that panicked: "{stage} thread panicked: Any { .. }".
Error join_stage_thread(std::string_view stage);

}  // namespace velmora::vision_pipeline
