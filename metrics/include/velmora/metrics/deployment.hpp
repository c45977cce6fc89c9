#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velmora/metrics/rle.hpp"

namespace velmora::metrics {

/// A detection as the deployment analysis sees it.
struct DeploymentDetection {
    double score = 0.0;  ///< the f32 score rounded to 6 decimals
    std::uint64_t category = 0;
    Box bbox;
};

/// A non-crowd truth as the deployment analysis sees it.
struct DeploymentTruth {
    std::uint64_t category = 0;
    Box bbox;
};

/// One image of the deployment analysis: every detection (not grouped, not cut) and every non-crowd
/// truth in input order, with the number of crowd truths left out.
struct DeploymentImage {
    std::vector<DeploymentDetection> detections;
    std::vector<DeploymentTruth> truths;
    std::uint64_t crowd_count = 0;
};

struct DeploymentSettings {
    std::vector<double> score_thresholds;
    double tp_iou = 0.5;
    bool collect_matches = false;
};

/// Counts and rates of one class (or the totals) at one score threshold.
struct DeploymentClassStats {
    std::uint64_t gt = 0, tp = 0, cfp = 0, lfp = 0, fn = 0;
    double precision = 0.0, recall = 0.0, f1 = 0.0, accuracy = 0.0;
};

/// One outcome: an assigned pair, an unassigned detection or a missed truth.
struct DeploymentMatch {
    std::optional<std::uint64_t> predicted_class;
    std::optional<std::uint64_t> true_class;
    std::uint64_t image_index = 0;
    double iou = 0.0;
    double score = 0.0;  ///< NaN for a missed truth
};

struct DeploymentReport {
    double score_threshold = 0.0;
    std::vector<DeploymentClassStats> per_class;
    DeploymentClassStats totals;
    /// (K+1) x (K+1), cell (predicted p, true g) at p * (K+1) + g; index K is background.
    std::vector<std::uint64_t> confusion_matrix;
    std::vector<DeploymentMatch> matches;
};

struct DeploymentAnalysis {
    std::vector<DeploymentReport> reports;
    double tp_iou = 0.5;
    std::uint64_t image_count = 0;
    std::uint64_t crowd_ignored = 0;
};

/// Per score threshold: a minimum-cost one-to-one assignment on 1 - IoU in every image, and the
/// per-class counts, rates and confusion matrix. Category indices must be below `num_categories`.
DeploymentAnalysis evaluate_at_threshold(std::span<const DeploymentImage> images, std::size_t num_categories,
                                         const DeploymentSettings& settings);

/// Minimum-cost perfect assignment of an n x n row-major cost matrix (shortest augmenting paths with
/// potentials). Returns, for every column j, the row assigned to it.
std::vector<std::size_t> hungarian_assign(std::span<const double> cost, std::size_t n);

}  // namespace velmora::metrics
