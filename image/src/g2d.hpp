#pragma once

#include <expected>
#include <memory>

#include "internal.hpp"

namespace velmora::image::detail {

/// The G2D blitter back-end on libg2d.so.2: one blit (and at most one clear) per conversion
/// between DMA-BUF images. Fails with `G2D` when the library cannot be opened.
std::expected<std::unique_ptr<Backend>, ImageError> make_g2d_converter();

}  // namespace velmora::image::detail
