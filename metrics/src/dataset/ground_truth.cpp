/*
 * Collects ground-truth rows into per-image pending objects and converts them into evaluation
 * truths. pending_truths filters rows by group, skips rows without an image size, and records each
 * image in first-seen order with the size of its first sized row. It turns boxed rows with a
 * resolvable category into pixel-space objects. pending_to_truth then decodes each object's mask;
 * group_truths_by_image applies it to every image to build an index.
 */
#include "velmora/metrics/dataset/ground_truth.hpp"

#include "velmora/metrics/values.hpp"

namespace velmora::metrics {

PendingTruths pending_truths(std::span<const FrameSample> samples, bool filter_by_group, const CategoryTable& categories,
                             std::string_view group) {
    PendingTruths out;
    for (const FrameSample& s : samples) {
        // Under filtering, rows with no group or another group are dropped without being counted
        // anywhere.
        if (filter_by_group && (!s.group || *s.group != group)) continue;
        if (!s.size) {
            // Rows without a size cannot be scaled to pixels; they are counted only when they
            // carry a box.
            if (s.box2d) ++out.gt_missing_size;
            continue;
        }
        const auto [W, H] = *s.size;
        auto [it, fresh] = out.images.try_emplace(s.name);
        if (fresh) {
            out.names.push_back(s.name);
            it->second.width = W;
            it->second.height = H;
        }
        // A row without a box still registers its image, so that image appears with no truths.
        if (!s.box2d) continue;
        const auto category = resolve_category_index(categories, s.label_index,
                                                     s.label ? std::optional<std::string_view>(*s.label) : std::nullopt);
        if (!category) {
            ++out.unresolved_categories;
            continue;
        }
        PendingObject object;
        // Converted with this row's own size, even when the image keeps its first row's size.
        object.bbox = box_to_pixel_xywh(*s.box2d, W, H);
        object.mask_origin = box_top_left_px(*s.box2d, W, H);
        if (s.polygon) {
            std::vector<std::vector<double>> rings;
            for (const auto& ring : *s.polygon) rings.push_back(scale_polygon_coords(ring, W, H));
            object.polygon = std::move(rings);
        }
        if (s.mask) object.png = *s.mask;
        object.category = *category;
        // Ground-truth objects always score 1.0.
        object.score = 1.0f;
        // A missing iscrowd counts as not crowd.
        object.crowd = s.iscrowd.value_or(false);
        it->second.objects.push_back(std::move(object));
    }
    return out;
}

Result<EvalTruth> pending_to_truth(const PendingObject& object, std::uint32_t width, std::uint32_t height) {
    auto mask = decode_png_mask(object, width, height);
    if (!mask) return std::unexpected(std::move(mask).error());
    return EvalTruth{std::nullopt, std::move(*mask), object.bbox, object.category, object.crowd};
}

Result<GroundTruthIndex> group_truths_by_image(std::span<const FrameSample> samples, bool filter_by_group,
                                               const CategoryTable& categories, std::string_view group) {
    PendingTruths pending = pending_truths(samples, filter_by_group, categories, group);
    GroundTruthIndex index;
    index.unresolved_categories = pending.unresolved_categories;
    index.gt_missing_size = pending.gt_missing_size;
    for (const auto& name : pending.names) {
        // operator[] only finds existing entries here, because every name came from
        // pending.images.
        PendingImage& p = pending.images[name];
        GroundTruthImage image{{}, p.width, p.height};
        image.truths.reserve(p.objects.size());
        for (const auto& object : p.objects) {
            auto truth = pending_to_truth(object, p.width, p.height);
            if (!truth) return std::unexpected(std::move(truth).error());
            image.truths.push_back(std::move(*truth));
        }
        index.images.emplace(name, std::move(image));
    }
    // Names are moved only after the loop, because the loop iterates over pending.names.
    index.names = std::move(pending.names);
    return index;
}

}  // namespace velmora::metrics
