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
