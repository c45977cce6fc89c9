// Huffman tables, the entropy-coded bit reader and the decoding of one block.

#include "jpeg_internal.hpp"
#include "velmora/codec/jpeg.hpp"

namespace velmora::codec {

// Builds the canonical code: codes of one length are consecutive numbers, and the first code of
// length l+1 is one past the last code of length l, shifted left by one.
std::expected<HuffmanTable, CodecError> build_huffman_table(std::span<const std::uint8_t, 16> counts,
                                                            std::span<const std::uint8_t> values) {
    // Only the first `total` values are kept; any extra values are ignored.
    std::size_t total = 0;
    for (std::uint8_t c : counts) total += c;
    if (values.size() < total)
        return std::unexpected(CodecError::invalid_data("DHT: fewer values than count sum"));
    HuffmanTable table;
    table.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(total));
    std::uint32_t code = 0;
    std::size_t index = 0;
    // Example: two codes of length 2 and one of length 3. Length 2 gets codes 0 and 1 with maxcode
    // 1 and delta 0. Then code becomes (0+2)<<1 = 4, so length 3 gets code 4 with maxcode 4 and
    // delta 2-4 = -2. The value index is therefore code + delta.
    for (int l = 1; l <= 16; ++l) {
        const std::uint32_t count = counts[static_cast<std::size_t>(l - 1)];
        // Codes of length l are l-bit numbers: more than 2^l of them cannot exist. Refusing
        // here keeps every lookup write inside the table.
        if (code + count > (1u << l)) {
            return std::unexpected(CodecError::invalid_data("DHT: over-subscribed code lengths"));
        }
        if (count == 0) {
            // -1 marks a length that has no codes.
            table.maxcode[l] = -1;
            table.delta[l] = 0;
        } else {
            table.maxcode[l] = static_cast<std::int32_t>(code + count - 1);
            table.delta[l] = static_cast<std::int32_t>(index) - static_cast<std::int32_t>(code);
            // Each code of l ≤ 11 bits fills all 2^(11-l) lookup slots whose top l bits equal it.
            // For example, length-3 code 4 fills slots 4<<8 = 1024 up to 5<<8 = 1280, exclusive.
            if (l <= 11) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::uint32_t first = (code + i) << (11 - l);
                    const std::uint32_t last = (code + i + 1) << (11 - l);
                    const HuffmanTable::Entry e{table.values[index + i], static_cast<std::uint8_t>(l)};
                    for (std::uint32_t k = first; k < last; ++k) table.lookup[k] = e;
                }
            }
        }
        index += count;
        code = (code + count) << 1;
    }
    // Must come after the lookup fill, because the fast AC table is derived from `lookup`.
    detail::build_fast_ac(table);
    return table;
}

// Drops buffered bits and scans for the next RSTn marker (0xFFD0 to 0xFFD7). 0xFF00 stuffing and
// ordinary bytes are stepped over. Any other marker, or reaching the end, returns false.
bool BitReader::resync_restart() noexcept {
    buffer_ = 0;
    count_ = 0;
    while (position_ + 1 < size_) {
        const std::uint8_t b = data_[position_];
        const std::uint8_t next = data_[position_ + 1];
        if (b == 0xFF && next >= 0xD0 && next <= 0xD7) {
            position_ += 2;
            refill();
            return true;
        }
        if (b == 0xFF && next != 0x00) return false;
        ++position_;
    }
    return false;
}

std::expected<std::uint8_t, CodecError> decode_huffman(const HuffmanTable& table, BitReader& reader) {
    int symbol = detail::decode_symbol(table, reader);
    if (symbol < 0) return std::unexpected(CodecError::invalid_data("JPEG: invalid Huffman code"));
    return static_cast<std::uint8_t>(symbol);
}

std::expected<bool, CodecError> decode_block(const HuffmanTable& dc, const HuffmanTable& ac,
                                             const std::array<std::uint16_t, 64>& quant, BitReader& reader,
                                             std::int32_t& predictor, std::int32_t* block) {
    // All 64 coefficients are cleared before the block is decoded into them. The result is true
    // when the block carried AC coefficients.
    for (int i = 0; i < 64; ++i) block[i] = 0;
    detail::BlockResult r = detail::decode_block_fast(dc, ac, quant.data(), reader, predictor, block);
    if (r.error != detail::BlockError::None) return std::unexpected(detail::block_error(r));
    return r.has_ac;
}

namespace detail {

CodecError block_error(const BlockResult& r) {
    switch (r.error) {
        case BlockError::InvalidCode:
            return CodecError::invalid_data("JPEG: invalid Huffman code");
        case BlockError::DcSize:
            return CodecError::invalid_data("JPEG: DC size > 11");
        case BlockError::AcRunPastEnd:
            return CodecError::invalid_data("JPEG: AC run past end");
        case BlockError::AcPastEnd:
            return CodecError::invalid_data("JPEG: AC coefficient past end");
        case BlockError::AcSize:
            return CodecError::invalid_data("JPEG: AC coefficient size " + std::to_string(r.size) +
                                            " exceeds spec maximum (10)");
        case BlockError::None:
            break;
    }
    // BlockError::None, and any value outside the listed cases, fall back to the invalid-code
    // message.
    return CodecError::invalid_data("JPEG: invalid Huffman code");
}

// Each fast_ac entry packs the signed value in bits 16 and up, the run in bits 8 to 15 and the
// total bit length in the low byte. End of block is 0x80 | code length. A 0 entry means the symbol
// must take the slower path.
void build_fast_ac(HuffmanTable& table) {
    // For the MCU loop: an AC symbol whose code and value bits together fit in 11 bits is
    // decoded with one look-up (run, value and total length packed into one entry).
    for (std::uint32_t peek = 0; peek < 2048; ++peek) {
        const HuffmanTable::Entry e = table.lookup[peek];
        std::int32_t packed = 0;
        if (e.length != 0) {
            const int run = e.value >> 4;
            const int size = e.value & 15;
            if (e.value == 0x00) {
                packed = 0x80 | e.length;  // end of block
            } else if (size != 0 && size <= 10 && e.length + size <= 11) {
                // The value bits follow the code in `peek`. Example with code length 3 and size 2:
                // r = 0b10 keeps v = 2; r = 0b01 has a clear top bit, so v = 1 - 3 = -2.
                const std::uint32_t r = (peek >> (11 - e.length - size)) & ((1u << size) - 1);
                std::int32_t v = static_cast<std::int32_t>(r);
                if ((r >> (size - 1)) == 0) v -= (1 << size) - 1;
                packed = (v << 16) | (run << 8) | (e.length + size);
            }
        }
        table.fast_ac[peek] = packed;
    }
}

}  // namespace detail
}  // namespace velmora::codec
