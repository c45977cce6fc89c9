#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "velmora/metrics/error.hpp"

namespace velmora::metrics {

/// A pixel box: left, top, width, height.
struct Box {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    friend bool operator==(const Box&, const Box&) = default;
};

/// A binary mask of a height x width image as run lengths in column-major pixel order
/// (pixel (x, y) is number x * height + y). Runs alternate background and foreground, the first
/// being background (possibly of length 0).
struct Rle {
    std::vector<std::uint32_t> counts;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    friend bool operator==(const Rle&, const Rle&) = default;
};

/// A cropped byte mask placed on the image with its top-left pixel at (x, y); `bytes` holds
/// width x height bytes row by row, nonzero meaning inside the object.
struct Crop {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::vector<std::uint8_t> bytes;
};

/// Polygon rings in pixels, each a flat list x0, y0, x1, y1, ...; the object is their union.
struct Polygon {
    std::vector<std::vector<double>> rings;
};

/// The evaluator's mask of a detection or a truth.
using EvalMask = std::variant<Rle, Crop, Polygon>;

/// D x G IoU values, the value for detection d and truth g at g * rows + d.
struct IouMatrix {
    std::vector<double> values;
    std::size_t rows = 0;
    std::size_t cols = 0;
    double at(std::size_t d, std::size_t g) const { return values[g * rows + d]; }
};

/// Run-length encodes height * width bytes already laid out column by column (nonzero = foreground).
/// Fails when the byte count differs from height * width or the canvas has 2^32 pixels or more.
Expected<Rle> rle_encode(std::span<const std::uint8_t> bytes, std::uint32_t height, std::uint32_t width);

/// The mask of a canvas that is background except for a row-major crop whose top-left pixel is (x, y).
Expected<Rle> rle_crop(std::span<const std::uint8_t> bytes, std::uint32_t crop_width, std::uint32_t crop_height,
                       std::uint32_t x, std::uint32_t y, std::uint32_t canvas_height, std::uint32_t canvas_width);

/// Rasterises one polygon (flat pixel coordinates) with the COCO polygon rule at 5x upsampling.
/// Fails only for a canvas of 2^32 pixels or more.
Expected<Rle> rle_from_polygon(std::span<const double> xy, std::uint32_t height, std::uint32_t width);

/// The union of one or more masks of the same size.
Expected<Rle> rle_merge(std::span<const Rle> masks);

/// Foreground pixel count: the sum of the runs at odd positions.
std::uint64_t rle_area(const Rle& mask);

/// Tight bounding box of the foreground, by the COCO mask-API rule.
Box rle_bbox(const Rle& mask);

/// Converts an evaluator mask to a mask of a height x width image.
Expected<Rle> truth_mask_to_rle(const EvalMask& mask, std::uint32_t height, std::uint32_t width);

/// COCO box IoU (no +1); for a crowd truth the denominator is the detection's own area. A truth
/// beyond the end of `crowd` is not crowd.
IouMatrix bbox_iou_matrix(std::span<const Box> detections, std::span<const Box> truths,
                          std::span<const std::uint8_t> crowd);

/// COCO mask IoU with the box prefilter: -1 for masks of different sizes, 0 without intersection.
IouMatrix rle_iou_matrix(std::span<const Rle> detections, std::span<const Rle> truths,
                         std::span<const std::uint8_t> crowd);

/// A normalised centre box (cx, cy, w, h) as a pixel box clipped to the image, x, y, w and h rounded
/// to 4 decimals with ties to even. A box reaching past the left or top edge loses the part outside
/// the image (its right and bottom edges stay where they are). A NaN component gives NaN throughout.
Box box_to_pixel_xywh(const std::array<double, 4>& box, std::uint32_t image_width, std::uint32_t image_height);

/// The unclipped top-left corner (cx - w/2) * W, (cy - h/2) * H of a normalised centre box, rounded to
/// 4 decimals with ties to even; it may lie outside the image. Crop masks are placed at this corner.
std::array<double, 2> box_top_left_px(const std::array<double, 4>& box, std::uint32_t image_width,
                                      std::uint32_t image_height);

namespace detail {
/// Rounds to 4 decimals with ties to even.
double round4_even(double value);
}  // namespace detail

}  // namespace velmora::metrics
