/*
 * Tests the hybrid run-length/bit-packed encoder and decoder, and the compact Thrift writer and
 * reader. Each test encodes into a byte vector and decodes it back, comparing the result with the
 * input. It then feeds shortened or malformed buffers to the decoders and expects failure instead
 * of a read past the end.
 */
#include <gtest/gtest.h>

#include <random>

#include "../src/rle.hpp"
#include "../src/thrift.hpp"

namespace velmora::columnar::detail {
namespace {

// The hybrid encoding round-trips at every width, across run/literal boundaries that are not
// multiples of eight.
TEST(RleHybrid, RoundTripsRunsAndLiteralsAtEveryWidth) {
    std::mt19937 rng(7);
    for (int width = 0; width <= 32; ++width) {
        // The largest value that fits in `width` bits, with width 0 giving 0. For example, width 3
        // gives 7 and width 32 gives 0xffffffff.
        const std::uint64_t max = width == 0 ? 0 : (width == 32 ? 0xffffffffull : (1ull << width) - 1);
        std::vector<std::vector<std::uint32_t>> patterns;
        patterns.push_back({});
        patterns.push_back(std::vector<std::uint32_t>(1000, static_cast<std::uint32_t>(max)));  // one run
        std::vector<std::uint32_t> mixed;
        for (int k = 0; k < 40; ++k) {
            // Run lengths of 1 to 23 let run and literal boundaries fall at positions that are not
            // multiples of eight.
            const std::size_t len = rng() % 23 + 1;  // runs from 1 to 23 values
            // `max + 1` is computed in 64 bits, so at width 32 it is 2^32 rather than wrapping to
            // zero.
            const auto v = static_cast<std::uint32_t>(max == 0 ? 0 : rng() % (max + 1));
            mixed.insert(mixed.end(), len, v);
        }
        patterns.push_back(mixed);
        std::vector<std::uint32_t> literals(13);
        for (auto& v : literals) v = static_cast<std::uint32_t>(max == 0 ? 0 : rng() % (max + 1));
        patterns.push_back(literals);
        for (const auto& p : patterns) {
            std::vector<std::uint8_t> enc;
            rle_encode(p.data(), p.size(), width, enc);
            // The output is sized to the input length, so the empty pattern asks the decoder for
            // zero values.
            std::vector<std::uint32_t> dec(p.size());
            RleDecoder d(enc.data(), enc.size(), width);
            ASSERT_TRUE(d.decode(dec.data(), dec.size())) << width;
            EXPECT_EQ(dec, p) << "width " << width << " size " << p.size();
        }
    }
    // A long run costs a few bytes, not one per value.
    std::vector<std::uint8_t> levels(100000, 1), enc;
    // If packed at one bit per value, these 100000 values would take 12500 bytes. Staying under 8
    // bytes shows they became a single run.
    rle_encode(levels.data(), levels.size(), 1, enc);
    EXPECT_LT(enc.size(), 8u);
}

TEST(RleHybrid, TruncatedOrEmptyInputFails) {
    std::vector<std::uint32_t> v(100);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint32_t>(i % 5);
    std::vector<std::uint8_t> enc;
    rle_encode(v.data(), v.size(), 3, enc);
    std::vector<std::uint32_t> out(v.size());
    // Each prefix at least two bytes shorter than the full encoding, starting from the empty one,
    // must be reported as a failure.
    for (std::size_t cut = 0; cut + 1 < enc.size(); ++cut) {
        RleDecoder d(enc.data(), cut, 3);
        EXPECT_FALSE(d.decode(out.data(), out.size())) << cut;
    }
    // A zero-length run header would never make progress.
    const std::uint8_t zero_run[] = {0x00, 0x01};
    RleDecoder z(zero_run, sizeof zero_run, 1);
    EXPECT_FALSE(z.decode(out.data(), 4));
}

TEST(ThriftCompact, WritesAndSkipsNestedFields) {
    std::vector<std::uint8_t> buf;
    ThriftWriter w(buf);
    w.i32(1, -5);
    w.i64(20, 1ll << 40);  // a field-id jump beyond 15 takes the long header
    w.struct_begin(21);
    w.binary(1, "abc");
    w.boolean(2, true);
    w.struct_end();
    // A list of 20 i32 elements under field 22. The reader below skips it as a whole.
    w.list_begin(22, kTI32, 20);
    for (int i = 0; i < 20; ++i) w.elem_i32(i);
    w.i32(23, 7);
    w.stop();

    ThriftReader r(buf.data(), buf.size());
    // The same `last` is passed to every `field()` call in order, because compact headers are read
    // relative to the previous field id.
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    std::vector<std::int16_t> ids;
    std::int64_t first = 0, after = 0;
    while (r.field(last, t, id)) {
        ids.push_back(id);
        if (id == 1) {
            first = r.int_value();
        } else if (id == 23) {
            after = r.int_value();
        } else {
            // Fields 20, 21 and 22 are skipped: an i64, a nested struct with its own stop, and a
            // list.
            r.skip(t);
        }
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(ids, (std::vector<std::int16_t>{1, 20, 21, 22, 23}));
    EXPECT_EQ(first, -5);
    EXPECT_EQ(after, 7);
    // All bytes are consumed, including the final stop.
    EXPECT_EQ(r.consumed(), buf.size());

    // Every truncation is reported, never read past.
    for (std::size_t n = 0; n + 1 < buf.size(); ++n) {
        ThriftReader cut(buf.data(), n);
        std::int16_t l2 = 0, i2 = 0;
        std::uint8_t t2 = 0;
        while (cut.field(l2, t2, i2)) cut.skip(t2);
        EXPECT_FALSE(cut.ok()) << n;
    }
}

}  // namespace
}  // namespace velmora::columnar::detail
