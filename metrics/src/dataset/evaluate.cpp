/*
 * Turns ground-truth and prediction frame samples into per-image evaluation samples, runs them
 * through an Evaluator, and attaches timing summaries. evaluate_samples first rejects image sets
 * whose file stems collide, then gathers truths with pending_truths. It converts prediction rows
 * into pixel-space objects keyed by image name. Images are then visited in a fixed order, with one
 * evaluator update per image and one finalize at the end. Timing records come from every
 * prediction row, including rows whose image has no ground truth.
 */
#include "velmora/metrics/dataset/evaluate.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "velmora/metrics/dataset/ground_truth.hpp"
#include "velmora/metrics/values.hpp"

namespace velmora::metrics {

// The first pass counts uses of each stem. The second pass reports every image whose stem is used
// at least twice, including both members of each pair. Given a/x.jpg, b/x.png and c/y.jpg, count
// is 2. keep only limits how many paths are stored in first.
ImageNameCollisions find_image_name_collisions(std::span<const std::filesystem::path> images, std::size_t keep) {
    std::unordered_map<std::string, std::uint64_t> uses;
    for (const auto& p : images) ++uses[p.stem().string()];
    ImageNameCollisions out;
    for (const auto& p : images) {
        if (uses[p.stem().string()] < 2) continue;
        ++out.count;
        if (out.first.size() < keep) out.first.push_back(p);
    }
    return out;
}

Result<void> check_image_set(std::span<const std::filesystem::path> images) {
    const ImageNameCollisions collisions = find_image_name_collisions(images);
    // An empty image set, or one with unique stems, passes.
    if (collisions.count == 0) return {};
    std::string listed;
    for (const auto& p : collisions.first) listed += (listed.empty() ? "" : ", ") + p.string();
    // An ellipsis shows that more images collide than are listed.
    if (collisions.count > collisions.first.size()) listed += ", \u2026";
    const Error error(Error::Kind::AmbiguousImageNames);
    return std::unexpected(ErrorReport::from(error).attach(error).context(
        "Failed to evaluate accuracy over an ambiguous image set: " + std::to_string(collisions.count) +
        " images share a file stem with another image (" + listed + "); give each image a file name of its own"));
}

// Builds one record per prediction row. The capture stage is present only when the row has a
// capture time, while the other three stages are always added, possibly empty.
StageTimingRecord stage_timing_record(const FrameSample& row) {
    StageTimingRecord r;
    r.e2e_ms = row.e2e_ms;
    r.emit_ts_ns = row.emit_ts_ns;
    r.name = row.name;
    if (row.capture_ms) r.stages.emplace_back("capture", row.capture_ms);
    std::optional<double> preprocess = row.preprocess_ms;
    // Capture time is subtracted from preprocess time and the result is clamped at zero:
    // preprocess 12 with capture 5 gives 7, and with capture 15 gives 0.
    if (preprocess && row.capture_ms) preprocess = std::max(0.0, *preprocess - *row.capture_ms);
    r.stages.emplace_back("preprocess", preprocess);
    r.stages.emplace_back("inference", row.inference_ms);
    r.stages.emplace_back("postprocess", row.postprocess_ms);
    return r;
}

TileTimingRecord tile_timing_record(const FrameSample& row) {
    TileTimingRecord r;
    r.sahi_e2e_ms = row.sahi_e2e_ms;
    r.sahi_merge_ms = row.sahi_merge_ms;
    // Missing values become 0 here, unlike the stage record, which keeps them empty: preprocess 12
    // with no capture gives 12.
    r.preprocess_ms = std::max(0.0, row.preprocess_ms.value_or(0.0) - row.capture_ms.value_or(0.0));
    r.inference_ms = row.inference_ms.value_or(0.0);
    r.postprocess_ms = row.postprocess_ms.value_or(0.0);
    r.sahi_tiles = row.sahi_tiles;
    r.sahi_overlap = row.sahi_overlap;
    return r;
}

Result<TableEvaluation> evaluate_samples(const CategoryTable& categories, std::span<const FrameSample> truths,
                                         std::span<const FrameSample> predictions, bool filter_by_group,
                                         std::string_view group, bool mask_mode,
                                         const TableEvaluationOptions& options, const StageTimingInputs& timing) {
    // The ambiguity check runs before any rows are read, so a colliding image set never reaches
    // the evaluator.
    if (auto unambiguous = check_image_set(options.image_set); !unambiguous) {
        return std::unexpected(std::move(unambiguous).error());
    }
    TableEvaluation out;
    PendingTruths gt = pending_truths(truths, filter_by_group, categories, group);
    out.unresolved_categories = gt.unresolved_categories;
    out.gt_missing_size = gt.gt_missing_size;

    std::vector<std::string> pred_names;
    std::unordered_map<std::string, std::vector<PendingObject>> pred_objects;
    std::unordered_set<std::string> timed;
    std::vector<StageTimingRecord> stage_records;  // one per prediction row, row order
    std::vector<TileTimingRecord> tile_records;    // one per prediction image (its first row)
    stage_records.reserve(predictions.size());
    for (const FrameSample& row : predictions) {
        stage_records.push_back(stage_timing_record(row));
        // Only the first row of each image name yields a tile record, whether or not that image is
        // in the ground truth.
        if (timed.insert(row.name).second) tile_records.push_back(tile_timing_record(row));
        const auto image = gt.images.find(row.name);
        if (image == gt.images.end()) {
            // Predictions for images absent from the ground truth are counted only when they carry
            // a box; their timings are still recorded above.
            if (row.box2d) ++out.predictions_missing_gt_image;
            continue;
        }
        const std::uint32_t W = image->second.width, H = image->second.height;
        // The image is registered before the box check, so an image whose rows all lack boxes
        // still counts as predicted, with an empty detection list.
        auto [it, fresh] = pred_objects.try_emplace(row.name);
        if (fresh) pred_names.push_back(row.name);
        if (!row.box2d) continue;
        const auto category = resolve_category_index(
            categories, row.label_index, row.label ? std::optional<std::string_view>(*row.label) : std::nullopt);
        if (!category) {
            // Predictions with no resolvable category add to the same counter as unresolved
            // ground-truth rows.
            ++out.unresolved_categories;
            continue;
        }
        PendingObject object;
        object.bbox = box_to_pixel_xywh(*row.box2d, W, H);
        object.mask_origin = box_top_left_px(*row.box2d, W, H);
        if (row.polygon) {
            std::vector<std::vector<double>> rings;
            for (const auto& ring : *row.polygon) rings.push_back(scale_polygon_coords(ring, W, H));
            object.polygon = std::move(rings);
        }
        if (row.mask) object.png = *row.mask;
        object.category = *category;
        // A prediction with no confidence is scored as 1.0.
        object.score = row.confidence ? static_cast<float>(*row.confidence) : 1.0f;
        it->second.push_back(std::move(object));
    }

    // Prediction images first (first-seen order), then the ground-truth images without predictions.
    std::vector<std::string> order = pred_names;
    // pred_names only holds names found in gt.images, so every name in order exists there and the
    // at() call below finds it.
    for (const auto& name : gt.names) {
        if (!pred_objects.contains(name)) order.push_back(name);
    }

    EvaluatorConfig config;
    config.categories = categories.names();
    if (options.iou_thresholds) config.params.iou_thresholds = *options.iou_thresholds;
    // Without explicit deployment settings, a default built from {0.1, 0.5}, 0.5 and false is
    // used.
    const DeploymentSettings deployment = options.deployment.value_or(DeploymentSettings{{0.1, 0.5}, 0.5, false});
    config.score_thresholds = deployment.score_thresholds;
    config.tp_iou = deployment.tp_iou;
    config.collect_matches = deployment.collect_matches;
    config.mask_mode = mask_mode;
    config.pr_curves = options.pr_curves;
    auto evaluator = Evaluator::create(std::move(config));
    if (!evaluator) return std::unexpected(ErrorReport::from(evaluator.error()));

    for (const auto& name : order) {
        const PendingImage& image = gt.images.at(name);
        EvalSample sample;
        sample.name = name;
        sample.width = image.width;
        sample.height = image.height;
        for (const auto& object : image.objects) {
            auto truth = pending_to_truth(object, image.width, image.height);
            // One ground-truth mask that fails to decode aborts the whole evaluation.
            if (!truth) return std::unexpected(std::move(truth).error());
            sample.truths.push_back(std::move(*truth));
        }
        if (auto preds = pred_objects.find(name); preds != pred_objects.end()) {
            for (const auto& object : preds->second) {
                // Prediction masks are decoded at the ground-truth image size, not at any size
                // carried on the prediction row.
                auto mask = decode_png_mask(object, image.width, image.height);
                if (!mask) return std::unexpected(std::move(mask).error());
                sample.detections.push_back({std::move(*mask), object.bbox, object.category, object.score});
            }
        }
        if (auto ok = evaluator->update(sample); !ok) return std::unexpected(ErrorReport::from(ok.error()));
    }
    // finalize is called on an rvalue evaluator, so the evaluator must not be used after this
    // point.
    out.results = std::move(*evaluator).finalize();
    // The tile timing summary replaces whatever finalize put in results.sahi.
    out.results.sahi = summarize_frame_timings(tile_records);
    out.stage_timing = summarize_stage_timing(stage_records, timing.windows, timing.hints);
    return out;
}

}  // namespace velmora::metrics
