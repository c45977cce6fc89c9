#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/metrics/coco/matching.hpp"
#include "velmora/metrics/deployment.hpp"
#include "velmora/metrics/rle.hpp"

namespace velmora::metrics {

/// One prediction of an image.
struct EvalDetection {
    std::optional<EvalMask> mask;
    Box bbox;  ///< pixels, top-left corner and size
    std::uint64_t category = 0;
    float score = 0.0f;
};

/// One ground-truth object of an image.
struct EvalTruth {
    std::optional<double> area;  ///< overrides any computed area
    std::optional<EvalMask> mask;
    Box bbox;
    std::uint64_t category = 0;
    bool crowd = false;
};

/// The input of one `Evaluator::update`.
struct EvalSample {
    std::vector<EvalDetection> detections;
    std::vector<EvalTruth> truths;
    std::string_view name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// What update keeps of one image: one optional entry per category for boxes (and masks).
struct EvalImageRecord {
    std::string name;
    std::vector<std::optional<ImageCategoryRecord>> boxes;
    std::vector<std::optional<ImageCategoryRecord>> masks;
    std::optional<DeploymentImage> deployment;
};

}  // namespace velmora::metrics
