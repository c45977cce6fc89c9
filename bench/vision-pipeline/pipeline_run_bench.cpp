// Orchestration overhead of a pipeline run: a fake engine with a fixed 2 ms latency behind the
// whole stage pipeline (synthetic frames, so no file or codec work), against oneTBB's
// parallel_pipeline driving the same engine through the same source, copy and decode steps.
// Reported: throughput as a share of the ideal (frames × 2 ms over the device's busy span) and the
// median gap between one inference's end and the next one's start. With one slot the gap is broken
// down at the engine calls the Inference thread makes in it: the fake's own wake-up (wait_late),
// wait return to the first output map (to_copy), the output copy up to the profiling query
// (copy_out), the intake of the next item up to the input map (intake), and the input copy up to
// `submit` (stage_in). BM_ColdCopy is the reference for the two copies: plain memcpy of the same
// byte counts after the same 2 ms wait, so with caches as cold as the pipeline finds them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <oneapi/tbb/parallel_pipeline.h>

#include "../../vision-pipeline/tests/fake_backend.hpp"
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"
#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"
#include "pipeline_bench_common.hpp"

namespace vp = velmora::vision_pipeline;
using vp::testing::FakeBackend;
using vp::bench::median_us;

namespace {

constexpr std::uint64_t kFrames = 150;
constexpr auto kLatency = std::chrono::milliseconds(2);
constexpr std::uint32_t kW = 64, kH = 48;

constexpr const char* kMetadata =
    R"({"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}]})";

/// The fake engine with a clock read at each engine call the Inference thread makes between one
/// `wait` returning and the next `submit`.
class TimedBackend final : public FakeBackend {
public:
    struct Marks {
        Clock::time_point waited, copy_start, copy_end, stage_start;
    };
    std::vector<Marks> marks;  // one per wait
    std::vector<std::int64_t> to_copy_ns, copy_out_ns, intake_ns, stage_in_ns;

    velmora::Result<vp::inference::PhaseDurations> wait(std::size_t slot) override {
        auto r = FakeBackend::wait(slot);
        current_ = Marks{Clock::now(), {}, {}, {}};
        return r;
    }
    vp::inference::ByteTensor& slot_output(std::size_t slot, std::size_t i) override {
        if (i == 0 && current_.copy_start == Clock::time_point{}) current_.copy_start = Clock::now();
        return FakeBackend::slot_output(slot, i);
    }
    std::vector<vp::inference::LayerTiming> layer_timings() override {
        if (current_.copy_end == Clock::time_point{}) current_.copy_end = Clock::now();
        return FakeBackend::layer_timings();
    }
    vp::inference::ByteTensor& slot_input(std::size_t slot, std::size_t i) override {
        if (current_.stage_start == Clock::time_point{}) current_.stage_start = Clock::now();
        return FakeBackend::slot_input(slot, i);
    }
    velmora::Result<void> submit(std::size_t slot) override {
        const auto now = Clock::now();
        const Marks m = std::exchange(current_, Marks{});
        if (m.waited != Clock::time_point{} && m.copy_start != Clock::time_point{} &&
            m.copy_end != Clock::time_point{} && m.stage_start != Clock::time_point{}) {
            to_copy_ns.push_back(ns(m.copy_start - m.waited));
            copy_out_ns.push_back(ns(m.copy_end - m.copy_start));
            intake_ns.push_back(ns(m.stage_start - m.copy_end));
            stage_in_ns.push_back(ns(now - m.stage_start));
        }
        return FakeBackend::submit(slot);
    }

private:
    static std::int64_t ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
    Marks current_{};
};

std::unique_ptr<TimedBackend> make_engine(std::size_t slots) {
    auto e = std::make_unique<TimedBackend>();
    e->slots = slots;
    e->latency = kLatency;
    e->outputs = {vp::testing::yolo_output(64, {{16, 16, 8, 8, 1}})};
    e->information.metadata = kMetadata;
    e->prepare();
    return e;
}

void report(benchmark::State& state, const TimedBackend& e) {
    const double busy = std::chrono::duration<double>(e.last_end - e.first_start).count();
    const double ideal = std::chrono::duration<double>(kLatency).count() * static_cast<double>(e.submits);
    state.counters["throughput_pct"] = busy > 0 ? 100.0 * ideal / busy : 0.0;
    state.counters["median_gap_us"] = median_us(e.idle_gaps_ns);
    state.counters["frames"] = static_cast<double>(e.submits);
    // The part of each gap that is the fake's own wake-up, not the pipeline's.
    state.counters["wait_late_us"] = median_us(e.wait_late_ns);
    if (e.slots == 1) {
        state.counters["to_copy_us"] = median_us(e.to_copy_ns);
        state.counters["copy_out_us"] = median_us(e.copy_out_ns);
        state.counters["intake_us"] = median_us(e.intake_ns);
        state.counters["stage_in_us"] = median_us(e.stage_in_ns);
    }
}

void BM_PipelineRun(benchmark::State& state) {
    const auto slots = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // A run consumes its engine and context: each iteration builds them outside the timing.
        state.PauseTiming();
        auto engine = make_engine(slots);
        vp::PipelineContext ctx = vp::bench::synthetic_context(std::move(engine), kFrames, kW, kH);
        ctx.depth = std::max<std::uint64_t>(2, slots);
        state.ResumeTiming();
        auto outcome = vp::run_pipeline(std::move(ctx));
        if (!outcome) {
            state.SkipWithError(outcome.error().display().c_str());
            return;
        }
        report(state, static_cast<const TimedBackend&>(*outcome->engine));
    }
}
BENCHMARK(BM_PipelineRun)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same engine fed by a oneTBB pipeline: a serial source, a parallel letterbox-and-copy
// step, the engine step (submit then wait on one slot, or two slots kept busy in turn) and a
// parallel decode step.
void BM_TbbPipeline(benchmark::State& state) {
    const auto slots = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = make_engine(slots);
        vp::SessionConfig config;
        config.images_dir = "synthetic";
        const auto dec = *vp::build_model_decoder(*engine, config);
        std::uint64_t next = 0;
        std::vector<std::uint8_t> image(kW * kH * 3, 90);
        state.ResumeTiming();
        struct Token {
            std::vector<std::uint8_t> input;
            std::vector<velmora::tensor::TensorDyn> outputs;
        };
        std::size_t turn = 0;
        oneapi::tbb::parallel_pipeline(
            slots * 2 + 2,
            oneapi::tbb::make_filter<void, std::shared_ptr<Token>>(
                oneapi::tbb::filter_mode::serial_in_order,
                [&](oneapi::tbb::flow_control& fc) -> std::shared_ptr<Token> {
                    if (next++ >= kFrames) {
                        fc.stop();
                        return nullptr;
                    }
                    return std::make_shared<Token>();
                }) &
                oneapi::tbb::make_filter<std::shared_ptr<Token>, std::shared_ptr<Token>>(
                    oneapi::tbb::filter_mode::parallel,
                    [&](std::shared_ptr<Token> t) {
                        t->input.assign(64 * 64 * 3, 114);
                        for (std::uint32_t r = 0; r < kH; ++r) {
                            std::memcpy(t->input.data() + (8 + r) * 64 * 3, image.data() + r * kW * 3, kW * 3);
                        }
                        return t;
                    }) &
                oneapi::tbb::make_filter<std::shared_ptr<Token>, std::shared_ptr<Token>>(
                    oneapi::tbb::filter_mode::serial_in_order,
                    [&](std::shared_ptr<Token> t) {
                        const std::size_t slot = turn++ % slots;
                        {
                            auto map = *engine->slot_input(slot, 0).map_mut();
                            std::memcpy(map.as_mut_slice().data(), t->input.data(), t->input.size());
                        }
                        (void)engine->submit(slot);
                        (void)engine->wait(slot);
                        t->outputs = *vp::inference::allocate_output_tensors(*engine);
                        auto map = *engine->slot_output(slot, 0).map_read();
                        (void)vp::inference::copy_bytes_into_tensor(t->outputs[0], map.as_slice());
                        return t;
                    }) &
                oneapi::tbb::make_filter<std::shared_ptr<Token>, void>(
                    oneapi::tbb::filter_mode::parallel, [&](std::shared_ptr<Token> t) {
                        std::vector<velmora::decoder::DetectBox> boxes;
                        const velmora::tensor::TensorDyn* outs[] = {&t->outputs[0]};
                        benchmark::DoNotOptimize(dec.decode_proto(outs, boxes));
                    }));
        report(state, *engine);
    }
}
BENCHMARK(BM_TbbPipeline)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the two copies in a one-slot gap: memcpy of the engine's output bytes and of
// its input bytes, each right after a wait of the fake's latency done the fake's way (sleep, then
// spin), so the caches are as cold as the Inference thread finds them; the warm figure is the
// same copy repeated at once.
void BM_ColdCopy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto engine = make_engine(1);
    std::size_t out_bytes = 0;
    for (const auto& o : engine->outputs) out_bytes += o.bytes.size();
    const std::size_t in_bytes = 64 * 64 * 3;
    std::vector<std::uint8_t> out_src(out_bytes, 1), out_dst(out_bytes), in_src(in_bytes, 2), in_dst(in_bytes);
    std::vector<std::int64_t> cold_out, cold_in, warm_out;
    auto ns = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
    for (auto _ : state) {
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            const auto until = Clock::now() + kLatency;
            while (Clock::now() < until) {
                const auto left = until - Clock::now();
                if (left > std::chrono::microseconds(200)) std::this_thread::sleep_for(left - std::chrono::microseconds(100));
            }
            const auto t0 = Clock::now();
            std::memcpy(out_dst.data(), out_src.data(), out_bytes);
            benchmark::ClobberMemory();
            const auto t1 = Clock::now();
            std::memcpy(in_dst.data(), in_src.data(), in_bytes);
            benchmark::ClobberMemory();
            const auto t2 = Clock::now();
            std::memcpy(out_dst.data(), out_src.data(), out_bytes);
            benchmark::ClobberMemory();
            const auto t3 = Clock::now();
            cold_out.push_back(ns(t1 - t0));
            cold_in.push_back(ns(t2 - t1));
            warm_out.push_back(ns(t3 - t2));
        }
    }
    state.counters["cold_out_us"] = median_us(cold_out);
    state.counters["cold_in_us"] = median_us(cold_in);
    state.counters["warm_out_us"] = median_us(warm_out);
    state.counters["out_bytes"] = static_cast<double>(out_bytes);
    state.counters["in_bytes"] = static_cast<double>(in_bytes);
}
BENCHMARK(BM_ColdCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
