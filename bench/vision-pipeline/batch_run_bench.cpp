// Device-batch runs: a fake engine that takes 4 images per submission (zero-copy input, one
// slice per image) with a fixed 2 ms latency per submission, behind the whole stage pipeline
// (synthetic frames, so no file or codec work), beside the same run with a batch of 1 and beside
// oneTBB's parallel_pipeline assembling the same batches for the same engine.
// Reported: throughput as a share of the ideal (submissions × 2 ms over the device's busy span),
// the median gap between one submission's end and the next one's start, and frames per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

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

constexpr std::uint64_t kFrames = 160;
constexpr auto kLatency = std::chrono::milliseconds(2);
constexpr std::uint32_t kW = 64, kH = 48;
constexpr std::uint64_t kSlice = 64 * 64 * 3;

constexpr const char* kMetadata =
    R"({"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}]})";

/// A one-slot engine with two input buffers, taking `batch` images per submission; its output is [batch, 1, 84, 64] so
/// that each image's view is the [1, 84, 64] the decoder expects.
std::unique_ptr<FakeBackend> make_engine(std::size_t batch, bool zero_copy) {
    auto e = std::make_unique<FakeBackend>();
    e->latency = kLatency;
    e->batch = batch;
    e->zero_copy_in = zero_copy;
    e->preferred_sets = 2;
    e->in_shape = {batch, 64, 64, 3};
    e->input_elements = batch > 1 ? kSlice : 0;
    auto one = vp::testing::yolo_output(64, {{16, 16, 8, 8, 1}});
    if (batch == 1) {
        e->outputs = {std::move(one)};
        e->information.metadata = kMetadata;
        e->prepare();
        return e;
    }
    FakeBackend::Output out;
    out.shape = {batch, 1, 84, 64};
    for (std::size_t i = 0; i < batch; ++i) out.bytes.insert(out.bytes.end(), one.bytes.begin(), one.bytes.end());
    e->outputs = {std::move(out)};
    e->information.metadata = kMetadata;
    e->prepare();
    return e;
}

void report(benchmark::State& state, const FakeBackend& e, std::uint64_t frames) {
    const double busy = std::chrono::duration<double>(e.last_end - e.first_start).count();
    const double ideal = std::chrono::duration<double>(kLatency).count() * static_cast<double>(e.submits);
    state.counters["throughput_pct"] = busy > 0 ? 100.0 * ideal / busy : 0.0;
    state.counters["median_gap_us"] = median_us(e.idle_gaps_ns);
    state.counters["submits"] = static_cast<double>(e.submits);
    state.counters["fps"] = busy > 0 ? static_cast<double>(frames) / busy : 0.0;
}

void BM_BatchRun(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // A run consumes its engine and context: each iteration builds them outside the timing.
        state.PauseTiming();
        auto engine = make_engine(batch, true);
        vp::PipelineContext ctx = vp::bench::synthetic_context(std::move(engine), kFrames, kW, kH);
        ctx.depth = 2;
        ctx.zero_copy_input = true;
        state.ResumeTiming();
        auto outcome = vp::run_pipeline(std::move(ctx));
        if (!outcome) {
            state.SkipWithError(outcome.error().display().c_str());
            return;
        }
        if (outcome->measurements.size() != kFrames) {
            state.SkipWithError("frames were lost");
            return;
        }
        report(state, static_cast<const FakeBackend&>(*outcome->engine), kFrames);
    }
}
BENCHMARK(BM_BatchRun)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batches assembled by a oneTBB pipeline: a serial source of 4-frame tokens, a parallel
// step that letterboxes each frame into its slice, the engine step (copy in, submit, wait, copy
// out) and a parallel step decoding each image's view.
void BM_TbbBatchPipeline(benchmark::State& state) {
    constexpr std::size_t kBatch = 4;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = make_engine(kBatch, false);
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
        oneapi::tbb::parallel_pipeline(
            4,
            oneapi::tbb::make_filter<void, std::shared_ptr<Token>>(
                oneapi::tbb::filter_mode::serial_in_order,
                [&](oneapi::tbb::flow_control& fc) -> std::shared_ptr<Token> {
                    if (next >= kFrames) {
                        fc.stop();
                        return nullptr;
                    }
                    next += kBatch;
                    return std::make_shared<Token>();
                }) &
                oneapi::tbb::make_filter<std::shared_ptr<Token>, std::shared_ptr<Token>>(
                    oneapi::tbb::filter_mode::parallel,
                    [&](std::shared_ptr<Token> t) {
                        t->input.assign(kBatch * kSlice, 114);
                        for (std::size_t p = 0; p < kBatch; ++p) {
                            for (std::uint32_t r = 0; r < kH; ++r) {
                                std::memcpy(t->input.data() + p * kSlice + (8 + r) * 64 * 3, image.data() + r * kW * 3,
                                            kW * 3);
                            }
                        }
                        return t;
                    }) &
                oneapi::tbb::make_filter<std::shared_ptr<Token>, std::shared_ptr<Token>>(
                    oneapi::tbb::filter_mode::serial_in_order,
                    [&](std::shared_ptr<Token> t) {
                        {
                            auto map = *engine->slot_input(0, 0).map_mut();
                            std::memcpy(map.as_mut_slice().data(), t->input.data(), t->input.size());
                        }
                        (void)engine->submit(0);
                        (void)engine->wait(0);
                        t->outputs = *vp::inference::allocate_output_tensors(*engine);
                        auto map = *engine->slot_output(0, 0).map_read();
                        (void)vp::inference::copy_bytes_into_tensor(t->outputs[0], map.as_slice());
                        return t;
                    }) &
                oneapi::tbb::make_filter<std::shared_ptr<Token>, void>(
                    oneapi::tbb::filter_mode::parallel, [&](std::shared_ptr<Token> t) {
                        for (std::size_t p = 0; p < kBatch; ++p) {
                            auto view = *t->outputs[0].batch(p);
                            std::vector<velmora::decoder::DetectBox> boxes;
                            const velmora::tensor::TensorDyn* outs[] = {&view};
                            benchmark::DoNotOptimize(dec.decode_proto(outs, boxes));
                        }
                    }));
        report(state, *engine, kFrames);
    }
}
BENCHMARK(BM_TbbBatchPipeline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
