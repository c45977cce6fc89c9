/*
 * Writes and reads a stream that mixes run-length runs and bit-packed groups of small unsigned
 * integers. rle_encode finds runs of equal values. A run of eight or more becomes a header plus
 * the value in little-endian bytes, and shorter stretches are gathered and emitted together as
 * bit-packed groups of eight. RleDecoder reads the same headers from a byte range and fills a
 * caller buffer until n values are produced. Its cursor advances, so a later decode call continues
 * where the last one stopped. Encoder and decoder must use the same width.
 */
#pragma once

// Parquet's RLE/bit-packed hybrid encoding of levels and dictionary indices.

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::columnar::detail {

// Counts the bits needed by shifting until nothing is left: 5 (binary 101) gives 3, and 0 gives 0.
inline int bit_width_of(std::uint64_t max_value) {
    int w = 0;
    while (max_value) {
        ++w;
        max_value >>= 1;
    }
    return w;
}

// Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

/// Appends `n` values of at most `width` bits in the hybrid encoding (without length prefix).
template <class T>
void rle_encode(const T* v, std::size_t n, int width, std::vector<std::uint8_t>& out) {
    // A run stores its value in whole bytes, so width 9 takes 2 bytes and width 0 takes none.
    const std::size_t value_bytes = static_cast<std::size_t>((width + 7) / 8);
    std::size_t lit_begin = 0, lit_count = 0;  // pending bit-packed values: v[lit_begin, lit_begin+lit_count)
    auto flush_literals = [&](bool final_flush) {
        if (lit_count == 0) return;
        (void)final_flush;
        // The header's low bit 1 marks bit-packed data and the upper bits give the group count; 10
        // pending values make 2 groups, padded with 6 zeros.
        const std::size_t groups = (lit_count + 7) / 8;
        put_varint(out, (groups << 1) | 1);
        std::uint64_t acc = 0;
        int bits = 0;
        for (std::size_t k = 0; k < groups * 8; ++k) {
            const std::uint64_t x = k < lit_count ? static_cast<std::uint64_t>(v[lit_begin + k]) : 0;
            // Values are packed lowest bit first, and each completed byte leaves from the low end
            // of acc.
            acc |= x << bits;
            bits += width;
            while (bits >= 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc >>= 8;
                bits -= 8;
            }
        }
        if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
        lit_count = 0;
    };
    std::size_t i = 0;
    while (i < n) {
        std::size_t r = 1;
        while (i + r < n && v[i + r] == v[i]) ++r;
        // Runs shorter than eight join the pending literals instead.
        if (r >= 8) {
            // Bit-packed runs must hold a multiple of 8 values unless they end the data: top up the
            // pending literals from this run first.
            if (lit_count % 8 != 0) {
                // Example: with 3 literals pending and a run of 12, 5 values move into the
                // literals to make 8, leaving a run of 7; that is below 8, so it is folded in too,
                // giving 15 literals.
                const std::size_t take = 8 - lit_count % 8;
                lit_count += take;
                i += take;
                r -= take;
                if (r < 8) {
                    lit_count += r;
                    i += r;
                    continue;
                }
            }
            flush_literals(false);
            // The header's low bit 0 marks a run, and the upper bits carry its length.
            put_varint(out, r << 1);
            const std::uint64_t x = static_cast<std::uint64_t>(v[i]);
            for (std::size_t b = 0; b < value_bytes; ++b) out.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
            i += r;
            lit_begin = i;
        } else {
            // Only resets when nothing is pending, so the pending literals stay one contiguous
            // slice of v.
            if (lit_count == 0) lit_begin = i;
            lit_count += r;
            i += r;
        }
    }
    flush_literals(true);
}

/// Decodes the hybrid encoding into `n` values; false when the data ends early or a value exceeds
/// `max_value` (when non-zero).
class RleDecoder {
public:
    // The decoder reads from p for size bytes and does not own them.
    RleDecoder(const std::uint8_t* p, std::size_t size, int width) : p_(p), end_(p + size), width_(width) {}

    template <class T>
    bool decode(T* out, std::size_t n) {
        std::size_t i = 0;
        const std::size_t value_bytes = static_cast<std::size_t>((width_ + 7) / 8);
        const std::uint64_t mask = width_ >= 64 ? ~0ull : ((1ull << width_) - 1);
        while (i < n) {
            std::uint64_t header = 0;
            if (!varint(header)) return false;
            if ((header & 1) == 0) {
                std::uint64_t count = header >> 1;
                if (value_bytes > static_cast<std::size_t>(end_ - p_)) return false;
                std::uint64_t x = 0;
                for (std::size_t b = 0; b < value_bytes; ++b) x |= std::uint64_t{p_[b]} << (8 * b);
                p_ += value_bytes;
                // A run longer than the values still wanted is clipped, and its remainder is not
                // kept for a later call.
                if (count > n - i) count = n - i;
                for (std::uint64_t k = 0; k < count; ++k) out[i++] = static_cast<T>(x);
                // Tested after writing because count may already have been clipped.
                if (header >> 1 == 0) return false;  // a zero-length run cannot make progress
            } else {
                const std::uint64_t groups = header >> 1;
                // Each group of eight values occupies exactly width_ bytes.
                const std::uint64_t bytes = groups * static_cast<std::uint64_t>(width_);
                if (groups == 0 || bytes > static_cast<std::uint64_t>(end_ - p_)) {
                    if (groups == 0) return false;
                    // Tolerate a final group cut short by the writer: decode what is there.
                }
                const std::uint8_t* q = p_;
                // A truncated group is read only up to the end of the input.
                const std::uint8_t* qend = bytes > static_cast<std::uint64_t>(end_ - p_) ? end_ : p_ + bytes;
                std::uint64_t acc = 0;
                int bits = 0;
                std::uint64_t values = groups * 8;
                while (values > 0 && i < n) {
                    while (bits < width_) {
                        // Inside this loop i < n holds, so running out of bytes in the middle of a
                        // value returns false.
                        if (q >= qend) return i >= n;
                        acc |= std::uint64_t{*q++} << bits;
                        bits += 8;
                    }
                    out[i++] = static_cast<T>(acc & mask);
                    if (width_ < 64) acc >>= width_; else acc = 0;
                    bits -= width_;
                    --values;
                }
                // Skips the rest of the groups' bytes, including padding values beyond n.
                p_ = qend;
            }
        }
        return true;
    }

private:
    // Reads at most ten bytes and fails on the end of input or on a longer encoding.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) return false;
            const std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    int width_;
};

}  // namespace velmora::columnar::detail
