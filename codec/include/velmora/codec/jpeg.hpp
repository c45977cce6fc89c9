#pragma once

// The codec's own baseline JPEG decoder: marker parsing, entropy decoding, the integer inverse
// DCT and the MCU loop that writes Grey or semi-planar YCbCr rows into a caller's buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "velmora/codec/error.hpp"
#include "velmora/tensor/format.hpp"

namespace velmora::codec {

/// Zigzag position k of a block in the stream -> natural (row-major) index.
extern const std::array<std::uint8_t, 64> kZigzag;

/// One frame component.
struct JpegComponent {
    std::uint8_t h = 1;   ///< horizontal sampling factor, 1..4
    std::uint8_t v = 1;   ///< vertical sampling factor, 1..4
    std::uint8_t id = 0;  ///< identifier from the frame header
    std::uint8_t tq = 0;  ///< quantisation table slot, 0..3
    std::uint8_t td = 0;  ///< DC Huffman slot named by the latest scan (0..15 as read)
    std::uint8_t ta = 0;  ///< AC Huffman slot named by the latest scan (0..15 as read)
};

/// A canonical Huffman table with an 11-bit lookup and a slow path up to 16 bits.
struct HuffmanTable {
    struct Entry {
        std::uint8_t value = 0;
        std::uint8_t length = 0;  ///< 0: no code of 11 bits or fewer starts with these bits
    };
    std::array<Entry, 2048> lookup{};
    std::vector<std::uint8_t> values;
    std::array<std::int32_t, 17> maxcode{};  ///< index l = code length 1..16; -1 when none
    std::array<std::int32_t, 17> delta{};    ///< index l = code length 1..16
    /// AC symbols whose code and value bits fit in 11 bits, decoded in one look-up:
    /// value << 16 | run << 8 | total bits, or 0x80 | code bits for end of block; 0 when the slow
    /// way is needed.
    std::array<std::int32_t, 2048> fast_ac{};
};

/// Builds a table from the 16 DHT counts and the symbol values. Fails with "DHT: fewer values
/// than count sum", or "DHT: over-subscribed code lengths" when the counts ask for more codes of
/// a length than it can hold.
std::expected<HuffmanTable, CodecError> build_huffman_table(std::span<const std::uint8_t, 16> counts,
                                                            std::span<const std::uint8_t> values);

/// The parsed header of a baseline JPEG, up to and including the first start-of-scan header.
struct JpegHeader {
    std::vector<JpegComponent> components;  ///< frame order; 1 or 3 entries
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t max_h = 1;
    std::uint8_t max_v = 1;
    std::array<std::optional<HuffmanTable>, 4> dc_tables;
    std::array<std::optional<HuffmanTable>, 4> ac_tables;
    std::array<std::array<std::uint16_t, 64>, 4> quant_tables;  ///< natural order
    std::optional<std::vector<std::uint8_t>> exif;              ///< "Exif\0\0" included
    std::size_t scan_start = 0;                                 ///< first entropy-coded byte
    std::uint16_t restart_interval = 0;
    /// Frame indices of the components of the first scan, in scan order.
    std::vector<std::uint8_t> scan_components;

    JpegHeader();
};

/// Reads the marker segments from SOI up to and including the first SOS. Accepts baseline
/// sequential 8-bit frames with 1 or 3 components; refuses every other kind.
std::expected<JpegHeader, CodecError> parse_markers(std::span<const std::uint8_t> data);

/// Bit reader over entropy-coded data: byte unstuffing, stops at markers, zero bits past the end.
class BitReader {
  public:
    BitReader(std::span<const std::uint8_t> data, std::size_t position)
        : data_(data.data()), size_(data.size()), position_(position) {}

    /// Tops the buffer up to more than 56 bits where data allows.
    void refill() noexcept;
    /// The next `n` bits (1..16) without consuming them.
    std::uint32_t peek(int n) noexcept {
        if (count_ < n) refill();
        return static_cast<std::uint32_t>(buffer_ >> (64 - n));
    }
    void consume(int n) noexcept {
        buffer_ <<= n;
        count_ -= n;
        // Past the end of the data or at a marker no more bits arrive: what remains are zeros.
        if (count_ < 0) [[unlikely]] {
            count_ = 0;
            starved_ = true;
        }
    }
    std::uint32_t bits(int n) noexcept {
        const std::uint32_t v = peek(n);
        consume(n);
        return v;
    }
    /// Drops the buffered bits and moves past the next restart marker. True when one was found.
    bool resync_restart() noexcept;

    std::size_t position() const noexcept { return position_; }
    int count() const noexcept { return count_; }
    std::uint64_t buffer() const noexcept { return buffer_; }
    /// True once more bits were consumed than the data held (the scan ended early or broke off
    /// at a marker): everything decoded since came from zero bits.
    bool starved() const noexcept { return starved_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_;
    std::uint64_t buffer_ = 0;
    int count_ = 0;
    bool starved_ = false;
};

inline void BitReader::refill() noexcept {
    if (count_ > 56) return;
    // Whole bytes at once when the next eight hold no 0xFF (so no stuffing and no marker).
    if (position_ + 8 <= size_) {
        const std::uint8_t* p = data_ + position_;
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word = (word << 8) | p[i];
        const std::uint64_t inverted = ~word;
        const bool has_ff = ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
        if (!has_ff) {
            const int take = (64 - count_) >> 3;
            const std::uint64_t bytes = take == 8 ? word : word & (~0ull << (64 - 8 * take));
            buffer_ |= bytes >> count_;
            count_ += 8 * take;
            position_ += static_cast<std::size_t>(take);
            return;
        }
    }
    while (count_ <= 56) {
        if (position_ >= size_) return;
        std::uint8_t b = data_[position_];
        if (b == 0xFF) {
            if (position_ + 1 >= size_) {
                ++position_;
                return;
            }
            if (data_[position_ + 1] != 0x00) return;  // a marker: stays visible
            position_ += 2;
        } else {
            ++position_;
        }
        buffer_ |= std::uint64_t{b} << (56 - count_);
        count_ += 8;
    }
}

/// One Huffman symbol; fails with "JPEG: invalid Huffman code".
std::expected<std::uint8_t, CodecError> decode_huffman(const HuffmanTable& table, BitReader& reader);

/// Decodes one block into `block` (natural order, dequantised). Returns whether any AC
/// coefficient is non-zero, or the entropy error.
std::expected<bool, CodecError> decode_block(const HuffmanTable& dc, const HuffmanTable& ac,
                                             const std::array<std::uint16_t, 64>& quant, BitReader& reader,
                                             std::int32_t& predictor, std::int32_t* block);

/// The accurate integer inverse DCT: 8 rows of 8 samples at `out`, rows `stride` bytes apart.
void idct_8x8(const std::int32_t* coefficients, std::uint8_t* out, std::size_t stride) noexcept;
/// The scalar form of `idct_8x8`; the dispatched one gives identical samples.
void idct_8x8_scalar(const std::int32_t* coefficients, std::uint8_t* out, std::size_t stride) noexcept;
/// `idct_8x8` for a block whose non-zero AC coefficients lie in the rows of `row_mask` and the
/// columns of `col_mask` (bit r = row r): a block with one coefficient row or column takes a
/// shortcut with identical samples.
void idct_8x8_sparse(const std::int32_t* coefficients, std::uint8_t* out, std::size_t stride,
                     unsigned row_mask, unsigned col_mask) noexcept;
/// Fills 8 rows of 8 samples with what `idct_8x8` gives for a block with only a DC value.
void fill_dc_block(std::int32_t dc, std::uint8_t* out, std::size_t stride) noexcept;

/// Per-component sample planes kept from image to image; only ever grown.
struct JpegScratch {
    std::vector<std::vector<std::uint8_t>> planes;
};

/// Decodes the whole image into `dst` (the tensor's whole mapped buffer) as Grey, Nv12, Nv16
/// or Nv24 at `stride` bytes per row. Every write stays inside `dst_len`. Returns how many rows
/// were decoded from the data: the height, or fewer when the entropy-coded data ran out early
/// (the rows after them are still written, decoded from zero bits).
std::expected<std::size_t, CodecError> mcu_loop(std::span<const std::uint8_t> data, const JpegHeader& header,
                                                JpegScratch& scratch, std::uint8_t* dst, std::size_t dst_len,
                                                std::size_t stride, tensor::PixelFormat format);

/// The output format of a header: Grey for 1 component; Nv24, Nv16 or Nv12 for 3.
std::expected<tensor::PixelFormat, CodecError> jpeg_output_format(const JpegHeader& header);

}  // namespace velmora::codec
