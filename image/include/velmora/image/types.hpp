#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::image {

/// Quarter-turn rotation of a conversion.
enum class Rotation : std::uint8_t { None = 0, Clockwise90 = 1, Rotate180 = 2, CounterClockwise90 = 3 };
/// Mirror of a conversion: `Vertical` reverses rows, `Horizontal` reverses columns.
enum class Flip : std::uint8_t { None = 0, Vertical = 1, Horizontal = 2 };

/// Which conversion back-ends an `ImageProcessor` builds.
enum class ComputeBackend : std::uint8_t { Auto = 0, Cpu = 1, G2d = 2, OpenGl = 3 };
/// YUV-to-RGB handling of the GPU converter; the CPU converter ignores it.
enum class ColorimetryMode : std::uint8_t { Fast = 0, Exact = 1 };
/// How the GPU back-end obtains its EGL display; passed through unchanged.
enum class EglDisplayKind : std::uint8_t { Gbm = 0, PlatformDevice = 1, Default = 2 };

/// A rectangle in pixels; `left`/`top` are the offset of its first pixel.
struct Rect {
    std::uint64_t left = 0;
    std::uint64_t top = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool operator==(const Rect&) const = default;
};

/// Fill colour bytes R, G, B, A.
using Rgba8 = std::array<std::uint8_t, 4>;

/// The crop request of one conversion.
struct Crop {
    /// Source pixels to use; absent: the whole source.
    std::optional<Rect> src_rect;
    /// Present: keep the aspect ratio, centre the picture and paint the rest in this colour.
    std::optional<Rgba8> letterbox;
};

/// A crop request resolved against the image sizes (`resolve_crop`).
struct ResolvedCrop {
    std::optional<Rect> src_rect;
    std::optional<Rect> dst_rect;
    std::optional<Rgba8> fill_color;
    bool operator==(const ResolvedCrop&) const = default;
};

/// Construction settings of an `ImageProcessor`.
struct ImageProcessorConfig {
    ComputeBackend backend = ComputeBackend::Auto;
    std::optional<EglDisplayKind> egl_display;
    ColorimetryMode colorimetry_mode = ColorimetryMode::Fast;
};

/// Tile planning settings for tiled inference.
struct TileConfig {
    std::uint64_t tile_width = 0;
    std::uint64_t tile_height = 0;
    float overlap_ratio = 0.0f;
    std::optional<Rgba8> letterbox;
};

/// One tile of a plan. Field order and widths are read by the pipeline and the tile merge.
struct TileRegion {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    float x = 0, y = 0, width = 0, height = 0;
    float image_width = 0, image_height = 0;
    bool letterboxed = false;
    /// Left, top, right, bottom of the picture inside the tile-sized input, as fractions.
    std::array<float, 4> content{};
    bool operator==(const TileRegion&) const = default;
};

// Debug forms as log lines and error texts show them.
std::string debug_string(Rotation r);
std::string debug_string(Flip f);
std::string debug_string(ComputeBackend b);
std::string debug_string(ColorimetryMode m);
std::string debug_string(const Rect& r);
std::string debug_string(const std::optional<Rect>& r);

}  // namespace velmora::image
