/*
 * Tests the inference-only loop, which drives an InferenceBackend for warmup plus a set number of
 * iterations without a real pipeline around it. Results go through InferenceOnlyCollectors, built
 * from a Collected holder, and an optional EventCallback. FakeBackend scripts slots, latency,
 * phase names and wait failures, and StoppingBackend sets the stop flag from inside submit. Each
 * run goes through run_loop on a separate thread.
 */
#include "velmora/vision-pipeline/orchestrator/inference_only.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_backend.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline {
namespace {

using testing::FakeBackend;

// Owns the result vectors; view builds collectors over these members, so after a run the test
// reads results straight from them.
struct Collected {
    std::vector<std::optional<std::string>> reports;
    std::vector<std::vector<inference::LayerTiming>> layers;
    std::vector<std::chrono::nanoseconds> totals;
    std::vector<std::string> names;
    std::vector<FrameMeasurement> measurements;
    std::vector<system::SystemSample> samples;
    InferenceOnlyCollectors view(EventCallback* events = nullptr) {
        return InferenceOnlyCollectors{reports, layers, totals, names, events, measurements, nullptr, samples};
    }
};

struct CountingEvents final : EventCallback {
    std::uint64_t iterations = 0;
    // Counts only events tagged iteration; the bool from the comparison adds 0 or 1.
    void emit(PipelineEvent e) override { iterations += e.tag() == "iteration"; }
};

/// Stops the loop from inside the engine after a number of submissions.
class StoppingBackend final : public FakeBackend {
public:
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t stop_after = 0;
    Result<void> submit(std::size_t slot) override {
        auto r = FakeBackend::submit(slot);
        // Sets the shared flag once the submit count reaches stop_after, so the loop sees the stop
        // request right after that submission.
        if (submits == stop_after) stop->store(true);
        return r;
    }
};

/// The loop raises its thread to real-time priority: run it on a thread of its own so the test
/// thread keeps normal scheduling.
Result<void> run_loop(inference::InferenceBackend& engine, std::uint64_t iterations, std::uint64_t warmup,
                      const std::shared_ptr<std::atomic<bool>>& stop, InferenceOnlyCollectors c) {
    // The result is handed out through an optional because Result has to be set inside the thread.
    std::optional<Result<void>> out;
    std::thread t([&] { out = run_inference_only(engine, iterations, warmup, std::chrono::steady_clock::now(), stop, c); });
    t.join();
    return std::move(*out);
}

// Runs 100 measured iterations after 5 warmups on a two-slot engine with a fixed 30 µs latency.
TEST(InferenceOnly, WarmupIsDroppedAndSlotsAreReusedAsFreed) {
    FakeBackend engine;
    engine.slots = 2;
    engine.latency = std::chrono::microseconds(30);
    engine.prepare();
    Collected c;
    c.names = {"h2d", "compute", "d2h"};
    c.totals.assign(3, std::chrono::nanoseconds(0));
    CountingEvents events;
    ASSERT_TRUE(run_loop(engine, 100, 5, nullptr, c.view(&events)));
    // Warmup submissions reach the engine too: 100 + 5.
    EXPECT_EQ(engine.submits, 105u);
    EXPECT_EQ(engine.submitted_slots[0], 0u);
    EXPECT_EQ(engine.submitted_slots[1], 1u);
    EXPECT_EQ(engine.submitted_slots[2], 0u);  // the slot just freed goes next
    ASSERT_EQ(c.measurements.size(), 100u);
    EXPECT_EQ(events.iterations, 100u);
    // Frame ids count only measured iterations, so warmup frames are numbered neither before 0 nor
    // after 99.
    EXPECT_EQ(c.measurements.front().frame_id, 0u);
    EXPECT_EQ(c.measurements.back().frame_id, 99u);
    EXPECT_EQ(c.reports.size(), 100u);
    EXPECT_EQ(c.measurements[0].inference_phases->names, c.names);
    // Total time equals the fake's whole 30 µs latency, since these phase names do not start with
    // a roundtrip phase.
    EXPECT_EQ(c.measurements[0].total_us, 30u);
    // Running totals per phase are added up in place of the zeros the test seeded.
    EXPECT_GT(c.totals[1].count(), 0);
}

TEST(InferenceOnly, EdgeCases) {
    {
        FakeBackend engine;
        engine.prepare();
        Collected c;
        // Zero iterations and zero warmups make the loop return success without one submit.
        ASSERT_TRUE(run_loop(engine, 0, 0, nullptr, c.view()));
        EXPECT_EQ(engine.submits, 0u);
    }
    {
        // Roundtrip engines count their first phase alone; the fake reports 20 µs then 20 µs.
        FakeBackend engine;
        engine.names = {"roundtrip", "x", "y"};
        engine.latency = std::chrono::microseconds(60);
        engine.prepare();
        Collected c;
        ASSERT_TRUE(run_loop(engine, 2, 0, nullptr, c.view()));
        // Of the 60 µs latency only the first 20 µs phase is counted.
        EXPECT_EQ(c.measurements[0].total_us, 20u);
    }
    {
        StoppingBackend engine;
        engine.slots = 2;
        engine.stop_after = 10;
        engine.prepare();
        Collected c;
        ASSERT_TRUE(run_loop(engine, 100, 0, engine.stop, c.view()));
        // The loop stops at exactly 10 submits and waits for each of them, so no submitted slot is
        // left unwaited and every one yields a measurement.
        EXPECT_EQ(engine.submits, 10u);
        EXPECT_EQ(engine.waits, 10u);
        EXPECT_EQ(c.measurements.size(), 10u);
    }
    {
        FakeBackend engine;
        engine.slots = 2;
        // The scripted wait failure ends the loop with that error; the measurements completed
        // before it, three here, stay collected.
        engine.fail_wait = {3};
        engine.prepare();
        Collected c;
        auto r = run_loop(engine, 10, 0, nullptr, c.view());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "scripted wait failure");
        EXPECT_EQ(c.measurements.size(), 3u);
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
