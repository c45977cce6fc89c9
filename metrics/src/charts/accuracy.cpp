/*
 * Builds the chart JSON for the accuracy report of a detection or segmentation result: a mean-AP
 * bar chart, a radar of summary values, precision-recall and F1-recall line charts, and a
 * per-class bar chart. family_charts drives one family. It takes that family's file names and
 * titles from a FamilyNames table and passes one plotted class list to the curve charts and the
 * class chart. The curve charts and the radar read each class's precision_at_50 samples against
 * its recall_thresholds, and treat negative or NaN precisions as 0 when they plot or average them.
 * Radar class values come from the deployment report nearest threshold 0.5 when one exists,
 * otherwise from per-class COCO means.
 */
#include "velmora/metrics/charts/accuracy.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::metrics::charts {

namespace {

// File names and chart titles of one metric family. Only kDetection and kSegmentation fill it, and
// family_charts reads every field.
struct FamilyNames {
    const char* map_file;
    const char* map_title;
    const char* map_subtitle;
    const char* radar_file;
    const char* radar_title;
    const char* pr_file;
    const char* pr_title;
    const char* f1_file;
    const char* f1_title;
    const char* class_file;
    const char* class_title;
};

constexpr FamilyNames kDetection = {"da_detection_mean_average_precision.json",
                                    "Mean Average Precision [Detection]",
                                    "Bounding-box mAP at three IoU thresholds",
                                    "db_detection_metrics.json",
                                    "Detection Metrics",
                                    "de_detection_precision_recall.json",
                                    "Precision vs. Recall [Detection]",
                                    "df_detection_f1_curve.json",
                                    "F1 vs. Recall [Detection]",
                                    "di_detection_class_metrics.json",
                                    "Per-class Detection AP / AP50 / AP75 / AR100"};

constexpr FamilyNames kSegmentation = {"sa_segmentation_mean_average_precision.json",
                                       "Mean Average Precision [Segmentation]",
                                       "Mask mAP at three IoU thresholds",
                                       "sb_instance_segmentation_metrics.json",
                                       "Instance Segmentation Metrics",
                                       "sc_segmentation_precision_recall.json",
                                       "Precision vs. Recall [Segmentation]",
                                       "sd_segmentation_f1_curve.json",
                                       "F1 vs. Recall [Segmentation]",
                                       "si_segmentation_class_metrics.json",
                                       "Per-class Segmentation AP / AP50 / AP75 / AR100"};

// A precision clamped at 0 (NaN counts 0).
double clamped(double p) { return p >= 0 ? p : 0.0; }

// Collects the first member of each pair, which is the class name, in input order. The lists it
// builds are handed to select_plot_classes and top_truth_classes.
template <class Named>
std::vector<std::string> names_of(std::span<const Named> entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.first);
    return out;
}

// Mean precision and mean reach over the qualifying curves. Reach is the highest recall at which a
// curve still has a valid precision.
struct CurveMeans {
    double precision = 0.0;
    double reach = 0.0;
};

// Mean clamped precision and mean highest reached recall over the curves that have a precision of
// at least 0; absent when no curve has one.
std::optional<CurveMeans> curve_means(std::span<const ClassPrCurve> curves) {
    double precision_sum = 0.0;
    double reach_sum = 0.0;
    std::size_t n = 0;
    for (const auto& [name, c] : curves) {
        const auto& p = c.precision_at_50;
        // A curve that has no samples, or whose samples are all negative or NaN, is left out
        // entirely, so it neither lowers the means nor adds to n.
        if (p.empty() || std::none_of(p.begin(), p.end(), [](double v) { return v >= 0; })) continue;
        double sum = 0.0;
        // Invalid samples still count in the denominator, as 0: p = {1.0, 0.5, -1} averages to 1.5
        // / 3 = 0.5.
        for (double v : p) sum += clamped(v);
        double reach = 0.0;
        // Reach is the largest recall threshold whose precision is valid. With recall thresholds
        // {0, 0.5, 1.0} and the p above, it is 0.5. Only indices present in both lists are read.
        for (std::size_t k = 0; k < std::min(p.size(), c.recall_thresholds.size()); ++k) {
            if (p[k] >= 0) reach = std::max(reach, c.recall_thresholds[k]);
        }
        precision_sum += sum / static_cast<double>(p.size());
        reach_sum += reach;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return CurveMeans{precision_sum / static_cast<double>(n), reach_sum / static_cast<double>(n)};
}

// The three class-level values shown on the radar. All three are zero when there is neither a
// deployment report nor any per-class result.
struct ClassValues {
    double accuracy = 0.0, precision = 0.0, recall = 0.0;
};

ClassValues class_values(const EvalResults& results, const CocoResults& section,
                         const std::optional<CurveMeans>& means) {
    // A deployment report, when present, takes precedence: its totals at the threshold closest to
    // 0.5 supply accuracy, precision and recall, and the COCO section is not read.
    if (results.deployment && !results.deployment->reports.empty()) {
        const DeploymentClassStats& t = closest_report(*results.deployment, 0.5).totals;
        return {round4(t.accuracy), round4(t.precision), round4(t.recall)};
    }
    if (section.per_class.empty()) return {};
    double ap = 0.0, ar = 0.0;
    for (const auto& [name, m] : section.per_class) {
        ap += m.AP;
        ar += m.AR100;
    }
    const auto n = static_cast<double>(section.per_class.size());
    // In the fallback, mean per-class AP fills the accuracy slot, the curve mean precision fills
    // the precision slot (0 when no curve qualifies), and mean per-class AR100 fills the recall
    // slot.
    return {round4(ap / n), means ? round4(means->precision) : 0.0, round4(ar / n)};
}

enum class CurveKind { Precision, F1 };

// The per-class lines of the chosen classes and their point-wise mean "all classes".
std::vector<LineSeries> curve_series(std::span<const ClassPrCurve> curves,
                                     const std::optional<std::vector<std::string>>& top, CurveKind kind) {
    std::vector<LineSeries> out;
    std::vector<std::pair<double, double>> sum;
    // Classes come from select_plot_classes over the given top list and the curve names. A chosen
    // class with no curve, an empty recall grid or mismatched lengths is skipped and does not
    // count toward the mean.
    for (const std::string& cls : select_plot_classes(top, names_of(curves))) {
        const auto it =
            std::find_if(curves.begin(), curves.end(), [&](const ClassPrCurve& c) { return c.first == cls; });
        if (it == curves.end()) continue;
        const CategoryCurves& c = it->second;
        if (c.recall_thresholds.empty() || c.precision_at_50.size() != c.recall_thresholds.size()) continue;
        LineSeries line{cls, {}};
        for (std::size_t k = 0; k < c.recall_thresholds.size(); ++k) {
            const double p = clamped(c.precision_at_50[k]);
            const double r = c.recall_thresholds[k];
            // F1 is 2rp / (r + p), and is 0 when both are 0; e.g. r = 0.5 and p = 1.0 give 1.0 /
            // 1.5 ≈ 0.667.
            const double y = kind == CurveKind::Precision ? p : (r + p > 0 ? r * (2 * p) / (r + p) : 0.0);
            line.points.emplace_back(r, y);
        }
        // The first kept line seeds the running sums, including its x values. Later lines add only
        // their y values, and only up to the shorter length, so the mean line uses the first kept
        // line's recall grid.
        if (out.empty()) {
            sum = line.points;
        } else {
            for (std::size_t k = 0; k < std::min(sum.size(), line.points.size()); ++k)
                sum[k].second += line.points[k].second;
        }
        out.push_back(std::move(line));
    }
    if (!out.empty()) {
        // The "all classes" line is appended after the per-class lines, and only when at least one
        // line was kept; each summed y is divided by the number of kept lines.
        const auto n = static_cast<double>(out.size());
        LineSeries all{"all classes", {}};
        for (const auto& [x, s] : sum) all.points.emplace_back(x, s / n);
        out.push_back(std::move(all));
    }
    return out;
}

// Line chart with the recall axis fixed to [0, 1] and a y axis reaching 1.05, which leaves a
// margin above 1.0.
Json curve_chart(std::span<const LineSeries> series, std::string_view title, std::string_view y_title) {
    LineOptions o;
    o.x_title = "Recall";
    o.y_title = std::string(y_title);
    o.x_min = 0.0;
    o.x_max = 1.0;
    o.y_min = 0.0;
    o.y_max = 1.05;
    return apex_line(title, series, o);
}

// Always yields the mAP and radar charts. The curve and per-class charts are added only when the
// section has per-class results, and the F1 chart only when at least one class yields a curve.
std::vector<ChartFile> family_charts(const EvalResults& results, const CocoResults& section,
                                     const std::optional<std::vector<std::string>>& given_top,
                                     const FamilyNames& names) {
    std::vector<ChartFile> out;
    out.push_back({names.map_file, mean_ap_chart(section.summary, names.map_title, names.map_subtitle)});
    out.push_back({names.radar_file, metrics_radar_chart(results, section, names.radar_title)});
    if (section.per_class.empty()) return out;
    // Without a caller-given class list, the 20 classes chosen by top_truth_classes from the
    // deployment data are plotted. The same list feeds all three class charts.
    const auto top = given_top
                         ? given_top
                         : top_truth_classes(results.deployment, names_of(std::span(section.per_class)), 20);
    out.push_back({names.pr_file, pr_curve_chart(section.pr_curves, top, names.pr_title)});
    if (auto f1 = f1_curve_chart(section.pr_curves, top, names.f1_title))
        out.push_back({names.f1_file, std::move(*f1)});
    out.push_back({names.class_file, class_metrics_chart(section.per_class, top, names.class_title)});
    return out;
}

}  // namespace

// Three bars in the order AP50, AP75, then AP averaged over IoU thresholds, each rounded to four
// decimals on a fixed 0–1 scale.
Json mean_ap_chart(const CocoSummary& summary, std::string_view title, std::string_view subtitle) {
    const std::vector<std::string> categories = {"mAP@0.50", "mAP@0.75", "mAP@0.50:0.95"};
    const std::vector<BarSeries> series = {
        {"Score", {round4(summary.AP50), round4(summary.AP75), round4(summary.AP)}, std::nullopt}};
    BarOptions o;
    o.subtitle = std::string(subtitle);
    o.y_title = "Value";
    o.y_min = 0.0;
    o.y_max = 1.0;
    o.distributed = true;
    o.show_legend = false;
    return apex_bar(title, categories, series, o);
}

Json metrics_radar_chart(const EvalResults& results, const CocoResults& section, std::string_view title) {
    const double ap = round4(section.summary.AP);
    const double ar = round4(section.summary.AR100);
    const auto means = curve_means(section.pr_curves);
    const ClassValues cv = class_values(results, section, means);
    std::vector<std::string> labels;
    std::vector<double> values;
    // Without qualifying curves the radar has five axes. With them it also gains Mean F1 and Mean
    // Precision, seven axes in all.
    if (!means) {
        labels = {"mAP@0.50-0.95", "Mean Recall", "Class Accuracy", "Class Precision", "Class Recall"};
        values = {ap, ar, cv.accuracy, cv.precision, cv.recall};
    } else {
        const double r = means->reach, p = means->precision;
        // Mean F1 is formed from the two means rather than averaged per class: reach 0.8 and
        // precision 0.6 give 0.96 / 1.4 ≈ 0.6857.
        const double f1 = r + p > 0 ? round4(r * (2 * p) / (r + p)) : 0.0;
        labels = {"mAP@0.50-0.95",  "Mean F1",         "Mean Precision", "Mean Recall",
                  "Class Accuracy", "Class Precision", "Class Recall"};
        values = {ap, f1, round4(p), ar, cv.accuracy, cv.precision, cv.recall};
    }
    return apex_radar(title, std::nullopt, labels, values, 0.0, 1.0, true);
}

// Returns a chart even when no class qualifies, in which case it has no series.
Json pr_curve_chart(std::span<const ClassPrCurve> curves, const std::optional<std::vector<std::string>>& top,
                    std::string_view title) {
    return curve_chart(curve_series(curves, top, CurveKind::Precision), title, "Precision");
}

std::optional<Json> f1_curve_chart(std::span<const ClassPrCurve> curves,
                                   const std::optional<std::vector<std::string>>& top,
                                   std::string_view title) {
    // Unlike the precision chart, an empty series list yields no chart, so family_charts can leave
    // the F1 file out.
    const std::vector<LineSeries> series = curve_series(curves, top, CurveKind::F1);
    if (series.empty()) return std::nullopt;
    return curve_chart(series, title, "F1");
}

Json class_metrics_chart(std::span<const ClassSummary> per_class,
                         const std::optional<std::vector<std::string>>& top, std::string_view title) {
    // A selected class missing from per_class still gets a category, with all four values 0, so
    // each series stays aligned with the class axis.
    const std::vector<std::string> classes = select_plot_classes(top, names_of(per_class));
    std::vector<BarSeries> series = {{"AP", {}, std::nullopt},
                                     {"AP50", {}, std::nullopt},
                                     {"AP75", {}, std::nullopt},
                                     {"AR100", {}, std::nullopt}};
    for (const std::string& cls : classes) {
        const auto it = std::find_if(per_class.begin(), per_class.end(),
                                     [&](const ClassSummary& c) { return c.first == cls; });
        const CategoryMetrics m = it != per_class.end() ? it->second : CategoryMetrics{0.0, 0.0, 0.0, 0.0};
        series[0].data.push_back(m.AP);
        series[1].data.push_back(m.AP50);
        series[2].data.push_back(m.AP75);
        series[3].data.push_back(m.AR100);
    }
    BarOptions o;
    o.x_title = "Class";
    o.y_title = "Value";
    o.y_min = 0.0;
    o.y_max = 1.0;
    return apex_bar(title, classes, series, o);
}

std::vector<ChartFile> detection_charts(const EvalResults& results,
                                        const std::optional<std::vector<std::string>>& top) {
    return family_charts(results, results.detection, top, kDetection);
}

std::vector<ChartFile> segmentation_charts(const EvalResults& results,
                                           const std::optional<std::vector<std::string>>& top) {
    // Segmentation results are optional; without them no segmentation charts are produced.
    if (!results.segmentation) return {};
    return family_charts(results, *results.segmentation, top, kSegmentation);
}

}  // namespace velmora::metrics::charts
