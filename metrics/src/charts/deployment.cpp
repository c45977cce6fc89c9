/*
 * Builds the three deployment charts: classification totals, a detection confusion heatmap, and a
 * score histogram split by match outcome. The first two read the report nearest score 0.5, and the
 * histogram reads the one nearest 0.1. The confusion matrix is a flat array with one extra
 * "background" index k after the k classes, read through cell().
 */
#include "velmora/metrics/charts/deployment.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora::metrics::charts {

namespace {

// Cap on confusion-matrix classes when no top list narrows them.
constexpr std::size_t kShownClasses = 20;
// Eighteen score bins of width 0.05 covering 0.1 to 1.0.
constexpr std::size_t kBins = 18;

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::vector<std::string> class_names_of(const EvalResults& results) {
    std::vector<std::string> out;
    for (const auto& [name, m] : results.detection.per_class) out.push_back(name);
    return out;
}

// Row-major lookup with predicted class p as the row and ground truth g as the column, in an
// n-wide matrix. Indices past the stored data read as 0.
std::uint64_t cell(const DeploymentReport& r, std::size_t n, std::size_t p, std::size_t g) {
    const std::size_t i = p * n + g;
    return i < r.confusion_matrix.size() ? r.confusion_matrix[i] : 0;
}

Json classifications_chart(const DeploymentAnalysis& d) {
    const DeploymentReport& r = closest_report(d, 0.5);
    const std::vector<std::string> categories = {"Ground Truths", "True Positives", "False Negatives",
                                                 "Classification FP", "Localisation FP"};
    const DeploymentClassStats& t = r.totals;
    // A single series holding the five totals in the same order as categories.
    const std::vector<BarSeries> series = {
        {"score≥" + two_decimals(r.score_threshold),
         {static_cast<double>(t.gt), static_cast<double>(t.tp), static_cast<double>(t.fn),
          static_cast<double>(t.cfp), static_cast<double>(t.lfp)},
         std::nullopt}};
    BarOptions o;
    o.subtitle = "Hungarian-assignment counts at score≥" + two_decimals(r.score_threshold) + " (IoU≥" +
                 two_decimals(d.tp_iou) + " for a match)";
    o.y_title = "Count";
    o.y_min = 0.0;
    return apex_bar("Deployment Classifications", categories, series, o);
}

// The classes of the matrix: those of the top list (in index order), all of up to 20 classes, or
// the 20 with the largest column totals.
std::vector<std::size_t> displayed_classes(const DeploymentReport& r, std::span<const std::string> names,
                                           const std::optional<std::vector<std::string>>& top) {
    // A given top list keeps the class index order, not the top list's ranking order.
    const std::size_t k = names.size();
    std::vector<std::size_t> out;
    if (top && !top->empty()) {
        for (std::size_t i = 0; i < k; ++i) {
            if (std::find(top->begin(), top->end(), names[i]) != top->end()) out.push_back(i);
        }
        return out;
    }
    for (std::size_t i = 0; i < k; ++i) out.push_back(i);
    // With 20 or fewer classes every class is shown, unsorted.
    if (k <= kShownClasses) return out;
    std::vector<std::uint64_t> totals(k, 0);
    for (std::size_t g = 0; g < k; ++g) {
        // Column total for ground truth g sums all k+1 predicted rows, including background row k.
        for (std::size_t p = 0; p <= k; ++p) totals[g] += cell(r, k + 1, p, g);
    }
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
        return totals[a] != totals[b] ? totals[a] > totals[b] : names[a] < names[b];
    });
    // Keeps the 20 largest column totals, with ties broken by name.
    out.resize(kShownClasses);
    return out;
}

Json confusion_chart(const DeploymentAnalysis& d, std::span<const std::string> names,
                     const std::optional<std::vector<std::string>>& given_top) {
    const DeploymentReport& r = closest_report(d, 0.5);
    const std::size_t k = names.size();
    // Without a caller-given ranking, the ranking comes from this analysis itself.
    const auto top = given_top ? given_top : top_truth_classes(d, names, kShownClasses);
    std::vector<std::size_t> shown = displayed_classes(r, names, top);
    const std::size_t n_shown = shown.size();
    // Background index k is appended after n_shown, so it is always the last row and column.
    shown.push_back(k);
    std::vector<std::string> labels;
    for (std::size_t i : shown) labels.push_back(i == k ? "background" : names[i]);
    std::vector<HeatmapRow> rows;
    for (std::size_t j = 0; j < shown.size(); ++j) {
        HeatmapRow row{labels[j], {}};
        // Row j holds predictions of shown[j]; each column is a ground-truth class g in the same
        // order, so the diagonal counts correct matches.
        for (std::size_t g : shown) row.values.push_back(static_cast<double>(cell(r, k + 1, shown[j], g)));
        rows.push_back(std::move(row));
    }
    std::string subtitle = "score≥" + two_decimals(r.score_threshold) + ", IoU≥" + two_decimals(d.tp_iou);
    if (n_shown < k) {
        subtitle += " — displaying the " + std::to_string(kShownClasses) +
                    " most-represented classes (full matrix in the deployment payload)";
    }
    return apex_heatmap("Confusion Matrix [Detection]", subtitle, labels, rows, "Ground Truth", "Predicted");
}

std::array<double, kBins + 1> bin_edges() {
    std::array<double, kBins + 1> e{};
    // e[i] = 0.1 + 0.05·i gives 0.10, 0.15, …, 1.00.
    for (std::size_t i = 0; i <= kBins; ++i) e[i] = 0.1 + 0.05 * static_cast<double>(i);
    return e;
}

enum Outcome { kTruePositive = 0, kClassificationFp = 1, kLocalisationFp = 2 };

// Precondition: m.predicted_class is set, which the histogram loop checks first. An unmatched or
// low-IoU prediction counts as a localisation FP.
Outcome outcome_of(const DeploymentMatch& m) {
    // A fixed IoU of 0.5 decides the outcome here, whatever the analysis' tp_iou.
    if (m.true_class && m.iou >= 0.5)
        return *m.predicted_class == *m.true_class ? kTruePositive : kClassificationFp;
    return kLocalisationFp;
}

Json score_histogram_chart(const DeploymentAnalysis& d) {
    const DeploymentReport& r = closest_report(d, 0.1);
    const auto edges = bin_edges();
    std::array<std::vector<double>, 3> counts;
    for (auto& c : counts) c.assign(kBins, 0.0);
    for (const DeploymentMatch& m : r.matches) {
        // Only actual predictions are binned; entries without a predicted class are skipped.
        if (!m.predicted_class) continue;
        // Scores below 0.1, above 1.0 or non-finite fall outside the histogram.
        if (!std::isfinite(m.score) || m.score < edges.front() || m.score > edges.back()) continue;
        // Takes the first bin whose upper edge exceeds the score. For example, 0.37 < 0.40 =
        // edges[6] gives bin 5. The last bin is closed, so exactly 1.0 lands in it.
        std::size_t bin = kBins - 1;
        for (std::size_t i = 0; i + 1 < kBins; ++i) {
            if (m.score < edges[i + 1]) {
                bin = i;
                break;
            }
        }
        counts[outcome_of(m)][bin] += 1.0;
    }
    const std::vector<BarSeries> series = {{"True Positives", counts[kTruePositive], "#00FF00"},
                                           {"Classification FP", counts[kClassificationFp], "#FFE100"},
                                           {"Localisation FP", counts[kLocalisationFp], "#FF0000"}};
    BarOptions o;
    o.subtitle = "score≥" + two_decimals(r.score_threshold) + ", IoU≥" + two_decimals(0.5);
    o.x_title = "Score";
    o.y_title = "Count";
    o.y_min = 0.0;
    // Labels are the lower edges of the 18 bins.
    return apex_bar("Histogram of TP vs FP Scores [Deployment]", bin_labels(std::span(edges.data(), kBins)),
                    series, o);
}

}  // namespace

std::vector<std::string> bin_labels(std::span<const double> values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (double v : values) {
        // Rounding to two decimals removes binary error from the edge arithmetic, so the shortest
        // fixed form prints as 0.15 rather than a long tail.
        const double rounded = std::round(v * 100.0) / 100.0;
        char buf[128];
        const auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
        out.emplace_back(buf, res.ptr);
    }
    return out;
}

std::vector<ChartFile> deployment_charts(const EvalResults& results,
                                         const std::optional<std::vector<std::string>>& top) {
    // The guard on empty reports also meets closest_report's non-empty precondition for every
    // chart below.
    if (!results.deployment || results.deployment->reports.empty()) return {};
    const DeploymentAnalysis& d = *results.deployment;
    const std::vector<std::string> names = class_names_of(results);
    std::vector<ChartFile> out;
    out.push_back({"dc_deployment_classifications.json", classifications_chart(d)});
    out.push_back({"dd_detection_confusion_matrix_score50.json", confusion_chart(d, names, top)});
    out.push_back({"dj_tp_fp_scores_score10.json", score_histogram_chart(d)});
    return out;
}

}  // namespace velmora::metrics::charts
