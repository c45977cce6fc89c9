#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/metrics/rle.hpp"

namespace velmora::metrics {

/// One row of an evaluation table.
struct FrameSample {
    std::string name;
    std::optional<std::uint64_t> label_index;
    std::optional<std::string> label;
    std::optional<std::array<double, 4>> box2d;  ///< cx, cy, w, h as fractions of the image size
    std::optional<double> confidence;
    std::optional<std::array<std::uint32_t, 2>> size;  ///< width, height
    std::optional<std::vector<std::uint8_t>> mask;     ///< PNG file contents
    std::optional<std::vector<std::vector<double>>> polygon;  ///< rings as fractions
    std::optional<std::string> group;
    std::optional<bool> iscrowd;
    std::optional<double> preprocess_ms, inference_ms, postprocess_ms;
    std::optional<double> capture_ms, e2e_ms;
    std::optional<std::uint64_t> emit_ts_ns;
    std::uint32_t sahi_tiles = 0;
    float sahi_overlap = 0.0f;
    double sahi_e2e_ms = 0.0;
    double sahi_merge_ms = 0.0;
};

/// A truth or detection on its way to the evaluator, in pixels.
struct PendingObject {
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::vector<std::vector<double>>> polygon;  ///< rings in pixels
    std::size_t category = 0;
    Box bbox;                                ///< clipped to the image
    std::array<double, 2> mask_origin{};     ///< unclipped top-left corner, where a PNG crop is placed
    float score = 1.0f;
    bool crowd = false;
};

/// Turns an object's mask source into the evaluator's mask: a PNG covering the whole W x H image, a PNG
/// crop placed at the object's unclipped corner (rounded half to even; rows and columns outside the
/// image are dropped), or the polygon rings. Absent when the object has neither.
Result<std::optional<EvalMask>> decode_png_mask(const PendingObject& object, std::uint32_t width,
                                                std::uint32_t height);

/// A decoded PNG reduced to one grey byte per pixel, row-major.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

/// Decodes PNG bytes with every format normalised to 8-bit samples, then to grey (luma for colour).
Result<GreyImage> decode_png_grey(std::span<const std::uint8_t> png);

}  // namespace velmora::metrics
