#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::metrics {

/// What the matching of one image and one category needs, computed once at update time.
/// D kept detections (score order, cut to the last max-dets value) and G truths.
struct ImageCategoryRecord {
    std::vector<double> ious;         ///< D x G, detection d and truth g at g * D + d
    std::vector<double> scores;       ///< D scores rounded to 6 decimals
    std::vector<double> det_areas;    ///< D box areas w * h
    std::vector<double> truth_areas;  ///< G areas
    std::vector<std::uint8_t> truth_crowd;  ///< G flags
};

/// The matching of one image, category and area range at every IoU threshold.
struct ImageMatchResult {
    std::vector<std::uint8_t> dt_matched;  ///< T x D, threshold t and detection d at t * D + d
    std::vector<std::uint8_t> dt_ignore;   ///< T x D
    std::vector<std::uint8_t> gt_ignore;   ///< G flags in matching order (non-ignored first)
    std::size_t num_dets = 0;
};

/// COCO greedy matching of one image for one category and area range [lo, hi] (bounds inclusive).
ImageMatchResult evaluate_image(const ImageCategoryRecord& record, std::span<const double> iou_thresholds,
                                const std::array<double, 2>& area_range);

/// As `evaluate_image`, into `out`, reusing its buffers.
void evaluate_image_into(const ImageCategoryRecord& record, std::span<const double> iou_thresholds,
                         const std::array<double, 2>& area_range, ImageMatchResult& out);

}  // namespace velmora::metrics
