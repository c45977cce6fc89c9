// DMA-BUF import of image tensors as EGL images.

#include "import.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>

#include "velmora/common/log.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::image::gl {

using tensor::PixelFormat;
using velmora::gl::EglFunctions;
using velmora::gl::EglVersion;

namespace {

std::mutex g_egl_image_lock;

// EGL itself: the core 1.5 functions, else the KHR extension functions resolved at each call.
class EglImporter final : public EglImageImporter {
  public:
    std::expected<EGLImage, ImageError> create(const GlContext& ctx, EGLenum target,
                                               std::span<const EGLAttrib> attributes) override {
        const EglFunctions& egl = *ctx.egl();
        // One mutex serialises every create and destroy made by this importer, whichever context
        // or display the call uses.
        std::lock_guard g(g_egl_image_lock);
        EGLImage image = EGL_NO_IMAGE;
        // Below EGL 1.5 the KHR entry point is looked up again on every call instead of being
        // cached, and a failed lookup returns not_supported before anything is created.
        if (egl.version < EglVersion::EGL1_5) {
            auto fn = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(
                velmora::gl::egl_get_proc_address(egl, "eglCreateImageKHR"));
            if (!fn) return std::unexpected(ImageError::not_supported("eglCreateImageKHR is not available"));
            // The KHR function takes EGLint attributes while the list holds EGLAttrib, so a
            // narrowed copy is passed; the EGL_NONE terminator carries over.
            std::vector<EGLint> narrow(attributes.begin(), attributes.end());
            // No context and no client buffer are passed; the buffer is described only through the
            // attribute list.
            image = fn(ctx.display(), EGL_NO_CONTEXT, target, nullptr, narrow.data());
        } else {
            image = egl.eglCreateImage(ctx.display(), EGL_NO_CONTEXT, target, nullptr, attributes.data());
        }
        // A failed create is turned into an ImageError from EGL's last recorded error.
        if (image == EGL_NO_IMAGE) return std::unexpected(egl_failure(velmora::gl::egl_last_failure(egl)));
        return image;
    }

    // Returns nullopt on success and an error otherwise, with the same version split as create.
    std::optional<ImageError> destroy(const EglFunctions& egl, EGLDisplay display, EGLImage image) override {
        std::lock_guard g(g_egl_image_lock);
        EGLBoolean ok = EGL_FALSE;
        if (egl.version < EglVersion::EGL1_5) {
            auto fn = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(
                velmora::gl::egl_get_proc_address(egl, "eglDestroyImageKHR"));
            if (!fn) return ImageError::not_supported("eglDestroyImageKHR is not available");
            ok = fn(display, image);
        } else {
            ok = egl.eglDestroyImage(display, image);
        }
        if (ok) return std::nullopt;
        return egl_failure(velmora::gl::egl_last_failure(egl));
    }
};

// Guards g_importer. A null g_importer means the shared default EGL importer is in use.
std::mutex g_importer_lock;
std::shared_ptr<EglImageImporter> g_importer;

// The function-local static is built on first call, and every later caller gets the same instance.
std::shared_ptr<EglImageImporter> default_importer() {
    static auto egl = std::make_shared<EglImporter>();
    return egl;
}

std::string fmt_display(PixelFormat f) { return std::string(tensor::pixel_format_display(f)); }

}  // namespace

std::shared_ptr<EglImageImporter> egl_image_importer() {
    std::lock_guard g(g_importer_lock);
    // The shared_ptr is copied under the lock, so a caller keeps its importer even if it is
    // replaced afterwards.
    return g_importer ? g_importer : default_importer();
}

namespace detail {
void set_egl_image_importer(std::shared_ptr<EglImageImporter> importer) {
    std::lock_guard g(g_importer_lock);
    g_importer = std::move(importer);
}
}  // namespace detail

std::vector<EGLAttrib> build_dma_buf_attribs(const DmaBufImportDesc& d) {
    // Entries are key/value pairs. A one-plane description gives these 14 entries, plane1 adds 6,
    // the YUV hints add 4, and EGL_NONE closes the list, so the longest list has 25 entries.
    std::vector<EGLAttrib> a = {EGL_LINUX_DRM_FOURCC_EXT,
                                static_cast<EGLAttrib>(d.fourcc),
                                EGL_WIDTH,
                                static_cast<EGLAttrib>(d.width),
                                EGL_HEIGHT,
                                static_cast<EGLAttrib>(d.height),
                                EGL_DMA_BUF_PLANE0_PITCH_EXT,
                                static_cast<EGLAttrib>(d.plane0.pitch),
                                EGL_DMA_BUF_PLANE0_OFFSET_EXT,
                                static_cast<EGLAttrib>(d.plane0.offset),
                                EGL_DMA_BUF_PLANE0_FD_EXT,
                                d.plane0.fd,
                                EGL_IMAGE_PRESERVED_KHR,
                                EGL_TRUE};
    if (d.plane1) {
        a.insert(a.end(), {EGL_DMA_BUF_PLANE1_FD_EXT, d.plane1->fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT,
                           static_cast<EGLAttrib>(d.plane1->offset), EGL_DMA_BUF_PLANE1_PITCH_EXT,
                           static_cast<EGLAttrib>(d.plane1->pitch)});
    }
    if (d.yuv_hints) {
        // yuv_hints->first is used directly as an index: 0, 1 and 2 select Rec.601, Rec.709 and
        // Rec.2020.
        static const EGLAttrib spaces[] = {EGL_ITU_REC601_EXT, EGL_ITU_REC709_EXT, EGL_ITU_REC2020_EXT};
        a.insert(a.end(),
                 {EGL_YUV_COLOR_SPACE_HINT_EXT, spaces[d.yuv_hints->first], EGL_SAMPLE_RANGE_HINT_EXT,
                  d.yuv_hints->second ? EGL_YUV_NARROW_RANGE_EXT : EGL_YUV_FULL_RANGE_EXT});
    }
    // create_egl_image rejects any list whose last entry is not this terminator.
    a.push_back(EGL_NONE);
    return a;
}

std::expected<std::shared_ptr<EglImage>, ImageError> create_egl_image(
    const GlContext& ctx, const std::shared_ptr<EglImageImporter>& imp, EGLenum target,
    std::span<const EGLAttrib> attributes) {
    VELMORA_SPAN_SCOPE(log::Level::Trace, kLogPlatform, "image.convert.gl.egl_import",
                       log::field("target", static_cast<std::uint64_t>(target)));
    // This check comes before any importer call, so a malformed list never reaches EGL.
    if (attributes.empty() || attributes.back() != EGL_NONE) {
        return std::unexpected(egl_failure(velmora::gl::EglError::BadParameter));
    }
    auto image = imp->create(ctx, target, attributes);
    if (!image) return std::unexpected(image.error());
    // The EglImage is handed the display, EGL functions and importer that made it.
    return std::make_shared<EglImage>(*image, ctx.display(), ctx.egl(), imp);
}

namespace {

// Pitch and offset are later compared with the descriptor's byte size in check_plane_bound.
struct Geometry {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pitch = 0;
    std::uint64_t offset = 0;
};

std::expected<Geometry, ImageError> import_geometry(const tensor::detail::TensorCore& t, PixelFormat f,
                                                    bool destination) {
    const auto& parent = t.parent_frame();
    // A destination that has a parent frame takes the frame's width, height and row stride with
    // offset 0, and skips the format and shape checks below.
    if (destination && parent) return Geometry{parent->width, parent->height, parent->row_stride, 0};
    if (!t.format()) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    auto w = t.width();
    auto h = t.height();
    if (!w || !h) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    // Packed formats count all channels per texel in the fallback pitch; other layouts count one.
    // For example, RGBA at width 640 with no row stride gives pitch 2560.
    std::uint64_t bpp =
        tensor::pixel_layout(f) == tensor::PixelLayout::Packed ? tensor::pixel_channels(f) : 1;
    return Geometry{*w, *h, t.row_stride().value_or(*w * bpp), t.storage_offset()};
}

std::expected<std::uint32_t, ImageError> fourcc_for(PixelFormat f, std::uint64_t width) {
    // Returns nullopt when width is a multiple of m, else a not_supported error naming the format
    // and width.
    auto width_rule = [&](std::uint64_t m, const char* text) -> std::optional<ImageError> {
        if (width % m == 0) return std::nullopt;
        return ImageError::not_supported(fmt::format(fmt::runtime(text), fmt_display(f), width));
    };
    switch (f) {
        case PixelFormat::Rgba:
            return kFourccAB24;
        case PixelFormat::Bgra:
            return kFourccAR24;
        case PixelFormat::PlanarRgb:
        case PixelFormat::PlanarRgba:
            // The width rule runs for both planar formats before PlanarRgba is refused, so
            // PlanarRgba at width 100 reports the width error rather than the format error.
            if (auto e = width_rule(16, "EGLImage requires width divisible by 16 for {}, got {}"))
                return std::unexpected(*e);
            if (f == PixelFormat::PlanarRgba) {
                return std::unexpected(
                    ImageError::not_supported("Unsupported Planar format " + fmt_display(f)));
            }
            return kFourccR8;
        case PixelFormat::Nv12:
            if (auto e = width_rule(2, "EGLImage requires even width for {} (4:2:0 chroma), got {}"))
                return std::unexpected(*e);
            return kFourccNV12;
        default:
            break;
    }
    // Every format not handled above must pass the width-divisible-by-4 rule first, so an unmapped
    // format at width 642 reports the width error, not the missing mapping.
    if (auto e = width_rule(4, "EGLImage requires width divisible by 4 for {}, got {}"))
        return std::unexpected(*e);
    switch (f) {
        case PixelFormat::Rgb:
            return kFourccBG24;
        case PixelFormat::Grey:
            return kFourccR8;
        case PixelFormat::Yuyv:
            return kFourccYUYV;
        case PixelFormat::Vyuy:
            return kFourccVYUY;
        default:
            return std::unexpected(
                ImageError::not_supported("PixelFormat " + fmt_display(f) + " has no DRM format mapping"));
    }
}

// The plane must lie inside the buffer the descriptor holds (when fstat reports a size).
std::expected<void, ImageError> check_plane_bound(PixelFormat f, int fd, std::uint64_t offset,
                                                  std::uint64_t pitch, std::uint64_t rows,
                                                  std::uint64_t row_bytes) {
    struct stat st {};
    // The bound is not checked when there are no rows, fstat fails, or the size is not positive;
    // these cases return success.
    if (rows == 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return {};
    std::uint64_t span = 0, need = 0;
    // need = offset + (rows - 1) * pitch + row_bytes, because the last row only needs row_bytes
    // rather than a full pitch. For example, offset 0, pitch 2560, 480 rows of 2560 bytes gives
    // 1228800.
    bool overflow = __builtin_mul_overflow(rows - 1, pitch, &span) ||
                    __builtin_add_overflow(span, row_bytes, &span) ||
                    __builtin_add_overflow(offset, span, &need);
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (!overflow && need <= size) return {};
    return std::unexpected(ImageError::invalid_shape(
        fmt::format("{} plane offset {} + required {} bytes exceeds fd buffer size {}", fmt_display(f),
                    offset, overflow ? UINT64_MAX : span, size)));
}

std::expected<int, ImageError> dma_fd(const tensor::detail::TensorCore& t, const char* text) {
    // text is a format string with one placeholder, which receives the tensor's memory name.
    if (t.memory() != tensor::TensorMemory::Dma) {
        return std::unexpected(
            ImageError::not_implemented(fmt::format(fmt::runtime(text), tensor::memory_name(t.memory()))));
    }
    auto fd = t.dmabuf();
    if (!fd) return std::unexpected(ImageError::tensor(fd.error().debug()));
    return *fd;
}

}  // namespace

std::expected<std::shared_ptr<EglImage>, ImageError> egl_image_from_tensor(
    const GlContext& ctx, const std::shared_ptr<EglImageImporter>& imp, const tensor::detail::TensorCore& t,
    PixelFormat format, bool destination) {
    // Errors are reported in this order: geometry, fourcc and width rules, DMA memory, YUV
    // refusal, then plane bound.
    auto g = import_geometry(t, format, destination);
    if (!g) return std::unexpected(g.error());
    auto fourcc = fourcc_for(format, g->width);
    if (!fourcc) return std::unexpected(fourcc.error());
    auto fd = dma_fd(t, "OpenGL EGLImage requires DMA tensor, got {}");
    if (!fd) return std::unexpected(fd.error());
    DmaBufImportDesc d;
    d.fourcc = *fourcc;
    d.width = g->width;
    // Planar RGB is imported as one R8 image with the three planes stacked vertically, so 640x480
    // becomes 640x1440.
    d.height = format == PixelFormat::PlanarRgb ? g->height * 3 : g->height;
    d.plane0 = {*fd, g->offset, g->pitch};
    // This refusal comes after the fd lookup, so a non-DMA YUYV tensor reports the memory error
    // instead.
    if (format == PixelFormat::Yuyv || format == PixelFormat::Vyuy || format == PixelFormat::Nv12) {
        // Two-plane and YUV sources belong to the semi-planar import, which this build refuses.
        return std::unexpected(
            ImageError::not_supported("Opengl doesn't support " + fmt_display(format) + " source texture"));
    }
    std::uint64_t bpp =
        tensor::pixel_layout(format) == tensor::PixelLayout::Packed ? tensor::pixel_channels(format) : 1;
    // The bound uses the stacked height and width times bytes per texel as each row's length.
    if (auto r = check_plane_bound(format, *fd, d.plane0.offset, d.plane0.pitch, d.height, d.width * bpp);
        !r) {
        return std::unexpected(r.error());
    }
    auto attrs = build_dma_buf_attribs(d);
    return create_egl_image(ctx, imp, EGL_LINUX_DMA_BUF_EXT, attrs);
}

std::expected<std::shared_ptr<EglImage>, ImageError> import_buffer_packed(
    const GlContext& ctx, const std::shared_ptr<EglImageImporter>& imp, const tensor::detail::TensorCore& t,
    std::uint64_t width_texels, std::uint64_t height) {
    // Unlike egl_image_from_tensor, this builds its own memory message and reads no format or
    // width rules.
    if (t.memory() != tensor::TensorMemory::Dma) {
        return std::unexpected(ImageError::not_implemented("import_buffer_packed requires DMA tensor"));
    }
    auto fd = t.dmabuf();
    if (!fd) return std::unexpected(ImageError::tensor(fd.error().debug()));
    DmaBufImportDesc d;
    d.fourcc = kFourccAB24;
    d.width = width_texels;
    d.height = height;
    // The pitch is the explicit row stride if present, else the tensor's row stride, else
    // width_texels * 4. For example, 160 texels with no stride gives pitch 640.
    d.plane0 = {*fd, t.storage_offset(), t.explicit_row_stride().value_or(width_texels * 4)};
    if (!t.explicit_row_stride() && t.row_stride()) d.plane0.pitch = *t.row_stride();
    // RGBA is passed only so the error message names a format; each row needs four bytes per
    // texel.
    if (auto r = check_plane_bound(PixelFormat::Rgba, *fd, d.plane0.offset, d.plane0.pitch, height,
                                   width_texels * 4);
        !r) {
        return std::unexpected(r.error());
    }
    auto attrs = build_dma_buf_attribs(d);
    return create_egl_image(ctx, imp, EGL_LINUX_DMA_BUF_EXT, attrs);
}

}  // namespace velmora::image::gl
