/*
 * Matches one image's detections to its ground truths of one category, for every IoU threshold and
 * one area range. It produces matched and ignore flags for each (threshold, detection) and an
 * ignore flag for each truth in a reordered sequence. Detections are taken greedily in their
 * stored order, and each one claims the best remaining truth. evaluate_image returns a new result,
 * while evaluate_image_into refills a caller's result.
 */
#include "velmora/metrics/coco/matching.hpp"

#include <algorithm>

namespace velmora::metrics {

ImageMatchResult evaluate_image(const ImageCategoryRecord& record, std::span<const double> iou_thresholds,
                                const std::array<double, 2>& area_range) {
    ImageMatchResult out;
    evaluate_image_into(record, iou_thresholds, area_range, out);
    return out;
}

void evaluate_image_into(const ImageCategoryRecord& record, std::span<const double> iou_thresholds,
                         const std::array<double, 2>& area_range, ImageMatchResult& out) {
    const std::size_t D = record.scores.size();
    const std::size_t G = record.truth_areas.size();
    const std::size_t T = iou_thresholds.size();
    const auto [lo, hi] = area_range;
    auto outside = [lo, hi](double area) { return area < lo || area > hi; };

    // The per-detection flags are threshold-major: the entry for threshold t and detection d is at
    // t*D + d.
    out.num_dets = D;
    out.dt_matched.assign(T * D, 0);
    out.dt_ignore.assign(T * D, 0);

    // Working state, reused across calls on the same thread: matching runs once per image, category
    // and area range, and most calls have a handful of truths.
    thread_local std::vector<std::uint32_t> order;
    thread_local std::vector<std::uint8_t> ignored, crowd, gt_matched;
    // Reorders the truths so that non-ignored ones come first and ignored ones last, each group in
    // its original order. Truths 0 (ignored), 1 and 2 give order {1, 2, 0}. A truth is ignored
    // when it is a crowd or its area falls outside the range.
    order.clear();
    ignored.resize(G);
    for (std::size_t g = 0; g < G; ++g) {
        ignored[g] = (record.truth_crowd[g] != 0 || outside(record.truth_areas[g])) ? 1 : 0;
        if (!ignored[g]) order.push_back(static_cast<std::uint32_t>(g));
    }
    for (std::size_t g = 0; g < G; ++g) {
        if (ignored[g]) order.push_back(static_cast<std::uint32_t>(g));
    }
    // gt_ignore and crowd follow the new order, while ious is still looked up through order by
    // original truth index.
    out.gt_ignore.resize(G);
    crowd.resize(G);
    for (std::size_t pos = 0; pos < G; ++pos) {
        out.gt_ignore[pos] = ignored[order[pos]];
        crowd[pos] = record.truth_crowd[order[pos]] != 0 ? 1 : 0;
    }

    if (D > 0 && G > 0) {
        gt_matched.assign(T * G, 0);
        for (std::size_t t = 0; t < T; ++t) {
            std::uint8_t* taken = gt_matched.data() + t * G;
            for (std::size_t d = 0; d < D; ++d) {
                // Caps the starting bar just below 1, so a perfect IoU of 1 can still match when
                // the threshold is 1. A truth with an IoU equal to the current best replaces the
                // held one.
                double best = std::min(iou_thresholds[t], 1.0 - 1e-10);
                std::ptrdiff_t held = -1;
                for (std::size_t pos = 0; pos < G; ++pos) {
                    // Truths already taken at this threshold are skipped unless they are crowds,
                    // which can absorb any number of detections.
                    if (taken[pos] && !crowd[pos]) continue;
                    // Because ignored truths sort last, stopping here once a regular truth is held
                    // means ignored truths are used only when no regular truth qualifies.
                    if (held >= 0 && !out.gt_ignore[held] && out.gt_ignore[pos]) break;
                    const double iou = record.ious[order[pos] * D + d];
                    if (iou < best) continue;
                    best = iou;
                    held = static_cast<std::ptrdiff_t>(pos);
                }
                if (held >= 0) {
                    out.dt_matched[t * D + d] = 1;
                    // A detection matched to an ignored truth is ignored itself, rather than
                    // counted as a true positive.
                    out.dt_ignore[t * D + d] = out.gt_ignore[held];
                    taken[held] = 1;
                }
            }
        }
    }

    // An unmatched detection whose own area is outside the range is ignored rather than counted as
    // a false positive.
    for (std::size_t d = 0; d < D; ++d) {
        if (!outside(record.det_areas[d])) continue;
        for (std::size_t t = 0; t < T; ++t) {
            if (!out.dt_matched[t * D + d]) out.dt_ignore[t * D + d] = 1;
        }
    }
}

}  // namespace velmora::metrics
