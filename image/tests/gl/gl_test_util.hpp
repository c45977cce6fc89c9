/*
 * Builds the inputs and checks shared by the GL back-end tests. make_converter and image record
 * any creation failure as a non-fatal expectation with its debug text, so callers still assert on
 * what they get back. The pattern functions produce tightly packed bytes; write_bytes copies them
 * into a mapped tensor row by row at its own stride, read_bytes reverses that, and diff compares
 * the results.
 */
#pragma once

// Helpers of the GL back-end tests: environment, images with patterns, byte access.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "velmora/image/gl_converter.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image::testing {

using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;

/// llvmpipe is the renderer here: allow it, and keep its threads few.
inline void allow_software_gl() {
    // Overwritten unconditionally so a value left by an earlier test cannot stay in force.
    setenv("VELMORA_ALLOW_SOFTWARE_GL", "1", 1);
    // Overwrite flag 0: a thread count already in the environment is kept, 2 is only a default.
    setenv("LP_NUM_THREADS", "2", 0);
}

// Returns nullptr on failure, so callers follow with ASSERT_TRUE.
inline std::unique_ptr<GLConverter> make_converter(std::optional<EglDisplayKind> kind = std::nullopt) {
    allow_software_gl();
    auto c = GLConverter::create(kind);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? std::move(*c) : nullptr;
}

inline std::uint64_t channels(PixelFormat f) { return tensor::pixel_channels(f); }

inline TensorDyn image(std::uint64_t w, std::uint64_t h, PixelFormat f, TensorMemory m = TensorMemory::Mem,
                       ElementType t = ElementType::U8) {
    auto r = TensorDyn::image(w, h, f, t, m);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return std::move(*r);
}

/// The image's rows, tightly packed (row stride removed).
inline std::vector<std::uint8_t> read_bytes(const TensorDyn& t) {
    auto m = t.core().map_with(tensor::CpuAccess::Read);
    EXPECT_TRUE(m);
    // Bytes per pixel is the channel count, one byte per channel as for U8 images.
    std::uint64_t w = *t.width(), h = *t.height(), bpp = channels(*t.format());
    // A tensor that reports no row stride is treated as tightly packed, e.g. 64 RGBA pixels give
    // 256 bytes per row.
    std::uint64_t stride = t.core().row_stride().value_or(w * bpp);
    std::vector<std::uint8_t> out(w * h * bpp);
    const auto* p = static_cast<const std::uint8_t*>(m->data());
    // Only w*bpp bytes per row are copied, so row padding never reaches the output.
    for (std::uint64_t y = 0; y < h; ++y) std::memcpy(&out[y * w * bpp], p + y * stride, w * bpp);
    return out;
}

inline void write_bytes(TensorDyn& t, const std::vector<std::uint8_t>& tight) {
    auto m = t.core().map_with(tensor::CpuAccess::ReadWrite);
    // ASSERT_TRUE returns from this void helper on a failed map, leaving the tensor unwritten.
    ASSERT_TRUE(m);
    std::uint64_t w = *t.width(), h = *t.height(), bpp = channels(*t.format());
    std::uint64_t stride = t.core().row_stride().value_or(w * bpp);
    auto* p = static_cast<std::uint8_t*>(m->mutable_data());
    // tight must hold at least w*h*bpp bytes; padding past each row keeps its old bytes.
    for (std::uint64_t y = 0; y < h; ++y) std::memcpy(p + y * stride, &tight[y * w * bpp], w * bpp);
}

/// Smooth (band-limited) content: low-frequency waves per channel, alpha 255.
inline std::vector<std::uint8_t> smooth_pattern(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
    std::vector<std::uint8_t> out(w * h * bpp);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            for (std::uint64_t c = 0; c < bpp; ++c) {
                // Colour channels stay within 128 ± 90, i.e. 38..218, so no clamping is needed;
                // each channel has its own wave lengths (x divisors 97, 128, 159) so channels
                // differ.
                double v = c == 3 ? 255.0
                                  : 128.0 + 90.0 * std::sin(static_cast<double>(x) / (97.0 + 31.0 * c)) *
                                                std::cos(static_cast<double>(y) / (83.0 + 17.0 * c));
                out[(y * w + x) * bpp + c] = static_cast<std::uint8_t>(std::lround(v));
            }
        }
    }
    return out;
}

/// Every byte distinct enough to tell pixels apart: (x, y, x ^ y, 255).
inline std::vector<std::uint8_t> index_pattern(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
    std::vector<std::uint8_t> out(w * h * bpp);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            // Values wrap modulo 256 through the casts; pixel (2, 3) gives 15, 36, 10 ^ 39 = 45,
            // 255. With bpp 3 the alpha entry is dropped; bpp must be at most 4.
            const std::uint8_t px[4] = {static_cast<std::uint8_t>(x * 7 + 1),
                                        static_cast<std::uint8_t>(y * 11 + 3),
                                        static_cast<std::uint8_t>((x * 5) ^ (y * 13)), 255};
            for (std::uint64_t c = 0; c < bpp; ++c) out[(y * w + x) * bpp + c] = px[c];
        }
    }
    return out;
}

struct Diff {
    int max = 0;
    double mean = 0;
};
inline Diff diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    Diff d;
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    // Only the common prefix is compared; a size mismatch is already recorded above.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        int e = std::abs(int(a[i]) - int(b[i]));
        d.max = std::max(d.max, e);
        sum += e;
    }
    // The mean is over a's size and is 0 for an empty a.
    d.mean = a.empty() ? 0 : sum / static_cast<double>(a.size());
    return d;
}

}  // namespace velmora::image::testing
