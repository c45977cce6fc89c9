#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/metrics/records.hpp"

namespace velmora::metrics {

/// Positions (ascending) of the records whose category equals k.
std::vector<std::uint64_t> indices_of_category(std::span<const EvalTruth> truths, std::uint64_t k);
std::vector<std::uint64_t> indices_of_category(std::span<const EvalDetection> detections, std::uint64_t k);

/// The boxes of the records at the given positions, in the given order.
std::vector<Box> gather_boxes(std::span<const EvalTruth> truths, std::span<const std::uint64_t> positions);
std::vector<Box> gather_boxes(std::span<const EvalDetection> detections, std::span<const std::uint64_t> positions);

/// The present slot-k entries of the images' box (or mask) lists, in image order.
std::vector<const ImageCategoryRecord*> category_entries(std::span<const EvalImageRecord> images, std::size_t k,
                                                         bool masks = false);

/// One `evaluate_image` per entry, in entry order.
std::vector<ImageMatchResult> evaluate_category_images(std::span<const ImageCategoryRecord* const> entries,
                                                       std::span<const double> iou_thresholds,
                                                       const std::array<double, 2>& area_range);

/// The COCO bounding box of every mask.
std::vector<Box> rle_to_bbox(std::span<const Rle> masks);

/// The non-crowd truths as deployment truths; adds the number of crowd truths to `crowd_count`.
std::vector<DeploymentTruth> deployment_truths(std::span<const EvalTruth> truths, std::uint64_t& crowd_count);

/// The detections whose score is at least `threshold` (an ordered comparison: NaN never passes).
std::vector<const DeploymentDetection*> detections_at_threshold(std::span<const DeploymentDetection> detections,
                                                                double threshold);

/// The names (in list order) that are not among the table's column names.
std::vector<std::string> missing_required_columns(std::span<const std::string> columns,
                                                  std::span<const std::string_view> names);

/// "Velmora input missing required columns: [\"a\", \"b\"]".
std::string missing_columns_message(std::span<const std::string> missing);

/// One ring's values with nulls replaced by 0.0.
std::vector<double> polygon_coordinates(std::span<const std::optional<double>> values);

}  // namespace velmora::metrics
