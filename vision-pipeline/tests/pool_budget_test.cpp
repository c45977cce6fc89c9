/*
 * Checks the buffer-pool memory budget. pool_bytes adds up every pool in a PoolDemand, saturating
 * at the uint64 maximum. check_pools_fit compares that total with MemAvailable from a given root's
 * proc/meminfo. session_pool_demand builds the demand from a session config, an engine and the
 * picture extent. demand_of gives the first two tests one demand shape, varied only by decode
 * buffer count and size.
 */
#include "velmora/vision-pipeline/orchestrator/pool_budget.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "test_util.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1ULL << 20;

/// A root whose proc/meminfo holds `text`.
void write_meminfo(const TempDir& root, const std::string& text) {
    fs::create_directories(root / "proc");
    testing::write_file(root / "proc" / "meminfo", text);
}

// Setting capture to buffers − 4 makes decode_buffers equal capture + inference + preprocess + 1,
// the sum session_pool_demand uses; buffers must be at least 4 or the unsigned subtraction wraps.
// With 1 MiB buffers the total is buffers MiB plus 2 input and 3 output one-MiB sets.
PoolDemand demand_of(std::uint64_t buffers, std::uint64_t buffer_bytes) {
    PoolDemand d;
    d.capture_depth = buffers - 4;
    d.inference_depth = 2;
    d.preprocess_depth = 1;
    d.decode_buffers = buffers;
    d.decode_buffer = DecodeSourceShape{1024, 1024, buffer_bytes};
    d.max_width = 1024;
    d.max_height = 341;
    d.input_sets = 2;
    d.input_set_bytes = kMiB;
    d.output_sets = 3;
    d.output_set_bytes = kMiB;
    d.largest_image = ImageSize{"/pictures/wide.jpg", 1024, 300};
    return d;
}

TEST(PoolBudget, TotalSumsEveryPoolAndSaturates) {
    // 10 decode buffers of 1 MiB plus 2 + 3 one-MiB engine sets give 15 MiB.
    EXPECT_EQ(pool_bytes(demand_of(10, kMiB)), 15 * kMiB);
    EXPECT_EQ(pool_bytes(PoolDemand{}), 0U);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // 100004 buffers of kMax/1000 bytes overflow, so the sum clamps to kMax.
    EXPECT_EQ(pool_bytes(demand_of(100004, kMax / 1000)), kMax);
    PoolDemand outputs = demand_of(5, 0);
    outputs.output_set_bytes = kMax;
    // One overflowing pool is enough to saturate the total.
    EXPECT_EQ(pool_bytes(outputs), kMax);
}

TEST(PoolBudget, RefusesPoolsAboveMemAvailable) {
    const std::string meminfo =
        "MemTotal:        2097152 kB\nMemFree:          524288 kB\nMemAvailable:    1048576 kB\n";
    struct Case {
        const char* name;
        std::string meminfo;  // empty: no proc/meminfo at all
        std::uint64_t buffers;
        bool fits;
    };
    const Case cases[] = {
        {"well below", meminfo, 100, true},
        // 1019 buffers + 5 MiB of engine sets: exactly the 1 GiB available.
        {"exactly available", meminfo, 1019, true},
        {"one buffer over", meminfo, 1020, false},
        {"huge depth", meminfo, 100004, false},
        {"no MemAvailable line", "MemTotal:        2097152 kB\n", 100004, true},
        {"no meminfo", "", 100004, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // Whether the file or only its MemAvailable line is missing, the check passes whatever the
        // demand.
        if (!c.meminfo.empty()) write_meminfo(root, c.meminfo);
        auto fits = check_pools_fit(demand_of(c.buffers, kMiB), root.path());
        if (c.fits) {
            EXPECT_TRUE(fits.has_value()) << fits.error().display();
            continue;
        }
        ASSERT_FALSE(fits.has_value());
        EXPECT_EQ(fits.error().kind(), ErrorKind::InvalidConfig);
        const std::string& text = fits.error().display();
        EXPECT_TRUE(text.starts_with("Failed to fit the buffer pools in the memory available: they need ")) << text;
        // The available figure is shown to one decimal in binary units, naming the meminfo line it
        // came from.
        EXPECT_NE(text.find(", 1.0 GiB is available (MemAvailable)"), std::string::npos) << text;
        // The message traces the decode buffer count back to the three depth flags and the largest
        // picture, so the reader knows what to lower.
        const std::string depths = "--capture-depth " + std::to_string(c.buffers - 4) +
                                   ", --inference-depth 2 and --preprocess-depth 1 make " + std::to_string(c.buffers) +
                                   " decode buffers of 1.0 MiB each, sized for pictures up to 1024\u00d7341 (the "
                                   "largest is /pictures/wide.jpg, 1024\u00d7300)";
        EXPECT_NE(text.find(depths), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("lower these depths, or leave out the largest pictures with VELMORA_MAX_IMAGE_PIXELS"))
            << text;
    }
}

TEST(PoolBudget, SessionDemandFollowsTheRunsDepthsAndEngine) {
    testing::FakeEngine engine;  // input 1×3×640×640 U8, one slot, depth up to 8
    engine.outputs = {{{1, 84, 8400}, tensor::ElementType::F32, std::nullopt}, {{1, 32, 160, 160}, tensor::ElementType::U8, std::nullopt}};
    SessionConfig config;
    config.model_path = "model.onnx";
    config.capture_depth = 100000;
    config.preprocess_depth = 3;
    const BoundedExtent extent{22, 1279, 960};

    // 1279 rounds up to 1280 and 960 triples to 2880; at one byte per element each decode buffer
    // is 1280·2880 bytes.
    auto d = session_pool_demand(config, engine, extent, ImageSize{"/p/a.jpg", 1279, 900});
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->capture_depth, 100000U);
    EXPECT_EQ(d->inference_depth, 2U);  // max(2, slots) when not configured
    EXPECT_EQ(d->preprocess_depth, 3U);
    // Capture, inference and preprocess depths plus one.
    EXPECT_EQ(d->decode_buffers, 100000U + 2 + 3 + 1);
    EXPECT_EQ(d->decode_buffer, (DecodeSourceShape{1280, 2880, 1280ULL * 2880}));
    EXPECT_EQ(d->input_sets, 2U);
    // 3·640·640 U8 elements at one byte each; the batch dimension of 1 adds nothing.
    EXPECT_EQ(d->input_set_bytes, 3U * 640 * 640);
    EXPECT_EQ(d->output_sets, 3U);  // batch + D
    // 84·8400 F32 values at 4 bytes plus 32·160·160 U8 bytes.
    EXPECT_EQ(d->output_set_bytes, 84U * 8400 * 4 + 32U * 160 * 160);
    ASSERT_TRUE(d->largest_image.has_value());
    EXPECT_EQ(d->largest_image->path, "/p/a.jpg");

    config.inference_depth = 20;  // clamped to the engine's 8
    EXPECT_EQ(session_pool_demand(config, engine, extent, std::nullopt)->inference_depth, 8U);

    // The decode buffer checks stay in force.
    auto overflow = session_pool_demand(config, engine, BoundedExtent{1, 2, std::numeric_limits<std::uint64_t>::max() / 3 + 1},
                                        std::nullopt);
    // (max/3 + 1)·3 exceeds uint64, so the demand fails with the decode height overflow error.
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().display(), "decode source pool height overflow (3\u00b7max_h)");
}

}  // namespace
}  // namespace velmora::vision_pipeline
