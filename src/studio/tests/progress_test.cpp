// Progress reports of a Studio run: the percentages, the heartbeat's reports and its stop, the
// 5-second rule of stage reports, and the texts shown at a session's end.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "studio/progress.hpp"

namespace velmora::studio {
namespace {

namespace vp = velmora::vision_pipeline;
using namespace std::chrono_literals;

// Nonzero progress below one percent reports 1 (3/1000); otherwise the integer part is used
// (20/1000 gives 2). The last case, near the uint64 limit, checks that the result stays 99 and
// never reaches 100.
TEST(ProgressPercent, NeverZeroOnceStartedNeverHundred) {
    struct Case {
        std::uint64_t done, total;
        std::uint8_t percent;
    };
    const Case cases[] = {{3, 1000, 1},  {9, 1000, 1},   {10, 1000, 1},          {11, 1000, 1},
                          {20, 1000, 2}, {999, 1000, 99}, {500, 1000, 50},
                          {~std::uint64_t{0} - 1, ~std::uint64_t{0}, 99}};
    for (const auto& c : cases) {
        EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
    }
}

// A report exists only while frames remain and the total is known. 0/100 still reports, with 0
// percent, while a done run (1000/1000) and a zero total give none; `percent` is unused in those
// cases.
TEST(HeartbeatReport, FramesMessageAndNothingWhenDoneOrUnknown) {
    struct Case {
        std::uint64_t done, total;
        const char* message;  // nullptr: no report
        std::uint8_t percent;
    };
    const Case cases[] = {{0, 100, "0/100 frames", 0}, {3, 1000, "3/1000 frames", 1},
                          {999, 1000, "999/1000 frames", 99}, {1000, 1000, nullptr, 0},
                          {5, 0, nullptr, 0}, {0, 0, nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        const auto report = heartbeat_report("v-1f", c.done, c.total);
        ASSERT_EQ(report.has_value(), c.message != nullptr);
        if (!report) continue;
        EXPECT_EQ(report->session_id, "v-1f");
        EXPECT_EQ(report->message, c.message);
        EXPECT_EQ(report->percent, c.percent);
    }
}

// The window counts from the last due report, not from t0: 9s is only 4s after the report at 5s,
// so the next one waits until 10s.
TEST(StageThrottle, OneReportPerFiveSecondsAndNoneAtTheEnds) {
    const StageThrottle::Clock::time_point t0{};
    StageThrottle throttle;
    EXPECT_FALSE(throttle.due(0, 10, t0));   // nothing done
    EXPECT_FALSE(throttle.due(10, 10, t0));  // complete
    EXPECT_FALSE(throttle.due(3, 0, t0));    // unknown total
    EXPECT_TRUE(throttle.due(1, 10, t0));
    EXPECT_FALSE(throttle.due(2, 10, t0 + 4999ms));
    // A time earlier than the last report is not due, so a clock read out of order does not
    // trigger a report.
    EXPECT_FALSE(throttle.due(2, 10, t0 - 1s));  // the clock read earlier
    EXPECT_TRUE(throttle.due(3, 10, t0 + 5s));
    EXPECT_FALSE(throttle.due(4, 10, t0 + 9s));
    EXPECT_TRUE(throttle.due(4, 10, t0 + 10s));
}

// Reports the heartbeat sends, with a wait for a number of them.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ProgressUpdate> updates;

    ProgressSink sink() {
        return [this](ProgressUpdate u) {
            std::lock_guard lock(mutex);
            updates.push_back(std::move(u));
            arrived.notify_all();
        };
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return updates.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
};

// A pipeline event whose topology carries only the expected frame count; nullopt means the count
// is unknown.
vp::PipelineEvent config_event(std::optional<std::uint64_t> expected) {
    vp::PipelineTopology topology;
    topology.expected_frames = expected;
    return {topology};
}

// Runs once per ending kind: finalizing, error and completion must each stop the heartbeat. With a
// 25ms interval, two reports are awaited after 4 of 10 frames.
TEST(ProgressHeartbeat, ReportsFramesUntilTheRunEndsAndNothingAfter) {
    const vp::PipelineEvent endings[] = {{vp::PipelineEvent::Finalizing{}}, {vp::PipelineEvent::Error{"boom"}},
                                         {vp::RunCompletion{}}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.tag());
        Received received;
        auto heartbeat = progress_heartbeat("v-1f", received.sink(), 25ms);
        heartbeat->emit(config_event(10));
        for (int i = 0; i < 4; ++i) heartbeat->emit({vp::FrameMeasurement{}});
        received.wait_for(2);
        heartbeat->emit(ending);  // joins the heartbeat thread
        const auto after_stop = received.count();
        // A frame after the ending must not produce a report; reset destroys the heartbeat before
        // the count is compared.
        heartbeat->emit({vp::FrameMeasurement{}});
        heartbeat.reset();
        EXPECT_EQ(received.count(), after_stop);
        // Every report, including the second, must show the same 4/10 and 40, because no frame
        // arrives between ticks.
        for (const auto& u : received.updates) {
            EXPECT_EQ(u.session_id, "v-1f");
            EXPECT_EQ(u.message, "4/10 frames");
            EXPECT_EQ(u.percent, 40);
        }
    }
}

// With no known total, nothing is sent until a later configuration event supplies one.
TEST(ProgressHeartbeat, UnknownFrameCountSendsNothing) {
    Received received;
    auto heartbeat = progress_heartbeat("v-1f", received.sink(), 25ms);
    heartbeat->emit(config_event(std::nullopt));
    heartbeat->emit({vp::FrameMeasurement{}});
    // A second config event gives the count; the running heartbeat picks it up.
    heartbeat->emit(config_event(2));
    received.wait_for(1);
    heartbeat->emit({vp::RunCompletion{}});
    EXPECT_EQ(received.updates.front().message, "1/2 frames");
}

// The details link is the base URL plus /validation/{id}/details. A non-string or missing
// val_group falls back to "val".
TEST(SessionTexts, DetailsLinkHyperlinkAndGroup) {
    EXPECT_EQ(validation_details_url("https://studio.example", "v-1f"), "https://studio.example/validation/v-1f/details");
    EXPECT_EQ(terminal_hyperlink("https://a/b", false), "https://a/b");
    EXPECT_EQ(terminal_hyperlink("https://a/b", true), "\x1b]8;;https://a/b\x1b\\https://a/b\x1b]8;;\x1b\\");
    EXPECT_EQ(val_group_param({{"val_group", client::Parameter(std::string("test"))}}), "test");
    EXPECT_EQ(val_group_param({{"val_group", client::Parameter(std::int64_t{3})}}), "val");
    EXPECT_EQ(val_group_param({}), "val");
}

}  // namespace
}  // namespace velmora::studio
