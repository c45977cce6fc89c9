#pragma once

// Validation while the pipeline runs: a prediction sink that copies each finished frame into a
// bounded queue, and the "Validation" thread that turns the frames into evaluator samples, then
// evaluates the ground-truth images that never arrived and finalizes the evaluation.
//
//   auto [metadata_tx, metadata_rx] = engine_metadata_channel();
//   auto spawned = spawn_validation_worker(std::move(index), std::move(metadata_rx), std::move(inputs));
//   ... run the pipeline with spawned->sink boxed and engine_metadata_hook(std::move(metadata_tx)) ...
//   auto summary = summarize_validation(std::move(spawned->handle), stage_inputs);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/decoder/records.hpp"
#include "velmora/metrics/dataset/categories.hpp"
#include "velmora/metrics/dataset/evaluate.hpp"
#include "velmora/metrics/dataset/ground_truth.hpp"
#include "velmora/metrics/evaluator.hpp"
#include "velmora/metrics/timing.hpp"
#include "velmora/validator/validate.hpp"
#include "velmora/vision-pipeline/orchestrator/channel.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/session/session.hpp"

namespace velmora::validation {

/// What the run tells the worker once its engine exists: the model's class names in class-index
/// order and whether it produces instance masks.
struct EngineMetadata {
    std::vector<std::string> labels;
    bool segmentation = false;
};

using MetadataSender = vision_pipeline::Sender<EngineMetadata>;
using MetadataReceiver = vision_pipeline::Receiver<EngineMetadata>;

/// The metadata channel: bounded at one message.
std::pair<MetadataSender, MetadataReceiver> engine_metadata_channel();

/// The run's labels callback that sends one `EngineMetadata` (segmentation = the decoder produces
/// masks) and then closes the sender. The sender also closes when every copy of the callback is
/// destroyed, so a run that fails before its engine exists leaves the worker no message to wait for.
vision_pipeline::LabelsCallback engine_metadata_hook(MetadataSender sender);

/// A finished frame as the queue holds it: deep copies of what the worker reads.
struct ValidationFrame {
    std::string name;
    std::vector<decoder::DetectBox> detections;
    /// Per detection an optional crop mask, present only when the run materialises mask bitmaps.
    std::optional<std::vector<std::optional<vision_pipeline::MaskBitmap>>> masks;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t load_ns = 0;
    std::int64_t capture_ns = 0;
    std::int64_t preprocess_ns = 0;
    std::int64_t inference_ns = 0;
    std::int64_t postprocess_ns = 0;
    double e2e_ms = 0.0;
    std::uint64_t emit_ts_ns = 0;
    double sahi_e2e_ms = 0.0;
    double sahi_merge_ms = 0.0;
    std::uint32_t sahi_tiles = 0;
    float sahi_overlap = 0.0F;
};

using FrameSender = vision_pipeline::Sender<ValidationFrame>;
using FrameReceiver = vision_pipeline::Receiver<ValidationFrame>;

/// The frame queue's capacity: a full queue blocks the Logger instead of growing memory.
inline constexpr std::size_t kValidationQueueFrames = 8;

/// What the worker needs of the ground truth besides its index.
struct WorkerInputs {
    /// The category names in category-index order (the evaluator's categories).
    std::vector<std::string> categories;
    metrics::CategoryTable table;
    /// Whether the ground truth carries instance masks.
    bool table_has_instance_masks = false;
};

/// What the worker thread returns.
struct ValidationWorkerOutput {
    /// With `sahi` summarising the tiled frames.
    metrics::EvalResults results;
    /// One per received frame, in arrival order.
    std::vector<metrics::StageTimingRecord> stage_records;
    /// From just before the evaluator was made to just after `sahi` was filled (monotonic clock;
    /// zero if it stepped back).
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t predictions_missing_gt_image = 0;
    std::uint64_t unresolved_categories = 0;
    std::uint64_t gt_missing_size = 0;
};

/// The prediction sink of a validating run: one sender of the frame queue, open until `finish`, and
/// the receiver of the frames the worker hands back once evaluated, whose buffers it refills.
class ValidationSink final : public vision_pipeline::PredictionSink {
  public:
    explicit ValidationSink(FrameSender sender, FrameReceiver recycled = {})
        : sender_(std::move(sender)), recycled_(std::move(recycled)) {}
    ValidationSink(ValidationSink&&) noexcept = default;
    ValidationSink& operator=(ValidationSink&&) noexcept = default;

    /// Copies the frame into the queue, blocking while it is full. Fails with "ValidationSink::
    /// write_prediction called after finish()" once finished and with "validation worker terminated
    /// unexpectedly (channel disconnected)" once the worker has ended.
    std::expected<void, vision_pipeline::Error> write_prediction(
        const vision_pipeline::FrameRecord& record) override;
    /// Closes the queue (the worker drains what is queued); a second call does nothing.
    std::expected<void, vision_pipeline::Error> finish() override;

  private:
    std::optional<FrameSender> sender_;
    FrameReceiver recycled_;
};

/// The join handle of the "Validation" thread. Destroying it without `join` waits for the thread.
class ValidationHandle {
  public:
    using Slot = std::optional<Result<ValidationWorkerOutput>>;
    ValidationHandle(vision_pipeline::NamedThread thread, std::shared_ptr<Slot> slot)
        : thread_(std::move(thread)), slot_(std::move(slot)) {}

    /// Waits for the worker and returns what it returned; "validation worker thread panicked" when
    /// its body threw.
    Result<ValidationWorkerOutput> join() &&;

  private:
    vision_pipeline::NamedThread thread_;
    std::shared_ptr<Slot> slot_;
};

/// A started worker. The sink is declared last so that it is destroyed first: the queue closes
/// before the handle waits for the thread.
struct SpawnedValidation {
    ValidationHandle handle;
    ValidationSink sink;
};

/// Creates the frame queue and starts the thread "Validation" running `run_validation_worker` with
/// everything moved into it. Fails with "failed to spawn Validation thread: {}" (the system's text),
/// everything given then being dropped.
Result<SpawnedValidation> spawn_validation_worker(metrics::GroundTruthIndex index, MetadataReceiver metadata,
                                                  WorkerInputs inputs);

/// The worker's body: waits for the engine metadata, evaluates every queued frame in arrival order,
/// then the ground-truth images no frame named, and finalizes. The first evaluator error ends it.
/// Each evaluated frame goes back on `recycle` (when open) so that the sink reuses its buffers.
Result<ValidationWorkerOutput> run_validation_worker(metrics::GroundTruthIndex index,
                                                     MetadataReceiver metadata, FrameReceiver frames,
                                                     WorkerInputs inputs, FrameSender recycle = {});

/// Joins the worker and adds the stage timing summary of its records (`stage_inputs` passed through).
Result<validator::ValidationSummary> summarize_validation(
    ValidationHandle handle, const metrics::StageTimingInputs& stage_inputs = {});

namespace detail {

/// The ground-truth category of each engine label index, looked up by class name only.
using EngineLabelResolver = std::function<std::optional<std::size_t>(std::uint64_t label)>;
EngineLabelResolver engine_label_resolver(std::vector<std::string> engine_labels,
                                          const metrics::CategoryTable& table);

/// The worker's evaluator settings: the validation setting shared with offline validation, default
/// parameters, masks only when both the engine and the ground truth have them.
metrics::EvaluatorConfig worker_evaluator_config(std::vector<std::string> categories, bool mask_mode);

/// Fills a queue element from a frame, reusing the element's buffers.
void copy_frame_into(const vision_pipeline::FrameRecord& record, ValidationFrame& into);
/// The queue element of a frame.
ValidationFrame copy_frame(const vision_pipeline::FrameRecord& record);

/// The pixel (x, y, w, h) box of a normalised corner box on a width x height frame.
metrics::Box detection_box(const decoder::BoundingBox& box, std::uint32_t width, std::uint32_t height);

struct FrameDetections {
    std::vector<metrics::EvalDetection> detections;
    /// The frame's detection index of each entry of `detections`.
    std::vector<std::size_t> source;
    std::uint64_t unresolved = 0;
};
/// The evaluator detections of a frame; its crop masks are moved out of `frame`.
FrameDetections frame_detections(ValidationFrame& frame, const EngineLabelResolver& resolve);
/// Moves the crop masks of `detections` (made by `frame_detections`) back into `frame`.
void return_masks(std::vector<metrics::EvalDetection>& detections, std::span<const std::size_t> source,
                  ValidationFrame& frame);

metrics::StageTimingRecord stage_timing_record(const ValidationFrame& frame);
metrics::TileTimingRecord tile_timing_record(const ValidationFrame& frame);

}  // namespace detail

}  // namespace velmora::validation
