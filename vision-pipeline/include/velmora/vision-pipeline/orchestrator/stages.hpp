#pragma once

// The stage thread bodies of a pipeline run after Image Load: Pre-processing, Inference, Model
// Decoder (and its pass-through), Materialize Masks and the Logger. `run_pipeline` wires them;
// each is usable alone over hand-made channels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/decoder/decoder.hpp"
#include "velmora/image/masks.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/orchestrator/channel.hpp"
#include "velmora/vision-pipeline/orchestrator/gauge.hpp"
#include "velmora/vision-pipeline/orchestrator/image_load.hpp"
#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/orchestrator/stage_records.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"

namespace velmora::vision_pipeline {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

/// An image processor behind the lock that every use takes.
struct LockedProcessor {
    std::mutex mutex;
    std::unique_ptr<image::ImageProcessor> processor;
};

// ---- Pre-processing ----

/// Read-only settings shared by the Pre-processing threads.
struct PreprocessSettings {
    std::optional<TilingSettings> tiling;
    std::uint64_t input_width = 0;
    std::uint64_t input_height = 0;
    std::uint64_t batch = 1;
    std::uint64_t batch_input_elements = 0;
    std::shared_ptr<AbandonedParents> abandoned;
    bool decoder_present = false;
};

struct PreprocessWorkerInputs {
    Receiver<CapturedFrame> decoded;
    std::shared_ptr<ChannelGauge> decoded_gauge;
    Sender<tensor::TensorDyn> src_return;
    std::shared_ptr<ChannelGauge> src_return_gauge;
    Receiver<DestinationSet> dst_free;
    Sender<DestinationSet> dst_return;
    std::shared_ptr<ChannelGauge> dst_return_gauge;
    Sender<PreprocessedItem> preprocessed;
    std::shared_ptr<ChannelGauge> preprocessed_gauge;
    std::shared_ptr<LockedProcessor> processor;
    /// Present selects the CPU staging path: convert into this u8 image, then normalise.
    std::optional<tensor::TensorDyn> scratch;
    std::shared_ptr<const PreprocessSettings> settings;
    Counter preprocess_skipped;
    bool output_zero_copy = false;
};

/// What `preprocess_frame` gives back on failure: the error text and the destination.
struct PreprocessFailure {
    std::string error;
    tensor::TensorDyn destination;
};

/// Letterboxes one captured image into `destination` (through `scratch` when given) and returns
/// the item with its frame record; on failure the error and the destination. With batched input
/// (`batch_input_elements` not 0) the image is written into the slice of `batch_position`.
std::expected<PreprocessedItem, PreprocessFailure> preprocess_frame(const CapturedFrame& frame,
                                                                    std::uint64_t buffer_index,
                                                                    tensor::TensorDyn destination,
                                                                    image::ImageProcessor& processor,
                                                                    const PreprocessSettings& settings,
                                                                    std::uint64_t batch_position,
                                                                    std::optional<tensor::TensorDyn>& scratch);

/// The Pre-processing thread body; returns the number of items sent.
std::uint64_t run_preprocess_worker(PreprocessWorkerInputs inputs);

// ---- Inference ----

struct InferenceStageInputs {
    std::unique_ptr<inference::InferenceBackend> engine;
    Receiver<PreprocessedItem> preprocessed;
    std::shared_ptr<ChannelGauge> preprocessed_gauge;
    Sender<RawOutputItem> raw_output;
    std::shared_ptr<ChannelGauge> raw_output_gauge;
    Sender<DestinationSet> dst_return;
    std::shared_ptr<ChannelGauge> dst_return_gauge;
    Receiver<OutputBufferSet> output_sets;
    Sender<OutputBufferSet> output_set_return;
    Sender<std::unique_ptr<inference::InferenceBackend>> engine_return;
    Counter infer_skipped;
    std::shared_ptr<const std::vector<trace::NeutronStatRow>> neutron_profile;
    std::uint64_t trace_time_base = 0;
    std::shared_ptr<AbandonedParents> abandoned;
    bool zero_copy_input = false;
    bool output_zero_copy = false;
    trace::EngineKind engine_kind = trace::EngineKind::Other;
};

struct InferenceOutcome {
    std::optional<std::string> error;
    std::uint64_t completed = 0;
    std::optional<double> compute_avg_ms;
};

/// The Inference thread body: raises itself to real-time priority, runs the engine until its
/// intake closes or its consumer is gone, then hands the engine back on `engine_return`.
InferenceOutcome inference_thread_main(InferenceStageInputs inputs);

// ---- Model Decoder ----

struct DecoderWorkerInputs {
    /// Absent for the pass-through.
    std::optional<decoder::Decoder> decoder;
    Receiver<RawOutputItem> raw_output;
    std::shared_ptr<ChannelGauge> raw_output_gauge;
    Sender<DecodedItem> decoded_output;
    std::shared_ptr<ChannelGauge> decoded_output_gauge;
    Sender<DestinationSet> dst_return;
    std::shared_ptr<ChannelGauge> dst_return_gauge;
    Sender<OutputBufferSet> output_set_return;
    Counter decode_failures;
    std::shared_ptr<AbandonedParents> abandoned;
    /// Tiled runs: parent frames lost through a failed tile decode, each counted once.
    Counter tile_parents_failed;
    /// The engine's device batch: from 2 on, every frame is decoded from its own element's views,
    /// also when a batch closed early by the end of the input holds a single frame.
    std::uint64_t device_batch = 1;
    /// Candidates the decoders dropped for a non-finite score or box, over all decoder threads.
    Counter non_finite_candidates;
};

/// Hands an item's buffers back: a `DestinationSet` on `dst_return` when it carries an input
/// tensor (zero-copy outputs), else an `OutputBufferSet` on `output_set_return`. False when the
/// channel has no receiver left (the buffers are dropped).
bool return_decoder_buffers(std::optional<tensor::TensorDyn> input, std::uint64_t buffer_index,
                            std::vector<tensor::TensorDyn> outputs, Sender<OutputBufferSet>& output_set_return,
                            Sender<DestinationSet>& dst_return, ChannelGauge& dst_return_gauge);

/// Logs the run's one warning about candidates dropped for a non-finite score or box; nothing
/// when `count` is 0.
void warn_non_finite_candidates(std::uint64_t count);

/// The decoder thread body; returns the number of frames sent.
std::uint64_t run_decoder_worker(DecoderWorkerInputs inputs);
/// The pass-through body for a model without decoder: every frame goes on with no detections.
std::uint64_t run_decoder_passthrough(DecoderWorkerInputs inputs);

// ---- Materialize Masks ----

struct MaskWorkerInputs {
    std::shared_ptr<LockedProcessor> processor;
    Receiver<DecodedItem> decoded_output;
    std::shared_ptr<ChannelGauge> decoded_output_gauge;
    Sender<FrameRecord> finished;
    Sender<FrameMeasurement> measurements;
    std::chrono::steady_clock::time_point reference_instant;
    std::uint64_t trace_time_base = 0;
    Counter mask_failures;
    std::shared_ptr<AbandonedParents> abandoned;
    bool mask_stage_switch = false;
    /// Tiled runs: this thread's merge state.
    std::unique_ptr<TileMergeStep> tile_merge;
};

/// The Materialize Masks thread body; returns the number of frames forwarded.
std::uint64_t run_mask_worker(MaskWorkerInputs inputs);

/// The mask clipped to a `width` × `height` image as a 0/1 bitmap; nothing when none of it lies
/// inside.
std::optional<MaskBitmap> place_mask_on_canvas(const image::MaskTile& mask, std::uint32_t width,
                                               std::uint32_t height);

/// The mask as a whole-image 1-bit greyscale PNG; nothing for an empty mask or when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_mask_png(std::uint32_t width, std::uint32_t height,
                                                         const image::MaskTile& mask);

/// Boxes from model-input to image coordinates through the content rectangle, clamped to [0, 1].
void unletterbox_boxes(std::vector<decoder::DetectBox>& boxes, const std::array<float, 4>& content);

// ---- Logger ----

struct LoggerOutcome {
    std::optional<std::string> error;
    std::uint64_t frames = 0;
};

/// The Logger thread body: every frame to the sink until the channel closes or a write fails,
/// then one `finish`.
LoggerOutcome run_logger(Receiver<FrameRecord> finished, std::unique_ptr<PredictionSink> sink);

}  // namespace velmora::vision_pipeline
