/*
 * Plans overlapping tiles across an image. tile_positions spreads tile origins along one axis so
 * that neighbours overlap by at least the requested ratio and the last tile ends flush with the
 * edge. plan_tiles checks the config and crosses the two axes into a row-major grid of TileRegion
 * records. When letterboxing is asked for, it asks resolve_crop where each tile lands inside a
 * tile-sized output.
 */
#include "velmora/image/tiling.hpp"

#include <charconv>
#include <cmath>

#include "velmora/image/crop.hpp"

namespace velmora::image {
namespace {

// Shortest decimal text that reads back as the same f32 (1.0 prints as 1, NaN as NaN).
std::string shortest_f32(float v) {
    // Special values go first because they have no fixed-point digits; 64 bytes hold the longest
    // finite output, the 39-digit largest float with its sign.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace

std::vector<std::uint64_t> tile_positions(std::uint64_t extent, std::uint64_t tile, float ratio) {
    if (extent <= tile) return {0};
    std::uint64_t span = extent - tile;
    // The step is the stride that keeps the overlap. 0.2f widens to 0.2000000030 as a double, so
    // 640 × 0.79999999702 floors to 511, not 512.
    double raw_step = std::floor((1.0 - static_cast<double>(ratio)) * static_cast<double>(tile));
    // A ratio near 1 floors to 0, e.g. 0.999 with tile 640; the step becomes 1, so extent 700
    // yields 61 positions.
    std::uint64_t step = raw_step < 1.0 ? 1 : static_cast<std::uint64_t>(raw_step);
    // The gap count is rounded up: span 1280 over step 511 gives 3.
    std::uint64_t n = (span + step - 1) / step;
    std::vector<std::uint64_t> out;
    out.reserve(n + 1);
    // Origins are spread evenly as i·span/n in float and rounded, so the first is 0 and the last
    // is span: 1280/3 gives 0, 427, 853, 1280.
    for (std::uint64_t i = 0; i <= n; ++i) {
        float pos = static_cast<float>(i) * static_cast<float>(span);
        pos = pos / static_cast<float>(n);
        out.push_back(static_cast<std::uint64_t>(std::round(pos)));
    }
    return out;
}

std::expected<std::vector<TileRegion>, ImageError> plan_tiles(std::uint64_t width, std::uint64_t height,
                                                              const TileConfig& config) {
    float r = config.overlap_ratio;
    // Written negated so a NaN, which fails every comparison, is refused too.
    if (!(r >= 0.0f && r < 1.0f)) {
        return std::unexpected(
            ImageError::crop_invalid("tiling overlap_ratio must be in [0.0, 1.0), got " + shortest_f32(r)));
    }
    if (config.tile_width == 0 || config.tile_height == 0) {
        return std::unexpected(ImageError::crop_invalid("tiling tile size must be non-zero"));
    }
    auto xs = tile_positions(width, config.tile_width, r);
    auto ys = tile_positions(height, config.tile_height, r);
    // A tile larger than the image shrinks to the image, matching the lone position 0.
    std::uint64_t tw = std::min(width, config.tile_width);
    std::uint64_t th = std::min(height, config.tile_height);
    std::vector<TileRegion> tiles;
    tiles.reserve(xs.size() * ys.size());
    for (std::size_t row = 0; row < ys.size(); ++row) {
        for (std::size_t col = 0; col < xs.size(); ++col) {
            TileRegion t;
            t.index = row * xs.size() + col;
            t.count = xs.size() * ys.size();
            t.x = static_cast<float>(xs[col]);
            t.y = static_cast<float>(ys[row]);
            t.width = static_cast<float>(tw);
            t.height = static_cast<float>(th);
            t.image_width = static_cast<float>(width);
            t.image_height = static_cast<float>(height);
            if (config.letterbox) {
                // The tile rectangle is given in image coordinates, so the image is the source size.
                Crop crop{Rect{xs[col], ys[row], tw, th}, config.letterbox};
                auto resolved = resolve_crop(crop, width, height, config.tile_width, config.tile_height);
                // Content is the fitted rectangle as fractions of the tile, as left, top, right,
                // bottom: 500×400 fits 640×640 as 640×512 at top 64, giving 0, 0.1, 1, 0.9. If
                // resolve_crop fails or gives no rectangle, the tile is pushed without these
                // fields.
                if (resolved && resolved->dst_rect) {
                    const Rect& d = *resolved->dst_rect;
                    auto fw = static_cast<float>(config.tile_width);
                    auto fh = static_cast<float>(config.tile_height);
                    t.letterboxed = true;
                    t.content = {static_cast<float>(d.left) / fw, static_cast<float>(d.top) / fh,
                                 static_cast<float>(d.left + d.width) / fw,
                                 static_cast<float>(d.top + d.height) / fh};
                }
            }
            tiles.push_back(t);
        }
    }
    return tiles;
}

}  // namespace velmora::image
