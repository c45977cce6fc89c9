/*
 * Tests SystemCollector, which gathers the system samples carried by pipeline events. Both
 * collect_system_sample and a callback's emit ignore events of other kinds. Taking the samples
 * returns them in arrival order and empties the list. Copies of a collector and the callbacks it
 * hands out all feed one shared list, which must accept emits from several threads at once.
 */
#include "velmora/validator/system_collector.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::validator {
namespace {

using vision_pipeline::PipelineEvent;
using vision_pipeline::system::SystemSample;

// Only the timestamp is set, so the tests tell samples apart by timestamp.
PipelineEvent system_event(std::uint64_t timestamp_ns) {
    SystemSample s;
    s.timestamp_ns = timestamp_ns;
    return PipelineEvent{s};
}

std::vector<std::uint64_t> timestamps(const std::vector<SystemSample>& samples) {
    std::vector<std::uint64_t> out;
    for (const auto& s : samples) out.push_back(s.timestamp_ns);
    return out;
}

TEST(SystemCollector, KeepsSystemSamplesInArrivalOrderAndTakesThemOnce) {
    SystemCollector collector;
    collect_system_sample(collector, system_event(3));
    collect_system_sample(collector, PipelineEvent{PipelineEvent::Warning{"w"}});
    collect_system_sample(collector, PipelineEvent{PipelineEvent::Finalizing{}});
    collect_system_sample(collector, system_event(1));
    // The result 3 before 1 shows that arrival order is kept, not timestamp order; the warning and
    // finalizing events add nothing.
    EXPECT_EQ(timestamps(take_system_samples(collector)), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_TRUE(take_system_samples(collector).empty());
    collect_system_sample(collector, system_event(7));
    EXPECT_EQ(timestamps(take_system_samples(collector)), std::vector<std::uint64_t>{7});
}

TEST(SystemCollector, CopiesAndCallbacksShareOneList) {
    SystemCollector collector;
    auto callback = collector.callback();
    {
        SystemCollector copy = collector;
        copy.collect(system_event(1));
    }
    callback->emit(system_event(2));
    callback->emit(PipelineEvent{PipelineEvent::Setup{"s"}});
    EXPECT_EQ(timestamps(collector.take()), (std::vector<std::uint64_t>{1, 2}));

    // The callback keeps the list alive after every other holder is gone.
    auto orphan = SystemCollector().callback();
    // Emitting into a list that no collector holds any more must still work.
    orphan->emit(system_event(5));
}

TEST(SystemCollector, ConcurrentEmittersLoseNothing) {
    SystemCollector collector;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, cb = collector.callback()] {
            for (int i = 0; i < kEach; ++i) cb->emit(system_event(static_cast<std::uint64_t>(i)));
        });
    }
    for (auto& t : threads) t.join();
    // Four threads of 500 emits each must leave exactly 2000 samples.
    EXPECT_EQ(collector.take().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace velmora::validator
