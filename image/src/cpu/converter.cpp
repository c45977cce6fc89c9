// The CPU converter: element types and colour settings at the entry, then the planner that
// orders format conversion, resampling and border fill through a packed working format.

#include <cstring>
#include <fmt/format.h>

#include "../internal.hpp"
#include "velmora/image/cpu_converter.hpp"
#include "velmora/image/crop.hpp"
#include "velmora/common/log.hpp"

namespace velmora::image {
namespace detail {

/// A plain-memory u8 image owned by the converter between calls.
struct Intermediate {
    // The stride comes from natural_stride and the byte count from buffer_rows times stride, both
    // set by acquire_intermediate.
    Fmt fmt = Fmt::None;
    std::uint64_t width = 0, height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;

    View view() {
        View v;
        v.fmt = fmt;
        v.width = width;
        v.height = height;
        v.main = Plane{bytes.data(), bytes.size(), stride};
        // rows0 counts rows of the single buffer as buffer_rows does for semi-planar formats; for
        // planar formats it holds the plane count instead.
        v.rows0 = fmt == Fmt::Nv12 ? height + (height + 1) / 2
                                   : (fmt == Fmt::Nv16 ? 2 * height : (fmt == Fmt::Nv24 ? 3 * height : height));
        if (is_planar(fmt)) v.rows0 = fmt == Fmt::PlanarRgb ? 3 : 4;
        return v;
    }
};

// Scratch kept across conversions: resampler state, intermediate a for the pass before resampling,
// b for the pass after it, flt for float destinations, and the row block of the fused planar path.
struct ConverterState {
    ResizeState resize;
    std::optional<Intermediate> a, b, flt;
    std::vector<std::uint8_t> block;
};

namespace {

// Returns the cached image when it already has this size and format (pixels not cleared).
Intermediate acquire_intermediate(std::optional<Intermediate>& cached, std::uint64_t w, std::uint64_t h, Fmt fmt) {
    // A matching cached image is moved out and its slot emptied, so the caller must store it back
    // to reuse it on the next call.
    if (cached && cached->fmt == fmt && cached->width == w && cached->height == h) {
        Intermediate out = std::move(*cached);
        cached.reset();
        return out;
    }
    // On any mismatch the cache is dropped and a zero-filled tight buffer is made: NV12 640x481
    // gives stride 640 and 481+241 = 722 rows.
    cached.reset();
    Intermediate img;
    img.fmt = fmt;
    img.width = w;
    img.height = h;
    img.stride = natural_stride(fmt, w);
    img.bytes.assign(buffer_rows(fmt, h) * img.stride, 0);
    return img;
}

// D converts formats directly or around the resampler, F takes the fused semi-planar to planar
// path, and G has no branch of its own, so it always goes through an intermediate.
enum class Route : char { D = 'D', F = 'F', G = 'G' };
struct PairEntry {
    Fmt working;
    Route route;
};

// Gives, for each supported pair, the packed working format in which resampling happens and the
// route; an empty result means the pair is refused. Example: YUYV to PlanarRgb resamples in RGB.
std::optional<PairEntry> pair_entry(Fmt s, Fmt d) {
    auto is = [&](std::initializer_list<Fmt> set) { return std::find(set.begin(), set.end(), d) != set.end(); };
    switch (s) {
        case Fmt::Rgb:
        case Fmt::Rgba:
            if (d == Fmt::Grey) return PairEntry{Fmt::Grey, Route::D};
            if (is({Fmt::Rgb, Fmt::Rgba, Fmt::Bgra, Fmt::Yuyv, Fmt::Nv16, Fmt::PlanarRgb, Fmt::PlanarRgba})) {
                return PairEntry{s, Route::D};
            }
            return {};
        case Fmt::Bgra:
            if (d == Fmt::Bgra) return PairEntry{Fmt::Bgra, Route::D};
            return {};
        case Fmt::Grey:
            if (d == Fmt::Rgb) return PairEntry{Fmt::Rgb, Route::D};
            if (d == Fmt::Rgba) return PairEntry{Fmt::Rgba, Route::D};
            if (is({Fmt::Bgra, Fmt::Grey, Fmt::Yuyv, Fmt::Nv16, Fmt::PlanarRgb, Fmt::PlanarRgba})) {
                return PairEntry{Fmt::Grey, Route::D};
            }
            return {};
        case Fmt::Yuyv:
        case Fmt::Vyuy:
            if (d == Fmt::Grey) return PairEntry{Fmt::Grey, Route::D};
            if (d == Fmt::Rgb || d == Fmt::PlanarRgb) return PairEntry{Fmt::Rgb, Route::D};
            // d == s sends a same-format 4:2:2 pair through RGBA.
            if (is({Fmt::Rgba, Fmt::Bgra, Fmt::Nv16, Fmt::PlanarRgba}) || d == s) return PairEntry{Fmt::Rgba, Route::D};
            return {};
        case Fmt::Nv12:
        case Fmt::Nv16:
        case Fmt::Nv24:
            if (d == Fmt::Rgb) return PairEntry{Fmt::Rgb, Route::D};
            if (d == Fmt::Rgba || d == Fmt::Bgra) return PairEntry{Fmt::Rgba, Route::D};
            if (d == Fmt::PlanarRgb) return PairEntry{Fmt::Rgb, Route::F};
            if (d == Fmt::PlanarRgba) return PairEntry{Fmt::Rgba, Route::F};
            if (d == Fmt::Grey && s != Fmt::Nv16) return PairEntry{Fmt::Grey, Route::D};
            // convert_format has no NV12 to YUYV or NV16 kernel, so these pairs go through RGBA in
            // two passes.
            if (s == Fmt::Nv12 && (d == Fmt::Yuyv || d == Fmt::Nv16)) return PairEntry{Fmt::Rgba, Route::G};
            return {};
        case Fmt::PlanarRgb:
        case Fmt::PlanarRgba:
            if (is({Fmt::Rgb, Fmt::Rgba, Fmt::Bgra})) return PairEntry{s == Fmt::PlanarRgb ? Fmt::Rgb : Fmt::Rgba, Route::D};
            return {};
        case Fmt::None: break;
    }
    return {};
}

// NV12, NV16 or NV24 into planar RGB(A) of the same size, 32 rows at a time through a packed
// RGB scratch, without a full-size intermediate.
std::expected<void, ImageError> fused_nv_to_planar(ConverterState& st, const View& src, const View& dst,
                                                   const ConversionSettings& s) {
    const std::uint64_t w = src.width, h = src.height;
    // A zero stride means tightly packed, so the natural stride of the format is used.
    std::size_t luma_stride = src.main.stride ? src.main.stride : natural_stride(src.fmt, w);
    Plane luma = src.main;
    Plane chroma;
    int sy = src.fmt == Fmt::Nv12 ? 1 : 0;
    int sx = src.fmt == Fmt::Nv24 ? 0 : 1;
    if (src.chroma) {
        // A separate chroma plane (NV12 or NV16) always uses its own stride.
        chroma = *src.chroma;
        // A separate chroma plane with zero stride also falls back to the natural stride.
        if (!chroma.stride) chroma.stride = natural_stride(src.fmt, w);
    } else {
        auto split = split_semi_planar(src.main.bytes(), luma_stride, h, src.fmt);
        if (!split) return std::unexpected(split.error());
        luma = Plane{split->luma.data(), split->luma.size(), luma_stride};
        // NV24 chroma rows hold two bytes per pixel, hence twice the luma stride.
        chroma = Plane{split->chroma.data(), split->chroma.size(), src.fmt == Fmt::Nv24 ? 2 * luma_stride : luma_stride};
    }
    // The output planes sit back to back, each s_plane*h bytes; both products are checked for
    // overflow before the size test uses them.
    std::size_t s_plane = dst.main.stride ? dst.main.stride : w;
    std::size_t n = dst.fmt == Fmt::PlanarRgba ? 4 : 3;
    std::size_t p = 0, total = 0;
    if (__builtin_mul_overflow(s_plane, h, &p)) {
        return std::unexpected(
            ImageError::invalid_shape(fmt::format("fused nv→planar plane overflow (stride={}, h={})", s_plane, h)));
    }
    if (__builtin_mul_overflow(p, n, &total)) {
        return std::unexpected(
            ImageError::invalid_shape(fmt::format("fused nv→planar dst overflow (plane={}, planes={})", p, n)));
    }
    if (s_plane < w || dst.main.len < total) {
        return std::unexpected(ImageError::invalid_shape(
            fmt::format("fused nv→planar dst too small: {} bytes, need {} (stride={} >= w={}, planes={})", dst.main.len,
                        total, s_plane, w, n)));
    }
    // Empty pictures return after the size check and before any buffer is touched.
    if (w == 0 || h == 0) return {};
    std::uint8_t* planes = dst.main.data;
    // The alpha plane is set to 255 once, since the packed RGB block carries no alpha.
    if (n == 4) std::memset(planes + 3 * p, 255, p);
    // The block holds up to 32 rows of packed RGB, 32*3 = 96 bytes per pixel of width; it only
    // grows.
    if (st.block.size() < w * 96) st.block.resize(w * 96);
    // Every block starts at a multiple of 32, an even row, so NV12 chroma row row0 >> 1 belongs
    // with the block's first luma row; the last block may be shorter.
    for (std::uint64_t row0 = 0; row0 < h; row0 += 32) {
        std::uint64_t rows = std::min<std::uint64_t>(32, h - row0);
        Plane bl{luma.data + row0 * luma.stride, luma.len - row0 * luma.stride, luma.stride};
        std::size_t crow = static_cast<std::size_t>(row0 >> sy) * chroma.stride;
        // The chroma offset is checked against the plane length before the pointer is advanced.
        if (crow > chroma.len) return std::unexpected(ImageError::yuv("chroma plane too small"));
        Plane bc{chroma.data + crow, chroma.len - crow, chroma.stride};
        Plane out{st.block.data(), st.block.size(), w * 3};
        auto ok = semi_planar_to_rgb(bl, bc, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(rows), sx, sy,
                                     out, 3, s.range == 1, static_cast<std::uint8_t>(s.matrix));
        if (!ok) return ok;
        for (std::uint64_t r = 0; r < rows; ++r) {
            std::size_t at = (row0 + r) * s_plane;
            // Splits one packed RGB row into the three colour planes; the null fourth pointer
            // leaves the alpha plane as filled above.
            deinterleave_row(st.block.data() + r * w * 3, planes + at, planes + p + at, planes + 2 * p + at, nullptr, w, 3);
        }
    }
    return {};
}

// No rect, or one covering the whole image, means no crop on that side.
bool is_whole(const std::optional<Rect>& r, std::uint64_t w, std::uint64_t h) {
    return !r || *r == Rect{0, 0, w, h};
}

}  // namespace

std::expected<void, ImageError> plan_cpu_conversion(ConverterState& st, const View& src, const View& dst, Fmt sf,
                                                    Fmt df, Rotation rot, Flip flip, const ResolvedCrop& crop,
                                                    const ConversionSettings& ss, const ConversionSettings& ds) {
    const std::uint64_t sw = src.width, sh = src.height, dw = dst.width, dh = dst.height;
    auto entry = pair_entry(sf, df);
    if (!entry) {
        return std::unexpected(
            ImageError::not_supported(fmt::format("Conversion from {} to {}", display_name(sf), display_name(df))));
    }
    // Any rotation, flip, size change or real crop needs the resampler; without one, routes D and
    // F convert in a single pass.
    bool geometry = rot != Rotation::None || flip != Flip::None || sw != dw || sh != dh ||
                    !is_whole(crop.src_rect, sw, sh) || !is_whole(crop.dst_rect, dw, dh);
    // Runs after a successful conversion: paints outside dst_rect when a fill colour is given and
    // the rect is partial, with R in the low byte of the packed colour.
    auto finish = [&](std::expected<void, ImageError> r) -> std::expected<void, ImageError> {
        if (!r) return r;
        if (crop.dst_rect && crop.fill_color && !is_whole(crop.dst_rect, dw, dh)) {
            const auto& c = *crop.fill_color;
            std::uint32_t color = c[0] | (c[1] << 8) | (c[2] << 16) | (static_cast<std::uint32_t>(c[3]) << 24);
            return fill_outside_rect(dst, color, *crop.dst_rect);
        }
        return r;
    };
    if (!geometry) {
        // A YUV source uses the source-driven settings, any other source the destination-driven
        // ones; route G falls through to the general path.
        if (entry->route == Route::D) return finish(convert_format(src, dst, sf, df, is_yuv(sf) ? ss : ds));
        if (entry->route == Route::F) return finish(fused_nv_to_planar(st, src, dst, ss));
    }
    // Checked before any buffer is taken: YUYV stores pixels in pairs, so an odd destination width
    // is refused.
    if (df == Fmt::Yuyv && dw % 2 == 1) {
        return std::unexpected(
            ImageError::not_supported(fmt::format("{} destination must have width divisible by 2", display_name(df))));
    }
    // The cached intermediates are taken out of the state; each successful return puts them back,
    // while an error return drops them so the next call allocates anew.
    std::optional<Intermediate> a = std::move(st.a), b = std::move(st.b);
    st.a.reset();
    st.b.reset();
    Fmt working = entry->working;
    View source = src;
    auto format_pass = [](const View& from, const View& to, Fmt f, Fmt t, const ConversionSettings& cs, const char* pass) {
        VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_image::cpu", "image.convert.cpu.format_convert",
                           log::field("from", log::debug(debug_name(f))), log::field("to", log::debug(debug_name(t))),
                           log::field("pass", pass));
        return convert_format(from, to, f, t, cs);
    };
    auto resize_pass = [&](const View& from, const View& to, Fmt f) {
        VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_image::cpu", "image.convert.cpu.resize_flip_rotate");
        return resize_flip_rotate(st.resize, from, to, f, rot, flip, crop);
    };
    // th is the picture height inside the destination; vertical_change is false only when it
    // equals the source height and the source rect covers every row.
    const std::uint64_t th = crop.dst_rect ? crop.dst_rect->height : dh;
    const bool vertical_change = !(th == sh && (!crop.src_rect || (crop.src_rect->top == 0 && crop.src_rect->height == sh)));
    const bool yuv_source = is_semi_planar(sf) || sf == Fmt::Yuyv || sf == Fmt::Vyuy;
    // This path needs a YUV source, a packed RGB(A) working format equal to the destination, no
    // rotation or flip, and a vertical resample; every other case converts the whole source first.
    if (sf != working && df == working && yuv_source && (working == Fmt::Rgb || working == Fmt::Rgba) &&
        rot == Rotation::None && flip == Flip::None && vertical_change) {
        // The colour conversion runs block by block inside the resampler's vertical pass, so the
        // converted source is never written out whole: the same bytes as converting first.
        YuvRowSource rows(src, packed_bpp(working), ss);
        {
            VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_image::cpu", "image.convert.cpu.format_convert",
                               log::field("from", log::debug(debug_name(sf))),
                               log::field("to", log::debug(debug_name(working))), log::field("pass", "pre_resize"));
            // The whole source is checked once before the resampler asks for any block.
            if (auto ok = rows.validate(); !ok) return ok;
        }
        // The placeholder has the shape of the converted source but no pixels; with source_rows
        // set, the resampler takes its rows from the YuvRowSource instead.
        View placeholder;
        placeholder.fmt = working;
        placeholder.width = sw;
        placeholder.height = sh;
        placeholder.main = Plane{nullptr, sw * sh * packed_bpp(working), sw * packed_bpp(working)};
        st.resize.source_rows = &rows;
        auto r = resize_pass(placeholder, dst, df);
        // Cleared before the result is examined, so the state never keeps a pointer to this local
        // object.
        st.resize.source_rows = nullptr;
        if (!r) return r;
        st.a = std::move(a);
        st.b = std::move(b);
        return finish(r);
    }
    // Pre-resize pass: the whole source is converted into intermediate a in the working format.
    if (sf != working) {
        a = acquire_intermediate(a, sw, sh, working);
        View av = a->view();
        if (auto ok = format_pass(src, av, sf, working, ss, "pre_resize"); !ok) return ok;
        source = av;
    }
    std::expected<void, ImageError> r;
    // A destination in the working format is resampled into directly; otherwise resampling goes
    // into b at destination size and a format pass follows, and with no geometry (only route G
    // gets here) one format pass runs from working to destination.
    if (df == working) {
        r = resize_pass(source, dst, df);
    } else if (geometry) {
        b = acquire_intermediate(b, dw, dh, working);
        View bv = b->view();
        r = resize_pass(source, bv, working);
        if (r) r = format_pass(bv, dst, working, df, ds, "post_resize");
    } else {
        r = format_pass(source, dst, working, df, ds, "direct");
    }
    if (!r) return r;
    st.a = std::move(a);
    st.b = std::move(b);
    return finish(r);
}

}  // namespace detail

using detail::Fmt;
using tensor::ElementType;

// The state is created here and holds every cached buffer this converter reuses.
CPUConverter::CPUConverter() : state_(std::make_unique<detail::ConverterState>()) {
    VELMORA_DEBUG("velmora_image::cpu", "CPUConverter created");
}
CPUConverter::~CPUConverter() = default;
CPUConverter::CPUConverter(CPUConverter&&) noexcept = default;
CPUConverter& CPUConverter::operator=(CPUConverter&&) noexcept = default;

// True while either resample intermediate is cached; the float buffer is not counted.
bool CPUConverter::has_intermediates() const { return state_->a.has_value() || state_->b.has_value(); }

std::expected<void, ImageError> CPUConverter::convert(const tensor::TensorDyn& src, tensor::TensorDyn& dst,
                                                      Rotation rotation, Flip flip, const Crop& crop) {
    const auto& sc = src.core();
    auto& dc = dst.core();
    // A missing width or height reads as 0 and is passed to resolve_crop as it is.
    std::uint64_t sw = sc.width().value_or(0), sh = sc.height().value_or(0);
    std::uint64_t dw = dc.width().value_or(0), dh = dc.height().value_or(0);
    auto resolved = resolve_crop(crop, sw, sh, dw, dh);
    if (!resolved) return std::unexpected(resolved.error());
    if (!sc.format() || !dc.format()) return std::unexpected(ImageError::unit(ImageError::Kind::NotAnImage));
    detail::ColourInfo si = detail::colour_info(sc.colour_description(), sc.height());
    detail::ColourInfo di = detail::colour_info(dc.colour_description(), dc.height());
    // ss is driven by the source description and ds by the destination's; both carry the range
    // flags of both sides.
    auto ss = detail::make_settings(si, si, di);
    auto ds = detail::make_settings(di, si, di);
    ElementType st = src.element_type(), dt = dst.element_type();
    // Only u8 sources are accepted; the destination may be u8, i8, f16 or f32.
    if (st != ElementType::U8 ||
        (dt != ElementType::U8 && dt != ElementType::I8 && dt != ElementType::F16 && dt != ElementType::F32)) {
        return std::unexpected(ImageError::not_supported(
            fmt::format("dtype {} -> {}", tensor::element_type_display(st), tensor::element_type_display(dt))));
    }
    Fmt sf = detail::to_fmt(sc.format()), df = detail::to_fmt(dc.format());
    auto smap = detail::map_image(sc, false);
    if (!smap) return std::unexpected(smap.error());
    if (dt == ElementType::U8 || dt == ElementType::I8) {
        auto dmap = detail::map_image(dc, true);
        if (!dmap) return std::unexpected(dmap.error());
        auto r = detail::plan_cpu_conversion(*state_, smap->view, dmap->view, sf, df, rotation, flip, *resolved, ss, ds);
        // i8 reuses the u8 result and then shifts the written bytes to signed in place, over
        // stride*height bytes of the main plane.
        if (!r || dt == ElementType::U8) return r;
        const auto& v = dmap->view;
        detail::bias_to_signed(v.main.bytes(), df, v.main.stride * v.height);
        return {};
    }
    // f16 / f32: convert into a u8 image of the destination's size and format, then scale by 1/255.
    std::optional<detail::Intermediate> flt = std::move(state_->flt);
    state_->flt.reset();
    // The float path converts into a cached u8 image of the destination's format and size, then
    // scales it into the real destination.
    detail::Intermediate img = detail::acquire_intermediate(flt, dw, dh, df);
    detail::View iv = img.view();
    auto r = detail::plan_cpu_conversion(*state_, smap->view, iv, sf, df, rotation, flip, *resolved, ss, ds);
    if (!r) return r;
    auto dmap = detail::map_image(dc, true);
    if (!dmap) return std::unexpected(dmap.error());
    const auto& dv = dmap->view;
    std::size_t esize = dt == ElementType::F32 ? 4 : 2;
    // Element counts of the destination, used to bound each run.
    std::size_t dst_elems = dv.main.len / esize;
    std::size_t dst_row_elems = dv.main.stride / esize;
    auto convert_run = [&](const std::uint8_t* in, std::size_t n, std::size_t dst_index) {
        if (dt == ElementType::F32) {
            detail::bytes_to_unit_f32({in, n}, {reinterpret_cast<float*>(dv.main.data) + dst_index, n});
        } else {
            detail::bytes_to_unit_f16({in, n}, {reinterpret_cast<std::uint16_t*>(dv.main.data) + dst_index, n});
        }
    };
    // When the destination row pitch in elements equals the u8 stride, or the destination has no
    // stride, one run covers the lesser of the two sizes. Example: RGB width 100 has a u8 stride
    // of 300, and an f32 stride of 1200 bytes is also 300 elements.
    if (dst_row_elems == img.stride || dv.main.stride == 0) {
        convert_run(img.bytes.data(), std::min(img.bytes.size(), dst_elems), 0);
    } else {
        // A padded float destination: row by row so the padding does not shear the picture.
        std::size_t rows = detail::buffer_rows(df, dh);
        std::size_t row = std::min(img.stride, dst_row_elems);
        // rows counts the whole buffer, chroma rows included; the loop stops at the first row that
        // would run past the destination.
        for (std::size_t y = 0; y < rows && (y * dst_row_elems + row) <= dst_elems; ++y) {
            convert_run(img.bytes.data() + y * img.stride, row, y * dst_row_elems);
        }
    }
    // The u8 image is cached only after success; an early return above drops it.
    state_->flt = std::move(img);
    return {};
}

}  // namespace velmora::image
