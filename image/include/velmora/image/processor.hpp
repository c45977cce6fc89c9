#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "velmora/image/cpu_converter.hpp"
#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"
#include "velmora/tensor/element.hpp"
#include "velmora/tensor/fd.hpp"
#include "velmora/tensor/format.hpp"
#include "velmora/tensor/memory.hpp"

namespace velmora::tensor {
class TensorDyn;
}

namespace velmora::image {

namespace detail {
class Backend;
}

/// One DMA-BUF plane handed to `ImageProcessor::import_image`; owns a duplicate of the caller's fd.
struct PlaneDescriptor {
    tensor::UniqueFd fd;
    std::optional<std::uint64_t> stride;
    std::optional<std::uint64_t> offset;

    /// Duplicates `fd` (close-on-exec, lowest free number not below 3); fails with `Io`.
    static std::expected<PlaneDescriptor, ImageError> create(int fd, std::optional<std::uint64_t> stride = {},
                                                             std::optional<std::uint64_t> offset = {});
};

/// The back-end a processor is limited to by `VELMORA_FORCE_BACKEND`.
enum class ForcedBackend : std::uint8_t { Cpu, G2d, OpenGl };

/// The image processing facade: owns the conversion back-ends (GPU, G2D, CPU), picks one per
/// conversion and falls back from GPU to G2D to CPU when the faster one declines.
class ImageProcessor {
public:
    /// Builds the back-ends the configuration (and under `Auto` the environment) asks for. Fails
    /// only when a forced back-end cannot be built (`ForcedBackendUnavailable`).
    static std::expected<ImageProcessor, ImageError> create(const ImageProcessorConfig& config = {});

    ImageProcessor(ImageProcessor&&) noexcept;
    ImageProcessor& operator=(ImageProcessor&&) noexcept;
    ~ImageProcessor();

    /// Converts `src` into `dst` with a rotation, a flip and a crop request.
    std::expected<void, ImageError> convert(const tensor::TensorDyn& src, tensor::TensorDyn& dst, Rotation rotation,
                                            Flip flip, const Crop& crop);

    /// A new image in the memory that suits the processor (`memory` absent) or in the one asked for.
    /// Packed DMA images get rows padded to a multiple of 64 bytes.
    std::expected<tensor::TensorDyn, ImageError> create_image(std::uint64_t width, std::uint64_t height,
                                                              tensor::PixelFormat format, tensor::ElementType dtype,
                                                              std::optional<tensor::TensorMemory> memory,
                                                              tensor::CpuAccess access);

    /// Wraps DMA-BUF planes as an image (one buffer, or NV12 luma plus chroma). Takes ownership of
    /// the descriptors; every one is closed when the import fails.
    std::expected<tensor::TensorDyn, ImageError> import_image(PlaneDescriptor luma,
                                                              std::optional<PlaneDescriptor> chroma,
                                                              std::uint64_t width, std::uint64_t height,
                                                              tensor::PixelFormat format, tensor::ElementType dtype,
                                                              std::array<std::uint8_t, 4> colorimetry);

    /// Applies the GPU colorimetry mode; logs a warning on failure, never fails.
    void set_colorimetry(ColorimetryMode mode);

    /// Tile plan for tiled inference (see `plan_tiles` in tiling.hpp).
    std::expected<std::vector<TileRegion>, ImageError> plan_tiles(std::uint64_t width, std::uint64_t height,
                                                                  const TileConfig& config) const;

    bool has_cpu() const { return cpu_ != nullptr; }
    bool has_g2d() const { return g2d_ != nullptr; }
    bool has_gl() const { return gl_ != nullptr; }
    std::optional<ForcedBackend> forced_backend() const { return forced_; }

private:
    ImageProcessor();

    std::unique_ptr<CPUConverter> cpu_;
    std::unique_ptr<detail::Backend> gl_;
    std::unique_ptr<detail::Backend> g2d_;
    std::optional<ForcedBackend> forced_;
};

/// The row pitch of packed DMA images: width x bytes per pixel rounded up to a multiple of 64
/// (planar and semi-planar formats count one element per pixel); none on overflow.
std::optional<std::uint64_t> row_pitch(std::uint64_t width, tensor::PixelFormat format, tensor::ElementType dtype);

namespace detail {
/// Whether G2D may run a conversion: the YUV side (source first) must be limited range and not BT.2020.
bool g2d_eligible(const tensor::TensorDyn& src, const tensor::TensorDyn& dst);
}  // namespace detail

}  // namespace velmora::image
