#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::tensor {

/// Shapes are lists of dimension sizes, outermost first.
using Shape = std::vector<std::uint64_t>;

/// Pixel formats; the values are fixed (0 means "no format" where a byte is stored).
enum class PixelFormat : std::uint8_t {
    Rgb = 1,
    Rgba = 2,
    Bgra = 3,
    Grey = 4,
    Yuyv = 5,
    Vyuy = 6,
    Nv12 = 7,
    Nv16 = 8,
    PlanarRgb = 9,
    PlanarRgba = 10,
    Nv24 = 11,
};

enum class PixelLayout : std::uint8_t { Packed, SemiPlanar, Planar };

/// The format's name as messages show it ("Rgb", "Nv12", "PlanarRgb").
std::string_view pixel_format_name(PixelFormat f) noexcept;
/// The display text (FourCC without a trailing blank, or the name for planar formats): "RGB", "Y800".
std::string_view pixel_format_display(PixelFormat f) noexcept;
/// The format of a byte value 1..11, or none.
std::optional<PixelFormat> pixel_format_from_value(std::uint8_t value) noexcept;
PixelLayout pixel_layout(PixelFormat f) noexcept;
/// Channels of the format (semi-planar formats count 1).
std::uint64_t pixel_channels(PixelFormat f) noexcept;
/// Dimensions of the format's image shape: 3 for packed and planar, 2 for semi-planar.
std::uint64_t pixel_image_dims(PixelFormat f) noexcept;
/// Bytes per pixel of a row for one-byte elements (semi-planar rows use the width rounded to even).
std::uint64_t pixel_row_bytes_per_pixel(PixelFormat f) noexcept;
bool is_semi_planar(PixelFormat f) noexcept;

/// The image shape of a format for width W and height H: [H, W, C] packed, [C, H, W] planar,
/// [H + ceil(H/2), W] Nv12, [2H, W] Nv16, [3H, W] Nv24. None when the row count or the
/// shape's element count does not fit in 64 bits.
std::optional<Shape> image_shape_for_format(PixelFormat f, std::uint64_t width, std::uint64_t height);

/// The frame a batch item of a packed image lies in.
struct ParentFrame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t row_stride = 0;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    friend bool operator==(const ParentFrame&, const ParentFrame&) = default;
};

/// Four one-byte colour codes; 255 in a byte means unspecified.
using ColourDescription = std::array<std::uint8_t, 4>;
inline constexpr ColourDescription kColourUnspecified{255, 255, 255, 255};

/// Fills unspecified codes with the defaults (standard definition: a known height below 720).
ColourDescription resolve_colour_description(ColourDescription description,
                                             std::optional<std::uint64_t> height) noexcept;

}  // namespace velmora::tensor
