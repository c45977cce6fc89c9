/*
 * Tests the per-channel queue gauges and the background queue sampler. ChannelGauge records each
 * send and receive with the depth seen at that moment, and queue_stats_snapshot turns a list of
 * gauges into QueueStats values. start_queue_sampler reads every gauge on a fixed interval from
 * its own thread. finish_queue_sampler drains the samples gathered since the previous call, and
 * destroying the sampler stops and joins that thread.
 */
#include "velmora/vision-pipeline/orchestrator/gauge.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::vision_pipeline {
namespace {

using namespace std::chrono_literals;

// The expected QueueStats fields are name, capacity, mean depth over all operations, peak depth,
// share of sends that found the channel full, and share of receives that found it empty; e.g.
// depths 1, 2, 2, 1 give a mean of 6 / 4 = 1.5.
TEST(ChannelGauge, StatsFromRecordedOperations) {
    struct Op {
        bool send;
        std::uint64_t depth;
    };
    struct Case {
        const char* name;
        std::uint32_t capacity;
        std::vector<Op> ops;
        QueueStats expected;
    };
    // Full and empty shares are given to four places; 2 of 3 receives at depth 0 gives 0.6667, and
    // with capacity 0 a send at depth 0 is never counted as full.
    const Case cases[] = {
        {"never used", 4, {}, {"c", 4, 0.0, 0, 0.0, 0.0}},
        {"three sends one receive", 4,
         {{true, 1}, {true, 2}, {true, 2}, {false, 1}},
         {"c", 4, 1.5, 2, 0.0, 0.0}},
        {"full twice in eight sends", 2,
         {{true, 1}, {true, 2}, {true, 1}, {true, 2}, {true, 1}, {true, 1}, {true, 1}, {true, 1}},
         {"c", 2, 1.25, 2, 0.25, 0.0}},
        {"two empty observations in three receives", 4,
         {{false, 0}, {false, 1}, {false, 0}},
         {"c", 4, 0.3333, 1, 0.0, 0.6667}},
        {"rendezvous never counts a full send", 0,
         {{true, 0}, {true, 0}, {false, 0}},
         {"c", 0, 0.0, 0, 0.0, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = std::make_shared<ChannelGauge>("c", c.capacity);
        // The ternary picks which recorder to call; both return void, so the expression is used
        // only for its side effect.
        for (const auto& op : c.ops) op.send ? g->record_send(op.depth) : g->record_receive(op.depth);
        std::vector<std::shared_ptr<ChannelGauge>> gauges{g};
        auto stats = queue_stats_snapshot(gauges);
        ASSERT_EQ(stats.size(), 1U);
        EXPECT_EQ(stats[0], c.expected);
        // With no operations there is no last depth to compare, so the never-used case checks only
        // the snapshot.
        if (!c.ops.empty()) {
            EXPECT_EQ(g->last_depth(), c.ops.back().depth);
        }
    }
}

// Four threads each record 10000 sends at depths 0 to 63 and 10000 receives at their own thread
// index, so lost updates would show as totals below 40000.
TEST(ChannelGauge, ConcurrentRecordingKeepsCountsAndPeak) {
    auto g = std::make_shared<ChannelGauge>("decoded", 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([g, t] {
            for (std::uint64_t i = 0; i < 10000; ++i) {
                g->record_send(i % 64);
                g->record_receive(static_cast<std::uint64_t>(t));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(g->sends(), 40000U);
    EXPECT_EQ(g->receives(), 40000U);
    // Capacity 64 is never reached by depths up to 63, so no send counts as full.
    EXPECT_EQ(g->peak_depth(), 63U);
    EXPECT_EQ(g->full_count(), 0U);
    EXPECT_EQ(g->empty_count(), 10000U);  // thread 0 always records depth 0
}

// Each of six gauges holds depth i + 1, so a sample's depth shows which gauge it came from.
TEST(QueueSampler, CyclesShareATimestampInGaugeOrder) {
    const char* names[] = {"decoded", "preprocessed", "raw_output", "decoded_output", "src_return", "dst_return"};
    std::vector<std::shared_ptr<ChannelGauge>> gauges;
    for (std::uint32_t i = 0; i < 6; ++i) {
        gauges.push_back(std::make_shared<ChannelGauge>(names[i], 8));
        gauges.back()->record_send(i + 1);
    }
    auto sampler = start_queue_sampler(gauges, std::chrono::steady_clock::now(), 2ms);
    ASSERT_TRUE(sampler.has_value());

    // A call can land in the middle of a cycle: keep draining until whole cycles are in hand.
    std::vector<QueueSample> first;
    // Stops only with at least two whole cycles, so both the in-cycle and the between-cycle
    // timestamp checks run.
    while (first.size() < 12 || first.size() % 6 != 0) {
        std::this_thread::sleep_for(5ms);
        auto more = finish_queue_sampler(*sampler);
        first.insert(first.end(), more.begin(), more.end());
    }
    ASSERT_EQ(first.size() % 6, 0U);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].channel, names[i % 6]);
        EXPECT_EQ(first[i].depth, i % 6 + 1);
        // i - i % 6 is the first sample of the same cycle; every sample in a cycle must carry its
        // timestamp.
        EXPECT_EQ(first[i].timestamp_ns, first[i - i % 6].timestamp_ns);
        if (i >= 6) {
            // Each gauge's sample must be strictly later than the same gauge's sample one cycle
            // earlier.
            EXPECT_GT(first[i].timestamp_ns, first[i - 6].timestamp_ns);
        }
    }

    // A later call returns only what came in between, and picks up the current depth.
    gauges[0]->record_receive(0);
    std::vector<QueueSample> second;
    while (second.size() < 6 || second.size() % 6 != 0) {
        std::this_thread::sleep_for(5ms);
        auto more = finish_queue_sampler(*sampler);
        second.insert(second.end(), more.begin(), more.end());
    }
    // The second drain must start after the first ended, so no sample is returned twice.
    EXPECT_GT(second.front().timestamp_ns, first.back().timestamp_ns);
    EXPECT_EQ(second.back().channel, "dst_return");
}

// A sampler destroyed with an hour-long interval must stop without waiting out the interval.
TEST(QueueSampler, StopsPromptlyWithLongInterval) {
    std::vector<std::shared_ptr<ChannelGauge>> gauges{std::make_shared<ChannelGauge>("decoded", 1)};
    {
        auto sampler = start_queue_sampler(gauges, std::chrono::steady_clock::now(), std::chrono::hours(1));
        ASSERT_TRUE(sampler.has_value());
        EXPECT_TRUE(finish_queue_sampler(*sampler).empty());
        // Leaving the scope joins the thread; with an hour-long interval that only returns because
        // the thread notices its receiver is gone.
    }
    // A count of 1 means only this vector still holds the gauge, so the thread's copy is gone.
    EXPECT_EQ(gauges[0].use_count(), 1);  // the thread has ended and released its gauges
}

// Samples taken before the given start instant are reported with timestamp 0 rather than a
// negative offset.
TEST(QueueSampler, StartInTheFutureGivesZeroTimestamps) {
    std::vector<std::shared_ptr<ChannelGauge>> gauges{std::make_shared<ChannelGauge>("decoded", 1)};
    auto sampler = start_queue_sampler(gauges, std::chrono::steady_clock::now() + std::chrono::hours(1), 1ms);
    ASSERT_TRUE(sampler.has_value());
    std::vector<QueueSample> got;
    while (got.empty()) {
        std::this_thread::sleep_for(3ms);
        got = finish_queue_sampler(*sampler);
    }
    EXPECT_EQ(got.front().timestamp_ns, 0U);
}

}  // namespace
}  // namespace velmora::vision_pipeline
