#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/metrics/coco/summarize.hpp"
#include "velmora/metrics/deployment.hpp"
#include "velmora/metrics/records.hpp"

namespace velmora::metrics {

/// Per-class deployment counters of one score threshold.
struct DeploymentCounters {
    std::vector<std::uint64_t> gt, tp, cfp, lfp, fn;
};

/// Counts and rates of the classes [begin, end).
std::vector<DeploymentClassStats> class_deployment_metrics(const DeploymentCounters& counters, std::size_t begin,
                                                           std::size_t end);

/// Ignore flags of the truths [begin, end): crowd, or area outside [lo, hi] (bounds inclusive, NaN inside).
std::vector<std::uint8_t> truth_ignore_flags(std::span<const std::uint8_t> crowd, std::span<const double> areas,
                                             std::size_t begin, std::size_t end, const std::array<double, 2>& range);

/// The crowd flags of the listed truths.
std::vector<std::uint8_t> truth_crowd_flags(std::span<const EvalTruth> truths, std::span<const std::uint64_t> indices);

/// Rounds a score to 6 decimals, halves away from zero.
double round_score6(float score);

/// The listed detections' scores rounded to 6 decimals.
std::vector<double> rounded_detection_scores(std::span<const EvalDetection> detections,
                                             std::span<const std::uint64_t> indices);

using NamedCategoryMetrics = std::pair<std::string, CategoryMetrics>;
using NamedCategoryCurves = std::pair<std::string, CategoryCurves>;

std::vector<NamedCategoryCurves> category_precision_curves(std::span<const std::string> names, std::size_t begin,
                                                           std::size_t end, const AccumulatedTables& tables,
                                                           const EvalParams& params);
std::vector<NamedCategoryMetrics> category_summaries(std::span<const std::string> names, std::size_t begin,
                                                     std::size_t end, const AccumulatedTables& tables,
                                                     const EvalParams& params);

/// precision[t][r][k][a][m] for r in [r_begin, r_end).
std::vector<double> precision_along_recall(const AccumulatedTables& tables, std::size_t t, std::size_t k,
                                           std::size_t a, std::size_t m, std::size_t r_begin, std::size_t r_end);

/// Normalised ring to pixels: even positions times width, odd positions times height.
std::vector<double> scale_polygon_coords(std::span<const double> ring, double width, double height);

/// One mask per ring at the image size.
Expected<std::vector<Rle>> rasterize_rings(std::span<const std::vector<double>> rings, std::uint32_t width,
                                           std::uint32_t height);

enum class Axis : std::uint8_t { X, Y };

/// trunc(5 * coordinate + 0.5) of vertices [begin, end), saturating, NaN giving 0.
std::vector<std::int64_t> upsample_vertex_coords(std::span<const double> ring, std::size_t begin, std::size_t end,
                                                 Axis axis);

/// One grey byte per pixel: grey as is, grey+alpha the grey byte, RGB(A) by integer luma.
std::vector<std::uint8_t> mask_pixels_to_grey(std::span<const std::uint8_t> buffer, std::size_t channels);

}  // namespace velmora::metrics
