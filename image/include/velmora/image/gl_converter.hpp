#pragma once

// The OpenGL ES back-end: a converter whose GL work runs on a worker thread of its own.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"
#include "velmora/tensor/element.hpp"
#include "velmora/tensor/format.hpp"

namespace velmora::tensor {
class TensorDyn;
}

namespace velmora::image {

/// How images reach and leave the GPU: DMA-BUF import, pixel buffers, synchronous copies.
enum class TransferBackend : std::uint8_t { DmaBuf = 0, Pbo = 1, Sync = 2 };
/// "DmaBuf", "Pbo", "Sync".
std::string_view transfer_backend_name(TransferBackend t) noexcept;

/// What the engine found when its worker started.
struct GlCapabilities {
    std::uint8_t float_color_buffers = 0;
    std::uint8_t half_float_color_buffers = 0;
    TransferBackend transfer = TransferBackend::Sync;
};

/// Hits, misses and entries of one import cache.
struct ImportCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t entries = 0;
    bool operator==(const ImportCacheStats&) const = default;
};

/// Sources fed by zero-copy import, through a pixel buffer, by CPU upload, and failed imports.
struct FeedStats {
    std::uint64_t import = 0;
    std::uint64_t pbo = 0;
    std::uint64_t upload = 0;
    std::uint64_t import_failed = 0;
    bool operator==(const FeedStats&) const = default;
};

namespace gl {
class Worker;
}

/// The GPU converter. Every operation blocks until the worker answers; never call it from the
/// worker thread or from a thread that drives asynchronous tasks.
class GLConverter {
  public:
    /// Starts the worker, which builds the engine; returns the engine's creation error unchanged.
    static std::expected<std::unique_ptr<GLConverter>, ImageError> create(
        std::optional<EglDisplayKind> display);
    /// Closes the request channel and joins the worker, which releases the engine.
    ~GLConverter();
    GLConverter(const GLConverter&) = delete;
    GLConverter& operator=(const GLConverter&) = delete;

    std::expected<void, ImageError> convert(const tensor::TensorDyn& src, tensor::TensorDyn& dst,
                                            Rotation rotation, Flip flip, const Crop& crop);
    std::expected<void, ImageError> set_colorimetry(ColorimetryMode mode);
    /// Source, destination and R8 import caches, in that order.
    std::expected<std::array<ImportCacheStats, 3>, ImageError> cache_stats();
    std::expected<FeedStats, ImageError> feed_stats();
    /// A u8 (or i8) image in a GL pixel buffer owned by this converter's worker.
    std::expected<tensor::TensorDyn, ImageError> create_pbo_image(std::uint64_t width, std::uint64_t height,
                                                                  tensor::PixelFormat format,
                                                                  tensor::ElementType dtype);

    const GlCapabilities& capabilities() const { return caps_; }

  private:
    GLConverter() = default;
    std::shared_ptr<gl::Worker> worker_;
    std::thread thread_;
    GlCapabilities caps_;
};

}  // namespace velmora::image
