#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"

namespace velmora::tensor {
class TensorDyn;
}

namespace velmora::image {

namespace detail {
struct ConverterState;
}

/// The CPU conversion back-end: pixel format, element type, crop, resize, rotation, flip and
/// letterbox between two image tensors. Keeps its intermediates and scratch between calls; one
/// thread at a time.
class CPUConverter {
public:
    CPUConverter();
    ~CPUConverter();
    CPUConverter(CPUConverter&&) noexcept;
    CPUConverter& operator=(CPUConverter&&) noexcept;

    /// Writes `dst` (size, format and element type as it stands) from `src`. The source must be u8;
    /// the destination u8, i8, f16 or f32. On failure the destination content is unspecified.
    std::expected<void, ImageError> convert(const tensor::TensorDyn& src, tensor::TensorDyn& dst, Rotation rotation,
                                            Flip flip, const Crop& crop);

    /// Whether the cached intermediates are present (for tests of their reuse and release).
    bool has_intermediates() const;

private:
    std::unique_ptr<detail::ConverterState> state_;
};

}  // namespace velmora::image
