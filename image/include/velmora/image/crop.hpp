#pragma once

#include <cstdint>
#include <expected>

#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"

namespace velmora::image {

/// Resolves a crop request against the image sizes (0 for an image whose size cannot be read):
/// the source rectangle as given, and with a letterbox colour the aspect-preserving, centred target
/// rectangle and the fill colour. Fails with `CropInvalid` when a rectangle lies outside its image.
std::expected<ResolvedCrop, ImageError> resolve_crop(const Crop& crop, std::uint64_t src_width,
                                                     std::uint64_t src_height, std::uint64_t dst_width,
                                                     std::uint64_t dst_height);

/// Validates both rectangles of a resolved crop (overflow-safe); `CropInvalid` names the bad ones.
std::expected<void, ImageError> check_crop(const ResolvedCrop& crop, std::uint64_t src_width,
                                           std::uint64_t src_height, std::uint64_t dst_width,
                                           std::uint64_t dst_height);

}  // namespace velmora::image
