#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"

namespace velmora::image {

/// Start offsets along one axis of `extent` pixels for tiles of `tile` pixels overlapping by `ratio`.
/// The first is 0 and the last is extent - tile, so the last tile ends at the image edge.
std::vector<std::uint64_t> tile_positions(std::uint64_t extent, std::uint64_t tile, float ratio);

/// Cuts a width x height image into overlapping tiles, row-major from the top-left. Fails with
/// `CropInvalid` for an overlap outside [0, 1) or a zero tile size.
std::expected<std::vector<TileRegion>, ImageError> plan_tiles(std::uint64_t width, std::uint64_t height,
                                                              const TileConfig& config);

}  // namespace velmora::image
