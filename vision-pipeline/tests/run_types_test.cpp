/*
 * Checks the two fan-out types: EventFanOut delivers each event to its callbacks in the order they
 * were added, drops events while it has none, and hands a lone callback the moved event;
 * FanOutSink forwards every write and finish to all members, even after one fails, and returns the
 * first failure of each call.
 */
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::vision_pipeline {
namespace {

// Records the address of each event's payload text so copies and moves can be told apart.
struct RecordingCallback final : EventCallback {
    // Borrowed, not owned; the vector must outlive the callback.
    std::vector<std::string>* log;
    std::string name;
    RecordingCallback(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    // std::get throws std::bad_variant_access unless the payload is a Warning, which every event
    // in these tests is.
    void emit(PipelineEvent event) override {
        log->push_back(name + ":" + std::get<PipelineEvent::Warning>(event.payload).message);
    }
};

TEST(EventFanOut, DeliversInListOrderAndDropsWhenEmpty) {
    std::vector<std::string> log;
    EventFanOut fan;
    // With no callbacks the event is discarded without effect.
    fan.emit(PipelineEvent{PipelineEvent::Warning{"dropped"}});
    EXPECT_TRUE(log.empty());
    fan.push_back(std::make_unique<RecordingCallback>(&log, "a"));
    fan.push_back(std::make_unique<RecordingCallback>(&log, "b"));
    fan.push_back(std::make_unique<RecordingCallback>(&log, "c"));
    fan.emit(PipelineEvent{PipelineEvent::Warning{"w"}});
    EXPECT_EQ(log, (std::vector<std::string>{"a:w", "b:w", "c:w"}));
}

TEST(EventFanOut, SingleMemberReceivesTheEventItself) {
    // A long message lives on the heap; a move keeps its buffer, a copy would not.
    struct PointerCallback final : EventCallback {
        const char** seen;
        explicit PointerCallback(const char** s) : seen(s) {}
        void emit(PipelineEvent event) override {
            *seen = std::get<PipelineEvent::Warning>(event.payload).message.data();
        }
    };
    const char* seen = nullptr;
    EventFanOut fan;
    fan.push_back(std::make_unique<PointerCallback>(&seen));
    PipelineEvent event{PipelineEvent::Warning{std::string(200, 'x')}};
    const char* original = std::get<PipelineEvent::Warning>(event.payload).message.data();
    fan.emit(std::move(event));
    // Equal buffer addresses show the one-member path passed the event on without copying its
    // message.
    EXPECT_EQ(seen, original);
}

// A sink whose writes and finishes fail on request, logging each call so the call order can be
// checked.
struct ScriptedSink final : PredictionSink {
    std::vector<std::string>* log;
    std::string name;
    bool fail_write, fail_finish;
    ScriptedSink(std::vector<std::string>* l, std::string n, bool fw, bool ff)
        : log(l), name(std::move(n)), fail_write(fw), fail_finish(ff) {}
    std::expected<void, Error> write_prediction(const FrameRecord& record) override {
        log->push_back(name + " write " + record.image_name);
        if (fail_write) return std::unexpected(Error(ErrorKind::Sink, name + " write failed"));
        return {};
    }
    std::expected<void, Error> finish() override {
        log->push_back(name + " finish");
        if (fail_finish) return std::unexpected(Error(ErrorKind::Sink, name + " finish failed"));
        return {};
    }
};

TEST(FanOutSink, ForwardsToEveryMemberAndKeepsTheFirstFailure) {
    // An empty fan-out succeeds on both calls.
    EXPECT_TRUE(FanOutSink().write_prediction(FrameRecord{}).has_value());
    EXPECT_TRUE(FanOutSink().finish().has_value());

    std::vector<std::string> log;
    FanOutSink fan;
    // a fails only on finish, b on both, c only on write, so the write error is b's and the finish
    // error is a's.
    fan.push_back(std::make_unique<ScriptedSink>(&log, "a", false, true));
    fan.push_back(std::make_unique<ScriptedSink>(&log, "b", true, true));
    fan.push_back(std::make_unique<ScriptedSink>(&log, "c", true, false));
    FrameRecord record;
    record.image_name = "img";
    auto w = fan.write_prediction(record);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().display(), "b write failed");
    auto f = fan.finish();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().display(), "a finish failed");
    // Every member is still called after an earlier one has failed.
    EXPECT_EQ(log, (std::vector<std::string>{"a write img", "b write img", "c write img", "a finish", "b finish",
                                             "c finish"}));
}

}  // namespace
}  // namespace velmora::vision_pipeline
