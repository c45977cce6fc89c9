#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <span>

#include "velmora/codec/jpeg.hpp"

namespace velmora::codec::detail {

/// Walks marker segments and fills a header. Used once for the segments before the first scan
/// and again between the scans of a frame whose components come in several scans.
class MarkerParser {
  public:
    /// Returned by `run` between scans when EOI (or the end of the data) comes before another SOS.
    static constexpr std::size_t kEndOfImage = std::numeric_limits<std::size_t>::max();

    MarkerParser(std::span<const std::uint8_t> data, JpegHeader& header, bool seen_frame = false)
        : data_(data), header_(header), seen_frame_(seen_frame) {}

    /// Parses from `pos` up to and including the next SOS and returns the index just after it.
    /// Between scans, a frame header is an error and EOI or the end of the data gives kEndOfImage.
    std::expected<std::size_t, CodecError> run(std::size_t pos, bool between_scans);

  private:
    std::expected<std::size_t, CodecError> next_marker(std::size_t pos, std::uint8_t& code) const;
    std::expected<std::size_t, CodecError> segment_length(std::size_t m, const char* cut) const;
    std::expected<void, CodecError> frame(std::size_t m);
    std::expected<void, CodecError> huffman(std::size_t m);
    std::expected<void, CodecError> quant(std::size_t m);
    std::expected<void, CodecError> restart(std::size_t m);
    std::expected<void, CodecError> app1(std::size_t m);
    std::expected<std::size_t, CodecError> scan(std::size_t m);

    std::span<const std::uint8_t> data_;
    JpegHeader& header_;
    bool seen_frame_;
    bool progressive_ = false;
};

}  // namespace velmora::codec::detail

namespace velmora::codec::detail {

/// A decoded symbol, or -1 for a bit pattern that matches no code.
inline int decode_symbol(const HuffmanTable& table, BitReader& reader) noexcept {
    const std::uint32_t peek = reader.peek(16);
    const HuffmanTable::Entry e = table.lookup[peek >> 5];
    if (e.length != 0) {
        reader.consume(e.length);
        return e.value;
    }
    // Longer than 11 bits: compare against maxcode length by length.
    for (int l = 12; l <= 16; ++l) {
        const std::int32_t code = static_cast<std::int32_t>(peek >> (16 - l));
        if (code <= table.maxcode[l]) {
            const std::int64_t index = std::int64_t{table.delta[l]} + code;
            if (index >= 0 && index < static_cast<std::int64_t>(table.values.size())) {
                reader.consume(l);
                return table.values[static_cast<std::size_t>(index)];
            }
        }
    }
    reader.consume(16);
    return -1;
}

/// JPEG EXTEND of an s-bit value, s 1..16.
inline std::int32_t receive_extend(BitReader& reader, int s) noexcept {
    const std::int32_t r = static_cast<std::int32_t>(reader.bits(s));
    return (r >> (s - 1)) != 0 ? r : r - ((1 << s) - 1);
}

enum class BlockError : std::uint8_t { None, InvalidCode, DcSize, AcRunPastEnd, AcPastEnd, AcSize };

struct BlockResult {
    BlockError error = BlockError::None;
    bool has_ac = false;
    int size = 0;           ///< the offending AC size for AcSize
    std::uint8_t rows = 0;  ///< bit r: row r holds a non-zero AC coefficient
    std::uint8_t cols = 0;  ///< bit c: column c holds a non-zero AC coefficient
};

CodecError block_error(const BlockResult& r);
void build_fast_ac(HuffmanTable& table);

/// Decodes one block into a zeroed `block` (natural order, dequantised).
inline BlockResult decode_block_bits(const HuffmanTable& dc, const HuffmanTable& ac, const std::uint16_t* q,
                                     BitReader& reader, std::int32_t& predictor,
                                     std::int32_t* __restrict block) noexcept {
    BlockResult result;
    const int s = decode_symbol(dc, reader);
    if (s < 0) return {BlockError::InvalidCode, false, 0};
    if (s > 11) return {BlockError::DcSize, false, 0};
    if (s != 0) {
        const std::int32_t diff = receive_extend(reader, s);
        // Two's-complement wrap-around for malformed streams, never undefined behaviour.
        predictor = static_cast<std::int32_t>(static_cast<std::uint32_t>(predictor) +
                                              static_cast<std::uint32_t>(diff));
    }
    block[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(predictor) * q[0]);
    int k = 1;
    while (k < 64) {
        const std::uint32_t peek = reader.peek(16);
        const std::int32_t fast = ac.fast_ac[peek >> 5];
        if (fast != 0) {
            reader.consume(fast & 0x1F);
            if ((fast & 0x80) != 0) break;  // end of block
            k += (fast >> 8) & 0xFF;
            if (k > 63) return {BlockError::AcPastEnd, result.has_ac, 0};
            const int z = kZigzag[static_cast<std::size_t>(k)];
            block[z] = (fast >> 16) * q[z];
            result.has_ac = true;
            result.rows |= static_cast<std::uint8_t>(1u << (z >> 3));
            result.cols |= static_cast<std::uint8_t>(1u << (z & 7));
            ++k;
            continue;
        }
        const int rs = decode_symbol(ac, reader);
        if (rs < 0) return {BlockError::InvalidCode, result.has_ac, 0};
        if (rs == 0x00) break;
        if (rs == 0xF0) {
            if (k > 48) return {BlockError::AcRunPastEnd, result.has_ac, 0};
            k += 16;
            continue;
        }
        const int run = rs >> 4;
        const int size = rs & 15;
        k += run;
        if (k > 63) return {BlockError::AcPastEnd, result.has_ac, 0};
        if (size > 0) {
            if (size > 10) return {BlockError::AcSize, result.has_ac, size};
            const int z = kZigzag[static_cast<std::size_t>(k)];
            block[z] = receive_extend(reader, size) * q[z];
            result.has_ac = true;
            result.rows |= static_cast<std::uint8_t>(1u << (z >> 3));
            result.cols |= static_cast<std::uint8_t>(1u << (z & 7));
        }
        ++k;
    }
    return result;
}

/// Decodes one block into a zeroed `block` (natural order, dequantised). The reader is worked on
/// as a local copy so that its fields can live in registers while coefficients are stored.
inline BlockResult decode_block_fast(const HuffmanTable& dc, const HuffmanTable& ac, const std::uint16_t* q,
                                     BitReader& reader, std::int32_t& predictor,
                                     std::int32_t* block) noexcept {
    BitReader local = reader;
    std::int32_t pred = predictor;
    const BlockResult r = decode_block_bits(dc, ac, q, local, pred, block);
    reader = local;
    predictor = pred;
    return r;
}

}  // namespace velmora::codec::detail
