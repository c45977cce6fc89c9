// The G2D converter: describes both images as G2D surfaces (physical addresses from the i.MX
// DMA-BUF query) and performs a conversion as one blit, with the letterbox cleared first.

#include "g2d.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "velmora/g2d/g2d.hpp"
#include "velmora/image/crop.hpp"
#include "velmora/tensor/device_ops.hpp"
#include "velmora/tensor/format.hpp"

namespace velmora::image::detail {

namespace {

using g2d::G2DContext;
using g2d::G2DError;
using g2d::G2DSurface;
using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;
using tensor::detail::TensorCore;

// Log target for the conversion span and the creation message.
constexpr const char* kTarget = "velmora_image::g2d";
// i.MX DMA-BUF physical-address query: _IOW('b', 10, __u64).
constexpr unsigned long kDmaBufPhysIoctl = 0x4008620Aul;
static_assert(kDmaBufPhysIoctl == ((1ul << 30) | (8ul << 16) | ('b' << 8) | 10));

// Keeps the G2D library's own debug text as the payload under the G2D kind.
ImageError g2d_error(const G2DError& e) { return ImageError::wrap(ImageError::Kind::G2D, e.debug()); }

// fourcc appears only in error text. bpp is bytes per pixel of the first plane, which is 1 for
// NV12 luma. code is the G2D format number; it is absent where no G2D format is mapped, as for
// BGRA.
struct FormatInfo {
    const char* fourcc;
    std::uint32_t bpp;
    std::optional<std::int32_t> code;
};

std::optional<FormatInfo> format_info(PixelFormat f) {
    switch (f) {
        case PixelFormat::Rgb: return FormatInfo{"RGB ", 3, 10};
        case PixelFormat::Rgba: return FormatInfo{"RGBA", 4, 1};
        case PixelFormat::Bgra: return FormatInfo{"BGRA", 4, std::nullopt};
        case PixelFormat::Yuyv: return FormatInfo{"YUYV", 2, 24};
        case PixelFormat::Nv12: return FormatInfo{"NV12", 1, 20};
        default: return std::nullopt;
    }
}

// Formats without an entry count as one byte per pixel.
std::uint32_t bpp_of(PixelFormat f) { return format_info(f) ? format_info(f)->bpp : 1; }

// The ioctl writes the buffer's physical base address into addr, and errno from a failed call
// becomes a G2D I/O error. The plane offset is then added, so a plane inside a larger buffer
// points at its own start.
std::expected<std::uint64_t, ImageError> physical_address(const TensorCore& t) {
    auto fd = t.dmabuf();
    if (!fd) return std::unexpected(tensor_error(fd.error()));
    std::uint64_t addr = 0;
    if (tensor::detail::device_ops().ioctl(*fd, kDmaBufPhysIoctl, &addr) != 0) {
        return std::unexpected(g2d_error(G2DError::io(errno)));
    }
    return addr + t.plane_offset().value_or(0);
}

// A separate chroma tensor must itself be DMA-backed and gets its own address. Otherwise chroma is
// taken to start right after luma: 480 rows with stride 640 put it at plane0 + 307200.
std::expected<std::uint64_t, ImageError> chroma_address(const TensorCore& t, std::uint64_t plane0) {
    if (const TensorCore* c = t.chroma_core()) {
        if (c->memory() != TensorMemory::Dma) {
            return std::unexpected(ImageError::not_implemented("g2d multiplane chroma must be DMA-backed"));
        }
        return physical_address(*c);
    }
    return plane0 + t.height().value_or(0) * t.row_stride().value_or(0);
}

// Errors are checked in this order: not an image, not DMA, address failure, stride not in whole
// pixels, then unmapped format. G2D strides are counted in pixels, so an RGB row of 1920 bytes
// becomes stride 640. Width comes from shape[1], and the whole image is the starting window.
std::expected<G2DSurface, ImageError> surface_from_tensor(const TensorCore& t) {
    if (!t.format()) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    if (t.memory() != TensorMemory::Dma) return std::unexpected(ImageError::not_implemented("g2d only supports Dma memory"));
    const PixelFormat f = *t.format();
    auto plane0 = physical_address(t);
    if (!plane0) return std::unexpected(plane0.error());
    std::uint64_t plane1 = 0;
    if (f == PixelFormat::Nv12) {
        auto c = chroma_address(t, *plane0);
        if (!c) return std::unexpected(c.error());
        plane1 = *c;
    }
    auto info = format_info(f);
    const std::uint64_t row = t.row_stride().value_or(0);
    const std::uint32_t bpp = info ? info->bpp : 1;
    if (row % bpp != 0) {
        return std::unexpected(ImageError::not_implemented("g2d requires row stride to be a multiple of bytes-per-pixel"));
    }
    if (!info || !info->code) {
        std::string fourcc = info ? info->fourcc : std::string(tensor::pixel_format_display(f));
        return std::unexpected(g2d_error(G2DError::invalid_format(fourcc)));
    }
    G2DSurface s;
    s.format = *info->code;
    s.planes[0] = *plane0;
    s.planes[1] = plane1;
    s.width = s.right = static_cast<std::int32_t>(t.shape().size() > 1 ? t.shape()[1] : 0);
    s.height = s.bottom = static_cast<std::int32_t>(t.height().value_or(0));
    s.stride = static_cast<std::int32_t>(row / bpp);
    return s;
}

// Checked before any surface is built: RGBA, YUYV or NV12 into RGB, RGBA, BGRA or YUYV, plus BGRA
// to BGRA.
bool pair_accepted(PixelFormat s, PixelFormat d) {
    const bool src_ok = s == PixelFormat::Rgba || s == PixelFormat::Yuyv || s == PixelFormat::Nv12;
    const bool dst_ok = d == PixelFormat::Rgb || d == PixelFormat::Rgba || d == PixelFormat::Bgra || d == PixelFormat::Yuyv;
    return (src_ok && dst_ok) || (s == PixelFormat::Bgra && d == PixelFormat::Bgra);
}

// i8 destinations are allowed because finish_on_cpu biases their bytes after the blit.
std::expected<void, ImageError> check_types(const TensorDyn& src, const TensorDyn& dst) {
    if (src.element_type() != ElementType::U8) {
        return std::unexpected(ImageError::not_supported("G2D only supports u8 source tensors"));
    }
    if (dst.element_type() != ElementType::U8 && dst.element_type() != ElementType::I8) {
        return std::unexpected(ImageError::not_supported("G2D only supports u8 or i8 destination tensors"));
    }
    if (!src.format() || !dst.format()) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    if (!pair_accepted(*src.format(), *dst.format())) {
        return std::unexpected(ImageError::not_supported(fmt::format("G2D does not support {} to {} conversion",
                                                                     tensor::pixel_format_name(*src.format()),
                                                                     tensor::pixel_format_name(*dst.format()))));
    }
    return {};
}

// Rounds up to an even value: 5 becomes 6, and 6 stays 6.
std::int32_t even(std::int32_t x) { return x + (x & 1); }

std::uint64_t page_size() {
    long p = sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf gives no positive size.
    return p > 0 ? static_cast<std::uint64_t>(p) : 4096;
}

// The i.MX95 DPU wants even dimensions: widen or heighten both surfaces by one where the
// destination has room for it, else defer to the next back-end.
std::expected<void, ImageError> round_to_even(G2DSurface& s, G2DSurface& d, PixelFormat sf, PixelFormat df,
                                              const TensorCore& dst, bool has_rect) {
    // The destination stride is in pixels, so row_bytes converts it back to bytes.
    const std::uint64_t row_bytes = std::uint64_t(bpp_of(df)) * static_cast<std::uint64_t>(d.stride);
    const auto name = tensor::pixel_format_name(df);
    // NV12 sources pad both dimensions, YUYV sources and RGBA-to-YUYV pad only the width, and
    // every other pair returns unchanged.
    if (sf == PixelFormat::Nv12) {
        if (d.bottom & 1) {
            const std::uint64_t h = dst.height().value_or(0), page = page_size();
            // Space is counted up to the next whole page of the destination. Example: RGB with
            // stride 640 px (1920 bytes) and 481 rows takes 923520 bytes, which rounds up to 226
            // pages = 925696. 482 rows need 925440, which fits.
            const std::uint64_t room = (row_bytes * h + page - 1) / page * page;
            if (has_rect || row_bytes * static_cast<std::uint64_t>(even(d.bottom)) > room) {
                return std::unexpected(ImageError::not_supported(fmt::format(
                    "G2D: odd-height {} destination cannot hold the padding row for the i.MX95 DPU "
                    "even-dimension workaround; deferring to GL/CPU",
                    name)));
            }
        }
    } else if (!(sf == PixelFormat::Yuyv || (sf == PixelFormat::Rgba && df == PixelFormat::Yuyv))) {
        return {};
    }
    // The extra column must fit inside the stride. With a destination rectangle the padding would
    // fall outside the rectangle, so that case is refused.
    if ((d.right & 1) && (has_rect || d.stride < d.right + 1)) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("G2D: odd-width {} destination cannot hold the padding column for the i.MX95 DPU "
                        "even-dimension workaround; deferring to GL/CPU",
                        name)));
    }
    // Both surfaces receive the same padding.
    for (G2DSurface* x : {&s, &d}) {
        x->right = even(x->right);
        x->width = even(x->width);
        if (sf == PixelFormat::Nv12) {
            x->bottom = even(x->bottom);
            x->height = even(x->height);
        }
    }
    return {};
}

std::int32_t rotation_code(Rotation r) { return static_cast<std::int32_t>(r); }
// In convert, the flip goes into the source surface's rot field and the rotation into the
// destination's.
std::int32_t flip_code(Flip f) { return f == Flip::Vertical ? 5 : f == Flip::Horizontal ? 4 : 0; }

std::uint32_t pack(const Rgba8& c) {
    // Channel 0 goes to the low byte.
    return c[0] | (c[1] << 8) | (c[2] << 16) | (static_cast<std::uint32_t>(c[3]) << 24);
}

class G2DConverter final : public Backend {
public:
    explicit G2DConverter(G2DContext ctx) : ctx_(std::move(ctx)) {}

    std::expected<void, ImageError> convert(const TensorDyn& src, TensorDyn& dst, Rotation rotation, Flip flip,
                                            const Crop& crop) override;

private:
    std::expected<void, ImageError> select_colour_space(const TensorDyn& src, const TensorDyn& dst);
    std::expected<void, ImageError> finish_on_cpu(TensorDyn& dst, const ResolvedCrop& crop, bool border);

    // A colour space selected on the context stays in force for later blits until it is set again.
    G2DContext ctx_;
};

std::expected<void, ImageError> G2DConverter::select_colour_space(const TensorDyn& src, const TensorDyn& dst) {
    const PixelFormat sf = *src.format(), df = *dst.format();
    const TensorCore* from = nullptr;
    // The colorimetry is taken from whichever side is YUV: the source for YUYV or NV12 input, the
    // destination for RGBA-to-YUYV. Other pairs need no colour space.
    if (sf == PixelFormat::Yuyv || sf == PixelFormat::Nv12) {
        from = &src.core();
    } else if (sf == PixelFormat::Rgba && df == PixelFormat::Yuyv) {
        from = &dst.core();
    } else {
        return {};
    }
    auto c = resolve_colorimetry(from->colour_description(), from->height());
    // Resolved codes: range 0 full, 1 limited; matrix 0 BT.601, 1 BT.709, 2 BT.2020.
    if (c[1] == 2 || c[0] == 0) {
        static constexpr const char* kMatrix[] = {"Bt601", "Bt709", "Bt2020"};
        return std::unexpected(ImageError::not_supported(
            fmt::format("G2D cannot express colorimetry Some({})/Some({}) (matrix-only, no range control, no BT.2020)",
                        c[1] <= 2 ? kMatrix[c[1]] : "Bt601", c[0] == 0 ? "Full" : "Limited")));
    }
    auto r = c[1] == 0 ? ctx_.set_colorspace_bt601() : ctx_.set_colorspace_bt709();
    if (!r) return std::unexpected(g2d_error(r.error()));
    return {};
}

std::expected<void, ImageError> G2DConverter::finish_on_cpu(TensorDyn& dst, const ResolvedCrop& crop, bool border) {
    const bool signed_dst = dst.element_type() == ElementType::I8;
    // Nothing remains to do unless an RGB letterbox border still needs painting or an i8
    // destination needs biasing.
    if (!border && !signed_dst) return {};
    auto m = map_image(dst.core(), true);
    if (!m) return std::unexpected(m.error());
    // The border is filled before biasing, so the fill colour is biased along with the blitted
    // pixels.
    if (border) {
        if (auto r = fill_outside_rect(m->view, pack(*crop.fill_color), *crop.dst_rect); !r) return r;
    }
    if (signed_dst) bias_to_signed(m->view.main.bytes(), m->view.fmt, m->view.main.stride * m->view.height);
    return {};
}

std::expected<void, ImageError> G2DConverter::convert(const TensorDyn& src, TensorDyn& dst, Rotation rotation,
                                                      Flip flip, const Crop& crop) {
    const std::uint64_t dw = dst.width().value_or(0), dh = dst.height().value_or(0);
    auto rc = resolve_crop(crop, src.width().value_or(0), src.height().value_or(0), dw, dh);
    if (!rc) return std::unexpected(rc.error());
    const auto span = VELMORA_SPAN(log::Level::Trace, kTarget, "image.convert.g2d",
                                   log::field("src_fmt", std::string(src.format() ? tensor::pixel_format_name(*src.format()) : "None")),
                                   log::field("dst_fmt", std::string(dst.format() ? tensor::pixel_format_name(*dst.format()) : "None")));
    if (auto r = check_types(src, dst); !r) return r;
    const PixelFormat sf = *src.format(), df = *dst.format();
    if (auto r = select_colour_space(src, dst); !r) return r;
    auto s = surface_from_tensor(src.core());
    if (!s) return std::unexpected(s.error());
    auto d = surface_from_tensor(dst.core());
    if (!d) return std::unexpected(d.error());
    d->rot = rotation_code(rotation);
    s->rot = flip_code(flip);
    if (const auto& r = rc->src_rect) {
        s->left = static_cast<std::int32_t>(r->left);
        s->top = static_cast<std::int32_t>(r->top);
        s->right = static_cast<std::int32_t>(r->left + r->width);
        s->bottom = static_cast<std::int32_t>(r->top + r->height);
    }
    const auto& rect = rc->dst_rect;
    // A letterbox only counts when the rectangle differs from the full destination; a full-size
    // rectangle needs no clearing.
    const bool letterbox = rc->fill_color && rect &&
                           (rect->left != 0 || rect->top != 0 || rect->width != dw || rect->height != dh);
    // The clear covers the whole surface because it runs before planes[0] is moved to the
    // rectangle. RGB destinations skip it and get their border from finish_on_cpu.
    if (letterbox && df != PixelFormat::Rgb) {
        if (auto r = ctx_.clear(*d, pack(*rc->fill_color)); !r) return std::unexpected(g2d_error(r.error()));
    }
    if (rect) {
        // Moves the destination start to the rectangle's top-left corner, in bytes. Example: RGBA
        // with stride 640 px, top 140 and left 0 adds 4·140·640 = 358400.
        d->planes[0] += std::uint64_t(bpp_of(df)) * (rect->top * static_cast<std::uint64_t>(d->stride) + rect->left);
        d->right = d->width = static_cast<std::int32_t>(rect->width);
        d->bottom = d->height = static_cast<std::int32_t>(rect->height);
    }
    // Even-dimension padding runs after the rectangle is applied, so it judges the final window.
    if (auto r = round_to_even(*s, *d, sf, df, dst.core(), rect.has_value()); !r) return r;
    if (auto r = ctx_.blit(*s, *d); !r) return std::unexpected(g2d_error(r.error()));
    // finish is called before the CPU pass reads or writes the destination.
    if (auto r = ctx_.finish(); !r) return std::unexpected(g2d_error(r.error()));
    return finish_on_cpu(dst, *rc, letterbox && df == PixelFormat::Rgb);
}

}  // namespace

std::expected<std::unique_ptr<Backend>, ImageError> make_g2d_converter() {
    // The context starts with BT.601 selected; select_colour_space changes it per conversion.
    auto ctx = G2DContext::create("libg2d.so.2");
    if (!ctx) return std::unexpected(g2d_error(ctx.error()));
    if (auto r = ctx->set_colorspace_bt601(); !r) return std::unexpected(g2d_error(r.error()));
    log::emit(log::Level::Debug, kTarget, "G2DConverter created with version " + ctx->version().debug());
    return std::make_unique<G2DConverter>(std::move(*ctx));
}

}  // namespace velmora::image::detail
