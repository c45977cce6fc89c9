// Merging the detections of a tiled frame.

#include "velmora/decoder/tiling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "elements.hpp"

namespace velmora::decoder {
namespace {

using detail::max_num;
using detail::min_num;

// A NaN fails both comparisons and is returned unchanged.
float clamp_unit(float t) {
    if (t < 0.0f) return 0.0f;
    if (t > 1.0f) return 1.0f;
    return t;
}

}  // namespace

// The tile count and image size come from the first placement and are fixed for the frame;
// add_tile_detections rejects any placement whose count differs from them.
TileMerger TileMerger::for_frame(const TilePlacement& first, TileMergeConfig config) {
    TileMerger m;
    m.seen.assign(first.tile_count, false);
    m.detections.reserve(16 * first.tile_count);
    m.config = config;
    m.image_width = first.image_width;
    m.image_height = first.image_height;
    m.expected_tiles = first.tile_count;
    return m;
}

// Without a content region, tile-normalised coordinates are scaled and offset: offset_x 100,
// scale_x 200 and xmin 0.25 give 150. With a region, each coordinate is first re-expressed inside
// the content rectangle and clamped to [0, 1]. Content 0.1 to 0.9 maps 0.5 to 0.4 / 0.8 = 0.5. Min
// and max are also sorted into order. A region with no width or height uses a factor of 1.
std::vector<DetectBox> tile_boxes_to_image(std::vector<DetectBox> boxes, const TilePlacement& p) {
    for (DetectBox& d : boxes) {
        BoundingBox& b = d.bbox;
        if (!p.content_region) {
            b = BoundingBox{p.offset_x + p.scale_x * b.xmin, p.offset_y + p.scale_y * b.ymin,
                            p.offset_x + p.scale_x * b.xmax, p.offset_y + p.scale_y * b.ymax};
            continue;
        }
        const ContentRegion& r = *p.content_region;
        const float fx = r.content_x1 > r.content_x0 ? 1.0f / (r.content_x1 - r.content_x0) : 1.0f;
        const float fy = r.content_y1 > r.content_y0 ? 1.0f / (r.content_y1 - r.content_y0) : 1.0f;
        const float lo_x = min_num(b.xmin, b.xmax), hi_x = max_num(b.xmin, b.xmax);
        const float lo_y = min_num(b.ymin, b.ymax), hi_y = max_num(b.ymin, b.ymax);
        auto tx = [&](float v) { return clamp_unit((v - r.content_x0) * fx); };
        auto ty = [&](float v) { return clamp_unit((v - r.content_y0) * fy); };
        b = BoundingBox{p.offset_x + p.scale_x * tx(lo_x), p.offset_y + p.scale_y * ty(lo_y),
                        p.offset_x + p.scale_x * tx(hi_x), p.offset_y + p.scale_y * ty(hi_y)};
    }
    return boxes;
}

bool add_tile_detections(TileMerger& merger, std::vector<DetectBox> boxes, const TilePlacement& placement) {
    // Each rejection returns before seen is touched, and the index is checked before it is used to
    // index seen. A rejected or duplicate tile therefore leaves the merger unchanged.
    if (placement.tile_count != merger.expected_tiles) return false;
    if (placement.tile_index >= merger.expected_tiles) return false;
    if (merger.seen[placement.tile_index]) return false;
    merger.seen[placement.tile_index] = true;
    auto mapped = tile_boxes_to_image(std::move(boxes), placement);
    merger.detections.insert(merger.detections.end(), mapped.begin(), mapped.end());
    ++merger.accepted_tiles;
    return true;
}

// This is a greedy merge in descending score order, using the key detail::total_order_key gives
// each score; stable_sort keeps input order among equal keys. Each unmerged box absorbs every
// later box whose overlap with the seed box, not the growing group, reaches the threshold. The
// group takes the union bounds and the highest score. For [0,0,10,10] and [5,0,15,10], the
// intersection is 50, the IoU is 50/150 ≈ 0.33 and the IoS is 50/100 = 0.5.
std::vector<DetectBox> merge_cross_tile_boxes(std::vector<DetectBox> boxes, const TileMergeConfig& config) {
    const std::size_t n = boxes.size();
    if (n == 0) return boxes;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return detail::total_order_key(boxes[a].score) > detail::total_order_key(boxes[b].score);
    });
    std::vector<BoundingBox> ordered(n);
    std::vector<float> area(n);
    for (std::size_t i = 0; i < n; ++i) {
        const BoundingBox& b = boxes[i].bbox;
        // Corners are sorted so that reversed boxes still give non-negative widths and areas.
        ordered[i] = BoundingBox{min_num(b.xmin, b.xmax), min_num(b.ymin, b.ymax), max_num(b.xmin, b.xmax),
                                 max_num(b.ymin, b.ymax)};
        area[i] = max_num(ordered[i].xmax - ordered[i].xmin, 0.0f) * max_num(ordered[i].ymax - ordered[i].ymin, 0.0f);
    }
    constexpr float kEpsilon = std::bit_cast<float>(0x3089705Fu);  // 1e-9
    std::vector<bool> merged(n, false);
    std::vector<DetectBox> result;
    for (std::size_t oi = 0; oi < n; ++oi) {
        const std::size_t a = order[oi];
        if (merged[a]) continue;
        merged[a] = true;
        BoundingBox group = ordered[a];
        float score = boxes[a].score;
        const BoundingBox& ab = ordered[a];
        for (std::size_t oj = oi + 1; oj < n; ++oj) {
            const std::size_t j = order[oj];
            // Unless the merge is class-agnostic, only boxes with the seed's label can join its
            // group.
            if (merged[j] || (!config.class_agnostic && boxes[j].label != boxes[a].label)) continue;
            const BoundingBox& jb = ordered[j];
            const float inter = max_num(min_num(ab.xmax, jb.xmax) - max_num(ab.xmin, jb.xmin), 0.0f) *
                                max_num(min_num(ab.ymax, jb.ymax) - max_num(ab.ymin, jb.ymin), 0.0f);
            // The floor keeps zero-area boxes from dividing by zero.
            const float denom = config.use_ios ? max_num(min_num(area[a], area[j]), kEpsilon)
                                               : max_num(area[a] + area[j] - inter, kEpsilon);
            const float overlap = inter / denom;
            // Written negated so that a NaN overlap never merges.
            if (!(overlap >= config.match_threshold)) continue;
            merged[j] = true;
            group = BoundingBox{min_num(group.xmin, jb.xmin), min_num(group.ymin, jb.ymin), max_num(group.xmax, jb.xmax),
                                max_num(group.ymax, jb.ymax)};
            score = max_num(score, boxes[j].score);
        }
        result.push_back(DetectBox{group, score, boxes[a].label});
    }
    // The threshold is applied to merged groups, after merging, and the negated test also drops
    // NaN scores.
    if (config.score_threshold > 0.0f) {
        std::erase_if(result, [&](const DetectBox& d) { return !(d.score >= config.score_threshold); });
    }
    // Groups come out in seed order, so truncation keeps the highest-scored groups.
    if (result.size() > config.max_det) result.resize(config.max_det);
    return result;
}

// If the image width or height is not finite and positive, every detection is dropped. Otherwise
// merged boxes are divided by the image size, so xmin 320 in a 640-wide image becomes 0.5.
std::vector<DetectBox> merge_tile_detections(TileMerger merger) {
    const bool ok_w = std::isfinite(merger.image_width) && merger.image_width > 0.0f;
    const bool ok_h = std::isfinite(merger.image_height) && merger.image_height > 0.0f;
    if (!ok_w || !ok_h) return {};
    auto result = merge_cross_tile_boxes(std::move(merger.detections), merger.config);
    const float rx = 1.0f / merger.image_width;
    const float ry = 1.0f / merger.image_height;
    for (DetectBox& d : result) {
        d.bbox = BoundingBox{d.bbox.xmin * rx, d.bbox.ymin * ry, d.bbox.xmax * rx, d.bbox.ymax * ry};
    }
    return result;
}

}  // namespace velmora::decoder
