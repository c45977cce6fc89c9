#pragma once

// The chart documents of a run: one JSON option object per chart in the format of the ApexCharts
// library. The builders fix each document's key order (JSON objects keep insertion order) and its
// number rules: every number is a double; a NaN or infinite value is 0.0 in bar, heat-map and radar
// data and in axis bounds, and null in line points. Builders are pure and never touch files.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/metrics/deployment.hpp"
#include "velmora/metrics/stats.hpp"

namespace velmora::metrics::charts {

using Json = nlohmann::ordered_json;

/// One chart output: its file name (with ".json", no directory) and its document.
struct ChartFile {
    std::string file_name;
    Json chart;
};

struct BarSeries {
    std::string name;
    std::vector<double> data;
    std::optional<std::string> color;
};

struct LineSeries {
    std::string name;
    std::vector<std::pair<double, double>> points;
};

struct HeatmapRow {
    std::string name;
    std::vector<double> values;
};

/// x rounded to 4 (3) decimals, halves away from zero; non-finite values stay as they are.
double round4(double x);
double round3(double x);

/// {"text": text}.
Json text_object(std::string_view text);

/// The (xs[i], ys[i]) pairs, over the shorter list, whose members are both finite.
std::vector<std::pair<double, double>> collect_point_pairs(std::span<const double> xs,
                                                           std::span<const double> ys);

struct BarOptions {
    std::optional<std::string> subtitle;
    std::optional<std::string> x_title;
    std::optional<std::string> y_title;
    std::optional<double> y_min;
    std::optional<double> y_max;
    bool distributed = false;
    bool horizontal = false;
    bool show_legend = true;
};
Json apex_bar(std::string_view title, std::span<const std::string> categories,
              std::span<const BarSeries> series, const BarOptions& options);

struct LineOptions {
    std::optional<std::string> subtitle;
    std::optional<std::string> x_title;
    std::optional<std::string> y_title;
    std::optional<double> x_min;
    std::optional<double> x_max;
    std::optional<double> y_min;
    std::optional<double> y_max;
    bool show_legend = true;
};
Json apex_line(std::string_view title, std::span<const LineSeries> series, const LineOptions& options);

/// One series "Score" of `values` (one per label).
Json apex_radar(std::string_view title, const std::optional<std::string>& subtitle,
                std::span<const std::string> labels, std::span<const double> values, double y_min,
                double y_max, bool show_legend);

Json apex_heatmap(std::string_view title, const std::optional<std::string>& subtitle,
                  std::span<const std::string> categories, std::span<const HeatmapRow> rows,
                  std::string_view x_title, std::string_view y_title);

/// Bars "min", "mean", "p95", "p99", "max" (round4) of one record per category, y from 0.
Json summary_stats_bar(std::string_view title, const std::optional<std::string>& subtitle,
                       std::span<const std::string> categories, std::span<const SummaryStats> stats,
                       const std::optional<std::string>& y_title);

/// The report whose score threshold is nearest to `target`; of equally near ones the first.
/// `analysis` must have at least one report.
const DeploymentReport& closest_report(const DeploymentAnalysis& analysis, double target);

/// Up to `limit` class names with the most ground truths at the threshold nearest 0.5 (ties by
/// name); absent without a deployment analysis or reports.
std::optional<std::vector<std::string>> top_truth_classes(const std::optional<DeploymentAnalysis>& deployment,
                                                          std::span<const std::string> class_names,
                                                          std::size_t limit);

/// The names of `top` found among `all_names`, in top order; all names when none is found or no
/// top list is given.
std::vector<std::string> select_plot_classes(const std::optional<std::vector<std::string>>& top,
                                             std::span<const std::string> all_names);

}  // namespace velmora::metrics::charts
