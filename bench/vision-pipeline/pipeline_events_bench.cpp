// Event-line encoding against nlohmann::json building and dumping the same object, and the stage
// channel against oneTBB's concurrent_bounded_queue moving the same messages between two threads.

#include <benchmark/benchmark.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/concurrent_queue.h>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/channel.hpp"

namespace vp = velmora::vision_pipeline;

namespace {

// The frame has six stages, each lasting 1234 us with timestamps 1 ms apart, plus totals and
// inference phases. Every optional the nlohmann version dereferences is set.
vp::FrameMeasurement typical_frame() {
    vp::FrameMeasurement f;
    f.frame_id = 12345;
    const vp::StageKind kinds[] = {vp::StageKind::Capture, vp::StageKind::Preprocess, vp::StageKind::Inference,
                                   vp::StageKind::Nms,     vp::StageKind::MaskDecode, vp::StageKind::EndToEnd};
    std::uint64_t t = 1'700'000'000'000'000'000ULL;
    for (auto k : kinds) {
        // t is incremented before use, so the first stage is stamped base + 1 ms and the last base
        // + 6 ms.
        f.stages.push_back(vp::StageTiming{vp::PipelineStage(k), 1234, t += 1'000'000, 1228800, std::nullopt});
    }
    f.total_us = 9876;
    f.stages_sum_us = 7404;
    f.coverage_pct = 7404.0 / 9876.0;
    // This equals 9876 − 7404, keeping the totals consistent with each other.
    f.unmeasured_us = 2472;
    f.arrival_ns = 123'456'789'012;
    f.inference_phases = vp::InferencePhaseTimings{{"input", "run", "output"}, {120, 4100, 88}};
    return f;
}

void BM_EncodeIterationEvent(benchmark::State& state) {
    const vp::PipelineEvent event{typical_frame()};
    for (auto _ : state) {
        std::string json = vp::encode_pipeline_event(event);
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_EncodeIterationEvent);

void BM_NlohmannIterationEvent(benchmark::State& state) {
    const vp::FrameMeasurement f = typical_frame();
    for (auto _ : state) {
        // ordered_json keeps insertion order, so the dump lists keys in the order they are
        // assigned below.
        nlohmann::ordered_json j;
        j["type"] = "iteration";
        j["frame_id"] = f.frame_id;
        auto& stages = j["stages"] = nlohmann::ordered_json::array();
        for (const auto& s : f.stages) {
            nlohmann::ordered_json st;
            st["stage"] = std::string(vp::stage_wire_name(s.stage.kind));
            st["duration_us"] = s.duration_us;
            st["timestamp_ns"] = s.timestamp_ns;
            // input_bytes is dereferenced unchecked, which typical_frame allows by setting it on
            // every stage. Output bytes are written as null, matching the nullopt stored there.
            st["input_bytes"] = *s.input_bytes;
            st["output_bytes"] = nullptr;
            stages.push_back(std::move(st));
        }
        j["total_us"] = f.total_us;
        j["stages_sum_us"] = f.stages_sum_us;
        j["coverage_pct"] = f.coverage_pct;
        j["unmeasured_us"] = f.unmeasured_us;
        j["arrival_ns"] = f.arrival_ns;
        j["inference_phases"] = {{"names", f.inference_phases->names},
                                 {"durations_us", f.inference_phases->durations_us}};
        j["is_tiled"] = f.is_tiled;
        std::string json = j.dump();
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_NlohmannIterationEvent);

void BM_ParseIterationEvent(benchmark::State& state) {
    // The input is the encoder's own output, so each parse handles a well-formed iteration event.
    const std::string json = vp::encode_pipeline_event(vp::PipelineEvent{typical_frame()});
    for (auto _ : state) {
        auto e = vp::parse_pipeline_event(json);
        benchmark::DoNotOptimize(e.has_value());
    }
}
BENCHMARK(BM_ParseIterationEvent);

constexpr int kMessages = 100000;

void BM_ChannelTwoThreads(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // The channel and consumer are created inside the loop, so thread start and join are part
        // of each timed iteration.
        auto [tx, rx] = vp::bounded_channel<std::uint64_t>(capacity);
        std::thread consumer([rx = std::move(rx)]() mutable {
            std::uint64_t sum = 0;
            while (auto v = rx.recv()) sum += *v;
            benchmark::DoNotOptimize(sum);
        });
        for (int i = 0; i < kMessages; ++i) (void)tx.send(static_cast<std::uint64_t>(i));
        tx.close();
        consumer.join();
    }
    // Each iteration moves 100,000 messages, so items per second count messages.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelTwoThreads)->Arg(8)->Arg(64)->UseRealTime();

void BM_TbbBoundedQueueTwoThreads(benchmark::State& state) {
    const auto capacity = static_cast<std::ptrdiff_t>(state.range(0));
    for (auto _ : state) {
        // Signed elements let -1 serve as the end marker, since every real value (0 to 99,999) is
        // nonnegative.
        tbb::concurrent_bounded_queue<std::int64_t> q;
        q.set_capacity(capacity);
        std::thread consumer([&q] {
            std::int64_t sum = 0, v = 0;
            for (;;) {
                q.pop(v);
                if (v < 0) break;  // end marker: the queue has no close
                sum += v;
            }
            benchmark::DoNotOptimize(sum);
        });
        for (int i = 0; i < kMessages; ++i) q.push(i);
        // The marker is pushed after all 100,000 values, so the consumer has summed them all
        // before it stops.
        q.push(-1);
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_TbbBoundedQueueTwoThreads)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
