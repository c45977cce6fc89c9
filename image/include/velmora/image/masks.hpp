#pragma once

#include <cstdint>
#include <vector>

namespace velmora::image {

/// A detection box in normalized model-input coordinates (corners may come swapped). Detection
/// records that begin with their bounding box are passed by their box.
struct MaskBox {
    float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    bool operator==(const MaskBox&) const = default;
};

/// One detection's binary mask over its box in output pixels.
struct MaskTile {
    /// bbox_h x bbox_w bytes, row-major, each 0 or 255; element (r, c) is output pixel (bx0 + c, by0 + r).
    std::vector<std::uint8_t> tile;
    std::uint64_t bbox_w = 0;
    std::uint64_t bbox_h = 0;
    /// The box after letterbox removal, each coordinate limited to [0, 1].
    MaskBox bbox;
};

}  // namespace velmora::image

#include <array>
#include <expected>
#include <optional>
#include <span>

#include "velmora/image/error.hpp"

namespace velmora::tensor {
class TensorDyn;
}

namespace velmora::image {

/// Layout of a prototype tensor: [proto_h, proto_w, C] or [C, proto_h, proto_w].
enum class ProtoLayout : std::uint8_t { Nhwc, Nchw };

/// One binary mask per detection, in detection order, at the resolution of a `width` x `height`
/// picture. Detection i uses coefficient row i of `mask_coefficients` ([rows, C]). `letterbox` is
/// the picture's region of the model input (left, top, right, bottom, normalized); absent when the
/// picture fills it. Quantized (i8 or i16 coefficients with i8 prototypes) inputs take the exact
/// integer path, others an f32 path; a pixel is in the mask when its interpolated dot product is
/// positive. Returns an empty list for no detections or no coefficient rows.
std::expected<std::vector<MaskTile>, ImageError> materialize_masks(std::span<const MaskBox> detections,
                                                                   const tensor::TensorDyn& mask_coefficients,
                                                                   const tensor::TensorDyn& protos, ProtoLayout layout,
                                                                   std::optional<std::array<float, 4>> letterbox,
                                                                   std::uint32_t width, std::uint32_t height);

}  // namespace velmora::image
