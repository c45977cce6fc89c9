// The MCU loop: blocks -> inverse DCT -> per-component sample planes -> Grey / NV12 / NV16 / NV24
// rows in the destination. One interleaved scan is decoded an MCU row at a time; a frame whose
// components come in several scans is decoded whole into full-size planes first.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "jpeg_internal.hpp"
#include "velmora/codec/jpeg.hpp"

namespace velmora::codec {
namespace {

using tensor::PixelFormat;

// Rounds up: ceil_div(13, 8) is 2. b must be nonzero, and a + b - 1 must not overflow.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Formats a size as "WxH" for error messages.
std::string size_text(std::size_t w, std::size_t h) { return std::to_string(w) + "x" + std::to_string(h); }

/// Where a component's samples are and how its plane relates to the image.
struct Plane {
    // Points into a scratch plane. Plane row i holds component row first_row + i, so readers
    // subtract first_row before multiplying by stride.
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;     ///< bytes per plane row
    std::size_t first_row = 0;  ///< component row held by plane row 0
    std::size_t rows = 0;       ///< plane rows held
    std::size_t width = 0;      ///< the component's real width: ceil(W * h / max_h)
    std::size_t height = 0;     ///< the component's real height: ceil(H * v / max_v)
    // Sampling factors of the component. Compared with Geometry's max_h and max_v, they scale luma
    // coordinates to component coordinates.
    std::size_t h = 1, v = 1;
};

// Image size in luma samples and the largest sampling factors, shared by every plane.
struct Geometry {
    std::size_t width = 0, height = 0;
    std::size_t max_h = 1, max_v = 1;
};

/// Averages the component samples that cover luma columns [x, x + span_x) and rows
/// [y, y + span_y): one sample when the component is sparser, a box when it is denser. Only
/// samples of the component's real extent that the plane holds are counted.
inline std::uint8_t chroma_at(const Plane& p, const Geometry& g, std::size_t x, std::size_t span_x,
                              std::size_t y, std::size_t span_y) {
    // Worked case for 4:2:0 chroma (h = 1, max_h = 2) written to NV12 (span 2): x = 6 gives cx0 =
    // 3 and bx = max(1, 2/2) = 1, so one sample is read. A full-resolution component (h = 2) gives
    // cx0 = 6 and bx = 2, a two-sample box.
    const std::size_t cx0 = x * p.h / g.max_h;
    const std::size_t cy0 = y * p.v / g.max_v;
    // The max with 1 keeps at least one sample when the span scales below one, e.g. an NV24 span
    // of 1 against h = 1 and max_h = 2.
    const std::size_t bx = std::max<std::size_t>(1, span_x * p.h / g.max_h);
    const std::size_t by = std::max<std::size_t>(1, span_y * p.v / g.max_v);
    const std::size_t x_end = std::min(cx0 + bx, p.width);
    // Rows are clipped both to the component's real height and to the rows the plane currently
    // holds, so a band never reads outside its buffer.
    const std::size_t y_end = std::min({cy0 + by, p.height, p.first_row + p.rows});
    const std::size_t y_begin = std::max(cy0, p.first_row);
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    for (std::size_t cy = y_begin; cy < y_end; ++cy) {
        const std::uint8_t* row = p.data + (cy - p.first_row) * p.stride;
        for (std::size_t cx = cx0; cx < x_end; ++cx) {
            sum += row[cx];
            ++count;
        }
    }
    // When nothing was counted the result is 0, not a division by zero. Otherwise it is the
    // integer mean, truncated.
    return static_cast<std::uint8_t>(sum / std::max<std::uint32_t>(count, 1));
}

/// Writes luma rows [f, f + n) and the chroma rows they complete.
void write_band(PixelFormat format, const Plane* planes, std::size_t ncomp, const Geometry& g,
                std::uint8_t* dst, std::size_t stride, std::size_t f, std::size_t n) {
    // A zero-width frame has no rows to copy (and its planes may have no storage at all).
    if (g.width == 0) return;
    // Plane 0 is luma. Its rows are copied straight across, width bytes each, into destination
    // rows f to f + n - 1.
    const Plane& y = planes[0];
    for (std::size_t r = 0; r < n; ++r) {
        std::memcpy(dst + (f + r) * stride, y.data + (f + r - y.first_row) * y.stride, g.width);
    }
    // Grey output, or a single-component image, ends after luma. Otherwise planes 1 and 2 must
    // exist.
    if (format == PixelFormat::Grey || ncomp == 1) return;
    const Plane& cb = planes[1];
    const Plane& cr = planes[2];

    // Chroma rows to write, the luma span each output sample covers, and where row i goes.
    std::size_t row_begin = f, row_end = f + n, span_x = 1, span_y = 1, pairs = g.width;
    std::size_t sub_h = 1, sub_v = 1;  // output chroma subsampling against luma
    if (format == PixelFormat::Nv12) {
        row_begin = f / 2;
        // Rounding up takes the half-covered last chroma row. For example, f = 32, n = 5 (luma
        // rows 32 to 36) gives chroma rows 16 to 18, and row 18 pairs with luma row 36 alone.
        row_end = (f + n + 1) / 2;
        span_x = span_y = 2;
        sub_h = sub_v = 2;
        // An odd width gets a last pair for its single column: width 5 gives 3 pairs, 6 bytes.
        pairs = (g.width + 1) / 2;
    } else if (format == PixelFormat::Nv16) {
        span_x = 2;
        sub_h = 2;
        pairs = (g.width + 1) / 2;
    }
    const auto dst_row = [&](std::size_t i) -> std::uint8_t* {
        // Chroma starts after the height luma rows. An NV24 chroma row holds 2 * width bytes, so
        // row i starts at destination row 2i, and the doubled spacing leaves room for it.
        if (format == PixelFormat::Nv24) return dst + (g.height + 2 * i) * stride;
        return dst + (g.height + i) * stride;
    };
    // Exact copy when both chroma planes have exactly the output's resolution.
    const auto exact = [&](const Plane& p) { return p.h * sub_h == g.max_h && p.v * sub_v == g.max_v; };
    // In the exact case output chroma row i is plane row i, so the plane is read directly, offset
    // by first_row.
    if (exact(cb) && exact(cr)) {
        for (std::size_t i = row_begin; i < row_end; ++i) {
            const std::uint8_t* b = cb.data + (i - cb.first_row) * cb.stride;
            const std::uint8_t* c = cr.data + (i - cr.first_row) * cr.stride;
            std::uint8_t* out = dst_row(i);
            for (std::size_t j = 0; j < pairs; ++j) {
                out[2 * j] = b[j];
                out[2 * j + 1] = c[j];
            }
        }
        return;
    }
    // Otherwise every output sample is resampled. Pair j of row i covers span_x luma columns from
    // j*span_x and span_y luma rows from i*span_y.
    for (std::size_t i = row_begin; i < row_end; ++i) {
        std::uint8_t* out = dst_row(i);
        for (std::size_t j = 0; j < pairs; ++j) {
            out[2 * j] = chroma_at(cb, g, j * span_x, span_x, i * span_y, span_y);
            out[2 * j + 1] = chroma_at(cr, g, j * span_x, span_x, i * span_y, span_y);
        }
    }
}

// Per-component decode tables for one scan: the DC and AC Huffman tables and the quantisation
// table. They are pointers into the header, which must outlive them.
struct Tables {
    const HuffmanTable* dc;
    const HuffmanTable* ac;
    const std::uint16_t* q;
};

/// Looks up the tables of `comps` (DC for all first, then AC, as the messages are ordered).
std::expected<void, CodecError> resolve_tables(const JpegHeader& header, const std::uint8_t* comps,
                                               std::size_t n, Tables* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const JpegComponent& c = header.components[comps[i]];
        // td is range-checked before indexing. An empty slot means the scan names a table that was
        // never defined.
        if (c.td > 3 || !header.dc_tables[c.td]) {
            return std::unexpected(
                CodecError::invalid_data("missing DC Huffman table " + std::to_string(c.td)));
        }
        // out must have room for n entries, one per scan component, in scan order.
        out[i].dc = &*header.dc_tables[c.td];
        out[i].q = header.quant_tables[c.tq].data();
    }
    for (std::size_t i = 0; i < n; ++i) {
        const JpegComponent& c = header.components[comps[i]];
        if (c.ta > 3 || !header.ac_tables[c.ta]) {
            return std::unexpected(
                CodecError::invalid_data("missing AC Huffman table " + std::to_string(c.ta)));
        }
        out[i].ac = &*header.ac_tables[c.ta];
    }
    return {};
}

/// Decodes one block and writes its samples at `out`.
inline detail::BlockResult decode_into(const Tables& t, BitReader& reader, std::int32_t& pred,
                                       std::int32_t* block, std::uint8_t* out, std::size_t stride) {
    // Every block starts from zero coefficients, so positions the decoder leaves untouched read as
    // zero.
    std::memset(block, 0, 64 * sizeof(std::int32_t));
    // pred carries the component's previous DC value from block to block and is updated here.
    detail::BlockResult r = detail::decode_block_fast(*t.dc, *t.ac, t.q, reader, pred, block);
    if (r.error != detail::BlockError::None) return r;
    // Blocks with AC terms go through the inverse DCT, limited by the rows and columns the decoder
    // reports. DC-only blocks are written by fill_dc_block from block[0] alone. Either way out
    // must have room for 8 rows of 8 bytes at this stride.
    if (r.has_ac) {
        idct_8x8_sparse(block, out, stride, r.rows, r.cols);
    } else {
        fill_dc_block(block[0], out, stride);
    }
    return r;
}

/// Grows a scratch plane (never shrinks it); new bytes are zero.
std::uint8_t* plane_buffer(JpegScratch& scratch, std::size_t index, std::size_t bytes) {
    // Scratch is reused across calls. A buffer left from a larger image is returned as it is, with
    // its old contents.
    if (scratch.planes.size() <= index) scratch.planes.resize(index + 1);
    auto& plane = scratch.planes[index];
    if (plane.size() < bytes) plane.resize(bytes, 0);
    return plane.data();
}

/// Restart handling shared by the scan loops: before unit k (k > 0) at every multiple of R.
inline void maybe_restart(std::size_t k, std::uint16_t interval, BitReader& reader, std::int32_t* preds,
                          std::size_t n) {
    // With interval 4, resyncs happen before units 4, 8, 12 and so on, and interval 0 disables
    // restarts. The DC predictors of the first n components return to zero at each one.
    if (interval != 0 && k > 0 && k % interval == 0) {
        reader.resync_restart();
        for (std::size_t i = 0; i < n; ++i) preds[i] = 0;
    }
}

}  // namespace

// Chooses the destination format from the sampling factors of components 2 and 3 against the
// header's maxima.
std::expected<PixelFormat, CodecError> jpeg_output_format(const JpegHeader& header) {
    const auto& comps = header.components;
    if (comps.size() == 1) return PixelFormat::Grey;
    if (comps.size() != 3) {
        return std::unexpected(CodecError::unsupported(
            UnsupportedJpeg::component_count(static_cast<std::uint8_t>(comps.size()))));
    }
    const JpegComponent& c2 = comps[1];
    const JpegComponent& c3 = comps[2];
    // Both chroma components must share factors, and zero factors are excluded before they are
    // used as divisors.
    if (c2.h == c3.h && c2.v == c3.v && c2.h != 0 && c2.v != 0) {
        const int g = header.max_h / c2.h;
        const int r = header.max_v / c2.v;
        // For example, max 2x1 over 1x1 chroma gives g = 2, r = 1, which is NV16. Chroma at luma
        // resolution gives g = r = 1, which is NV24.
        if (g == 2 && r == 1) return PixelFormat::Nv16;
        if (g == 1 && r == 1) return PixelFormat::Nv24;
    }
    // All other three-component layouts fall back to NV12, including 2x2 luma over 1x1 chroma and
    // chroma components with different factors.
    return PixelFormat::Nv12;
}

// Decodes from header.scan_start into dst and returns how many image rows come from data. That is
// height when the reader never starved; otherwise it is the start row of the earliest band after
// which the reader reported starvation.
std::expected<std::size_t, CodecError> mcu_loop(std::span<const std::uint8_t> data, const JpegHeader& header,
                                                JpegScratch& scratch, std::uint8_t* dst, std::size_t dst_len,
                                                std::size_t stride, PixelFormat format) {
    const std::size_t width = header.width;
    const std::size_t height = header.height;
    const std::size_t ncomp = header.components.size();
    // A single-component image is written as grey even when a colour format is asked for, so only
    // height rows are needed then.
    const bool grey_out = format == PixelFormat::Grey || ncomp == 1;
    const std::string_view name = tensor::pixel_format_name(format);

    // 1-2: geometry checks before anything is written.
    const std::size_t min_stride = grey_out ? width : width + (width & 1);
    if (stride < min_stride) {
        return std::unexpected(CodecError::invalid_data(
            "grid_row_stride " + std::to_string(stride) + " < required " + std::to_string(min_stride) +
            " for " + std::string(name) + " at " + size_text(width, height)));
    }
    std::size_t rows = 0;
    if (grey_out) {
        rows = height;
    } else if (format == PixelFormat::Nv12) {
        // NV12 adds one chroma row per two luma rows, rounded up: height 5 gives 5 + 3 = 8 rows.
        rows = height + (height + 1) / 2;
    } else if (format == PixelFormat::Nv16) {
        rows = 2 * height;
    } else if (format == PixelFormat::Nv24) {
        // NV24 chroma takes 2 * height rows, since write_band places chroma row i at 2i past the
        // luma.
        rows = 3 * height;
    } else {
        return std::unexpected(CodecError::unsupported_format(format));
    }
    // Checked before stride * rows is formed, so the size comparison below cannot wrap.
    if (rows != 0 && stride > std::numeric_limits<std::size_t>::max() / rows) {
        return std::unexpected(
            CodecError::invalid_data("decode size overflow at " + size_text(width, height)));
    }
    if (dst_len < stride * rows) {
        return std::unexpected(
            CodecError::invalid_data("destination buffer " + std::to_string(dst_len) + " bytes < required " +
                                     std::to_string(stride * rows) + " for " + std::string(name) + " " +
                                     size_text(width, height) + " @ stride " + std::to_string(stride)));
    }
    // Checked after the buffer checks, so a short buffer is reported ahead of an unsupported
    // component count.
    if (ncomp != 1 && ncomp != 3) {
        return std::unexpected(
            CodecError::unsupported(UnsupportedJpeg::component_count(static_cast<std::uint8_t>(ncomp))));
    }

    Geometry g{width, height, header.max_h, header.max_v};
    // An MCU covers 8 luma samples per unit of the largest factor: 2x2 sampling gives 16x16 MCUs.
    const std::size_t mcu_w = 8 * g.max_h;
    const std::size_t mcu_h = 8 * g.max_v;
    const std::size_t mcu_cols = ceil_div(width, mcu_w);
    const std::size_t mcu_rows = ceil_div(height, mcu_h);

    Plane planes[3];
    for (std::size_t c = 0; c < ncomp; ++c) {
        const JpegComponent& comp = header.components[c];
        planes[c].h = comp.h;
        planes[c].v = comp.v;
        // Example: width 101 with chroma h = 1 and max_h = 2 gives a chroma width of 51.
        planes[c].width = ceil_div(width * comp.h, g.max_h);
        planes[c].height = ceil_div(height * comp.v, g.max_v);
    }
    alignas(32) std::int32_t block[64];
    std::int32_t preds[3] = {0, 0, 0};
    // When the first scan holds every component, one scan decodes the whole frame. Otherwise the
    // separate-scan path at the end follows the markers from scan to scan.
    const bool one_scan = header.scan_components.size() == ncomp;

    if (one_scan && ncomp == 1) {
        // A single-component scan is non-interleaved: blocks in raster order over the component,
        // one band of 8 rows at a time, restarts counted in blocks.
        std::uint8_t comps[1] = {0};
        Tables t[1];
        if (auto ok = resolve_tables(header, comps, 1, t); !ok) return std::unexpected(ok.error());
        // A non-interleaved scan covers the component's own blocks without MCU padding: width 20
        // gives 3 block columns.
        const std::size_t bw = ceil_div(planes[0].width, 8);
        const std::size_t bh = ceil_div(planes[0].height, 8);
        Plane& p = planes[0];
        // The plane is one 8-row band, rewritten for each block row. first_row moves with it, so
        // write_band reads it as rows 8*by onward.
        p.stride = bw * 8;
        p.rows = 8;
        std::uint8_t* buf = plane_buffer(scratch, 0, p.stride * 8);
        p.data = buf;
        BitReader reader(data, header.scan_start);
        reader.refill();
        std::size_t k = 0;
        std::size_t from_data = height;
        for (std::size_t by = 0; by < bh; ++by) {
            for (std::size_t bx = 0; bx < bw; ++bx, ++k) {
                maybe_restart(k, header.restart_interval, reader, preds, 1);
                auto r = decode_into(t[0], reader, preds[0], block, buf + 8 * bx, p.stride);
                if (r.error != detail::BlockError::None) return std::unexpected(detail::block_error(r));
            }
            p.first_row = 8 * by;
            const std::size_t f = 8 * by;
            if (reader.starved()) from_data = std::min(from_data, f);
            // The last band may be short: height 20 writes only rows 16 to 19 for by = 2.
            write_band(format, planes, 1, g, dst, stride, f, std::min<std::size_t>(8, height - f));
        }
        return from_data;
    }

    if (one_scan) {
        // One interleaved scan with every component: an MCU row at a time, frame order.
        const std::uint8_t comps[3] = {0, 1, 2};
        Tables t[3];
        if (auto ok = resolve_tables(header, comps, 3, t); !ok) return std::unexpected(ok.error());
        std::uint8_t* bufs[3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Each plane holds one MCU row, its width padded to whole MCUs, so every block of the
            // row lands inside it.
            planes[c].stride = mcu_cols * 8 * planes[c].h;
            planes[c].rows = 8 * planes[c].v;
            bufs[c] = plane_buffer(scratch, c, planes[c].stride * planes[c].rows);
            planes[c].data = bufs[c];
        }
        BitReader reader(data, header.scan_start);
        reader.refill();
        std::size_t k = 0;
        std::size_t from_data = height;
        for (std::size_t j = 0; j < mcu_rows; ++j) {
            for (std::size_t x = 0; x < mcu_cols; ++x, ++k) {
                maybe_restart(k, header.restart_interval, reader, preds, 3);
                for (std::size_t c = 0; c < 3; ++c) {
                    const Plane& p = planes[c];
                    for (std::size_t by = 0; by < p.v; ++by) {
                        for (std::size_t bx = 0; bx < p.h; ++bx) {
                            // Block (bx, by) of MCU x sits at column 8*(x*h + bx) and row 8*by of
                            // the band. Luma with h = 2 at x = 3 lands at columns 48 and 56.
                            std::uint8_t* out = bufs[c] + 8 * by * p.stride + 8 * (x * p.h + bx);
                            auto r = decode_into(t[c], reader, preds[c], block, out, p.stride);
                            if (r.error != detail::BlockError::None)
                                return std::unexpected(detail::block_error(r));
                        }
                    }
                }
            }
            const std::size_t f = j * mcu_h;
            if (reader.starved()) from_data = std::min(from_data, f);
            // Plane row 0 now maps to component row j*8*v. For v = 1 chroma in MCU row 2 that is
            // row 16, alongside luma row 32 for 16-row MCUs.
            for (std::size_t c = 0; c < 3; ++c) planes[c].first_row = j * 8 * planes[c].v;
            write_band(format, planes, 3, g, dst, stride, f, std::min(mcu_h, height - f));
        }
        return from_data;
    }

    // Components in separate scans: decode every scan into whole-image planes, then write.
    JpegHeader state = header;
    std::uint8_t* bufs[3];
    for (std::size_t c = 0; c < ncomp; ++c) {
        planes[c].stride = mcu_cols * 8 * planes[c].h;
        // Whole-image planes, padded to whole MCUs in both directions, so interleaved and
        // single-component scans both write inside them.
        planes[c].rows = mcu_rows * 8 * planes[c].v;
        if (planes[c].rows != 0 &&
            planes[c].stride > std::numeric_limits<std::size_t>::max() / planes[c].rows) {
            return std::unexpected(
                CodecError::invalid_data("decode size overflow at " + size_text(width, height)));
        }
        bufs[c] = plane_buffer(scratch, c, planes[c].stride * planes[c].rows);
        planes[c].data = bufs[c];
    }
    bool scanned[3] = {false, false, false};
    std::size_t pos = header.scan_start;
    std::size_t from_data = height;
    for (;;) {
        const auto& order = state.scan_components;
        const std::size_t ns = order.size();
        for (std::uint8_t c : order) {
            // A component repeated in a later scan is rejected before anything of that scan is
            // decoded.
            if (scanned[c]) {
                return std::unexpected(CodecError::invalid_data("JPEG: component " +
                                                                std::to_string(state.components[c].id) +
                                                                " appears in more than one scan"));
            }
            scanned[c] = true;
        }
        Tables t[3];
        if (auto ok = resolve_tables(state, order.data(), ns, t); !ok) return std::unexpected(ok.error());
        BitReader reader(data, pos);
        reader.refill();
        // Each scan starts its DC predictors from zero.
        for (auto& p : preds) p = 0;
        std::size_t k = 0;
        if (ns == 1) {
            const std::size_t c = order[0];
            const Plane& p = planes[c];
            // Single-component scans use the component's own block grid, and restarts then count
            // blocks, not MCUs.
            const std::size_t bw = ceil_div(p.width, 8);
            const std::size_t bh = ceil_div(p.height, 8);
            for (std::size_t by = 0; by < bh; ++by) {
                for (std::size_t bx = 0; bx < bw; ++bx, ++k) {
                    maybe_restart(k, state.restart_interval, reader, preds, 3);
                    std::uint8_t* out = bufs[c] + 8 * by * p.stride + 8 * bx;
                    auto r = decode_into(t[0], reader, preds[0], block, out, p.stride);
                    if (r.error != detail::BlockError::None) return std::unexpected(detail::block_error(r));
                }
                // Image rows covered by this component's block rows so far.
                if (reader.starved()) from_data = std::min(from_data, 8 * by * g.max_v / p.v);
            }
        } else {
            for (std::size_t j = 0; j < mcu_rows; ++j) {
                for (std::size_t x = 0; x < mcu_cols; ++x, ++k) {
                    maybe_restart(k, state.restart_interval, reader, preds, 3);
                    for (std::size_t s = 0; s < ns; ++s) {
                        const std::size_t c = order[s];
                        const Plane& p = planes[c];
                        for (std::size_t by = 0; by < p.v; ++by) {
                            for (std::size_t bx = 0; bx < p.h; ++bx) {
                                // MCU row j of a component starts at block row j*v: for v = 2 that
                                // is plane row 16j. t and preds are indexed by scan position s,
                                // not by frame index c.
                                std::uint8_t* out =
                                    bufs[c] + (j * p.v + by) * 8 * p.stride + 8 * (x * p.h + bx);
                                auto r = decode_into(t[s], reader, preds[s], block, out, p.stride);
                                if (r.error != detail::BlockError::None) {
                                    return std::unexpected(detail::block_error(r));
                                }
                            }
                        }
                    }
                }
                if (reader.starved()) from_data = std::min(from_data, j * mcu_h);
            }
        }
        // After the scan, the parser reads markers on from where the bit reader stopped. Its
        // result is either the end of the image or the start of the next scan, and state then
        // describes that next scan.
        detail::MarkerParser parser(data, state, true);
        auto next = parser.run(reader.position(), true);
        if (!next) return std::unexpected(next.error());
        if (*next == detail::MarkerParser::kEndOfImage) break;
        pos = *next;
    }
    // A component whose scan never came (the file ends early) reads as zero coefficients.
    for (std::size_t c = 0; c < ncomp; ++c) {
        if (!scanned[c]) {
            // Any missing component makes the whole image count as not from data.
            std::memset(bufs[c], 128, planes[c].stride * planes[c].rows);
            from_data = 0;
        }
    }
    // Every plane begins at row 0 here, so one call writes all luma and chroma rows.
    write_band(format, planes, ncomp, g, dst, stride, 0, height);
    // The clamp keeps the row estimate of a single-component scan within the image height.
    return std::min(from_data, height);
}

}  // namespace velmora::codec
