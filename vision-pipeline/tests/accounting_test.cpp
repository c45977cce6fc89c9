/*
 * Checks the orchestrator's end-of-run bookkeeping: which deferred error a run reports when
 * inference and the prediction sink both fail, how frames skipped by decode failures and failed
 * tile parents count against the expected total, and which single log event reconciliation emits
 * for each shortfall. Each case captures log output through a layer installed only for that case's
 * scope.
 */
#include "velmora/vision-pipeline/orchestrator/accounting.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline {
namespace {

TEST(FrameAccounting, DeferredErrorPrefersInference) {
    // With only the sink message, the error is of kind Sink and its text gains the written and
    // expected frame counts, 40 of 100 here.
    auto only_logger = deferred_run_error(std::nullopt, std::string("Failed to write predictions"), 40, 100);
    ASSERT_TRUE(only_logger.has_value());
    EXPECT_EQ(only_logger->kind(), ErrorKind::Sink);
    EXPECT_EQ(only_logger->display(), "Failed to write predictions (40/100 frames written)");

    // When both messages are given, the inference message wins unchanged and the sink text is
    // dropped.
    auto both = deferred_run_error(std::string("slot 2 failed"), std::string("sink"), 40, 100);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->kind(), ErrorKind::Inference);
    EXPECT_EQ(both->display(), "slot 2 failed");

    EXPECT_FALSE(deferred_run_error(std::nullopt, std::nullopt, 100, 100).has_value());
}

TEST(FrameAccounting, TiledParentsLostToADecodeFailureAreSkippedNotLost) {
    FrameCounts counts;
    counts.expected = 10;
    counts.measurements = 8;
    counts.decode_skipped = 1;
    counts.tile_parents_failed = 1;
    // skipped() adds decode skips and failed tile parents, 1 + 1 = 2. So 8 measurements plus 2
    // skipped meets the 10 expected, and the shortfall is 0.
    EXPECT_EQ(counts.skipped(), 2u);
    EXPECT_EQ(reconcile_frames(counts, false, false), 0u);
}

TEST(FrameAccounting, ReconciliationMessages) {
    struct Case {
        const char* name;
        std::uint64_t measurements, decode_skipped;
        bool deferred, cancelled;
        std::uint64_t shortfall;
        std::optional<log::Level> level;
        const char* message;
    };
    // The shortfall is expected minus measurements minus skipped: 100 - 97 - 2 = 1 in the first
    // two cases. 101 measurements floor at 0 rather than going negative, and a deferred error
    // reports 0 and logs nothing even with 90 frames missing.
    const Case cases[] = {
        {"lost one", 97, 2, false, false, 1, log::Level::Warn, "Frame reconciliation: 1 frame(s) lost without error"},
        {"cancelled", 97, 2, false, true, 1, log::Level::Debug,
         "Frame reconciliation: run cancelled between frames; 1 frame(s) not processed"},
        {"all accounted", 98, 2, false, false, 0, std::nullopt, ""},
        {"more than expected", 101, 0, false, false, 0, std::nullopt, ""},
        {"deferred error hides shortfall", 10, 0, true, false, 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers layers({layer});
        FrameCounts counts;
        counts.expected = 100;
        counts.measurements = c.measurements;
        counts.decode_skipped = c.decode_skipped;
        EXPECT_EQ(reconcile_frames(counts, c.deferred, c.cancelled), c.shortfall);
        auto events = layer->events();
        if (!c.level) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].level, *c.level);
        EXPECT_EQ(events[0].target, "velmora_vision_pipeline::orchestrator");
        EXPECT_EQ(events[0].message, c.message);
        // A cancelled run logs its count under "unprocessed" at Debug level with no "skipped"
        // field; otherwise it is a Warn carrying "lost" and "skipped".
        const char* count_field = c.cancelled ? "unprocessed" : "lost";
        ASSERT_NE(events[0].field(count_field), nullptr);
        EXPECT_EQ(events[0].field(count_field)->to_string(), "1");
        if (!c.cancelled) {
            ASSERT_NE(events[0].field("skipped"), nullptr);
            EXPECT_EQ(events[0].field("skipped")->to_string(), "2");
        }
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
