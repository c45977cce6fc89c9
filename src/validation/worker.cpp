/*
 * Evaluates a pipeline's predictions against ground truth on a separate thread named "Validation".
 * The engine_metadata_hook sends the model's labels and mask capability once.
 * spawn_validation_worker creates a bounded frame queue and an unbounded return channel, then
 * starts run_validation_worker, which waits for that metadata before building the evaluator config
 * and the label resolver. ValidationSink copies each frame record into a returned frame and queues
 * it. The worker evaluates frames in arrival order through WorkerState, sends each one back,
 * evaluates the ground-truth images no frame named, and finalizes. ValidationHandle::join collects
 * the output from a shared slot, and summarize_validation adds the stage timing summary.
 */
#include "validation/worker.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "velmora/common/log.hpp"

namespace velmora::validation {

namespace {

namespace vp = velmora::vision_pipeline;
namespace m = velmora::metrics;

// Every span in this file uses this log target, and the tests match it.
constexpr std::string_view kTarget = "velmora_profiler::validation";

constexpr std::string_view kAfterFinish = "ValidationSink::write_prediction called after finish()";
constexpr std::string_view kDisconnected = "validation worker terminated unexpectedly (channel disconnected)";
constexpr std::string_view kNoMetadata =
    "pipeline ended before engine metadata was resolved -- during-mode validation requires the model's label "
    "list and segmentation capability before evaluation can start";
// join reports this when the thread ended abnormally or left nothing in its slot.
constexpr std::string_view kPanicked = "validation worker thread panicked";

// Time since start, clamped at zero so the result is never negative.
std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(d), std::chrono::nanoseconds{0});
}

// Rounds to f32. Out of line on purpose: GCC 12's SLP vectorizer drops a double -> float -> double
// round trip when it converts neighbouring values together, which would keep the unrounded value.
[[gnu::noinline]] float round_to_f32(double value) { return static_cast<float>(value); }

// Nanoseconds as milliseconds, as the stage timing records keep them: through f32.
std::optional<double> stage_ms(std::int64_t ns) {
    return double{round_to_f32(static_cast<double>(ns) / 1e6)};
}

// Unlike stage_ms, this keeps full double precision; the tile records use it.
double plain_ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Clamps to the signed range, so any count above INT64_MAX becomes INT64_MAX instead of wrapping
// to a negative value.
std::int64_t signed_ns(std::uint64_t ns) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, static_cast<std::uint64_t>(INT64_MAX)));
}

// The worker's running state: the evaluator, the names seen, the timing records and the counters.
class WorkerState {
  public:
    // Seeds the output counters from the index, so counts found while building the index carry
    // into the totals. The index is held by reference and must outlive the state.
    WorkerState(m::Evaluator evaluator, const m::GroundTruthIndex& index, detail::EngineLabelResolver resolve)
        : evaluator_(std::move(evaluator)), index_(index), resolve_(std::move(resolve)) {
        out_.predictions_missing_gt_image = index.predictions_missing_gt_image;
        out_.unresolved_categories = index.unresolved_categories;
        out_.gt_missing_size = index.gt_missing_size;
    }

    /// Evaluates one frame; its masks are back in it afterwards, so its buffers can be reused.
    Result<void> evaluate_frame(ValidationFrame& frame) {
        const auto span =
            VELMORA_SPAN(log::Level::Info, kTarget, "validate.update", log::field("image_name", frame.name));
        const auto entered = span.enter();
        // Timing is recorded before the ground-truth lookup, so an unmatched frame keeps its
        // timing too.
        out_.stage_records.push_back(detail::stage_timing_record(frame));
        tiles_.push_back(detail::tile_timing_record(frame));
        // The name is marked even when it is unmatched or repeated. A repeated name is evaluated
        // each time it arrives, but it keeps that image out of evaluate_missing_images.
        received_.insert(frame.name);
        const auto image = index_.images.find(frame.name);
        if (image == index_.images.end()) {
            // For an unmatched frame, every detection is counted, including those whose labels
            // would not resolve, and nothing is evaluated.
            out_.predictions_missing_gt_image += frame.detections.size();
            return {};
        }
        // Moves the frame's mask bytes into the sample instead of copying them.
        auto converted = detail::frame_detections(frame, resolve_);
        m::EvalSample sample{std::move(converted.detections), image->second.truths, frame.name,
                             image->second.width, image->second.height};
        auto updated = update(sample);
        // The bytes go back before the update result is checked, so the frame's buffers are whole
        // on both paths.
        detail::return_masks(sample.detections, converted.source, frame);
        if (!updated) return updated;
        // Unresolved labels are counted only for frames the evaluator accepted.
        out_.unresolved_categories += converted.unresolved;
        return {};
    }

    // The ground-truth images that no frame named, in ground-truth order, with no detections.
    Result<void> evaluate_missing_images() {
        // Must run after every frame has been received, so that received_ is complete.
        for (const auto& name : index_.names) {
            if (received_.contains(name)) continue;
            const auto span =
                VELMORA_SPAN(log::Level::Info, kTarget, "validate.update", log::field("image_name", name));
            const auto entered = span.enter();
            const auto& image = index_.images.at(name);
            m::EvalSample sample{{}, image.truths, name, image.width, image.height};
            if (auto r = update(sample); !r) return r;
        }
        return {};
    }

    // Consumes the evaluator and the output, so the state cannot be used afterwards.
    ValidationWorkerOutput finish(std::chrono::steady_clock::time_point start) && {
        {
            const auto span = VELMORA_SPAN(log::Level::Info, kTarget, "validate.finalize");
            const auto entered = span.enter();
            out_.results = std::move(evaluator_).finalize();
        }
        // The tile summary is built from one record per received frame, matched or not.
        out_.results.sahi = m::summarize_frame_timings(tiles_);
        // start is taken after the metadata arrives, so time spent waiting for the engine is
        // excluded.
        out_.elapsed = elapsed_since(start);
        return std::move(out_);
    }

  private:
    // Wraps the metrics error in the worker's ErrorReport.
    Result<void> update(const m::EvalSample& sample) {
        if (auto r = evaluator_.update(sample); !r) return std::unexpected(ErrorReport::from(r.error()));
        return {};
    }

    m::Evaluator evaluator_;
    // Refers to the index owned by run_validation_worker, which lives longer than the state.
    const m::GroundTruthIndex& index_;
    detail::EngineLabelResolver resolve_;
    std::unordered_set<std::string> received_;
    std::vector<m::TileTimingRecord> tiles_;
    ValidationWorkerOutput out_;
};

}  // namespace

std::pair<MetadataSender, MetadataReceiver> engine_metadata_channel() {
    // A capacity of one holds the single message, so the hook's send completes before the worker
    // reads it.
    return vp::bounded_channel<EngineMetadata>(1);
}

vp::LabelsCallback engine_metadata_hook(MetadataSender sender) {
    // Shared by every copy of the callback: the first call sends and closes, later calls do nothing.
    auto shared = std::make_shared<MetadataSender>(std::move(sender));
    return [shared](std::vector<std::string> labels, vp::MaskCapability capability) {
        // After the first call closes the shared sender, every later call from any copy returns
        // here.
        if (!shared->is_open()) return;
        (void)shared->send(EngineMetadata{std::move(labels), capability == vp::MaskCapability::Masks});
        shared->close();
    };
}

std::expected<void, vp::Error> ValidationSink::write_prediction(const vp::FrameRecord& record) {
    // sender_ is empty once finish() has run.
    if (!sender_) return std::unexpected(vp::Error(vp::ErrorKind::Sink, std::string(kAfterFinish)));
    const auto span = VELMORA_SPAN(log::Level::Info, kTarget, "validate.enqueue",
                                   log::field("image_name", record.image_name));
    const auto entered = span.enter();
    // A frame the worker handed back keeps its buffers' capacity: refilling it allocates nothing.
    ValidationFrame frame = recycled_.try_recv().value_or(ValidationFrame{});
    detail::copy_frame_into(record, frame);
    // Sending fails only after the worker has returned and dropped its receiver.
    if (!sender_->send(std::move(frame))) {
        return std::unexpected(vp::Error(vp::ErrorKind::Sink, std::string(kDisconnected)));
    }
    return {};
}

std::expected<void, vp::Error> ValidationSink::finish() {
    // Resetting the sender closes the frame queue, and the worker drains it and leaves its loop.
    // Closing recycled_ makes the worker's later returns fail, so those frames are dropped.
    // Calling finish again does no harm.
    sender_.reset();
    recycled_.close();
    return {};
}

Result<ValidationWorkerOutput> ValidationHandle::join() && {
    // A true result from the thread's join marks an abnormal end.
    if (thread_.join()) return std::unexpected(ErrorReport(std::string(kPanicked)));
    // Only the thread body fills the slot, and only once run_validation_worker has returned.
    if (!slot_ || !slot_->has_value()) return std::unexpected(ErrorReport(std::string(kPanicked)));
    return std::move(**slot_);
}

Result<SpawnedValidation> spawn_validation_worker(m::GroundTruthIndex index, MetadataReceiver metadata,
                                                  WorkerInputs inputs) {
    // The bounded queue limits how many frames the pipeline can get ahead of the worker.
    auto [frames_tx, frames_rx] = vp::bounded_channel<ValidationFrame>(kValidationQueueFrames);
    // Unbounded, yet it never holds more than the frames in flight: each write takes one back.
    auto [recycle_tx, recycle_rx] = vp::unbounded_channel<ValidationFrame>();
    // The thread body and the handle share the slot, so the result outlives the body and join can
    // read it.
    auto slot = std::make_shared<ValidationHandle::Slot>();
    auto thread = vp::NamedThread::spawn(
        "Validation", 0,
        [slot, index = std::move(index), metadata = std::move(metadata), frames = std::move(frames_rx),
         inputs = std::move(inputs), recycle = std::move(recycle_tx)]() mutable {
            slot->emplace(run_validation_worker(std::move(index), std::move(metadata), std::move(frames),
                                                std::move(inputs), std::move(recycle)));
        });
    if (!thread) {
        // The body and everything moved into it are gone with the failed thread; so is the sender.
        const auto* cause = thread.error().source();
        return std::unexpected(ErrorReport("failed to spawn Validation thread: " +
                                           (cause != nullptr ? cause->display() : thread.error().display())));
    }
    return SpawnedValidation{ValidationHandle(std::move(*thread), std::move(slot)),
                             ValidationSink(std::move(frames_tx), std::move(recycle_rx))};
}

Result<ValidationWorkerOutput> run_validation_worker(m::GroundTruthIndex index, MetadataReceiver metadata,
                                                     FrameReceiver frames, WorkerInputs inputs,
                                                     FrameSender recycle) {
    auto engine = metadata.recv();
    metadata.close();
    // Nothing arrived: the sender and every hook copy were dropped before any send.
    if (!engine) return std::unexpected(ErrorReport(std::string(kNoMetadata)));
    // Masks are evaluated only when the engine produces them and the ground truth holds instance
    // masks.
    auto config = detail::worker_evaluator_config(std::move(inputs.categories),
                                                  engine->segmentation && inputs.table_has_instance_masks);
    auto resolve = detail::engine_label_resolver(std::move(engine->labels), inputs.table);

    const auto start = std::chrono::steady_clock::now();
    auto evaluator = m::Evaluator::create(std::move(config));
    if (!evaluator) return std::unexpected(ErrorReport::from(evaluator.error()));
    WorkerState state(std::move(*evaluator), index, std::move(resolve));
    // The loop ends once the queue is closed and drained, either after finish() or after the sink
    // is dropped.
    while (auto frame = frames.recv()) {
        // Returning drops the receiver, so the Logger's next write fails and the pipeline stops.
        if (auto r = state.evaluate_frame(*frame); !r) return std::unexpected(std::move(r).error());
        (void)recycle.send(std::move(*frame));  // dropped once the sink has finished
    }
    if (auto r = state.evaluate_missing_images(); !r) return std::unexpected(std::move(r).error());
    return std::move(state).finish(start);
}

Result<validator::ValidationSummary> summarize_validation(ValidationHandle handle,
                                                          const m::StageTimingInputs& stage_inputs) {
    // Blocks until the worker thread ends.
    auto output = std::move(handle).join();
    if (!output) return std::unexpected(std::move(output).error());
    validator::ValidationSummary summary;
    {
        const auto span = VELMORA_SPAN(log::Level::Info, kTarget, "validate.summarize");
        const auto entered = span.enter();
        summary.stage_timing =
            m::summarize_stage_timing(output->stage_records, stage_inputs.windows, stage_inputs.hints);
    }
    summary.results = std::move(output->results);
    summary.elapsed = output->elapsed;
    summary.predictions_missing_gt_image = output->predictions_missing_gt_image;
    summary.unresolved_categories = output->unresolved_categories;
    summary.gt_missing_size = output->gt_missing_size;
    return summary;
}

namespace detail {

// Example: engine labels {"cat", "dog", "bird"} against the test table give {0, 1, none}. Any
// label at or past 3 also gives none.
EngineLabelResolver engine_label_resolver(std::vector<std::string> engine_labels,
                                          const m::CategoryTable& table) {
    // Resolved once per engine label, so a detection costs an index instead of a hash lookup.
    std::vector<std::optional<std::size_t>> categories;
    categories.reserve(engine_labels.size());
    for (const auto& label : engine_labels) {
        // Only the name is passed; the index argument is nullopt.
        categories.push_back(m::resolve_category_index(table, std::nullopt, std::string_view(label)));
    }
    return [categories = std::move(categories)](std::uint64_t label) -> std::optional<std::size_t> {
        if (label >= categories.size()) return std::nullopt;
        return categories[label];
    };
}

m::EvaluatorConfig worker_evaluator_config(std::vector<std::string> categories, bool mask_mode) {
    const m::TableEvaluationOptions shared = validator::default_validation_options();
    m::EvaluatorConfig config;
    config.categories = std::move(categories);
    config.params = m::EvalParams::defaults();
    // Without deployment options, the config keeps its own defaults for score thresholds, tp_iou
    // and match collection.
    if (shared.deployment) {
        config.score_thresholds = shared.deployment->score_thresholds;
        config.tp_iou = shared.deployment->tp_iou;
        config.collect_matches = shared.deployment->collect_matches;
    }
    config.mask_mode = mask_mode;
    config.pr_curves = shared.pr_curves;
    return config;
}

void copy_masks_into(const std::vector<std::optional<vp::MaskBitmap>>& from,
                     std::vector<std::optional<vp::MaskBitmap>>& to) {
    // Grows or shrinks the list to the source's length; entries that remain keep their buffers.
    to.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (!from[i]) {
            to[i].reset();
            continue;
        }
        // Reuses an existing bitmap, so assign can fill its current capacity instead of allocating
        // a new buffer.
        auto& mask = to[i] ? *to[i] : to[i].emplace();
        mask.data.assign(from[i]->data.begin(), from[i]->data.end());
        mask.width = from[i]->width;
        mask.height = from[i]->height;
        mask.x = from[i]->x;
        mask.y = from[i]->y;
    }
}

void copy_frame_into(const vp::FrameRecord& record, ValidationFrame& f) {
    f.name.assign(record.image_name);
    f.detections.assign(record.detections.begin(), record.detections.end());
    if (record.mask_bitmaps) {
        if (!f.masks) f.masks.emplace();
        copy_masks_into(*record.mask_bitmaps, *f.masks);
    } else {
        // A record without masks must not leave behind the masks of a frame that is being reused.
        f.masks.reset();
    }
    f.width = record.image_size.first;
    f.height = record.image_size.second;
    f.load_ns = signed_ns(record.load_ns);
    f.capture_ns = signed_ns(record.capture_ns);
    f.preprocess_ns = signed_ns(record.preprocess_ns);
    f.inference_ns = signed_ns(record.inference_ns);
    // The decoder's time is stored as postprocess.
    f.postprocess_ns = signed_ns(record.decode_ns);
    f.e2e_ms = record.e2e_ms;
    f.emit_ts_ns = record.emit_ts_ns;
    f.sahi_e2e_ms = record.sahi_e2e_ms;
    f.sahi_merge_ms = record.sahi_merge_ms;
    f.sahi_tiles = record.sahi_tiles;
    f.sahi_overlap = record.sahi_overlap;
}

ValidationFrame copy_frame(const vp::FrameRecord& record) {
    ValidationFrame f;
    copy_frame_into(record, f);
    return f;
}

m::Box detection_box(const decoder::BoundingBox& box, std::uint32_t width, std::uint32_t height) {
    // Corners in either order; the centre in f64 rounded to f32, as the predictions file keeps it.
    const float lo_x = std::min(box.xmin, box.xmax), hi_x = std::max(box.xmin, box.xmax);
    const float lo_y = std::min(box.ymin, box.ymax), hi_y = std::max(box.ymin, box.ymax);
    const float cx = round_to_f32(0.5 * (double{lo_x} + double{hi_x}));
    const float cy = round_to_f32(0.5 * (double{lo_y} + double{hi_y}));
    const float w = hi_x - lo_x, h = hi_y - lo_y;
    // The centre, width and height fractions are scaled to a pixel x, y, width, height box on the
    // frame's own size.
    return m::box_to_pixel_xywh(std::array<double, 4>{cx, cy, w, h}, width, height);
}

FrameDetections frame_detections(ValidationFrame& frame, const EngineLabelResolver& resolve) {
    FrameDetections out;
    out.detections.reserve(frame.detections.size());
    out.source.reserve(frame.detections.size());
    for (std::size_t i = 0; i < frame.detections.size(); ++i) {
        const auto& d = frame.detections[i];
        const auto category = resolve(d.label);
        // A detection with an unresolved label is left out of evaluation and only counted.
        if (!category) {
            ++out.unresolved;
            continue;
        }
        m::EvalDetection det;
        det.bbox = detection_box(d.bbox, frame.width, frame.height);
        det.category = *category;
        det.score = d.score;
        // A mask is taken only when the list reaches this index and the entry there holds a
        // bitmap.
        if (frame.masks && i < frame.masks->size() && (*frame.masks)[i]) {
            auto& bitmap = *(*frame.masks)[i];
            // The bytes move out of the frame here; return_masks puts them back.
            det.mask = m::Crop{bitmap.width, bitmap.height, bitmap.x, bitmap.y, std::move(bitmap.data)};
        }
        out.detections.push_back(std::move(det));
        // source[k] is the index in the frame of output detection k, which return_masks needs once
        // skipped detections shift the positions.
        out.source.push_back(i);
    }
    return out;
}

void return_masks(std::vector<m::EvalDetection>& detections, std::span<const std::size_t> source,
                  ValidationFrame& frame) {
    for (std::size_t j = 0; j < detections.size() && j < source.size(); ++j) {
        // Only Crop masks are returned. Whenever a crop exists, the frame's mask list exists too,
        // because every crop was taken from it.
        auto* crop = detections[j].mask ? std::get_if<m::Crop>(&*detections[j].mask) : nullptr;
        if (crop == nullptr) continue;
        (*frame.masks)[source[j]]->data = std::move(crop->bytes);
    }
}

m::StageTimingRecord stage_timing_record(const ValidationFrame& frame) {
    m::StageTimingRecord r;
    r.e2e_ms = frame.e2e_ms;
    r.emit_ts_ns = frame.emit_ts_ns;
    r.name = frame.name;
    // Four stages in this order, each rounded through f32 as stage_ms does.
    r.stages = {{"capture", stage_ms(frame.capture_ns)},
                {"preprocess", stage_ms(frame.preprocess_ns)},
                {"inference", stage_ms(frame.inference_ns)},
                {"postprocess", stage_ms(frame.postprocess_ns)}};
    return r;
}

m::TileTimingRecord tile_timing_record(const ValidationFrame& frame) {
    m::TileTimingRecord r;
    r.sahi_e2e_ms = frame.sahi_e2e_ms;
    r.sahi_merge_ms = frame.sahi_merge_ms;
    // Plain double milliseconds, unlike the rounded stage records.
    r.preprocess_ms = plain_ms(frame.preprocess_ns);
    r.inference_ms = plain_ms(frame.inference_ns);
    r.postprocess_ms = plain_ms(frame.postprocess_ns);
    r.sahi_tiles = frame.sahi_tiles;
    r.sahi_overlap = frame.sahi_overlap;
    return r;
}

}  // namespace detail

}  // namespace velmora::validation
