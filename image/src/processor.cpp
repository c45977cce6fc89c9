// The image processing facade: back-end construction and choice, conversion dispatch, image
// creation and import.

#include "velmora/image/processor.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "g2d.hpp"
#include "internal.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/text.hpp"
#include "velmora/image/gl_converter.hpp"
#include "velmora/image/tiling.hpp"

namespace velmora::image {

using tensor::CpuAccess;
using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;

namespace detail {

// to_fmt converts PixelFormat to Fmt with a plain cast, so the shared enumerators must keep the
// same values; these asserts check four of them at compile time.
static_assert(static_cast<int>(Fmt::Rgb) == static_cast<int>(PixelFormat::Rgb));
static_assert(static_cast<int>(Fmt::Nv12) == static_cast<int>(PixelFormat::Nv12));
static_assert(static_cast<int>(Fmt::PlanarRgba) == static_cast<int>(PixelFormat::PlanarRgba));
static_assert(static_cast<int>(Fmt::Nv24) == static_cast<int>(PixelFormat::Nv24));

// Wraps the tensor error's debug text in an image error of kind tensor.
ImageError tensor_error(const tensor::TensorError& e) { return ImageError::tensor(e.debug()); }

// An image without a pixel format maps to Fmt::None.
Fmt to_fmt(std::optional<PixelFormat> f) { return f ? static_cast<Fmt>(*f) : Fmt::None; }

// Maps the main plane, and the chroma plane when there is one, and fills a View whose pointers
// depend on the mappings kept in the returned MappedImage.
std::expected<MappedImage, ImageError> map_image(const tensor::detail::TensorCore& t, bool write) {
    MappedImage out;
    // The write flag selects read-write access and the mutable pointer, so a View for writing
    // never uses the read-only data pointer.
    auto m = t.map_with(write ? CpuAccess::ReadWrite : CpuAccess::Read);
    if (!m) return std::unexpected(tensor_error(m.error()));
    std::size_t esize = tensor::element_size(t.element_type());
    auto* data = static_cast<std::uint8_t*>(write ? m->mutable_data() : m->data());
    // The length is in bytes: element count × element size.
    std::size_t len = static_cast<std::size_t>(m->element_count()) * esize;
    // The pointer is taken before the map is moved into out, whose lifetime the View then depends
    // on.
    out.map.emplace(std::move(*m));
    View& v = out.view;
    v.fmt = to_fmt(t.format());
    // Dimensions, stride and format fall back to 0 or None for tensors that are not described as
    // images.
    v.width = t.width().value_or(0);
    v.height = t.height().value_or(0);
    v.main = Plane{data, len, static_cast<std::size_t>(t.row_stride().value_or(0))};
    auto shape = t.shape();
    // rows0 is the first shape dimension, or 0 for a rank-0 shape.
    v.rows0 = shape.empty() ? 0 : shape[0];
    v.colorimetry = t.colour_description();
    // A second plane, as in two-plane NV12 imports, is mapped with the same access; if its mapping
    // fails, the early return drops the main mapping too.
    if (const auto* c = t.chroma_core()) {
        auto cm = c->map_with(write ? CpuAccess::ReadWrite : CpuAccess::Read);
        if (!cm) return std::unexpected(tensor_error(cm.error()));
        auto* cdata = static_cast<std::uint8_t*>(write ? cm->mutable_data() : cm->data());
        std::size_t clen = static_cast<std::size_t>(cm->element_count()) * esize;
        auto cshape = c->shape();
        // The chroma stride uses the explicit stride first, then the tensor's row stride, then the
        // plane width; for example a [540, 1920] chroma plane with neither stride gives 1920.
        std::size_t cstride = static_cast<std::size_t>(
            c->explicit_row_stride().value_or(c->row_stride().value_or(cshape.size() > 1 ? cshape[1] : 0)));
        out.chroma_map.emplace(std::move(*cm));
        v.chroma = Plane{cdata, clen, cstride};
    }
    return out;
}

// The G2D converter from g2d.hpp is returned as the Backend.
std::expected<std::unique_ptr<Backend>, ImageError> make_g2d_backend() { return make_g2d_converter(); }

namespace {

// The GPU back-end: a GLConverter and its worker thread.
class GlBackend final : public Backend {
public:
    // The GPU back-end forwards conversion and colorimetry to the GLConverter it owns.
    explicit GlBackend(std::unique_ptr<GLConverter> converter) : converter_(std::move(converter)) {}
    std::expected<void, ImageError> convert(const TensorDyn& src, TensorDyn& dst, Rotation rotation, Flip flip,
                                            const Crop& crop) override {
        return converter_->convert(src, dst, rotation, flip, crop);
    }
    std::expected<void, ImageError> set_colorimetry_mode(ColorimetryMode mode) override {
        return converter_->set_colorimetry(mode);
    }

private:
    std::unique_ptr<GLConverter> converter_;
};

}  // namespace

// Passes the optional display choice to GLConverter::create and forwards its error unchanged.
std::expected<std::unique_ptr<Backend>, ImageError> make_gl_backend(std::optional<EglDisplayKind> display) {
    auto c = GLConverter::create(display);
    if (!c) return std::unexpected(c.error());
    return std::make_unique<GlBackend>(std::move(*c));
}

// Decides whether G2D may try a conversion; only the YUV side's colour description is checked, the
// source first, and a pair with no YUV side is always eligible.
bool g2d_eligible(const TensorDyn& src, const TensorDyn& dst) {
    const tensor::detail::TensorCore* inspect = nullptr;
    if (src.format() && is_yuv(to_fmt(src.format()))) {
        inspect = &src.core();
    } else if (dst.format() && is_yuv(to_fmt(dst.format()))) {
        inspect = &dst.core();
    } else {
        return true;
    }
    // The first byte 255 marks the description as absent, so 0 only counts when it is actually
    // present.
    auto c = inspect->colour_description();
    bool present = c[0] != 255;
    bool full = present && c[0] == 0;
    ColourInfo ci = colour_info(c, inspect->height());
    // The pair is ineligible when that first byte is 0 or colour_info reports matrix 2; convert
    // then skips G2D and goes on to the CPU.
    return !(full || ci.matrix == 2);
}

}  // namespace detail

using log::Level;

namespace {

void emit_log(Level l, const std::string& m) { log::emit(l, "velmora_image", m); }

// Bytes per row with no padding: the element size, multiplied by the channel count for packed
// layouts; planar layouts keep one element per pixel in a row. For example, RGBA U8 at width 1920
// gives 7680.
std::optional<std::uint64_t> natural_pitch(std::uint64_t width, PixelFormat f, ElementType t) {
    std::uint64_t bpp = tensor::element_size(t);
    if (tensor::pixel_layout(f) == tensor::PixelLayout::Packed) bpp *= tensor::pixel_channels(f);
    std::uint64_t n = 0;
    // An overflowing product gives nullopt instead of a wrapped size.
    if (__builtin_mul_overflow(width, bpp, &n)) return std::nullopt;
    return n;
}

}  // namespace

// Rounds the natural pitch up to a multiple of 64 bytes; for example, RGB U8 at width 100 gives
// 300, then 363 / 64 × 64 = 320.
std::optional<std::uint64_t> row_pitch(std::uint64_t width, PixelFormat f, ElementType t) {
    auto n = natural_pitch(width, f, t);
    if (!n) return std::nullopt;
    std::uint64_t r = 0;
    // Adding 63 could overflow near the top of the range, so that case also gives nullopt.
    if (__builtin_add_overflow(*n, 63, &r)) return std::nullopt;
    return r / 64 * 64;
}

// Stores a duplicate of the caller's fd, so the caller keeps ownership of the original and the
// descriptor owns its own copy.
std::expected<PlaneDescriptor, ImageError> PlaneDescriptor::create(int fd, std::optional<std::uint64_t> stride,
                                                                   std::optional<std::uint64_t> offset) {
    // F_DUPFD_CLOEXEC returns the lowest free number at or above 3 with close-on-exec set, so the
    // copy is not inherited by exec'd programs.
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        // errno is saved at once, before the formatting calls can change it.
        int e = errno;
        return std::unexpected(ImageError::wrap(ImageError::Kind::Io, fmt::format(
            "Os {{ code: {}, kind: {}, message: {} }}", e, tensor::io_error_kind_name(tensor::io_error_kind_of(e)),
            debug_quote(std::strerror(e)))));
    }
    return PlaneDescriptor{tensor::UniqueFd(dup), stride, offset};
}

ImageProcessor::ImageProcessor() = default;
ImageProcessor::ImageProcessor(ImageProcessor&&) noexcept = default;
ImageProcessor& ImageProcessor::operator=(ImageProcessor&&) noexcept = default;
ImageProcessor::~ImageProcessor() = default;

// Builds the back-ends named in the config; Auto consults environment variables, first a forced
// single back-end, otherwise every back-end not disabled, and only failures of a forced back-end
// make construction fail.
std::expected<ImageProcessor, ImageError> ImageProcessor::create(const ImageProcessorConfig& config) {
    ImageProcessor p;
    // The lambda captures p by reference, so each branch that builds the CPU converter fills the
    // same processor it returns.
    auto build_cpu = [&] { p.cpu_ = std::make_unique<CPUConverter>(); };
    switch (config.backend) {
        case ComputeBackend::Cpu:
            emit_log(Level::Info, "ComputeBackend::Cpu — CPU only");
            build_cpu();
            return p;
        // A failed G2D setup is only logged; the processor still gets the CPU converter.
        case ComputeBackend::G2d: {
            emit_log(Level::Info, "ComputeBackend::G2d — G2D + CPU fallback");
            auto g = detail::make_g2d_backend();
            if (g) {
                p.g2d_ = std::move(*g);
            } else {
                emit_log(Level::Warn, "G2D requested but failed to initialize: " + g.error().display());
            }
            build_cpu();
            return p;
        }
        case ComputeBackend::OpenGl: {
            emit_log(Level::Info, "ComputeBackend::OpenGl — OpenGL + CPU fallback");
            auto g = detail::make_gl_backend(config.egl_display);
            if (g) {
                p.gl_ = std::move(*g);
            } else {
                emit_log(Level::Warn, "OpenGL requested but failed to initialize: " + g.error().display());
            }
            build_cpu();
            // Colorimetry is applied after the GL back-end exists, because set_colorimetry does
            // nothing without it.
            p.set_colorimetry(config.colorimetry_mode);
            return p;
        }
        case ComputeBackend::Auto: break;
    }
    // A forced value is matched without regard to letter case; an unknown value fails
    // construction, unlike a failing back-end in the other modes.
    if (auto forced = env_text("VELMORA_FORCE_BACKEND")) {
        // Only the letter case is folded; ASCII folding covers every accepted value.
        std::string value = ascii_lower(*forced);
        if (value != "cpu" && value != "g2d" && value != "opengl") {
            return std::unexpected(ImageError::forced_unavailable(
                "unknown VELMORA_FORCE_BACKEND value: " + debug_quote(value) + " (expected cpu, g2d, or opengl)"));
        }
        emit_log(Level::Info, fmt::format("VELMORA_FORCE_BACKEND={} — only initializing {} backend", *forced, value));
        // A forced processor builds only one back-end and records it in forced_, so convert never
        // falls back to another.
        if (value == "cpu") {
            build_cpu();
            p.forced_ = ForcedBackend::Cpu;
            return p;
        }
        if (value == "g2d") {
            auto g = detail::make_g2d_backend();
            // When a forced back-end cannot start, construction fails instead of falling back to
            // the CPU.
            if (!g) {
                return std::unexpected(
                    ImageError::forced_unavailable("g2d forced but failed to initialize: " + g.error().display()));
            }
            p.g2d_ = std::move(*g);
            p.forced_ = ForcedBackend::G2d;
            return p;
        }
        auto g = detail::make_gl_backend(config.egl_display);
        if (!g) {
            return std::unexpected(
                ImageError::forced_unavailable("opengl forced but failed to initialize: " + g.error().display()));
        }
        p.gl_ = std::move(*g);
        p.forced_ = ForcedBackend::OpenGl;
        p.set_colorimetry(config.colorimetry_mode);
        return p;
    }
    // Each env_set_and_not_false check skips one back-end, and a start failure is only warned
    // about, so Auto can end with any subset, even none; convert then reports NoConverter.
    if (env_set_and_not_false("VELMORA_DISABLE_G2D")) {
        emit_log(Level::Debug, "VELMORA_DISABLE_G2D is set");
    } else if (auto g = detail::make_g2d_backend(); g) {
        p.g2d_ = std::move(*g);
    } else {
        emit_log(Level::Warn, "Failed to initialize G2D converter: " + g.error().display());
    }
    if (env_set_and_not_false("VELMORA_DISABLE_GL")) {
        emit_log(Level::Debug, "VELMORA_DISABLE_GL is set");
    } else if (auto g = detail::make_gl_backend(config.egl_display); g) {
        p.gl_ = std::move(*g);
    } else {
        emit_log(Level::Warn, "Failed to initialize GL converter: " + g.error().display());
    }
    if (env_set_and_not_false("VELMORA_DISABLE_CPU")) {
        emit_log(Level::Debug, "VELMORA_DISABLE_CPU is set");
    } else {
        build_cpu();
    }
    p.set_colorimetry(config.colorimetry_mode);
    return p;
}

// Does nothing when no GL back-end exists, and a failure to apply the mode is only logged, never
// returned.
void ImageProcessor::set_colorimetry(ColorimetryMode mode) {
    if (!gl_) return;
    if (auto r = gl_->set_colorimetry_mode(mode); !r) {
        emit_log(Level::Warn, "Failed to apply ColorimetryMode::" + debug_string(mode) + ": " + r.error().display());
    }
}

// Forwards to the free plan_tiles function; no converter state is used.
std::expected<std::vector<TileRegion>, ImageError> ImageProcessor::plan_tiles(std::uint64_t width,
                                                                              std::uint64_t height,
                                                                              const TileConfig& config) const {
    return image::plan_tiles(width, height, config);
}

namespace {

// Renders an optional format in a Some(...)/None form for the span fields and log lines.
std::string opt_format(const TensorDyn& t) {
    return t.format() ? "Some(" + std::string(tensor::pixel_format_name(*t.format())) + ")" : std::string("None");
}

}  // namespace

// Runs one conversion: a forced back-end alone with no fallback, otherwise GL, then G2D when
// eligible, then the CPU, stopping at the first success.
std::expected<void, ImageError> ImageProcessor::convert(const TensorDyn& src, TensorDyn& dst, Rotation rotation,
                                                        Flip flip, const Crop& crop) {
    VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_image", "image.convert",
                       log::field("src_fmt", log::debug(opt_format(src))), log::field("dst_fmt", log::debug(opt_format(dst))),
                       log::field("src_memory", log::debug(tensor::memory_name(src.memory()))),
                       log::field("dst_memory", log::debug(tensor::memory_name(dst.memory()))),
                       log::field("rotation", log::debug(debug_string(rotation))),
                       log::field("flip", log::debug(debug_string(flip))));
    // Forced mode returns that back-end's result or a forced_unavailable error, even when other
    // converters exist.
    if (forced_) {
        switch (*forced_) {
            case ForcedBackend::Cpu:
                if (!cpu_) return std::unexpected(ImageError::forced_unavailable("cpu"));
                return cpu_->convert(src, dst, rotation, flip, crop);
            case ForcedBackend::G2d:
                if (!g2d_) return std::unexpected(ImageError::forced_unavailable("g2d"));
                return g2d_->convert(src, dst, rotation, flip, crop);
            case ForcedBackend::OpenGl:
                if (!gl_) return std::unexpected(ImageError::forced_unavailable("opengl"));
                return gl_->convert(src, dst, rotation, flip, crop);
        }
    }
    if (gl_) {
        auto r = gl_->convert(src, dst, rotation, flip, crop);
        if (r) return r;
        // A GL failure is only logged at debug level and the next back-end is tried.
        emit_log(Level::Debug,
            fmt::format("convert: auto opengl declined {}@{}→{}@{}, falling back toward G2D/CPU: {}", opt_format(src),
                        tensor::memory_name(src.memory()), opt_format(dst), tensor::memory_name(dst.memory()),
                        r.error().display()));
    }
    // A G2D failure is discarded without a log line; the CPU converter's result, or NoConverter,
    // is returned in its place.
    if (g2d_ && detail::g2d_eligible(src, dst)) {
        if (auto r = g2d_->convert(src, dst, rotation, flip, crop); r) return r;
    }
    if (cpu_) return cpu_->convert(src, dst, rotation, flip, crop);
    // Reached when no converter is present, or when GL or G2D failed with no CPU converter behind
    // them.
    return std::unexpected(ImageError::unit(ImageError::Kind::NoConverter));
}

namespace {

// Shared by both import paths, which refuse any non-zero plane offset.
ImageError offset_unsupported() {
    return ImageError::not_supported("plane offsets in import_image are not supported yet");
}

// Allocates a DMA image and, for packed formats, pads the row stride to row_pitch when the natural
// pitch is not already a multiple of 64; for example, RGB U8 at width 100 is stored with a stride
// of 320 instead of 300.
std::expected<TensorDyn, ImageError> create_dma_image(std::uint64_t w, std::uint64_t h, PixelFormat f, ElementType t,
                                                      CpuAccess access) {
    auto pitch = row_pitch(w, f, t);
    auto natural = natural_pitch(w, f, t);
    // Planar layouts, already aligned pitches and overflowing sizes skip the padding and use the
    // default stride.
    if (tensor::pixel_layout(f) == tensor::PixelLayout::Packed && pitch && natural && *natural < *pitch) {
        emit_log(Level::Debug,
            fmt::format("create_image: padding row stride for {} {}x{} from natural pitch to {} bytes for GPU alignment",
                        tensor::pixel_format_name(f), w, h, *pitch));
        auto r = TensorDyn::image_with_stride(w, h, f, t, *pitch, TensorMemory::Dma, access);
        if (!r) return std::unexpected(detail::tensor_error(r.error()));
        return std::move(*r);
    }
    auto r = TensorDyn::image(w, h, f, t, TensorMemory::Dma, access);
    if (!r) return std::unexpected(detail::tensor_error(r.error()));
    return std::move(*r);
}

}  // namespace

// An explicit memory kind is honoured or refused; with none, a DMA image is tried first and plain
// memory is used if DMA allocation fails.
std::expected<TensorDyn, ImageError> ImageProcessor::create_image(std::uint64_t width, std::uint64_t height,
                                                                  PixelFormat format, ElementType dtype,
                                                                  std::optional<TensorMemory> memory,
                                                                  CpuAccess access) {
    if (memory) {
        switch (*memory) {
            case TensorMemory::Dma:
                // F32 is refused for DMA before any allocation is attempted.
                if (dtype == ElementType::F32) {
                    return std::unexpected(ImageError::not_supported(
                        "F32 has no 32-bit-float DRM format for DMA-BUF; use TensorMemory::Pbo for F32"));
                }
                return create_dma_image(width, height, format, dtype, access);
            case TensorMemory::Pbo:
                // Pixel-buffer images come from the GPU converter, which this processor lacks.
                return std::unexpected(
                    ImageError::not_supported("TensorMemory::Pbo images need the OpenGL converter"));
            // Every other memory kind is passed straight to the tensor library.
            default: {
                auto r = TensorDyn::image(width, height, format, dtype, *memory, access);
                if (!r) return std::unexpected(detail::tensor_error(r.error()));
                return std::move(*r);
            }
        }
    }
    // Processor's choice: DMA, then (with a GPU converter) pixel-buffer objects, then plain memory.
    if (auto r = create_dma_image(width, height, format, dtype, access); r) return r;
    // The DMA error is dropped, and only a failure of the plain-memory allocation is reported.
    auto r = TensorDyn::image(width, height, format, dtype, TensorMemory::Mem, access);
    if (!r) return std::unexpected(detail::tensor_error(r.error()));
    return std::move(*r);
}

// Wraps caller-provided DMA file descriptors as an image tensor: one fd gives a contiguous image
// of any supported format, and two fds give a two-plane NV12 tensor with U8 elements.
std::expected<TensorDyn, ImageError> ImageProcessor::import_image(PlaneDescriptor luma,
                                                                  std::optional<PlaneDescriptor> chroma,
                                                                  std::uint64_t width, std::uint64_t height,
                                                                  PixelFormat format, ElementType dtype,
                                                                  std::array<std::uint8_t, 4> colorimetry) {
    // Single-plane path: the full shape comes from the format, so a format the tensor library
    // cannot describe is refused.
    if (!chroma) {
        auto shape = tensor::image_shape_for_format(format, width, height);
        if (!shape) {
            return std::unexpected(ImageError::not_supported(
                fmt::format("unsupported pixel format for import_image: {}", tensor::pixel_format_name(format))));
        }
        auto t = TensorDyn::from_fd(std::move(luma.fd), *shape, dtype);
        if (!t) return std::unexpected(detail::tensor_error(t.error()));
        // Only DMA-backed fds are accepted; the tensor built from the fd is dropped with the
        // error.
        if (t->memory() != TensorMemory::Dma) {
            return std::unexpected(ImageError::not_supported(
                fmt::format("import_image requires DMA-backed fd, got {}", tensor::memory_name(t->memory()))));
        }
        if (auto r = t->set_format(format); !r) return std::unexpected(detail::tensor_error(r.error()));
        // The offset check follows set_format, so by this point the fd has already been handed to
        // the tensor.
        if (luma.offset.value_or(0) != 0) return std::unexpected(offset_unsupported());
        // The stride, if given, is applied through the tensor library, which may reject it.
        if (luma.stride) {
            if (auto r = t->set_row_stride(*luma.stride); !r) return std::unexpected(detail::tensor_error(r.error()));
        }
        // The four colorimetry bytes are stored as given; g2d_eligible and map_image read them
        // later.
        t->core().set_colour_description(colorimetry);
        return std::move(*t);
    }
    // The two-plane path handles only one-byte elements, because the planes are built as uint8
    // tensors.
    if (dtype != ElementType::U8 && dtype != ElementType::I8) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("multiplane import only supports U8/I8, got {}", tensor::element_type_name(dtype))));
    }
    // NV16 and NV24 get their own messages, and any other format without two planes is refused
    // below, so NV12 is the only accepted format.
    if (format == PixelFormat::Nv16) {
        return std::unexpected(
            ImageError::not_supported("multiplane NV16 is not yet supported; use contiguous NV16 instead"));
    }
    if (format == PixelFormat::Nv24) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("unsupported semi-planar format: {}", tensor::pixel_format_name(format))));
    }
    if (format != PixelFormat::Nv12) {
        return std::unexpected(ImageError::not_supported(fmt::format(
            "import_image with chroma requires a semi-planar format, got {}", tensor::pixel_format_name(format))));
    }
    // The luma plane is height × width bytes, one byte per pixel.
    auto l = tensor::Tensor<std::uint8_t>::from_fd(std::move(luma.fd), {height, width}, "luma");
    if (!l) return std::unexpected(detail::tensor_error(l.error()));
    if (l->memory() != TensorMemory::Dma) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("luma fd must be DMA-backed, got {}", tensor::memory_name(l->memory()))));
    }
    // The NV12 chroma plane has ceil(height / 2) rows of width bytes; for example height 1080
    // gives 540 rows and height 5 gives 3.
    auto c = tensor::Tensor<std::uint8_t>::from_fd(std::move(chroma->fd), {height - height / 2, width}, "chroma");
    if (!c) return std::unexpected(detail::tensor_error(c.error()));
    if (c->memory() != TensorMemory::Dma) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("chroma fd must be DMA-backed, got {}", tensor::memory_name(c->memory()))));
    }
    // A stride below the width is a shape error, and any other stride that is not the width is
    // refused as unsupported below, so only an absent stride or one equal to the width gets
    // through.
    if (chroma->stride && *chroma->stride < width) {
        return std::unexpected(ImageError::invalid_shape(
            fmt::format("chroma stride {} < minimum {} for {}", *chroma->stride, width, tensor::pixel_format_name(format))));
    }
    // The tensor library cannot yet record a plane offset or a chroma stride; importing such planes
    // as if they were tight would read the wrong bytes, so they are refused.
    if (luma.offset.value_or(0) != 0 || chroma->offset.value_or(0) != 0) return std::unexpected(offset_unsupported());
    if (chroma->stride && *chroma->stride != width) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("chroma stride {} other than the width {} is not supported yet", *chroma->stride, width)));
    }
    // The two planes are joined into one tensor with the format, and the luma stride is applied to
    // the joined result.
    auto joined = tensor::Tensor<std::uint8_t>::from_planes(std::move(*l), std::move(*c), format);
    if (!joined) return std::unexpected(detail::tensor_error(joined.error()));
    if (luma.stride) {
        if (auto r = joined->set_row_stride(*luma.stride); !r) return std::unexpected(detail::tensor_error(r.error()));
    }
    joined->set_colour_description(colorimetry);
    // I8 passes the earlier dtype check but is refused at this point; the planes built above are
    // dropped along with the error.
    if (dtype == ElementType::I8) {
        return std::unexpected(ImageError::not_supported("two-plane import presented as I8 is not supported yet"));
    }
    // Only U8 NV12 reaches this point, wrapped as a dynamically typed tensor.
    return TensorDyn(std::move(*joined));
}

}  // namespace velmora::image
