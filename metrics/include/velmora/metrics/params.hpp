#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::metrics {

/// The COCO evaluation parameters.
struct EvalParams {
    std::vector<double> iou_thresholds;
    std::vector<double> recall_thresholds;
    std::vector<std::uint64_t> max_dets;
    std::vector<std::array<double, 2>> area_ranges;
    std::vector<std::string> area_labels;

    /// IoU 0.5:0.05:0.95 and recall 0:0.01:1 generated as start + i * step (the last value exact),
    /// max-dets 1, 10, 100, and the area ranges all, small, medium, large.
    static EvalParams defaults();
};

/// n values start + i * ((stop - start) / (n - 1)) in double precision, the last set to stop exactly.
std::vector<double> linspace(double start, double stop, std::size_t n);

}  // namespace velmora::metrics
