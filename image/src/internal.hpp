#pragma once

// Private declarations shared by the facade's sources.

#include <expected>
#include <memory>
#include <optional>

#include "velmora/common/log.hpp"
#include "velmora/image/detail/cpu.hpp"
#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image::detail {

/// A conversion back-end other than the CPU converter (GPU, G2D).
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::expected<void, ImageError> convert(const tensor::TensorDyn& src, tensor::TensorDyn& dst,
                                                    Rotation rotation, Flip flip, const Crop& crop) = 0;
    virtual std::expected<void, ImageError> set_colorimetry_mode(ColorimetryMode) { return {}; }
};

/// The G2D and GPU back-ends; each reports itself unavailable with the reason (the G2D library
/// missing, no usable GPU) when it cannot be created.
std::expected<std::unique_ptr<Backend>, ImageError> make_g2d_backend();
std::expected<std::unique_ptr<Backend>, ImageError> make_gl_backend(std::optional<EglDisplayKind> display);

ImageError tensor_error(const tensor::TensorError& e);

/// A tensor mapped for the kernels: the maps stay alive with the view.
struct MappedImage {
    std::optional<tensor::detail::MapCore> map;
    std::optional<tensor::detail::MapCore> chroma_map;
    View view;
};

/// Maps a tensor of any one-byte element type for reading or writing and describes it as a View.
std::expected<MappedImage, ImageError> map_image(const tensor::detail::TensorCore& t, bool write);

Fmt to_fmt(std::optional<tensor::PixelFormat> f);

}  // namespace velmora::image::detail
