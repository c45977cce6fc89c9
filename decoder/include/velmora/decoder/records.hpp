#pragma once

#include <cstdint>
#include <string_view>

#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::decoder {

/// One box as its corners. Relative to the model input (0..1) when the model reports normalised
/// boxes or the route normalises them, else in model-input pixels; never clipped.
struct BoundingBox {
    float xmin = 0.0f;
    float ymin = 0.0f;
    float xmax = 0.0f;
    float ymax = 0.0f;

    bool operator==(const BoundingBox&) const = default;
};

/// One detection.
struct DetectBox {
    BoundingBox bbox;
    /// The confidence (dequantized on integer routes).
    float score = 0.0f;
    /// The class index.
    std::uint64_t label = 0;

    bool operator==(const DetectBox&) const = default;
};

/// A candidate of suppression: a detection and the anchor row it came from, so that prototype
/// extraction can fetch that anchor's mask coefficients.
struct DetectBoxIndexed {
    DetectBox box;
    std::uint64_t index = 0;

    bool operator==(const DetectBoxIndexed&) const = default;
};

/// The memory order of a prototype tensor.
enum class ProtoLayout : std::uint8_t { Nhwc = 0, Nchw = 1 };

/// "Nhwc" or "Nchw".
std::string_view debug_name(ProtoLayout layout);

/// The segmentation inputs of one frame: one coefficient row per kept detection, in the order of
/// the detections written to the caller's vector, and the prototypes.
struct ProtoData {
    tensor::TensorDyn mask_coefficients;
    tensor::TensorDyn protos;
    ProtoLayout layout = ProtoLayout::Nhwc;
};

}  // namespace velmora::decoder
