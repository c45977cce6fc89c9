#pragma once

// DMA-BUF import of image tensors as EGL images, behind the importer seam.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cache.hpp"
#include "context.hpp"
#include "velmora/image/error.hpp"
#include "velmora/tensor/format.hpp"

namespace velmora::tensor::detail {
class TensorCore;
}

namespace velmora::image::gl {

inline constexpr const char* kLogPlatform = "velmora_image::opengl_headless::platform::linux";

/// Makes and destroys EGL images. The production importer calls EGL (eglCreateImage on EGL 1.5,
/// else eglCreateImageKHR resolved per call); a test importer may back images otherwise. The
/// engine tells the importer when an image is about to be used and when a destination is final.
class EglImageImporter {
  public:
    virtual ~EglImageImporter() = default;
    virtual std::expected<EGLImage, ImageError> create(const GlContext& ctx, EGLenum target,
                                                       std::span<const EGLAttrib> attributes) = 0;
    /// The error when destruction fails.
    virtual std::optional<ImageError> destroy(const velmora::gl::EglFunctions& egl, EGLDisplay display,
                                              EGLImage image) = 0;
    /// Before the image is sampled or rendered into.
    virtual void before_use(EGLImage) {}
    /// After the final glFinish of a conversion that rendered into the image.
    virtual void after_finish(EGLImage) {}
};

/// The importer processors built from now on use (the EGL one unless replaced).
std::shared_ptr<EglImageImporter> egl_image_importer();
namespace detail {
/// Replaces the importer for processors built afterwards; null restores the EGL one.
void set_egl_image_importer(std::shared_ptr<EglImageImporter> importer);
}  // namespace detail

/// DRM fourcc codes used here.
inline constexpr std::uint32_t kFourccAB24 = 0x34324241;  // ABGR8888: bytes R, G, B, A
inline constexpr std::uint32_t kFourccBG24 = 0x34324742;  // BGR888: bytes R, G, B
inline constexpr std::uint32_t kFourccAR24 = 0x34325241;  // ARGB8888: bytes B, G, R, A
inline constexpr std::uint32_t kFourccR8 = 0x20203852;
inline constexpr std::uint32_t kFourccYUYV = 0x56595559;
inline constexpr std::uint32_t kFourccVYUY = 0x59555956;
inline constexpr std::uint32_t kFourccNV12 = 0x3231564e;
inline constexpr std::uint32_t kFourccAB4H = 0x48344241;  // ABGR16161616F

struct DmaBufPlane {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t pitch = 0;
};

struct DmaBufImportDesc {
    std::uint32_t fourcc = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    DmaBufPlane plane0;
    std::optional<DmaBufPlane> plane1;
    std::optional<std::pair<int, bool>> yuv_hints;  // colour space 0/1/2, narrow range
};

/// The EGL_LINUX_DMA_BUF_EXT attribute list, EGL_NONE-terminated.
std::vector<EGLAttrib> build_dma_buf_attribs(const DmaBufImportDesc& d);

/// Creates an image through the importer; a list that is empty or not EGL_NONE-terminated is
/// `EGL(BadParameter)` without any call.
std::expected<std::shared_ptr<EglImage>, ImageError> create_egl_image(
    const GlContext& ctx, const std::shared_ptr<EglImageImporter>& imp, EGLenum target,
    std::span<const EGLAttrib> attributes);

/// Imports an image tensor as `format` (the width, fourcc and memory rules of the DMA-BUF import).
std::expected<std::shared_ptr<EglImage>, ImageError> egl_image_from_tensor(
    const GlContext& ctx, const std::shared_ptr<EglImageImporter>& imp, const tensor::detail::TensorCore& t,
    tensor::PixelFormat format, bool destination);

/// Imports a destination as `width_texels` x `height` RGBA8888 texels over the same memory.
std::expected<std::shared_ptr<EglImage>, ImageError> import_buffer_packed(
    const GlContext& ctx, const std::shared_ptr<EglImageImporter>& imp, const tensor::detail::TensorCore& t,
    std::uint64_t width_texels, std::uint64_t height);

}  // namespace velmora::image::gl
