#include "velmora/vision-pipeline/trace/proto_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::vision_pipeline::trace {
namespace {

// A reference encoder built by concatenation (lengths known up front), to compare against.
std::string ref_varint(std::uint64_t v) {
    std::string out;
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v != 0);
    return out;
}
std::string ref_len(std::uint32_t field, const std::string& body) {
    return ref_varint((field << 3) | 2) + ref_varint(body.size()) + body;
}
std::string as_string(const ProtoWriter& w) {
    const auto b = w.bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(ProtoWriter, VarintFieldsMatchReferenceEncoding) {
    struct Case {
        std::uint32_t field;
        std::uint64_t value;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {1, 0, std::string("\x08\x00", 2)},
        {1, 127, "\x08\x7f"},
        {1, 128, "\x08\x80\x01"},
        {2, 300, "\x10\xac\x02"},
        {15, 1, "\x78\x01"},
        {16, 1, "\x80\x01\x01"},  // first field needing a two-byte tag
        {60, 5, "\xe0\x03\x05"},
        {1, ~std::uint64_t{0}, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
        // A negative int64 is its two's complement as u64: ten bytes, never zig-zag.
        {4, static_cast<std::uint64_t>(std::int64_t{-1}), "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 32> buf{};
        ProtoWriter w(buf);
        w.varint_field(c.field, c.value);
        EXPECT_FALSE(w.overflowed());
        EXPECT_EQ(as_string(w), c.bytes) << c.field << " " << c.value;
    }
}

TEST(ProtoWriter, FixedAndDoubleAreLittleEndian) {
    std::array<std::uint8_t, 32> buf{};
    ProtoWriter w(buf);
    w.double_field(5, 1.0);
    EXPECT_EQ(as_string(w), std::string("\x29\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));
}

TEST(ProtoWriter, NestedLengthsAreBackfilledMinimally) {
    // Body sizes around each varint boundary of the length: the body is shifted when the length
    // outgrows its one reserved byte, and the bytes equal a canonical encoder's.
    for (const std::size_t body : {0u, 1u, 126u, 127u, 128u, 129u, 300u, 16383u, 16384u, 70000u}) {
        const std::string payload(body >= 2 ? body - 2 : 0, 'x');  // bytes field overhead 2..4
        std::vector<std::uint8_t> buf(body + 64);
        ProtoWriter w(buf);
        const auto outer = w.begin(1);
        if (body > 0) w.bytes_field(2, payload);
        w.end(outer);
        ASSERT_FALSE(w.overflowed());
        const std::string inner = body > 0 ? ref_len(2, payload) : std::string();
        EXPECT_EQ(as_string(w), ref_len(1, inner)) << body;
    }
}

TEST(ProtoWriter, GrowthOfAnInnerMessageCarriesTheOuterAlong) {
    // Three levels; the innermost crosses 128 bytes, which pushes both enclosing lengths to two
    // bytes. Fields after the nested message must land after the shifted body.
    std::vector<std::uint8_t> buf(1024);
    ProtoWriter w(buf);
    const auto a = w.begin(1);
    w.varint_field(8, 42);
    const auto b = w.begin(11);
    const auto c = w.begin(4);
    w.bytes_field(6, std::string(150, 'q'));
    w.end(c);
    w.varint_field(9, 3);
    w.end(b);
    w.end(a);
    ASSERT_FALSE(w.overflowed());
    const std::string ann = ref_len(6, std::string(150, 'q'));
    const std::string event = ref_len(4, ann) + ref_varint(9 << 3) + ref_varint(3);
    const std::string packet = ref_varint(8 << 3) + ref_varint(42) + ref_len(11, event);
    EXPECT_EQ(as_string(w), ref_len(1, packet));
}

TEST(ProtoWriter, ReportsOverflowInsteadOfWritingPastTheBuffer) {
    struct Case {
        std::size_t capacity;
        bool overflows;
    };
    // The message below needs tag 1 + length 2 + (tag 1 + length 2 + 130) = 136 bytes.
    for (const Case c : {Case{0, true}, Case{10, true}, Case{135, true}, Case{136, false}}) {
        std::vector<std::uint8_t> buf(c.capacity + 8, 0xEE);
        ProtoWriter w(std::span<std::uint8_t>(buf.data(), c.capacity));
        const auto n = w.begin(1);
        w.bytes_field(2, std::string(130, 'z'));
        w.end(n);
        EXPECT_EQ(w.overflowed(), c.overflows) << c.capacity;
        for (std::size_t i = c.capacity; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "wrote past " << c.capacity;
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline::trace
