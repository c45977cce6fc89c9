/*
 * Gathers every chart file for one evaluation into a single list. Class names come from the
 * detection per-class results, and the top-20 ground-truth ranking is computed once and shared by
 * the detection, deployment and segmentation builders. Throughput charts are added only when
 * timing is given. The trace-derived FPS, latency, breakdown, occupancy and telemetry charts are
 * added only when a trace is given, and always in that order.
 */
#include "velmora/metrics/charts/chart_set.hpp"

#include "velmora/metrics/charts/accuracy.hpp"
#include "velmora/metrics/charts/breakdown.hpp"
#include "velmora/metrics/charts/deployment.hpp"
#include "velmora/metrics/charts/telemetry.hpp"

namespace velmora::metrics::charts {

namespace {

void append(std::vector<ChartFile>& to, std::vector<ChartFile>&& from) {
    for (ChartFile& f : from) to.push_back(std::move(f));
}

}  // namespace

std::vector<ChartFile> build_charts(const EvalResults& results, const StageTimingSummary* timing,
                                    const std::optional<std::vector<StageTimingSeries>>& series,
                                    const ParsedTrace* trace) {
    std::vector<std::string> class_names;
    for (const auto& [name, m] : results.detection.per_class) class_names.push_back(name);
    // top is nullopt when there is no deployment report; the builders then make their own class
    // choice.
    const auto top = top_truth_classes(results.deployment, class_names, 20);

    std::vector<ChartFile> out = detection_charts(results, top);
    append(out, deployment_charts(results, top));
    append(out, segmentation_charts(results, top));
    if (timing != nullptr) append(out, throughput_charts(*timing, series));
    if (trace != nullptr) {
        append(out, fps_charts(*trace));
        append(out, latency_charts(*trace));
        append(out, breakdown_charts(*trace));
        append(out, occupancy_charts(*trace));
        append(out, telemetry_charts(*trace));
    }
    return out;
}

}  // namespace velmora::metrics::charts
