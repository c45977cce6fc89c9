/*
 * Loads variants of a shared library built from fake_hailort.c and checks each outcome of
 * load_hailo_profiler. An absent library is a success holding no profiler, logged as optional. A
 * missing symbol or an ABI version other than 1 is an error, and a good build loads and logs its
 * version. collect_hailo_profile is then checked for reading the HEF, converting the records, and
 * reporting create and collect statuses.
 */
#include "velmora/vision-pipeline/trace/hailo_profiler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../test_util.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline::trace {
namespace {

// Each variant is built into its own directory under VP_FAKE_HAILORT_DIR, with the same file name
// in each.
std::string fake(const char* variant) { return std::string(VP_FAKE_HAILORT_DIR) + "/" + variant + "/libvelmora_hailort.so"; }

TEST(HailoProfiler, LoadOutcomes) {
    {
        log::ScopedCapture capture;
        auto none = load_hailo_profiler(fake("absent"));
        ASSERT_TRUE(none) << none.error().display();
        // The outer result succeeds while the inner optional is empty.
        EXPECT_FALSE(none->has_value());
        ASSERT_EQ(capture->events().size(), 1u);
        EXPECT_EQ(capture->events()[0].message, "HailoRT profiler shim not found (optional)");
        EXPECT_EQ(capture->events()[0].field("lib")->text, fake("absent"));
    }
    auto missing = load_hailo_profiler(fake("nodestroy"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Symbol \"hailo_profiler_destroy\\0\" not found in " + fake("nodestroy"));
    auto v2 = load_hailo_profiler(fake("v2"));
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().display(), "HailoRT profiler shim ABI version mismatch: got 2, expected 1");
    log::ScopedCapture capture;
    auto ok = load_hailo_profiler(fake("ok"));
    ASSERT_TRUE(ok && ok->has_value());
    EXPECT_EQ(capture->messages().back(), "HailoRT profiler shim loaded (ABI v1)");
}

TEST(HailoProfiler, CollectConvertsTheShimRecords) {
    testing::TempDir dir;
    const auto hef = dir / "model.hef";
    testing::write_file(hef, "HEF bytes");
    auto loaded = load_hailo_profiler(fake("ok"));
    ASSERT_TRUE(loaded && loaded->has_value());
    // 20 is the only count the fake's collect accepts; any other gives status 11.
    auto profile = collect_hailo_profile(**loaded, hef, 20);
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->hw_latency_ms, 2.5);
    EXPECT_EQ(profile->context_count, 3);
    ASSERT_EQ(profile->contexts.size(), 3u);
    EXPECT_EQ(profile->contexts[0].name, "context_a");
    EXPECT_EQ(profile->contexts[0].index, 1);
    EXPECT_EQ(profile->contexts[0].duration_ms, 1.5);
    // The second record has no name, so it is named by its position, 1, not its index field, 2.
    EXPECT_EQ(profile->contexts[1].name, "context_1");  // unnamed: by position
    EXPECT_EQ(profile->contexts[1].extra_i64, -4);
    // The 0xff byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(profile->contexts[2].name, "bad\xEF\xBF\xBD");  // invalid UTF-8 replaced

    // A missing HEF fails with a read error before the shim is called.
    const auto unreadable = collect_hailo_profile(**loaded, dir / "missing.hef", 20);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(), "Failed to read HEF: " + (dir / "missing.hef").string());

    auto create_fails = load_hailo_profiler(fake("createfail"));
    ASSERT_TRUE(create_fails && create_fails->has_value());
    EXPECT_EQ(collect_hailo_profile(**create_fails, hef, 20).error().display(), "hailo_profiler_create failed (status=7)");
    auto collect_fails = load_hailo_profiler(fake("collectfail"));
    ASSERT_TRUE(collect_fails && collect_fails->has_value());
    EXPECT_EQ(collect_hailo_profile(**collect_fails, hef, 20).error().display(), "hailo_profiler_collect failed (status=5)");
}

}  // namespace
}  // namespace velmora::vision_pipeline::trace
