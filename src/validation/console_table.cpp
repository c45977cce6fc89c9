/*
 * Builds the validation summary as one string. It holds a title, the detection COCO section, the
 * segmentation and deployment sections when present, the dropped-row counters and the wall-clock
 * time, framed by fixed-width rules. Each helper appends to the same string in that order.
 */
#include "validation/console_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <utility>
#include <vector>

namespace velmora::validation {
namespace {

// Sub-rules are prefixed with two spaces, so they end two columns past the top-level rules.
constexpr std::size_t kRuleWidth = 71;

std::string rule(char c) { return std::string(kRuleWidth, c) + "\n"; }

void print_title(std::string& out, std::uint64_t image_count) {
    out += rule('=');
    out += fmt::format("  Validation Summary ({} images)\n", image_count);
    out += rule('=');
}

void print_deployment(std::string& out, const metrics::DeploymentAnalysis& deployment) {
    out += "\n";
    out += fmt::format("  Deployment (tp_iou={:.2f})\n", deployment.tp_iou);
    out += "  " + rule('-');
    out += fmt::format("  {:<10}{:>10}{:>10}{:>10}\n", "Threshold", "Precision", "Recall", "F1");
    std::vector<const metrics::DeploymentReport*> reports;
    // Pointers are sorted so the reports are neither copied nor reordered in place.
    for (const auto& report : deployment.reports) reports.push_back(&report);
    // strong_order gives a total order even for NaN thresholds; stable_sort keeps equal thresholds
    // in input order.
    std::ranges::stable_sort(reports, [](const auto* a, const auto* b) {
        return std::strong_order(a->score_threshold, b->score_threshold) < 0;
    });
    for (const auto* report : reports) {
        const auto& totals = report->totals;
        out += fmt::format("  {:<10.2f}{:>10.3f}{:>10.3f}{:>10.3f}\n", report->score_threshold,
                           totals.precision, totals.recall, totals.f1);
    }
}

void print_dropped_rows(std::string& out, const DroppedRows& dropped) {
    out += "\n  Dropped rows\n";
    out += "  " + rule('-');
    const std::pair<std::uint64_t, const char*> counters[] = {
        {dropped.predictions_missing_gt_image, "predictions_missing_gt_image"},
        {dropped.unresolved_categories, "unresolved_categories"},
        {dropped.gt_missing_size, "gt_missing_size"},
    };
    bool any = false;
    for (const auto& [count, name] : counters) {
        // Only nonzero counters are printed; when all are zero a single "None" line appears.
        if (count == 0) continue;
        out += fmt::format("  WARNING: {} {}\n", count, name);
        any = true;
    }
    if (!any) out += "  None\n";
}

// Whole seconds plus the nanosecond remainder, as a duration of seconds and nanoseconds reads.
double seconds_of(std::chrono::nanoseconds d) {
    // E.g. 2,500,000,000 ns gives 2 s plus 500,000,000 / 1e9, which is 2.5.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

}  // namespace

void print_coco_section(std::string& out, std::string_view name, const metrics::CocoSummary& s) {
    out += fmt::format("  {}\n", name);
    out += "  " + rule('-');
    const std::pair<const char*, double> rows[] = {
        {"AP", s.AP},   {"AP50", s.AP50}, {"AP75", s.AP75},   {"APs", s.APs}, {"APm", s.APm}, {"APl", s.APl},
        {"AR1", s.AR1}, {"AR10", s.AR10}, {"AR100", s.AR100}, {"ARs", s.ARs}, {"ARm", s.ARm}, {"ARl", s.ARl},
    };
    // Each label is left-aligned in 7 columns and each value right-aligned in 9 with three
    // decimals.
    for (const auto& [label, value] : rows) out += fmt::format("    {:<7}{:>9.3f}\n", label, value);
}

std::string print_metrics_table(const metrics::EvalResults& results, const DroppedRows& dropped,
                                std::chrono::nanoseconds wall_clock) {
    std::string out;
    print_title(out, results.image_count);
    print_coco_section(out, "Detection", results.detection.summary);
    // Only segmentation needs a blank line here, since the deployment and dropped-row sections
    // start with their own.
    if (results.segmentation) {
        out += "\n";
        print_coco_section(out, "Segmentation", results.segmentation->summary);
    }
    if (results.deployment) print_deployment(out, *results.deployment);
    print_dropped_rows(out, dropped);
    out += fmt::format("\n  Validation wall-clock: {:.3f}s\n", seconds_of(wall_clock));
    out += rule('=');
    return out;
}

}  // namespace velmora::validation
