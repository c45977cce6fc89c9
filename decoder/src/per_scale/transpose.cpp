// NCHW to NHWC copies of level children: element-wise for 2- and 4-byte elements, 16 x 16 byte
// tiles for 1-byte elements (the common case of quantized models).

#include <cstring>

#include "kernels.hpp"
#include "velmora/decoder/per_scale.hpp"

namespace velmora::decoder::per_scale {
namespace {

// Reads element (ch, y, x) at ch*h*w + y*w + x and writes it at (y*w + x)*c + ch. Example: h=2,
// w=3, c=4, ch=1 at position 4 reads index 10 and writes index 17. A zero dimension returns with
// nothing written, and every index is checked against both spans before use.
template <class T>
void transpose_scalar(std::span<const T> src, std::size_t h, std::size_t w, std::size_t c, std::span<T> dst) {
    if (h == 0 || w == 0 || c == 0) return;
    const std::size_t p = h * w;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t pos = y * w + x;
            for (std::size_t ch = 0; ch < c; ++ch) {
                const std::size_t s = ch * p + pos, d = pos * c + ch;
                if (s >= src.size() || d >= dst.size()) detail::index_fault("transpose index outside a slice");
                dst[d] = src[s];
            }
        }
    }
}

/// 16 x 16 tiles: sixteen channel rows of sixteen positions become sixteen position rows of sixteen
/// channels; the remainders element by element.
void transpose_blocked(std::span<const std::uint8_t> src, std::size_t h, std::size_t w, std::size_t c,
                       std::span<std::uint8_t> dst) {
    const std::size_t p = h * w;
    // One check of the full h*w*c extent up front lets the loops below index raw pointers without
    // per-element checks.
    if (src.size() < p * c || dst.size() < p * c) detail::index_fault("transpose slice shorter than h*w*c");
    const std::uint8_t* s = src.data();
    std::uint8_t* d = dst.data();
    // Full tiles per axis. Example: c=40, p=100 gives cb=2 and pb=6. Positions 0 to 95 of channels
    // 0 to 31 are tiled, positions 96 to 99 of those channels go through the loop at 47, and
    // channels 32 to 39 go through the loop at 51.
    const std::size_t cb = c / 16, pb = p / 16;
    for (std::size_t j = 0; j < cb; ++j) {
        for (std::size_t k = 0; k < pb; ++k) {
            alignas(16) std::uint8_t tile[16][16];
            // Tile row r is 16 consecutive positions of channel 16j + r.
            for (std::size_t r = 0; r < 16; ++r) std::memcpy(tile[r], s + (16 * j + r) * p + 16 * k, 16);
            for (std::size_t i = 0; i < 16; ++i) {
                // Output row for position 16k + i, whose 16 channels of this block are contiguous.
                std::uint8_t* row = d + (16 * k + i) * c + 16 * j;
                for (std::size_t r = 0; r < 16; ++r) row[r] = tile[r][i];
            }
        }
        for (std::size_t q = 16 * pb; q < p; ++q) {
            for (std::size_t r = 0; r < 16; ++r) d[q * c + 16 * j + r] = s[(16 * j + r) * p + q];
        }
    }
    // Channels beyond the last full block, for every position.
    for (std::size_t q = 0; q < p; ++q) {
        for (std::size_t ch = 16 * cb; ch < c; ++ch) d[q * c + ch] = s[ch * p + q];
    }
}

}  // namespace

void transpose_nchw_to_nhwc(std::span<const std::uint8_t> src, std::size_t h, std::size_t w, std::size_t c,
                            std::span<std::uint8_t> dst) {
    // The blocked form only runs when at least one full 16 x 16 tile exists; otherwise the scalar
    // form does all the work.
    if (c > 15 && h * w > 15) {
        transpose_blocked(src, h, w, c, dst);
        return;
    }
    transpose_scalar(src, h, w, c, dst);
}
// 2- and 4-byte elements always take the element-wise form.
void transpose_nchw_to_nhwc(std::span<const std::uint16_t> src, std::size_t h, std::size_t w, std::size_t c,
                            std::span<std::uint16_t> dst) {
    transpose_scalar(src, h, w, c, dst);
}
void transpose_nchw_to_nhwc(std::span<const std::uint32_t> src, std::size_t h, std::size_t w, std::size_t c,
                            std::span<std::uint32_t> dst) {
    transpose_scalar(src, h, w, c, dst);
}

}  // namespace velmora::decoder::per_scale
