/*
 * Checks the sizing helpers for the decode source pool and the frame channels against tables of
 * inputs and results. decode_source_shape runs on ordinary, tiny, zero and overflowing dimensions,
 * and every overflow must come back as an InvalidConfig error whose text starts with the case's
 * message. decode_source_pool_size and frame_channel_capacities are tried on small counts and on
 * counts near the uint64 maximum.
 */
#include "velmora/vision-pipeline/orchestrator/pool_sizes.hpp"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace velmora::vision_pipeline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Width is rounded up to even, height tripled and size taken as their product: 641 x 480 gives
// 642, 1440 and 642 · 1440 = 924480.
TEST(DecodeSourceShape, RoundsAndChecksEveryStep) {
    struct Case {
        std::uint64_t max_w, max_h;
        std::optional<DecodeSourceShape> expected;  // nullopt: overflow
        const char* message = "";
    };
    const Case cases[] = {
        {640, 480, DecodeSourceShape{640, 1440, 921600}},
        {641, 480, DecodeSourceShape{642, 1440, 924480}},
        {1, 1, DecodeSourceShape{2, 3, 6}},
        {0, 0, DecodeSourceShape{0, 0, 0}},
        {kMax, 1, std::nullopt, "decode source pool width overflow (even max_w)"},
        {kMax - 1, 1, std::nullopt, "decode source pool size overflow"},
        {2, kMax / 3 + 1, std::nullopt, "decode source pool height overflow (3·max_h)"},
        {2, kMax / 3, std::nullopt, "decode source pool size overflow"},
        {1ULL << 32, 1ULL << 31, std::nullopt, "decode source pool size overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.max_w << "x" << c.max_h);
        auto got = decode_source_shape(c.max_w, c.max_h);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidConfig);
            // rfind from position 0 can only match at the start, so this checks that the expected
            // message is a prefix of the display text.
            EXPECT_EQ(got.error().display().rfind(c.message, 0), 0U) << got.error().display();
        }
    }
}

TEST(PoolSizes, CountsAndCapacities) {
    // Each case here agrees with the three arguments summed plus one: 2 + 4 + 3 + 1 = 10, while
    // kMax - 2 + 1 + 1 + 1 passes the maximum and fails.
    EXPECT_EQ(decode_source_pool_size(2, 4, 3).value(), 10U);
    EXPECT_EQ(decode_source_pool_size(1, 0, 1).value(), 3U);
    EXPECT_FALSE(decode_source_pool_size(kMax, 0, 0).has_value());
    EXPECT_FALSE(decode_source_pool_size(kMax - 2, 1, 1).has_value());

    EXPECT_EQ(frame_channel_capacities(2, 4, 1, 3).value(), (FrameChannelCapacities{6, 5, 4, 7, 5}));
    // D = 0: raw_output is a rendezvous channel and decoded_output holds mask_depth items.
    EXPECT_EQ(frame_channel_capacities(1, 0, 4, 2).value(), (FrameChannelCapacities{1, 4, 0, 2, 4}));
    // decoded_output saturates; the other sums refuse to wrap.
    EXPECT_EQ(frame_channel_capacities(0, kMax - 1, 1, 5).value().decoded_output, kMax);
    EXPECT_FALSE(frame_channel_capacities(2, kMax - 1, 1, 1).has_value());
    EXPECT_FALSE(frame_channel_capacities(1, kMax - 1, 2, 1).has_value());
}

}  // namespace
}  // namespace velmora::vision_pipeline
