// Huffman tables, the bit reader, block decoding and the inverse DCT.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "jpeg_internal.hpp"
#include "velmora/codec/jpeg.hpp"

namespace velmora::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// Writes bits most significant first, stuffs 0x00 after every 0xFF and pads with one bits.
class BitWriter {
  public:
    // Appends the low n bits of value, most significant first, flushing each completed byte.
    void put(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((value >> i) & 1));
            if (++bits_ == 8) flush_byte();
        }
    }
    // Pads the last partial byte with one bits; a padded byte that comes out 0xFF also gets its
    // stuffed 0x00.
    Bytes finish() {
        while (bits_ != 0) put(1, 1);
        return out_;
    }

  private:
    // Stuffing 0x00 after a data 0xFF keeps the reader from taking it for a marker.
    void flush_byte() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0x00);
        acc_ = 0;
        bits_ = 0;
    }
    Bytes out_;
    std::uint8_t acc_ = 0;
    int bits_ = 0;
};

// Builds a table and flags failure; a default table is returned so the test body keeps running.
HuffmanTable table(std::array<std::uint8_t, 16> counts, const Bytes& values) {
    auto t = build_huffman_table(counts, values);
    EXPECT_TRUE(t.has_value());
    return t ? *t : HuffmanTable{};
}

// DC: 16 symbols 0..15 as 4-bit codes (code = symbol). AC: every symbol as an 8-bit code equal to
// its index in `ac_symbols`.
HuffmanTable dc_table() {
    Bytes v;
    for (int i = 0; i < 16; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return table({0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, v);
}
// Each symbol byte holds a run in the high nibble and a size in the low: EOB, ZRL, size 1, run 15
// size 1, size 11 (beyond the limit), run 1 size 0 and size 2.
const Bytes kAcSymbols = {0x00, 0xF0, 0x01, 0xF1, 0x0B, 0x10, 0x02};
// Seven codes of length 8, so in canonical order symbol i gets code i.
HuffmanTable ac_table() {
    return table({0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(kAcSymbols.size()), 0, 0, 0, 0, 0, 0, 0, 0},
                 kAcSymbols);
}
// Returns a symbol's 8-bit code, or 0xFF for a symbol not in the table.
std::uint32_t ac(std::uint8_t symbol) {
    for (std::size_t i = 0; i < kAcSymbols.size(); ++i) {
        if (kAcSymbols[i] == symbol) return static_cast<std::uint32_t>(i);
    }
    return 0xFF;
}

// Counts give one 2-bit code, five 3-bit codes and one each of lengths 4 to 9. maxcode is the last
// code of each length, −1 where there is none: codes 010 to 110 make 6 at length 3, and 111111110
// is 510 at length 9.
TEST(Huffman, StandardLuminanceDcTable) {
    const Bytes values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const auto t = table({0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, values);
    for (int l : {1, 10, 11, 12, 13, 14, 15, 16}) EXPECT_EQ(t.maxcode[l], -1) << l;
    EXPECT_EQ(t.maxcode[2], 0);
    EXPECT_EQ(t.maxcode[3], 6);
    EXPECT_EQ(t.maxcode[9], 510);
    // Code 00 (length 2) is symbol 0; 111111110 (length 9) is symbol 11; 11111111111 has no code.
    EXPECT_EQ(t.lookup[0].value, 0);
    EXPECT_EQ(t.lookup[0].length, 2);
    // The lookup is indexed by the next 11 bits: 0b11111111000 is the 9-bit code followed by two
    // zeros.
    EXPECT_EQ(t.lookup[0b11111111000 >> 0].value, 11);
    EXPECT_EQ(t.lookup[0b11111111000].length, 9);
    EXPECT_EQ(t.lookup[2047].length, 0);
    int covered = 0;
    for (const auto& e : t.lookup) covered += e.length != 0;
    EXPECT_EQ(covered, 2044);  // every 11-bit prefix except the four beginning with nine ones
}

TEST(Huffman, SixteenBitCodesTakeTheSlowPathAndUnknownPatternsFail) {
    // One code of length 1 (symbol 7) and one of length 16 (symbol 9): 0 and 1000000000000000.
    const auto t = table({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {7, 9});
    BitWriter w;
    w.put(0b1000000000000000, 16);
    w.put(0, 1);
    w.put(0b1100000000000000, 16);
    // The stream holds symbol 9's code, then symbol 7's code, then sixteen bits starting 11 that
    // no code matches.
    const Bytes data = w.finish();
    BitReader r(data, 0);
    EXPECT_EQ(decode_huffman(t, r).value(), 9);
    EXPECT_EQ(decode_huffman(t, r).value(), 7);
    auto bad = decode_huffman(t, r);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid image data: JPEG: invalid Huffman code");
    // Counts summing to 2 with only one value are refused.
    EXPECT_EQ(build_huffman_table(std::array<std::uint8_t, 16>{2}, Bytes{1}).error().display(),
              "invalid image data: DHT: fewer values than count sum");
}

TEST(BitReader, UnstuffsStopsAtMarkersAndReadsZerosPastThem) {
    const Bytes data = {0xFF, 0x00, 0x12, 0xFF, 0xD9, 0x77};
    BitReader r(data, 0);
    // FF 00 reads as a single 0xFF; FF D9 is a marker, so reading stops there and further bits
    // read as zeros without moving the position.
    EXPECT_EQ(r.bits(8), 0xFFu);
    EXPECT_EQ(r.bits(8), 0x12u);
    EXPECT_EQ(r.position(), 3u);  // on the marker's 0xFF
    EXPECT_EQ(r.bits(16), 0u);
    EXPECT_EQ(r.position(), 3u);

    // Restart: the buffer starts afresh after the RST, whatever its number.
    const Bytes rst = {0xAB, 0xFF, 0xD3, 0xC4, 0x10};
    BitReader a(rst, 0);
    EXPECT_EQ(a.bits(4), 0xAu);
    // resync_restart drops the 4 unread bits of 0xAB and skips FF D3, so reading resumes at 0xC4.
    EXPECT_TRUE(a.resync_restart());
    EXPECT_EQ(a.bits(8), 0xC4u);
    // No restart marker before another marker: position stays on that marker.
    const Bytes none = {0x01, 0x02, 0xFF, 0xD9};
    BitReader b(none, 0);
    EXPECT_FALSE(b.resync_restart());
    EXPECT_EQ(b.position(), 2u);
}

struct BlockCase {
    std::string name;
    std::function<void(BitWriter&)> write;
    std::string error;  // empty: decodes
};

// coefficients writes n size-1 values at positions 1 to n; DC symbol 0 carries no diff bits. After
// 47 values the next position is 48, and ZRL fills 48–63 exactly; after 48 it starts at 49 and
// would reach 64, and run 15 at 49 puts a value at 64, both past the 64-entry block.
TEST(BlockDecode, LimitsAndTheirTexts) {
    const auto dc = dc_table();
    const auto act = ac_table();
    const auto coefficients = [](BitWriter& w, int n) {
        for (int i = 0; i < n; ++i) {
            w.put(ac(0x01), 8);
            w.put(1, 1);
        }
    };
    const std::vector<BlockCase> cases = {
        {"DC size 12", [](BitWriter& w) { w.put(12, 4); }, "invalid image data: JPEG: DC size > 11"},
        {"AC size 11",
         [](BitWriter& w) {
             w.put(0, 4);
             w.put(ac(0x0B), 8);
         },
         "invalid image data: JPEG: AC coefficient size 11 exceeds spec maximum (10)"},
        {"ZRL at 48 ends the block",
         [&](BitWriter& w) {
             w.put(0, 4);
             coefficients(w, 47);
             w.put(ac(0xF0), 8);
         },
         ""},
        {"ZRL at 49",
         [&](BitWriter& w) {
             w.put(0, 4);
             coefficients(w, 48);
             w.put(ac(0xF0), 8);
         },
         "invalid image data: JPEG: AC run past end"},
        {"run 15 at 49",
         [&](BitWriter& w) {
             w.put(0, 4);
             coefficients(w, 48);
             w.put(ac(0xF1), 8);
             w.put(1, 1);
         },
         "invalid image data: JPEG: AC coefficient past end"},
        {"EOB",
         [&](BitWriter& w) {
             w.put(0, 4);
             w.put(ac(0x00), 8);
         },
         ""},
    };
    std::array<std::uint16_t, 64> q;
    // Unit quantisation leaves decoded values unchanged.
    q.fill(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        c.write(w);
        const Bytes data = w.finish();
        BitReader r(data, 0);
        std::int32_t pred = 0;
        std::int32_t block[64];
        auto got = decode_block(dc, act, q, r, pred, block);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().display();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.error);
        }
    }
}

// Quantiser entry i is i + 1. The DC diff +5 moves the predictor from 10 to 15, and block[0] holds
// the dequantised predictor, not the diff. Bits 01 at size 2 decode to −2. The second block's diff
// −3 gives 12, and its zero at zigzag 3 shows the block is cleared each call. The flag is true for
// the block with an AC value and false for the DC-only one.
TEST(BlockDecode, DcPredictionDequantisationAndZigzag) {
    const auto dc = dc_table();
    const auto act = ac_table();
    std::array<std::uint16_t, 64> q;
    for (int i = 0; i < 64; ++i) q[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i + 1);
    BitWriter w;
    w.put(3, 4);
    w.put(0b101, 3);     // DC diff +5
    w.put(ac(0x10), 8);  // run 1 without a value: skips positions 1 and 2
    w.put(ac(0x02), 8);
    w.put(0b01, 2);  // value -2 at zigzag position 3
    w.put(ac(0x00), 8);
    w.put(2, 4);
    w.put(0b00, 2);  // second block: DC diff -3
    w.put(ac(0x00), 8);
    const Bytes data = w.finish();
    BitReader r(data, 0);
    std::int32_t pred = 10;
    std::int32_t block[64];
    auto first = decode_block(dc, act, q, r, pred, block);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    EXPECT_EQ(pred, 15);
    EXPECT_EQ(block[0], 15 * 1);
    EXPECT_EQ(block[kZigzag[1]], 0);
    EXPECT_EQ(block[kZigzag[2]], 0);
    EXPECT_EQ(block[kZigzag[3]], -2 * q[kZigzag[3]]);
    auto second = decode_block(dc, act, q, r, pred, block);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_EQ(pred, 12);
    EXPECT_EQ(block[kZigzag[3]], 0);
}

// 3000 random blocks compare the dispatched and sparse IDCT forms against the scalar one: mode 0
// small values scaled ×8 in the first ten, mode 1 a scattered quarter scaled ×16, mode 2 the full
// int32 range.
TEST(Idct, DispatchedFormMatchesScalarAndDcFillMatchesTransform) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(-1024, 1023);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    for (int trial = 0; trial < 3000; ++trial) {
        std::int32_t block[64] = {};
        const int mode = trial % 3;
        for (int i = 0; i < 64; ++i) {
            if (mode == 0) block[i] = small(rng) * (i < 10 ? 8 : 1);
            if (mode == 1 && rng() % 4 == 0) block[i] = small(rng) * 16;
            if (mode == 2) block[i] = any(rng);  // wrap-around must agree too
        }
        // Sparse blocks: only row 0 or only column 0 beside the DC, for the shortcut forms.
        unsigned rows = 0, cols = 0;
        if (trial % 5 == 3) {
            for (int i = 8; i < 64; ++i) block[i] = 0;
        } else if (trial % 5 == 4) {
            for (int i = 0; i < 64; ++i) {
                if (i % 8 != 0) block[i] = 0;
            }
        }
        // rows and cols are bitmasks of the rows and columns holding a nonzero coefficient other
        // than the DC, which is what the sparse form is given.
        for (int i = 1; i < 64; ++i) {
            if (block[i] != 0) {
                rows |= 1u << (i / 8);
                cols |= 1u << (i % 8);
            }
        }
        // Output rows 11 bytes apart, not 8, check that each form honours the stride.
        std::uint8_t a[8 * 11], b[8 * 11], s[8 * 11];
        idct_8x8(block, a, 11);
        idct_8x8_scalar(block, b, 11);
        idct_8x8_sparse(block, s, 11, rows, cols);
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c) {
                ASSERT_EQ(a[r * 11 + c], b[r * 11 + c]) << trial << " " << r << "," << c;
                ASSERT_EQ(s[r * 11 + c], b[r * 11 + c]) << "sparse " << trial << " " << r << "," << c;
            }
        }
    }
    // DC-only blocks, including values that clamp, must give the same pixels through fill_dc_block
    // as through the full transform.
    for (std::int32_t dc : {-1024, -1023, -9, -5, -4, -1, 0, 3, 4, 8, 1016, 1020, 2040, 8000}) {
        std::int32_t block[64] = {};
        block[0] = dc;
        std::uint8_t full[64], fill[64];
        idct_8x8(block, full, 8);
        fill_dc_block(dc, fill, 8);
        EXPECT_EQ(0, std::memcmp(full, fill, 64)) << dc;
    }
    // A DC-only output is DC/8 + 128: −1024 gives 0 and 8 gives 129.
    std::uint8_t out[64];
    fill_dc_block(-1024, out, 8);
    EXPECT_EQ(out[0], 0);
    fill_dc_block(8, out, 8);
    EXPECT_EQ(out[63], 129);
}

}  // namespace
}  // namespace velmora::codec
