// The u8/i8 conversion: admission, plans and lowerings, render targets, source feeds, quad
// geometry and readback.

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "processor.hpp"
#include "velmora/common/log.hpp"
#include "velmora/image/crop.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image::gl {

using namespace velmora::gl;
using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;
using Core = tensor::detail::TensorCore;

namespace {

// Returns the display name as an owned string so it can be joined with `+` into the error texts
// below.
std::string disp(PixelFormat f) { return std::string(tensor::pixel_format_display(f)); }

// Used only to refuse batch-view destinations on the zero-copy path.
bool is_planar(PixelFormat f) { return f == PixelFormat::PlanarRgb || f == PixelFormat::PlanarRgba; }

// The texture format a non-DMA target or an upload uses, and its bytes per pixel.
struct GlFormat {
    // Passed as both the internal format and the pixel format to every glTexImage2D call that uses
    // this struct.
    GLenum format;
    // Bytes per pixel: 3 for RGB, 4 for RGBA and BGRA, 1 for Grey. Used for stride checks and for
    // GL_UNPACK_ROW_LENGTH / GL_PACK_ROW_LENGTH in pixels.
    std::uint64_t bpp;
};
// Bgra maps to GL_RGBA because the texture always holds RGBA order, and red and blue are exchanged
// on the CPU side. Planar, semi-planar and YUV formats give nullopt, which each caller turns into
// a not_supported error.
std::optional<GlFormat> gl_format(PixelFormat f) {
    switch (f) {
        case PixelFormat::Rgb:
            return GlFormat{GL_RGB, 3};
        case PixelFormat::Rgba:
        case PixelFormat::Bgra:
            return GlFormat{GL_RGBA, 4};
        case PixelFormat::Grey:
            return GlFormat{GL_RED, 1};
        default:
            return std::nullopt;
    }
}

// A tensor without a width or height yields 0 here. The zero then reaches resolve_crop and the GL
// sizes, and check_rows_fit refuses a zero height.
std::uint64_t width_of(const Core& t) { return t.width().value_or(0); }
std::uint64_t height_of(const Core& t) { return t.height().value_or(0); }

// Only the tensor error's debug text is carried into the image error.
ImageError tensor_err(const tensor::TensorError& e) { return ImageError::tensor(e.debug()); }

// The bytes a map makes reachable.
std::uint64_t mapped_bytes(const tensor::detail::MapCore& m, const Core& t) {
    // An explicit byte-size override wins. Otherwise the size is element count times element size;
    // e.g. a 640x480 RGB u8 map gives 921600 * 1 = 921600 bytes.
    return m.byte_size_override().value_or(m.element_count() * tensor::element_size(t.element_type()));
}

// Rows of `w` pixels at `stride` must fit the mapping: (h - 1) * stride + w * bpp bytes.
std::expected<void, ImageError> check_rows_fit(const char* what, std::uint64_t w, std::uint64_t h,
                                               std::uint64_t stride, std::uint64_t bpp,
                                               std::uint64_t available) {
    // Worked example: w=4, h=2, stride=16, bpp=3 gives rows=16, last=12, need=28. The last row
    // needs only its pixels, not a full stride, so a tight final row fits. A zero height is folded
    // into the overflow flag, so an empty image is always refused, with the message saying "more
    // than 2^64".
    std::uint64_t rows = 0, last = 0, need = 0;
    bool overflow = h == 0 || __builtin_mul_overflow(h - 1, stride, &rows) ||
                    __builtin_mul_overflow(w, bpp, &last) || __builtin_add_overflow(rows, last, &need);
    if (!overflow && need <= available) return {};
    return std::unexpected(ImageError::invalid_shape(
        fmt::format("{} of {}x{} at row stride {} needs {} bytes but the buffer has {}", what, w, h, stride,
                    overflow ? std::string("more than 2^64") : std::to_string(need), available)));
}

std::array<float, 4> texture_rect(const std::optional<Rect>& r, std::uint64_t w, std::uint64_t h) {
    if (!r) return {0.0f, 1.0f, 1.0f, 0.0f};
    auto fw = static_cast<float>(w), fh = static_cast<float>(h);
    auto clamp01 = [](float v) { return std::min(1.0f, std::max(0.0f, v)); };
    return {std::min(1.0f, (static_cast<float>(r->left) + 0.5f) / fw),
            clamp01((static_cast<float>(r->top + r->height) - 0.5f) / fh),
            clamp01((static_cast<float>(r->left + r->width) - 0.5f) / fw),
            std::min(1.0f, (static_cast<float>(r->top) + 0.5f) / fh)};
}

// Maps a destination pixel rectangle into clip space with the same edge order as texture_rect,
// without clamping. Example: dw=200, left=50, width=100 gives x from -0.5 to 0.5. No rectangle
// means the full -1..1 quad.
std::array<float, 4> quad_rect(const std::optional<Rect>& r, std::uint64_t w, std::uint64_t h) {
    if (!r) return {-1.0f, 1.0f, 1.0f, -1.0f};
    auto fw = static_cast<float>(w), fh = static_cast<float>(h);
    return {2.0f * static_cast<float>(r->left) / fw - 1.0f,
            2.0f * static_cast<float>(r->top + r->height) / fh - 1.0f,
            2.0f * static_cast<float>(r->left + r->width) / fw - 1.0f,
            2.0f * static_cast<float>(r->top) / fh - 1.0f};
}

// An absent rectangle counts as covering the whole destination.
bool covers_whole(const std::optional<Rect>& r, std::uint64_t w, std::uint64_t h) {
    return !r || (r->left == 0 && r->top == 0 && r->width == w && r->height == h);
}

// A scissor that is switched off again on every way out.
struct ScopedScissor {
    // Set only by prepare_destination when it enables the scissor, so the destructor never
    // disables a scissor it did not enable.
    bool on = false;
    ~ScopedScissor() {
        if (on) glDisable(GL_SCISSOR_TEST);
    }
};

// Before a draw into `dst`: a batch view is cut to its own rectangle of the parent frame, and the
// fill colour clears what the drawn rectangle will not cover.
void prepare_destination(const TensorDyn& dst, std::uint64_t dw, std::uint64_t dh, const ResolvedCrop& crop,
                         ScopedScissor& scissor) {
    // For a batch view the scissor sits at the view's x,y inside the parent frame, sized to this
    // tensor's own dw x dh. Both the clear and the draw are therefore limited to the view's tile.
    // setup_zero_copy places the viewport at the same origin.
    if (const auto& view = dst.core().parent_frame()) {
        glScissor(static_cast<GLint>(view->x), static_cast<GLint>(view->y), static_cast<GLsizei>(dw),
                  static_cast<GLsizei>(dh));
        glEnable(GL_SCISSOR_TEST);
        scissor.on = true;
    }
    // A clear only happens when the draw leaves part of the destination uncovered and a fill
    // colour is given. glClear honours the scissor, so for a view only its tile is filled. Each
    // 0..255 channel becomes 0..1. On the int8 path single_pass has already shifted the first
    // three channels.
    if (!covers_whole(crop.dst_rect, dw, dh) && crop.fill_color) {
        const auto& c = *crop.fill_color;
        glClearColor(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
}

// Returned by convert_impl when a batch-view destination is not a u8/i8 DMA tensor on the DMA-BUF
// transfer back-end.
const char* kViewRefusal =
    "GL view()/batch() destination is supported only for u8/i8 DMA buffers; CPU fallback handles other cases";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry

// The source and destination formats this build serves. Semi-planar and YUV sources wait for the
// NV paths, planar destinations for the planar draws.
std::expected<void, ImageError> GLProcessorST::admit_formats(PixelFormat sf, PixelFormat df,
                                                             bool import_src) const {
    // This only warns. VYUY then fails the imported-source check just below and comes back as
    // not_supported.
    if (import_src && sf == PixelFormat::Vyuy) {
        VELMORA_WARN(kLogProcessor,
                     "VYUY format not supported via EGL DMA-BUF import; falling back to CPU/G2D path");
    }
    // An imported DMA source may only be Rgba or Grey; an uploaded source may also be Rgb. Bgra
    // and every YUV or planar source are refused in both cases.
    bool src_ok = import_src ? (sf == PixelFormat::Rgba || sf == PixelFormat::Grey)
                             : (sf == PixelFormat::Rgb || sf == PixelFormat::Rgba || sf == PixelFormat::Grey);
    if (!src_ok) {
        return std::unexpected(
            ImageError::not_supported("Opengl doesn't support " + disp(sf) + " source texture"));
    }
    // A Bgra destination needs has_bgra8888_; without it Bgra is refused like any other
    // unsupported destination.
    bool dst_ok = df == PixelFormat::Rgb || df == PixelFormat::Rgba || df == PixelFormat::Grey ||
                  (df == PixelFormat::Bgra && has_bgra8888_);
    if (!dst_ok) {
        return std::unexpected(
            ImageError::not_supported("Opengl doesn't support " + disp(df) + " destination texture"));
    }
    // The GPU would store the red channel; the CPU back-end writes luma.
    if (df == PixelFormat::Grey && sf != PixelFormat::Grey) {
        return std::unexpected(
            ImageError::not_supported("Opengl Grey destination from " + disp(sf) +
                                      " would keep only the red channel; the CPU back-end writes luma"));
    }
    return {};
}

std::expected<void, ImageError> GLProcessorST::convert_impl(const TensorDyn& src, TensorDyn& dst,
                                                            Rotation rotation, Flip flip, const Crop& crop) {
    // Checks run in a fixed order before any GL work: batch-view eligibility, crop resolution,
    // element types, pixel formats, and then format admission.
    const Core& s = src.core();
    Core& d = dst.core();
    bool dst_int = dst.element_type() == ElementType::U8 || dst.element_type() == ElementType::I8;
    // A batch-view destination is accepted only with DMA-BUF transfer, DMA memory and a u8/i8
    // element type. Every other view is refused here, before the crop is resolved.
    if (d.parent_frame() &&
        !(transfer_ == TransferBackend::DmaBuf && d.memory() == TensorMemory::Dma && dst_int)) {
        return std::unexpected(ImageError::not_supported(kViewRefusal));
    }
    // The crop is resolved against the real source and destination sizes; a missing dimension
    // counts as 0.
    auto resolved = resolve_crop(crop, width_of(s), height_of(s), width_of(d), height_of(d));
    if (!resolved) return std::unexpected(resolved.error());
    // No floating-point path is built: float destinations are refused by the element-type check.
    bool odd = d.width() && d.height() && ((*d.width() % 2) != 0 || (*d.height() % 2) != 0);
    if (src.element_type() != ElementType::U8 && src.element_type() != ElementType::I8) {
        return std::unexpected(ImageError::text(ImageError::Kind::UnsupportedFormat,
                                                fmt::format("GL backend requires u8 or i8 source, got {}",
                                                            tensor::element_type_name(src.element_type()))));
    }
    // A source without a pixel format is not an image, and the same holds for the destination
    // below.
    if (!s.format()) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    if (!dst_int) {
        return std::unexpected(
            ImageError::text(ImageError::Kind::UnsupportedFormat,
                             fmt::format("GL backend requires u8 or i8 destination, got {}",
                                         tensor::element_type_name(dst.element_type()))));
    }
    if (!d.format()) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    // The int8 choice follows the destination type only. An i8 source is fed to the same programs
    // as a u8 one.
    bool is_int8 = dst.element_type() == ElementType::I8;
    PixelFormat sf = *s.format(), df = *d.format();
    const log::Span span = VELMORA_SPAN(
        log::Level::Trace, kLogProcessor, "image.convert.gl",
        log::field("src_fmt", std::string_view(tensor::pixel_format_name(sf))),
        log::field("dst_fmt", std::string_view(tensor::pixel_format_name(df))),
        log::field("is_int8", is_int8), log::field("src_memory", tensor::memory_name(s.memory())),
        log::field("dst_memory", tensor::memory_name(d.memory())));
    const auto entered = span.enter();
    // convert_span_ points at this stack span while the conversion runs. ClearSpan is declared
    // after the span, so it is destroyed first and nulls the pointer on every return path before
    // the span goes away.
    convert_span_ = &span;
    struct ClearSpan {
        const log::Span*& slot;
        ~ClearSpan() { slot = nullptr; }
    } clear_span{convert_span_};
    // This is the same condition convert_to_dims uses to choose EGL import over texture upload, so
    // admission matches the feed that will actually run.
    bool import_src = transfer_ == TransferBackend::DmaBuf && s.memory() == TensorMemory::Dma;
    if (auto ok = admit_formats(sf, df, import_src); !ok) return ok;
    VELMORA_DEBUG(kLogProcessor, "dst tensor: {} src tensor :{}", tensor::memory_name(d.memory()),
                  tensor::memory_name(s.memory()));
    // Any GL error already pending is reported as this call's failure before the engine runs.
    std::expected<void, ImageError> r = check_gl_error("convert_impl", __LINE__);
    if (r) r = convert_engine(dst, df, src, sf, is_int8, rotation, flip, *resolved);
    // Only OpenGL and EGL failures on odd-sized destinations are rewritten into not_supported with
    // a note about odd dimensions. Every other error is returned unchanged.
    if (!r && odd &&
        (r.error().kind() == ImageError::Kind::OpenGl || r.error().kind() == ImageError::Kind::EGL)) {
        return std::unexpected(
            ImageError::not_supported(fmt::format("Conversion failed with {} and target tensor has odd "
                                                  "dimensions {}x{}, which is not supported by all "
                                                  "platforms",
                                                  r.error().debug(), *d.width(), *d.height())));
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Plans

std::expected<void, ImageError> GLProcessorST::convert_engine(TensorDyn& dst, PixelFormat d,
                                                              const TensorDyn& src, PixelFormat s,
                                                              bool is_int8, Rotation rotation, Flip flip,
                                                              const ResolvedCrop& crop) {
    // The lowering comes only from the destination: PBO memory gives TexturePbo, DMA memory with
    // DMA-BUF transfer gives ZeroCopy, and everything else (DMA under another transfer back-end
    // included) gives TextureMem.
    DstLowering lowering = DstLowering::TextureMem;
    if (dst.memory() == TensorMemory::Pbo) {
        lowering = DstLowering::TexturePbo;
    } else if (dst.memory() == TensorMemory::Dma && transfer_ == TransferBackend::DmaBuf) {
        lowering = DstLowering::ZeroCopy;
    }
    // The two-pass pack is used only for RGB rendered straight into a DMA buffer. RGB into a PBO
    // or CPU memory takes the single pass and handles RGB at readback.
    ConvertPlan plan = lowering == DstLowering::ZeroCopy && d == PixelFormat::Rgb
                           ? ConvertPlan::TwoPassPackedRgb
                           : ConvertPlan::SinglePass;
    VELMORA_SPAN_SCOPE(log::Level::Trace, kLogProcessor, "image.convert.gl.engine",
                       log::field("plan", plan_name(plan)), log::field("lowering", lowering_name(lowering)),
                       log::field("src_pbo", src.memory() == TensorMemory::Pbo));
    // Batch views on the zero-copy path are refused for Rgb and planar destinations, because the
    // two-pass import keys the whole tensor rather than the view.
    if (dst.core().parent_frame() && lowering == DstLowering::ZeroCopy &&
        (d == PixelFormat::Rgb || is_planar(d))) {
        return std::unexpected(
            ImageError::not_supported("GL view()/batch() destination not yet supported for two-pass "
                                      "packed-RGB / planar formats (CPU fallback "
                                      "handles it)"));
    }
    if (plan == ConvertPlan::TwoPassPackedRgb)
        return convert_to_packed_rgb(dst, d, src, s, is_int8, rotation, flip, crop);
    return single_pass(dst, d, src, s, is_int8, rotation, flip, crop);
}

std::expected<void, ImageError> GLProcessorST::single_pass(TensorDyn& dst, PixelFormat d,
                                                           const TensorDyn& src, PixelFormat s, bool is_int8,
                                                           Rotation rotation, Flip flip, ResolvedCrop crop) {
    std::uint64_t dw = width_of(dst.core()), dh = height_of(dst.core());
    // A PBO RGB readback without native GL_RGB reads goes through pack_rgb_into_pbo, which needs
    // width%4==0. The check runs before setup_render_target so nothing is bound or drawn for a
    // width that would fail later.
    if (dst.memory() == TensorMemory::Pbo && d == PixelFormat::Rgb && dw % 4 != 0 && !rgb_read_supported()) {
        // GL_RGB reads into a PBO are legal only as the implementation's read format; the packed
        // pass needs whole RGBA texels. Refused before anything is drawn.
        return std::unexpected(ImageError::not_supported(fmt::format(
            "Packed RGB requires width%4==0 (W*3 bytes must divide into whole RGBA8888 texels), got width={}",
            dw)));
    }
    // Binds render_fbo_ with the destination attached and sets the viewport. The returned lowering
    // then decides between readback and the zero-copy finish.
    auto target = setup_render_target(dst, d, crop);
    if (!target) return std::unexpected(target.error());
    // crop is a copy, so the caller's fill colour is untouched. Alpha is not shifted, and the
    // first three channels wrap modulo 256: 200 becomes 72, 50 becomes 178.
    if (is_int8 && crop.fill_color) {
        for (int i = 0; i < 3; ++i)
            (*crop.fill_color)[i] = static_cast<std::uint8_t>((*crop.fill_color)[i] - 128);
    }
    auto start = std::chrono::steady_clock::now();
    std::expected<void, ImageError> r;
    // A PBO source is uploaded from its GL buffer. Every other source goes through
    // convert_to_dims, which imports DMA sources or uploads from a CPU map.
    if (src.memory() == TensorMemory::Pbo) {
        r = draw_src_texture_from_pbo(src, s, dw, dh, dst, is_int8, rotation, flip, crop);
    } else {
        r = convert_to_dims(src, s, dw, dh, dst, is_int8, rotation, flip, crop);
    }
    if (!r) return r;
    VELMORA_DEBUG(
        kLogProcessor, "engine render ({}) takes {}", plan_name(ConvertPlan::SinglePass),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // ZeroCopy has drawn straight into the destination buffer, so there is no readback. The
    // importer is told the frame is finished unless a caller has set skip_finish.
    if (target->lowering == DstLowering::ZeroCopy) {
        if (!skip_finish) importer_->after_finish(target->image->get());
        return {};
    }
    start = std::chrono::steady_clock::now();
    r = readback_rendered(dst, d, *target);
    VELMORA_DEBUG(
        kLogProcessor, "engine readback takes {}",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return r;
}

std::expected<void, ImageError> GLProcessorST::convert_to_packed_rgb(TensorDyn& dst, PixelFormat d,
                                                                     const TensorDyn& src, PixelFormat s,
                                                                     bool is_int8, Rotation rotation,
                                                                     Flip flip, const ResolvedCrop& crop) {
    // Four RGB pixels are 12 bytes, which is exactly three RGBA texels. Example: w=640 gives 1920
    // bytes per row, so render_w=480. The UINT64_MAX/3 bound keeps w*3 from overflowing.
    std::uint64_t w = width_of(dst.core()), h = height_of(dst.core());
    if (w % 4 != 0 || w > UINT64_MAX / 3) {
        return std::unexpected(ImageError::not_supported(fmt::format(
            "Packed RGB requires width%4==0 (W*3 bytes must divide into whole RGBA8888 texels), got width={}",
            w)));
    }
    std::uint64_t render_w = w * 3 / 4;
    VELMORA_DEBUG(kLogProcessor, "convert_to_packed_rgb: {}x{} -> {}x{} two-pass int8={}", w, h, render_w, h,
                  is_int8);
    {
        VELMORA_SPAN_SCOPE(log::Level::Trace, kLogProcessor, "image.convert.gl.pack_rgb.pass1_rgba",
                           log::field("dst_w", w), log::field("dst_h", h));
        // Pass 1 renders the full w x h picture as RGBA into packed_tex_ through
        // intermediate_fbo_. The texture is reallocated only when the size changes.
        if (auto r = ensure_packed_rgb_intermediate(w, h); !r) return r;
        glBindFramebuffer(GL_FRAMEBUFFER, intermediate_fbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, packed_tex_.name, 0);
        VELMORA_GL_CHECK("convert_to_packed_rgb");
        glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        // skip_finish stops convert_to_dims from calling glFinish and the importer between the
        // passes. The previous value is restored before the result is checked, so a failure leaves
        // the flag as it was.
        bool previous = skip_finish;
        skip_finish = true;
        // Pass 1 always renders unsigned values; the int8 choice is made by the pack program in
        // pass 2. The crop reaches pass 1 without single_pass's int8 fill shift.
        auto r = convert_to_dims(src, s, w, h, dst, false, rotation, flip, crop);
        skip_finish = previous;
        if (!r) return r;
    }
    VELMORA_SPAN_SCOPE(log::Level::Trace, kLogProcessor, "image.convert.gl.pack_rgb.pass2_pack",
                       log::field("render_w", render_w), log::field("render_h", h));
    glBindFramebuffer(GL_FRAMEBUFFER, render_fbo_);
    // The destination buffer is imported again as render_w x h RGBA texels, under a packed key
    // kept apart from the ordinary import.
    auto image = get_or_create_egl_image_rgb(dst.core(), d, render_w, h);
    if (!image) return std::unexpected(image.error());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, dst_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_NEAREST);
    // dst_tex_ now holds the packed image. Its bound key is cleared rather than set, so the next
    // setup_zero_copy for this tensor cannot match and re-attaches the ordinary import.
    glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, (*image)->get());
    dst_tex_.bound.reset();
    dst_tex_.forget_storage();
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst_tex_.name, 0);
    VELMORA_GL_CHECK("convert_to_packed_rgb");
    glViewport(0, 0, static_cast<GLsizei>(render_w), static_cast<GLsizei>(h));
    // The pack programs read the RGBA intermediate, which is bound on texture unit 1 just below.
    glUseProgram(is_int8 ? pack_i8_.id() : pack_.id());
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, packed_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_NEAREST);
    // Full texture and full quad with no rotation or flip, because pass 1 already applied the
    // geometry.
    write_quad({0.0f, 1.0f, 1.0f, 0.0f}, {-1.0f, 1.0f, 1.0f, -1.0f}, Rotation::None, Flip::None);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    // Unit 0 is made active again so later glBindTexture calls in other methods land on unit 0.
    glActiveTexture(GL_TEXTURE0);
    // This finish is unconditional. Only the importer notification depends on skip_finish.
    glFinish();
    VELMORA_GL_CHECK("convert_to_packed_rgb");
    if (!skip_finish) importer_->after_finish((*image)->get());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Source feeds and quads

void GLProcessorST::write_quad(const std::array<float, 4>& tex, const std::array<float, 4>& quad,
                               Rotation rotation, Flip flip) {
    // quad holds {left, far-y, right, near-y} in clip space. Flips swap position edges, and
    // rotation cycles which texture corner each vertex gets.
    float xl = quad[0], yb = quad[1], xr = quad[2], yt = quad[3];
    if (flip == Flip::Vertical) std::swap(yb, yt);
    if (flip == Flip::Horizontal) std::swap(xl, xr);
    const float pos[12] = {xl, yb, 0.0f, xr, yb, 0.0f, xr, yt, 0.0f, xl, yt, 0.0f};
    // Corner k belongs to position vertex k in the same order: (left, far), (right, far), (right,
    // near), (left, near).
    const float corners[4][2] = {{tex[0], tex[1]}, {tex[2], tex[1]}, {tex[2], tex[3]}, {tex[0], tex[3]}};
    float tc[8];
    // Each unit of the rotation's integer value shifts the corners by one vertex. With value 1,
    // vertex 0 takes corner 1 (tex[2], tex[1]).
    auto r = static_cast<int>(rotation);
    for (int k = 0; k < 4; ++k) {
        tc[2 * k] = corners[(k + r) % 4][0];
        tc[2 * k + 1] = corners[(k + r) % 4][1];
    }
    // Both buffers are overwritten with glBufferSubData, so pos_vbo_ must already hold at least 48
    // bytes and tc_vbo_ at least 32. Attribute 0 is a vec3 position; attribute 1 is a vec2 texture
    // coordinate.
    glBindBuffer(GL_ARRAY_BUFFER, pos_vbo_);
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof pos, pos);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, tc_vbo_);
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof tc, tc);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
}

std::expected<void, ImageError> GLProcessorST::finish_draw(const char* name) {
    // glFinish is skipped while skip_finish is set, as in pass 1 of the packed-RGB path. The GL
    // error check still runs either way.
    if (!skip_finish) {
        auto start = std::chrono::steady_clock::now();
        glFinish();
        VELMORA_DEBUG(
            kLogProcessor, "gl_Finish takes {}",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    VELMORA_GL_CHECK(name);
    return {};
}

std::expected<void, ImageError> GLProcessorST::convert_to_dims(const TensorDyn& src, PixelFormat s,
                                                               std::uint64_t dw, std::uint64_t dh,
                                                               const TensorDyn& dst, bool is_int8,
                                                               Rotation rotation, Flip flip,
                                                               const ResolvedCrop& crop) {
    // Texture coordinates come from the source size, and the quad from dw x dh. In pass 1 of the
    // packed path dw is the full RGB width, not the texel width.
    std::uint64_t sw = width_of(src.core()), sh = height_of(src.core());
    VELMORA_GL_CHECK("convert_to_dims");
    ScopedScissor scissor;
    prepare_destination(dst, dw, dh, crop, scissor);
    auto tex = texture_rect(crop.src_rect, sw, sh);
    auto quad = quad_rect(crop.dst_rect, dw, dh);
    // Upload is used for non-DMA sources, and for DMA sources when transfer is not DMA-BUF. A
    // failed import also falls through to the upload below.
    bool upload = src.memory() != TensorMemory::Dma || transfer_ != TransferBackend::DmaBuf;
    std::expected<void, ImageError> r;
    if (!upload) {
        auto image = get_or_create_egl_image(false, src.core(), s);
        if (image) {
            ++feed_.import;
            record_feed("import");
            // attach_image compares this key with ext_tex_'s bound key to skip re-targeting when
            // the same image is drawn again. The chroma id is always left empty here.
            EglImageKey key{src.core().buffer_identity(),
                            std::nullopt,
                            src.core().storage_offset(),
                            sw,
                            sh,
                            src.core().row_stride().value_or(0),
                            static_cast<std::uint8_t>(s)};
            r = draw_camera_texture_eglimage(key, **image, tex, quad, rotation, flip, is_int8);
            if (!r) return r;
            return finish_draw("convert_to_dims");
        }
        ++feed_.import_failed;
        // import_failures_ holds buffer identities, so the warning is logged once per buffer and
        // repeats only go to debug. Every failure is counted.
        if (import_failures_.insert(src.core().buffer_identity()).second) {
            VELMORA_WARN(
                kLogProcessor,
                "EGL image creation failed for {} ({}x{}), falling back to texture upload (slower): {}",
                disp(s), sw, sh, image.error().debug());
        } else {
            VELMORA_DEBUG(kLogProcessor, "EGL image creation failed for {} ({}x{}) (repeat): {}", disp(s), sw,
                          sh, image.error().debug());
        }
    }
    auto start = std::chrono::steady_clock::now();
    r = draw_src_texture(src, s, tex, quad, rotation, flip, is_int8);
    if (!r) return r;
    VELMORA_DEBUG(
        kLogProcessor, "draw_src_texture takes {}",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return finish_draw("convert_to_dims");
}

namespace {
void set_grey_swizzle(PixelFormat s) {
    // src_tex_ is shared across formats. Grey replicates red into G and B, and every other format
    // restores the identity swizzle so an earlier Grey upload does not linger. Alpha is left as it
    // is.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_RED);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, s == PixelFormat::Grey ? GL_RED : GL_GREEN);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, s == PixelFormat::Grey ? GL_RED : GL_BLUE);
}

std::expected<GlFormat, ImageError> upload_format(PixelFormat s, const Core& t, const char* refusal) {
    auto f = gl_format(s);
    // Bgra is refused even though gl_format maps it, since an upload would keep BGRA byte order.
    // refusal is a format string with one {} for the format name.
    if (!f || s == PixelFormat::Bgra)
        return std::unexpected(ImageError::not_supported(fmt::format(fmt::runtime(refusal), disp(s))));
    // GL_UNPACK_ROW_LENGTH counts pixels, so the stride must be a whole number of them. Example:
    // RGB with stride 1922 leaves remainder 2 and is refused.
    if (auto stride = t.row_stride(); stride && *stride % f->bpp != 0) {
        return std::unexpected(ImageError::not_supported(fmt::format(
            "source row pitch {} B is not a whole number of {} pixels ({} B/px); upload would shear rows",
            *stride, disp(s), f->bpp)));
    }
    return *f;
}

GLint row_length(const Core& t, std::uint64_t w, std::uint64_t bpp) {
    auto stride = t.row_stride();
    // 0 tells GL that rows are tight, matching the width. Example: RGBA, stride 2560, w=600 gives
    // 640.
    if (!stride || *stride / bpp == w) return 0;
    return static_cast<GLint>(*stride / bpp);
}
}  // namespace

std::expected<void, ImageError> GLProcessorST::draw_src_texture(const TensorDyn& src, PixelFormat s,
                                                                const std::array<float, 4>& tex,
                                                                const std::array<float, 4>& quad,
                                                                Rotation rotation, Flip flip, bool is_int8) {
    auto f = upload_format(s, src.core(), "draw_src_texture does not support {} (use DMA-BUF path for YUV)");
    if (!f) return std::unexpected(f.error());
    std::uint64_t w = width_of(src.core()), h = height_of(src.core());
    glUseProgram(is_int8 ? copy_i8_.id() : copy_.id());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_LINEAR);
    set_grey_swizzle(s);
    ++feed_.upload;
    record_feed("upload");
    auto map = src.core().map_with(tensor::CpuAccess::Read);
    if (!map) return std::unexpected(tensor_err(map.error()));
    // With no stride recorded, rows are taken as tight, w * bpp bytes.
    std::uint64_t stride = src.core().row_stride().value_or(w * f->bpp);
    // The bound check runs before GL reads map->data(), so the upload never reads past the mapped
    // bytes.
    if (auto r = check_rows_fit("upload", w, h, stride, f->bpp, mapped_bytes(*map, src.core())); !r) return r;
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length(src.core(), w, f->bpp));
    // Storage of the same size and format is refilled with glTexSubImage2D. Any change reallocates
    // and records the new geometry, and the reset bound key makes a later attach_image re-target.
    if (src_tex_.target == GL_TEXTURE_2D && src_tex_.width == w && src_tex_.height == h &&
        src_tex_.format == f->format) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), f->format,
                        GL_UNSIGNED_BYTE, map->data());
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f->format), static_cast<GLsizei>(w),
                     static_cast<GLsizei>(h), 0, f->format, GL_UNSIGNED_BYTE, map->data());
        src_tex_.target = GL_TEXTURE_2D;
        src_tex_.width = w;
        src_tex_.height = h;
        src_tex_.format = f->format;
        src_tex_.bound.reset();
    }
    // The row length is restored to 0 so later uploads elsewhere do not inherit it.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    write_quad(tex, quad, rotation, flip);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    VELMORA_GL_CHECK("draw_src_texture");
    return {};
}

std::expected<void, ImageError> GLProcessorST::draw_camera_texture_eglimage(
    const EglImageKey& key, const EglImage& image, const std::array<float, 4>& tex,
    const std::array<float, 4>& quad, Rotation rotation, Flip flip, bool is_int8) {
    // The external-OES program may not exist on every platform, in which case the import feed
    // fails with not_supported.
    const GlProgram& p = is_int8 ? ext_copy_i8_ : ext_copy_;
    if (!p)
        return std::unexpected(
            ImageError::not_supported("external-OES sampler program unavailable on this platform"));
    glUseProgram(p.id());
    glActiveTexture(GL_TEXTURE0);
    // The importer is told before the image is sampled.
    importer_->before_use(image.get());
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, ext_tex_.name);
    set_texture_sampling(GL_TEXTURE_EXTERNAL_OES, GL_LINEAR);
    if (auto r = attach_image(ext_tex_, GL_TEXTURE_EXTERNAL_OES, key, image); !r) return r;
    write_quad(tex, quad, rotation, flip);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    VELMORA_GL_CHECK("draw_camera_texture_eglimage");
    return {};
}

std::expected<void, ImageError> GLProcessorST::draw_src_texture_from_pbo(const TensorDyn& src, PixelFormat s,
                                                                         std::uint64_t dw, std::uint64_t dh,
                                                                         const TensorDyn& dst, bool is_int8,
                                                                         Rotation rotation, Flip flip,
                                                                         const ResolvedCrop& crop) {
    auto id = pbo_of(src.core());
    if (!id) return std::unexpected(id.error());
    // A PBO mapped for CPU access cannot be used as a GL unpack source, so such a tensor is
    // refused here.
    if (mapped_pbos_.contains(*id))
        return std::unexpected(gl_error("Cannot convert from a mapped PBO tensor"));
    auto f = upload_format(s, src.core(), "PBO upload not supported for {}");
    if (!f) return std::unexpected(f.error());
    std::uint64_t w = width_of(src.core()), h = height_of(src.core());
    std::uint64_t stride = src.core().row_stride().value_or(w * f->bpp);
    // The capacity left after the storage offset bounds the rows, because GL reads the buffer from
    // that offset.
    if (auto r = check_rows_fit("PBO upload", w, h, stride, f->bpp,
                                src.core().storage_byte_capacity() - src.core().storage_offset());
        !r) {
        return r;
    }
    ++feed_.pbo;
    record_feed("pbo");
    ScopedScissor scissor;
    // This path skips convert_to_dims, so it does the destination scissor and fill and computes
    // the rects itself.
    prepare_destination(dst, dw, dh, crop, scissor);
    glUseProgram(is_int8 ? copy_i8_.id() : copy_.id());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_LINEAR);
    set_grey_swizzle(s);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length(src.core(), w, f->bpp));
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, *id);
    // While an unpack buffer is bound, the data argument is a byte offset into it: here the
    // tensor's storage offset.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f->format), static_cast<GLsizei>(w),
                 static_cast<GLsizei>(h), 0, f->format, GL_UNSIGNED_BYTE,
                 reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src.core().storage_offset())));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // The texture's size and format are not recorded here, so the next draw_src_texture
    // reallocates instead of calling glTexSubImage2D on geometry it cannot verify.
    src_tex_.forget_storage();
    src_tex_.bound.reset();
    write_quad(texture_rect(crop.src_rect, w, h), quad_rect(crop.dst_rect, dw, dh), rotation, flip);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    return finish_draw("draw_src_texture_from_pbo");
}

// ---------------------------------------------------------------------------------------------
// EGL images of tensors

std::expected<GLuint, ImageError> GLProcessorST::pbo_of(const Core& t) const {
    // Only PBOs registered with this converter, by buffer identity, are recognised; any other PBO
    // tensor is refused.
    auto it = pbo_ids_.find(t.buffer_identity());
    if (it == pbo_ids_.end()) {
        return std::unexpected(ImageError::not_supported("PBO tensor does not belong to this GL converter"));
    }
    return it->second;
}

void GLProcessorST::reset_bound_keys(bool destination) {
    // Called whenever a cache entry is added or swept away. Clearing the keys makes the next
    // attach re-target, so no texture keeps referring to an evicted image. Source imports clear
    // both the external and the 2D source records.
    if (destination) {
        dst_tex_.bound.reset();
    } else {
        ext_tex_.bound.reset();
        src_tex_.bound.reset();
    }
}

namespace {
EglImageKey image_key(const Core& t, PixelFormat f, bool for_destination) {
    EglImageKey k{t.buffer_identity(),
                  std::nullopt,
                  t.storage_offset(),
                  width_of(t),
                  height_of(t),
                  t.row_stride().value_or(0),
                  static_cast<std::uint8_t>(f)};
    // Tensors with a separate chroma plane add its identity, so two tensors that share only the
    // luma buffer get different keys.
    if (const auto* c = t.chroma_core()) k.chroma_id = c->buffer_identity();
    // For a batch-view destination the key uses the parent frame's geometry with offset 0. Every
    // view of one frame therefore shares one import of the whole frame.
    if (for_destination && t.parent_frame()) {
        k.width = t.parent_frame()->width;
        k.height = t.parent_frame()->height;
        k.row_stride = t.parent_frame()->row_stride;
        k.offset = 0;
    }
    return k;
}
}  // namespace

std::expected<std::shared_ptr<EglImage>, ImageError> GLProcessorST::get_or_create_egl_image(
    bool for_destination, const Core& t, PixelFormat format) {
    // Source and destination imports live in separate caches with separate bound-key resets.
    ImportCache& cache = for_destination ? *dst_cache_ : *src_cache_;
    EglImageKey key = image_key(t, format, for_destination);
    // sweep_dead reports whether entries were dropped. When it does, the bound keys are cleared
    // before any texture could use a stale image.
    if (cache.sweep_dead()) reset_bound_keys(for_destination);
    if (auto* e = cache.get(key)) return e->image;
    auto image = egl_image_from_tensor(*ctx_, importer_, t, format, for_destination);
    if (!image) return std::unexpected(image.error());
    // The first two fields are the renderbuffer flag and name, filled just below when renderbuffer
    // destinations are enabled.
    ImportCache::Entry entry{false, 0, *image, t.buffer_token(), 0};
    if (for_destination && settings_.renderbuffer_destinations) {
        glGenRenderbuffers(1, &entry.renderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, entry.renderbuffer);
        glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, (*image)->get());
        // If attaching the renderbuffer fails, it is deleted and nothing is cached, so the next
        // call imports again from scratch.
        if (auto r = check_gl_error("get_or_create_egl_image", __LINE__); !r) {
            glDeleteRenderbuffers(1, &entry.renderbuffer);
            return std::unexpected(r.error());
        }
        entry.has_renderbuffer = true;
    }
    // The new image is not yet attached to any texture, so the bound keys are cleared before the
    // entry goes in.
    reset_bound_keys(for_destination);
    cache.insert(key, std::move(entry));
    return *image;
}

std::expected<std::shared_ptr<EglImage>, ImageError> GLProcessorST::get_or_create_egl_image_rgb(
    const Core& t, PixelFormat format, std::uint64_t width_texels, std::uint64_t height) {
    // The RGBA re-description has a key of its own, apart from an ordinary import of the tensor.
    EglImageKey key = image_key(t, format, true);
    // The packed flag is the only difference from the ordinary destination key, so the two imports
    // of one buffer never collide.
    key.packed = true;
    if (dst_cache_->sweep_dead()) reset_bound_keys(true);
    if (auto* e = dst_cache_->get(key)) return e->image;
    reset_bound_keys(true);
    // The buffer is described as width_texels x height RGBA texels, e.g. 480 texels for a
    // 640-pixel RGB row.
    auto image = import_buffer_packed(*ctx_, importer_, t, width_texels, height);
    if (!image) return std::unexpected(image.error());
    dst_cache_->insert(key, ImportCache::Entry{false, 0, *image, t.buffer_token(), 0});
    return *image;
}

std::expected<void, ImageError> GLProcessorST::attach_image(TexRecord& tex, GLenum target,
                                                            const EglImageKey& key, const EglImage& image) {
    // Re-targeting is skipped when the texture already holds this key. On a change the key is
    // recorded and the storage record is dropped, because the image now supplies the storage.
    if (tex.bound && *tex.bound == key) return {};
    glEGLImageTargetTexture2DOES(target, image.get());
    tex.bound = key;
    tex.forget_storage();
    VELMORA_GL_CHECK("glEGLImageTargetTexture2DOES");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Render targets

std::expected<RenderTarget, ImageError> GLProcessorST::setup_render_target(TensorDyn& dst, PixelFormat d,
                                                                           const ResolvedCrop& crop) {
    // A mapped PBO cannot be a pack target, so such a destination is refused before anything is
    // bound.
    if (dst.memory() == TensorMemory::Pbo) {
        auto id = pbo_of(dst.core());
        if (!id) return std::unexpected(id.error());
        if (mapped_pbos_.contains(*id))
            return std::unexpected(gl_error("Cannot convert to a mapped PBO tensor"));
        if (auto r = setup_from_pbo(dst, d, *id); !r) return std::unexpected(r.error());
        // The RenderTarget fields are the lowering, the PBO name (0 when unused) and the EGL image
        // (null when unused). readback_rendered and single_pass read them.
        return RenderTarget{DstLowering::TexturePbo, *id, nullptr};
    }
    if (dst.memory() == TensorMemory::Dma && transfer_ == TransferBackend::DmaBuf)
        return setup_zero_copy(dst, d);
    if (auto r = setup_non_dma(dst, d, crop); !r) return std::unexpected(r.error());
    return RenderTarget{DstLowering::TextureMem, 0, nullptr};
}

std::expected<RenderTarget, ImageError> GLProcessorST::setup_zero_copy(TensorDyn& dst, PixelFormat d) {
    glBindFramebuffer(GL_FRAMEBUFFER, render_fbo_);
    std::uint64_t w = width_of(dst.core()), h = height_of(dst.core());
    // This import goes through the destination cache, so a repeated destination reuses its image
    // and any renderbuffer made for it.
    auto image = get_or_create_egl_image(true, dst.core(), d);
    if (!image) return std::unexpected(image.error());
    importer_->before_use((*image)->get());
    // The key is rebuilt only to look up the cached entry, which tells whether a renderbuffer was
    // attached at import time.
    EglImageKey key = image_key(dst.core(), d, true);
    const auto* entry = dst_cache_->peek(key);
    if (entry && entry->has_renderbuffer) {
        glBindRenderbuffer(GL_RENDERBUFFER, entry->renderbuffer);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, entry->renderbuffer);
    } else {
        if (ext_copy_) glUseProgram(ext_copy_.id());
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, dst_tex_.name);
        set_texture_sampling(GL_TEXTURE_2D, GL_LINEAR);
        // glEGLImageTargetTexture2DOES is called only when dst_tex_ holds a different key.
        if (!dst_tex_.bound || *dst_tex_.bound != key) {
            glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, (*image)->get());
            dst_tex_.bound = key;
            dst_tex_.forget_storage();
        }
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst_tex_.name, 0);
    }
    VELMORA_GL_CHECK("setup_renderbuffer_dma");
    // A batch view draws at its x,y offset inside the shared parent-frame import, matching the
    // scissor set by prepare_destination.
    if (const auto& view = dst.core().parent_frame()) {
        glViewport(static_cast<GLint>(view->x), static_cast<GLint>(view->y), static_cast<GLsizei>(w),
                   static_cast<GLsizei>(h));
    } else {
        glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    }
    return RenderTarget{DstLowering::ZeroCopy, 0, *image};
}

namespace {
void swap_red_blue(std::uint8_t* p, std::size_t n) {
    // Only whole 4-byte groups are swapped, and a shorter tail is left alone. With n=10 the swaps
    // are at 0 and 4.
    for (std::size_t i = 0; i + 3 < n; i += 4) std::swap(p[i], p[i + 2]);
}
}  // namespace

std::expected<void, ImageError> GLProcessorST::setup_non_dma(TensorDyn& dst, PixelFormat d,
                                                             const ResolvedCrop& crop) {
    auto f = gl_format(d);
    if (!f) return std::unexpected(ImageError::not_supported("GL readback not supported for " + disp(d)));
    std::uint64_t w = width_of(dst.core()), h = height_of(dst.core());
    // The warning is given once per converter instance.
    if (d == PixelFormat::Bgra && !bgra_warning_given_) {
        VELMORA_WARN(kLogProcessor,
                     "BGRA destination: using RGBA internal format with CPU R↔B byte-swap workaround");
        bgra_warning_given_ = true;
    }
    auto start = std::chrono::steady_clock::now();
    glBindFramebuffer(GL_FRAMEBUFFER, render_fbo_);
    // A partial destination rectangle without a fill colour keeps the destination's present pixels
    // outside it, read row by row at the destination's stride into a tight copy. (With a fill
    // colour the whole target is cleared before the draw.)
    std::vector<std::uint8_t> initial;
    // Without a fill colour, a partial destination rectangle must keep the destination's present
    // pixels. They are read here, checked against the mapping and packed tight.
    if (!covers_whole(crop.dst_rect, w, h) && !crop.fill_color) {
        auto map = dst.core().map_with(tensor::CpuAccess::Read);
        if (!map) return std::unexpected(tensor_err(map.error()));
        std::uint64_t stride = dst.core().row_stride().value_or(w * f->bpp);
        if (auto r = check_rows_fit("destination", w, h, stride, f->bpp, mapped_bytes(*map, dst.core())); !r)
            return r;
        initial.resize(w * h * f->bpp);
        const auto* in = static_cast<const std::uint8_t*>(map->data());
        for (std::uint64_t y = 0; y < h; ++y)
            std::memcpy(&initial[y * w * f->bpp], in + y * stride, w * f->bpp);
        // The texture holds RGBA, so BGRA contents are swapped before upload to keep their
        // colours.
        if (d == PixelFormat::Bgra) swap_red_blue(initial.data(), initial.size());
    }
    glUseProgram(copy_.id());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, dst_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_LINEAR);
    // Storage of the same size and format is reused when nothing needs to be preserved.
    bool same = !dst_tex_.bound && dst_tex_.target == GL_TEXTURE_2D && dst_tex_.width == w &&
                dst_tex_.height == h && dst_tex_.format == f->format;
    // Reallocated when there are pixels to seed, or when size or format differ. Null data leaves
    // the contents undefined, which is acceptable because the draw covers them or a fill clear
    // runs first.
    if (!initial.empty() || !same) {
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f->format), static_cast<GLsizei>(w),
                     static_cast<GLsizei>(h), 0, f->format, GL_UNSIGNED_BYTE,
                     initial.empty() ? nullptr : initial.data());
        dst_tex_.bound.reset();
        dst_tex_.target = GL_TEXTURE_2D;
        dst_tex_.width = w;
        dst_tex_.height = h;
        dst_tex_.format = f->format;
    }
    VELMORA_GL_CHECK("setup_renderbuffer_non_dma");
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst_tex_.name, 0);
    VELMORA_GL_CHECK("setup_renderbuffer_non_dma");
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    VELMORA_DEBUG(
        kLogProcessor, "Set up framebuffer takes {}",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return {};
}

std::expected<void, ImageError> GLProcessorST::setup_from_pbo(TensorDyn& dst, PixelFormat d, GLuint pbo) {
    auto f = gl_format(d);
    if (!f)
        return std::unexpected(ImageError::not_supported("PBO renderbuffer not supported for " + disp(d)));
    std::uint64_t w = width_of(dst.core()), h = height_of(dst.core());
    glBindFramebuffer(GL_FRAMEBUFFER, render_fbo_);
    glUseProgram(copy_.id());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, dst_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_LINEAR);
    // With the PBO bound as unpack buffer, null data means offset 0. The texture is seeded with
    // the destination's present pixels, read as tight rows.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f->format), static_cast<GLsizei>(w),
                 static_cast<GLsizei>(h), 0, f->format, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // If mapping fails, the swap is skipped and the texture keeps the unswapped contents.
    if (d == PixelFormat::Bgra) {
        // The texture holds RGBA: exchange R and B of the initial contents on the GPU's copy.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
        auto* p = static_cast<std::uint8_t*>(
            glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(w * h * 4), GL_MAP_READ_BIT));
        if (p) {
            std::vector<std::uint8_t> copy(p, p + w * h * 4);
            glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
            swap_red_blue(copy.data(), copy.size());
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                            GL_UNSIGNED_BYTE, copy.data());
        }
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    // The storage is recorded, and the bound key cleared, because the texture now holds plain
    // storage of this size and format.
    dst_tex_.bound.reset();
    dst_tex_.target = GL_TEXTURE_2D;
    dst_tex_.width = w;
    dst_tex_.height = h;
    dst_tex_.format = f->format;
    VELMORA_GL_CHECK("setup_renderbuffer_from_pbo");
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst_tex_.name, 0);
    VELMORA_GL_CHECK("setup_renderbuffer_from_pbo");
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    return {};
}

std::expected<void, ImageError> GLProcessorST::ensure_packed_rgb_intermediate(std::uint64_t w,
                                                                              std::uint64_t h) {
    // The format is always RGBA, so only a change of size reallocates.
    if (packed_tex_.width == w && packed_tex_.height == h) return {};
    glBindTexture(GL_TEXTURE_2D, packed_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    VELMORA_GL_CHECK("ensure_packed_rgb_intermediate");
    packed_tex_.width = w;
    packed_tex_.height = h;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Readback

bool GLProcessorST::rgb_read_supported() {
    GLint format = 0, type = 0;
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
    glGetError();  // no complete read framebuffer yet: the query may fail, and then RGB is not assumed
    return format == GL_RGB && type == GL_UNSIGNED_BYTE;
}

std::expected<void, ImageError> GLProcessorST::read_pixels_into(std::uint64_t w, std::uint64_t h,
                                                                GLenum format, std::uint8_t* out,
                                                                std::uint64_t out_stride,
                                                                std::uint64_t out_bytes) {
    // Any format other than RGBA or RGB is treated as one byte per pixel, which is GL_RED for
    // Grey.
    std::uint64_t bpp = format == GL_RGBA ? 4 : format == GL_RGB ? 3 : 1;
    if (auto r = check_rows_fit("readback", w, h, out_stride, bpp, out_bytes); !r) return r;
    // RGBA reads are always allowed. Other formats are read directly only when the implementation
    // reports that format with unsigned bytes as its read format.
    bool direct = format == GL_RGBA;
    if (!direct) {
        GLint rf = 0, rt = 0;
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &rf);
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &rt);
        direct = static_cast<GLenum>(rf) == format && rt == GL_UNSIGNED_BYTE;
    }
    // A direct read also needs the stride in whole pixels for GL_PACK_ROW_LENGTH. Example: RGB at
    // w=640 with stride 1920 uses 0; stride 2048 is not divisible by 3 and takes the fallback.
    if (direct && out_stride % bpp == 0) {
        glPixelStorei(GL_PACK_ROW_LENGTH, out_stride / bpp == w ? 0 : static_cast<GLint>(out_stride / bpp));
        glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), format, GL_UNSIGNED_BYTE, out);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        return {};
    }
    // An RGBA read into the scratch, then the first bytes of each pixel, row by row at the stride.
    std::size_t need = w * h * 4;
    // The scratch buffer only grows, and is kept across calls.
    if (scratch_.size() < need) scratch_.resize(need, 0);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE,
                 scratch_.data());
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint8_t* in = &scratch_[y * w * 4];
        std::uint8_t* row = out + y * out_stride;
        // Only the first bpp bytes of each RGBA texel are kept: R for Grey, RGB for Rgb. Each row
        // is written at out_stride, which the earlier bound check covers.
        for (std::uint64_t x = 0; x < w; ++x) std::memcpy(row + x * bpp, in + x * 4, bpp);
    }
    return {};
}

std::expected<void, ImageError> GLProcessorST::pack_rgb_into_pbo(std::uint64_t w, std::uint64_t h,
                                                                 GLuint pbo) {
    // The rendered RGB picture is repacked as RGBA texels of four bytes each, which every GL can read.
    std::uint64_t render_w = w * 3 / 4;
    glBindTexture(GL_TEXTURE_2D, pack_out_tex_.name);
    if (pack_out_tex_.width != render_w || pack_out_tex_.height != h) {
        set_texture_sampling(GL_TEXTURE_2D, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(render_w), static_cast<GLsizei>(h), 0,
                     GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        pack_out_tex_.width = render_w;
        pack_out_tex_.height = h;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, intermediate_fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, pack_out_tex_.name, 0);
    glViewport(0, 0, static_cast<GLsizei>(render_w), static_cast<GLsizei>(h));
    glUseProgram(pack_.id());
    glActiveTexture(GL_TEXTURE1);
    // The rendered RGB target, dst_tex_, is read on unit 1 with the unsigned pack program. Any
    // int8 shift was already applied when it was drawn.
    glBindTexture(GL_TEXTURE_2D, dst_tex_.name);
    set_texture_sampling(GL_TEXTURE_2D, GL_NEAREST);
    write_quad({0.0f, 1.0f, 1.0f, 0.0f}, {-1.0f, 1.0f, 1.0f, -1.0f}, Rotation::None, Flip::None);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glActiveTexture(GL_TEXTURE0);
    VELMORA_GL_CHECK("pack_rgb_into_pbo");
    // With a pack buffer bound, the null pointer is offset 0, so the packed rows fill the PBO
    // tightly from its start.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, static_cast<GLsizei>(render_w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glFinish();
    VELMORA_GL_CHECK("pack_rgb_into_pbo");
    return {};
}

std::expected<void, ImageError> GLProcessorST::readback_rendered(TensorDyn& dst, PixelFormat d,
                                                                 const RenderTarget& target) {
    auto f = gl_format(d);
    if (!f) return std::unexpected(ImageError::not_supported("GL readback not supported for " + disp(d)));
    std::uint64_t w = width_of(dst.core()), h = height_of(dst.core());
    // Tight size of the picture, used as the PBO map length for the BGRA swap.
    std::uint64_t bytes = w * h * f->bpp;
    if (target.lowering == DstLowering::TexturePbo) {
        if (d == PixelFormat::Rgb && !rgb_read_supported()) return pack_rgb_into_pbo(w, h, target.pbo);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, target.pbo);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        // The read goes to offset 0 of the PBO with tight rows, since GL_PACK_ROW_LENGTH is 0.
        glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), f->format, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        // The read must be complete before the buffer is mapped for the CPU swap.
        glFinish();
        if (d == PixelFormat::Bgra) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, target.pbo);
            auto* p = static_cast<std::uint8_t*>(glMapBufferRange(
                GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT | GL_MAP_WRITE_BIT));
            if (!p) {
                glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
                return std::unexpected(gl_error("glMapBufferRange returned null for BGRA byte-swap"));
            }
            swap_red_blue(p, bytes);
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        }
        VELMORA_GL_CHECK("readback_rendered");
        return {};
    }
    // Mapped read-write because GL writes the pixels and BGRA is then swapped in place.
    auto map = dst.core().map_with(tensor::CpuAccess::ReadWrite);
    if (!map) return std::unexpected(tensor_err(map.error()));
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    auto* out = static_cast<std::uint8_t*>(map->mutable_data());
    std::uint64_t stride = dst.core().row_stride().value_or(w * f->bpp);
    if (auto r = read_pixels_into(w, h, f->format, out, stride, mapped_bytes(*map, dst.core())); !r) return r;
    if (d == PixelFormat::Bgra) {
        // The swap runs row by row at the stride, so any padding between rows is left untouched.
        for (std::uint64_t y = 0; y < h; ++y) swap_red_blue(out + y * stride, w * 4);
    }
    VELMORA_GL_CHECK("readback_rendered");
    return {};
}

}  // namespace velmora::image::gl
