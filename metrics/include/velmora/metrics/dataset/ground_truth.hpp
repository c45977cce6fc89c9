#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/metrics/dataset/categories.hpp"
#include "velmora/metrics/dataset/samples.hpp"
#include "velmora/metrics/records.hpp"

namespace velmora::metrics {

struct GroundTruthImage {
    std::vector<EvalTruth> truths;  ///< in row order
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// The ground truth grouped by image, masks decoded.
struct GroundTruthIndex {
    std::vector<std::string> names;  ///< first-registration order
    std::unordered_map<std::string, GroundTruthImage> images;
    std::uint64_t predictions_missing_gt_image = 0;
    std::uint64_t unresolved_categories = 0;
    std::uint64_t gt_missing_size = 0;
};

/// The image-level working state shared by the index and the table evaluation.
struct PendingImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<PendingObject> objects;
};

/// The ground-truth pass over the rows: group filter, size, registration, category and pixel geometry.
/// Counts rows with a box but no size and rows with a box but no known category.
struct PendingTruths {
    std::vector<std::string> names;
    std::unordered_map<std::string, PendingImage> images;
    std::uint64_t unresolved_categories = 0;
    std::uint64_t gt_missing_size = 0;
};
PendingTruths pending_truths(std::span<const FrameSample> samples, bool filter_by_group, const CategoryTable& categories,
                             std::string_view group);

/// A pending object as an evaluator truth (its crowd flag from the row's iscrowd, false when absent).
Result<EvalTruth> pending_to_truth(const PendingObject& object, std::uint32_t width, std::uint32_t height);

/// Groups ground-truth rows by image and decodes their masks; the first decode error is returned.
Result<GroundTruthIndex> group_truths_by_image(std::span<const FrameSample> samples, bool filter_by_group,
                                               const CategoryTable& categories, std::string_view group);

}  // namespace velmora::metrics
