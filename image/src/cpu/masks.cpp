// Mask tile kernels: dot products of one detection's coefficients with the prototypes under its
// box, bilinear sampling of that accumulator grid at output pixel centres, and a sign threshold.
// All f32 arithmetic is single precision in the written order (no contraction).

#include <tbb/parallel_for.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <string>
#include <cmath>
#include <cstring>
#include <mutex>

#include "simd.hpp"
#include "velmora/common/f16.hpp"
#include "velmora/image/detail/masks.hpp"

namespace velmora::image::detail {
namespace {

// Per-detection placement on both axes, filled by axis(). bbox holds the clamped normalised box
// edges. bx0/by0 with bbox_w/bbox_h give the output pixel rectangle. px0/py0 with pw/ph give the
// prototype window that every bilinear sample in that rectangle reads from. All four sizes are at
// least 1.
struct Geometry {
    MaskBox bbox;
    std::uint64_t bx0 = 0, by0 = 0, bbox_w = 1, bbox_h = 1;
    std::uint64_t px0 = 0, py0 = 0, pw = 1, ph = 1;
};

// Nearest integer of a product, halves away from zero; negative or NaN gives 0.
std::uint64_t round_pixel(float v) {
    if (!(v > 0.0f)) return 0;
    return static_cast<std::uint64_t>(std::round(v));
}

// Clamps into [0, 1]. A NaN fails both comparisons and is returned unchanged.
float clamp01(float v) {
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

// One axis of the output rectangle and proto window.
void axis(float lo_c, float hi_c, float l0, float ls, std::uint32_t out, std::uint64_t proto, float* n0, float* n1,
          std::uint64_t* b0, std::uint64_t* bsize, std::uint64_t* p0, std::uint64_t* psize) {
    // Orders the two edges, so a box given with min and max swapped yields the same rectangle. The
    // box is normalised as (coord - l0) / ls and clamped into [0, 1].
    float a = std::fmin(lo_c, hi_c), b = std::fmax(lo_c, hi_c);
    *n0 = clamp01((a - l0) / ls);
    *n1 = clamp01((b - l0) / ls);
    // Output pixel span [x0, x1) is the rounded product of the output size and the normalised
    // edges, with x1 capped at out. Example: out=8, n0=0.25, n1=0.5 gives x0=2 and x1=4, so
    // bsize=2. An empty or inverted span still gets bsize 1.
    float W = static_cast<float>(out);
    std::uint64_t x0 = round_pixel(W * *n0);
    std::uint64_t x1 = std::min<std::uint64_t>(out, round_pixel(W * *n1));
    *b0 = x0;
    *bsize = x1 >= x0 + 1 ? x1 - x0 : 1;
    // Maps the centres of the first and last output pixels back into prototype space with the same
    // formula samples() uses. The window is then widened to floor(first) and ceil(last)+1, so
    // every sample's lo and hi neighbours fall inside it. Continuing the example with proto=4,
    // l0=0, ls=1: first=0.75 gives px0=0, and last=1.25 gives px1=3, so psize=3.
    float P = static_cast<float>(proto);
    float first = (l0 + ls * ((static_cast<float>(x0) + 0.5f) / W)) * P - 0.5f;
    std::int64_t f = static_cast<std::int64_t>(std::floor(first));
    // max(proto, 1) keeps pmax at 0 instead of -1 when the prototype axis is empty.
    std::int64_t pmax = static_cast<std::int64_t>(std::max<std::uint64_t>(proto, 1)) - 1;
    std::int64_t px0 = std::min(pmax, std::max<std::int64_t>(0, f));
    float last = (l0 + ls * (((static_cast<float>(x1) - 1.0f) + 0.5f) / W)) * P - 0.5f;
    std::int64_t c = static_cast<std::int64_t>(std::ceil(last)) + 1;
    std::int64_t px1 = std::min(static_cast<std::int64_t>(proto), std::max<std::int64_t>(0, c));
    *p0 = static_cast<std::uint64_t>(px0);
    *psize = px1 >= px0 + 1 ? static_cast<std::uint64_t>(px1 - px0) : 1;
}

// Ctx supplies lx/lw/width/proto_w for x and ly/lh/height/proto_h for y. It is instantiated with
// both the scaled and the fallback contexts, so both kernels place a tile identically.
template <class Ctx>
Geometry geometry(const Ctx& ctx, const MaskBox& box) {
    Geometry g;
    axis(box.xmin, box.xmax, ctx.lx, ctx.lw, ctx.width, ctx.proto_w, &g.bbox.xmin, &g.bbox.xmax, &g.bx0, &g.bbox_w,
         &g.px0, &g.pw);
    axis(box.ymin, box.ymax, ctx.ly, ctx.lh, ctx.height, ctx.proto_h, &g.bbox.ymin, &g.bbox.ymax, &g.by0, &g.bbox_h,
         &g.py0, &g.ph);
    return g;
}

// One bilinear tap on an axis. lo and hi are indices into the prototype window, not the full
// prototype grid. frac is the position between them. weight is frac in 10-bit fixed point
// (0..1024), used by the integer kernel.
struct Sample {
    std::uint32_t lo, hi;
    float frac;
    std::int32_t weight;
};

// Sample positions of an axis: centre of output pixel b0 + c mapped into the proto window.
std::vector<Sample> samples(std::uint64_t b0, std::uint64_t count, float l0, float ls, std::uint32_t out,
                            std::uint64_t proto, std::uint64_t p0, std::uint64_t psize) {
    // Each step is a separate statement, so the float rounding sequence is fixed and matches
    // axis()'s formula. Example: with b0=2, W=8, ls=1, l0=0, P=4 and off=0, the first sample gives
    // sx=0.75, so lo=0, hi=1, frac=0.75 and weight=768.
    std::vector<Sample> s;
    s.reserve(count);
    float W = static_cast<float>(out), P = static_cast<float>(proto), off = static_cast<float>(p0);
    auto top = static_cast<std::int64_t>(psize) - 1;
    for (std::uint64_t c = 0; c < count; ++c) {
        float t = static_cast<float>(b0 + c) + 0.5f;
        t = t / W;
        t = t * ls;
        t = l0 + t;
        t = t * P;
        t = t - 0.5f;
        float sx = t - off;
        float fl = std::floor(sx);
        auto i = static_cast<std::int64_t>(fl);
        Sample smp;
        // Indices are clamped into [0, psize-1]. At the window edge lo and hi can coincide, and
        // the tap then degenerates to a single value.
        smp.lo = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, top));
        smp.hi = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i + 1, 0, top));
        float frac = sx - fl;
        smp.frac = frac < 0.0f ? 0.0f : (frac > 1.0f ? 1.0f : frac);
        // Truncates rather than rounds, so weight ranges over 0..1024. 1024 is reached only when
        // frac is 1.
        smp.weight = static_cast<std::int32_t>(smp.frac * 1024.0f);
        s.push_back(smp);
    }
    return s;
}

// The tile starts all zero, meaning outside the mask. The kernels only write 255 where the sign
// test passes.
MaskTile make_tile(const Geometry& g) {
    MaskTile t;
    t.bbox = g.bbox;
    t.bbox_w = g.bbox_w;
    t.bbox_h = g.bbox_h;
    t.tile.assign(g.bbox_w * g.bbox_h, 0);
    return t;
}

// Exact int32 dot product of one coefficient vector with one pixel's interleaved prototype bytes.
template <class Coef>
VELMORA_CLONES std::int32_t dot_i8(const Coef* __restrict c, const std::int8_t* __restrict p, std::uint64_t n) {
    std::int32_t s = 0;
    for (std::uint64_t k = 0; k < n; ++k) s += static_cast<std::int32_t>(c[k]) * static_cast<std::int32_t>(p[k]);
    return s;
}

// Add and multiply are carried out in unsigned arithmetic, so they wrap modulo 2^32 instead of
// hitting signed-overflow undefined behaviour. The wrapped terms are then combined into the
// zero-point corrected sum.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Integer mask for detection i. The exact value of sum_k (c_k - zc)(p_k - zp) is built by
// expanding the product. The raw sum c·p comes from the grid loops. zp*(zc*C - sum_c) is added
// once through base. zc*sum_p is subtracted per pixel. Only the sign of the result is used for the
// output.
template <class Coef>
MaskTile scaled_impl(const ScaledTileContext<Coef>& ctx, std::uint64_t i, const MaskBox& box) {
    const std::uint64_t C = ctx.num_protos;
    const Coef* coef = ctx.coefficients.data() + i * C;
    Geometry g = geometry(ctx, box);
    std::int32_t sum_c = 0;
    for (std::uint64_t k = 0; k < C; ++k) sum_c = wrap_add(sum_c, coef[k]);
    std::int32_t base = wrap_mul(ctx.proto_zero_point,
                                 wrap_add(wrap_mul(ctx.coef_zero_point, static_cast<std::int32_t>(C)), -sum_c));
    // The accumulator covers only the prototype window under the box, not the whole prototype
    // grid.
    std::vector<std::int32_t> grid(g.pw * g.ph, 0);
    const std::uint64_t PW = ctx.proto_w;
    // Planar prototypes: each plane of ctx.plane elements has rows of proto_w. Each coefficient
    // scales its plane's window and adds it in. Otherwise each pixel's C prototypes are contiguous
    // at row_stride and dot_i8 computes them together.
    if (ctx.nchw) {
        for (std::uint64_t k = 0; k < C; ++k) {
            std::int32_t ck = coef[k];
            const std::int8_t* plane = ctx.protos.data() + k * ctx.plane;
            for (std::uint64_t r = 0; r < g.ph; ++r) {
                const std::int8_t* row = plane + (g.py0 + r) * PW + g.px0;
                std::int32_t* out = grid.data() + r * g.pw;
                for (std::uint64_t c = 0; c < g.pw; ++c) out[c] = wrap_add(out[c], wrap_mul(ck, row[c]));
            }
        }
    } else {
        for (std::uint64_t r = 0; r < g.ph; ++r) {
            for (std::uint64_t c = 0; c < g.pw; ++c) {
                const std::int8_t* p = ctx.protos.data() + (g.py0 + r) * ctx.row_stride + (g.px0 + c) * C;
                grid[r * g.pw + c] = dot_i8(coef, p, C);
            }
        }
    }
    for (std::uint64_t r = 0; r < g.ph; ++r) {
        for (std::uint64_t c = 0; c < g.pw; ++c) {
            std::int32_t v = wrap_add(grid[r * g.pw + c], base);
            // The zc*sum_p term needs the per-pixel prototype sums. It is skipped when zc is zero,
            // since it would then be zero anyway. proto_sums is indexed at proto_w per row.
            if (ctx.coef_zero_point != 0) {
                v = wrap_add(v, -wrap_mul(ctx.coef_zero_point, ctx.proto_sums[(g.py0 + r) * PW + g.px0 + c]));
            }
            grid[r * g.pw + c] = v;
        }
    }
    auto cols = samples(g.bx0, g.bbox_w, ctx.lx, ctx.lw, ctx.width, ctx.proto_w, g.px0, g.pw);
    auto rows = samples(g.by0, g.bbox_h, ctx.ly, ctx.lh, ctx.height, ctx.proto_h, g.py0, g.ph);
    MaskTile tile = make_tile(g);
    for (std::uint64_t r = 0; r < g.bbox_h; ++r) {
        const Sample& ry = rows[r];
        const std::int32_t* top = grid.data() + ry.lo * g.pw;
        const std::int32_t* bot = grid.data() + ry.hi * g.pw;
        std::int64_t wy = ry.weight;
        std::uint8_t* out = tile.tile.data() + r * g.bbox_w;
        for (std::uint64_t c = 0; c < g.bbox_w; ++c) {
            const Sample& cx = cols[c];
            std::int64_t g00 = top[cx.lo], g01 = top[cx.hi], g10 = bot[cx.lo], g11 = bot[cx.hi];
            // With non-negative weights a bilinear mix lies between the smallest and largest
            // corner. All-negative corners therefore cannot give a positive value, and the pixel
            // keeps its 0. All corners at 1 or more always give a positive value.
            if (g00 < 0 && g01 < 0 && g10 < 0 && g11 < 0) continue;
            if (g00 >= 1 && g01 >= 1 && g10 >= 1 && g11 >= 1) {
                out[c] = 255;
                continue;
            }
            std::int64_t wx = cx.weight;
            // The two weights on each axis sum to 1024, so v is 1024² times the interpolated value
            // and its sign matches it. int64 holds int32 corners times 2^20 without overflow.
            std::int64_t v = (g00 * (1024 - wx) + g01 * wx) * (1024 - wy) + (g10 * (1024 - wx) + g11 * wx) * wy;
            out[c] = v > 0 ? 255 : 0;
        }
    }
    return tile;
}

// ctx.protos is untyped. kind selects the element type: half-float bits are widened to f32, int8
// has zero_point subtracted, and f32 is read directly.
float proto_value(const FallbackTileContext& ctx, std::uint64_t index) {
    switch (ctx.kind) {
        case ProtoKind::F16:
            return std::bit_cast<float>(
                velmora::f16_bits_to_f32_bits(static_cast<const std::uint16_t*>(ctx.protos)[index]));
        case ProtoKind::I8:
            return static_cast<float>(static_cast<const std::int8_t*>(ctx.protos)[index]) - ctx.zero_point;
        case ProtoKind::F32: break;
    }
    return static_cast<const float*>(ctx.protos)[index];
}

// Shortest plain decimal text that reads back as the same f32 ("0", "-0", "-1.5", "NaN", "inf").
std::string plain_f32(float v) {
    // NaN and infinities are spelled out. Other values use std::to_chars in fixed notation with no
    // precision, the shortest form that reads back to the same float.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[128];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// Test override read by has_dotprod(). It is changed only through force_dotprod_off_for_tests.
std::atomic<bool> g_dotprod_off{false};

template <class Ctx, class Kernel>
std::expected<std::vector<MaskTile>, ImageError> run_all(const Ctx& ctx, std::span<const MaskBox> boxes, Kernel k) {
    // Each index writes only its own slot, so tile writes need no lock. Only the first recorded
    // error is guarded by mu. "First" is whichever failing task takes the lock first, not
    // necessarily the lowest index. On any failure all tiles are dropped.
    std::vector<MaskTile> tiles(boxes.size());
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::optional<ImageError> first;
    tbb::parallel_for(std::size_t{0}, boxes.size(), [&](std::size_t i) {
        // A relaxed read is enough: it only lets tasks started after a failure skip their work.
        // Tasks already running still finish.
        if (failed.load(std::memory_order_relaxed)) return;
        std::expected<MaskTile, ImageError> r = k(ctx, i, boxes[i]);
        if (!r) {
            std::lock_guard lock(mu);
            if (!first) first = r.error();
            failed.store(true);
            return;
        }
        tiles[i] = std::move(*r);
    });
    if (first) return std::unexpected(*first);
    return tiles;
}

}  // namespace

MaskTile scaled_tile_kernel(const ScaledTileContext<std::int8_t>& ctx, std::uint64_t i, const MaskBox& box) {
    return scaled_impl(ctx, i, box);
}
MaskTile scaled_tile_kernel(const ScaledTileContext<std::int16_t>& ctx, std::uint64_t i, const MaskBox& box) {
    return scaled_impl(ctx, i, box);
}

std::expected<MaskTile, ImageError> fallback_tile_kernel(const FallbackTileContext& ctx, std::uint64_t i,
                                                         const MaskBox& box) {
    // Float path for detection i. The prototypes are assumed interleaved per pixel (row_stride,
    // then C per pixel), whatever their element kind.
    const std::uint64_t C = ctx.num_protos;
    const float* coef = ctx.coefficients.data() + i * C;
    Geometry g = geometry(ctx, box);
    // acc_scale must be finite and above zero, otherwise the call returns not_supported with the
    // value printed. This check runs before any accumulation.
    if (!(std::isfinite(ctx.acc_scale) && ctx.acc_scale > 0.0f)) {
        return std::unexpected(ImageError::not_supported(
            "acc_scale must be finite and positive for sign-threshold optimization (got " + plain_f32(ctx.acc_scale) +
            ")"));
    }
    std::vector<float> grid(g.pw * g.ph, 0.0f);
    for (std::uint64_t r = 0; r < g.ph; ++r) {
        for (std::uint64_t c = 0; c < g.pw; ++c) {
            std::uint64_t base = (g.py0 + r) * ctx.row_stride + (g.px0 + c) * C;
            float acc = 0.0f;
            std::uint64_t k = 0;
            // Products are summed in groups of four with the fixed association ((t0+t1)+t2)+t3
            // before joining acc. A tail loop adds the remaining C mod 4 terms one by one.
            for (; k + 4 <= C; k += 4) {
                float t0 = coef[k] * proto_value(ctx, base + k);
                float t1 = coef[k + 1] * proto_value(ctx, base + k + 1);
                float t2 = coef[k + 2] * proto_value(ctx, base + k + 2);
                float t3 = coef[k + 3] * proto_value(ctx, base + k + 3);
                acc = acc + (((t0 + t1) + t2) + t3);
            }
            for (; k < C; ++k) acc = acc + coef[k] * proto_value(ctx, base + k);
            grid[r * g.pw + c] = acc;
        }
    }
    auto cols = samples(g.bx0, g.bbox_w, ctx.lx, ctx.lw, ctx.width, ctx.proto_w, g.px0, g.pw);
    auto rows = samples(g.by0, g.bbox_h, ctx.ly, ctx.lh, ctx.height, ctx.proto_h, g.py0, g.ph);
    MaskTile tile = make_tile(g);
    for (std::uint64_t r = 0; r < g.bbox_h; ++r) {
        const Sample& ry = rows[r];
        const float* top = grid.data() + ry.lo * g.pw;
        const float* bot = grid.data() + ry.hi * g.pw;
        std::uint8_t* out = tile.tile.data() + r * g.bbox_w;
        for (std::uint64_t c = 0; c < g.bbox_w; ++c) {
            const Sample& cx = cols[c];
            float g00 = top[cx.lo], g01 = top[cx.hi], g10 = bot[cx.lo], g11 = bot[cx.hi];
            // Lerps along x on the top and bottom rows, then along y, using the clamped float
            // fractions rather than the 10-bit weights. A value of exactly 0 or NaN gives 0.
            float upper = g00 + cx.frac * (g01 - g00);
            float lower = g10 + cx.frac * (g11 - g10);
            float value = upper + ry.frac * (lower - upper);
            out[c] = value > 0.0f ? 255 : 0;
        }
    }
    return tile;
}

// Sum of the num_protos int8 channels at each pixel. The input is pixel-major with channels
// innermost. The result feeds the zc*sum_p correction in the scaled kernel.
std::vector<std::int32_t> proto_channel_sums(std::span<const std::int8_t> protos, std::uint64_t num_protos,
                                             std::uint64_t pixels) {
    std::vector<std::int32_t> sums(pixels, 0);
    for (std::uint64_t p = 0; p < pixels; ++p) {
        std::int32_t s = 0;
        for (std::uint64_t k = 0; k < num_protos; ++k) s += protos[p * num_protos + k];
        sums[p] = s;
    }
    return sums;
}

std::expected<std::vector<MaskTile>, ImageError> run_scaled(const ScaledTileContext<std::int8_t>& ctx,
                                                            std::span<const MaskBox> boxes) {
    // The scaled kernel cannot fail, so its tile is wrapped as a successful expected for run_all.
    return run_all(ctx, boxes, [](const auto& c, std::uint64_t i, const MaskBox& b) {
        return std::expected<MaskTile, ImageError>(scaled_tile_kernel(c, i, b));
    });
}
std::expected<std::vector<MaskTile>, ImageError> run_scaled(const ScaledTileContext<std::int16_t>& ctx,
                                                            std::span<const MaskBox> boxes) {
    return run_all(ctx, boxes, [](const auto& c, std::uint64_t i, const MaskBox& b) {
        return std::expected<MaskTile, ImageError>(scaled_tile_kernel(c, i, b));
    });
}
std::expected<std::vector<MaskTile>, ImageError> run_fallback(const FallbackTileContext& ctx,
                                                              std::span<const MaskBox> boxes) {
    return run_all(ctx, boxes, [](const auto& c, std::uint64_t i, const MaskBox& b) {
        return fallback_tile_kernel(c, i, b);
    });
}

// The test override is checked on every call. On x86-64 with GCC-compatible compilers the CPU
// check runs once and is cached. On aarch64 the answer is always true, and on other targets always
// false.
bool has_dotprod() {
    if (g_dotprod_off.load()) return false;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool detected = __builtin_cpu_supports("avx512vnni") || __builtin_cpu_supports("avxvnni");
    return detected;
#elif defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

void force_dotprod_off_for_tests(bool off) { g_dotprod_off.store(off); }

}  // namespace velmora::image::detail
