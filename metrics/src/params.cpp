/*
 * Builds evenly spaced threshold lists and the default evaluation parameters: ten IoU thresholds
 * from 0.5 to 0.95, 101 recall points from 0 to 1, three detection caps and four labelled area
 * ranges.
 */
#include "velmora/metrics/params.hpp"

namespace velmora::metrics {

std::vector<double> linspace(double start, double stop, std::size_t n) {
    std::vector<double> out(n);
    if (n == 0) return out;
    if (n == 1) {
        out[0] = start;
        return out;
    }
    const double step = (stop - start) / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = start + static_cast<double>(i) * step;
    // Pinned so that the last value is exactly stop, despite the rounding that builds up in step.
    out[n - 1] = stop;
    return out;
}

EvalParams EvalParams::defaults() {
    EvalParams p;
    p.iou_thresholds = linspace(0.5, 0.95, 10);
    p.recall_thresholds = linspace(0.0, 1.0, 101);
    p.max_dets = {1, 10, 100};
    p.area_ranges = {{0.0, 1e10}, {0.0, 1024.0}, {1024.0, 9216.0}, {9216.0, 1e10}};
    p.area_labels = {"all", "small", "medium", "large"};
    return p;
}

}  // namespace velmora::metrics
