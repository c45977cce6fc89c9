// Orchestration overhead of a pipeline run: a fake engine with a fixed 2 ms latency behind the
// whole stage pipeline (synthetic frames, so no file or codec work), against oneTBB's
// parallel_pipeline driving the same engine through the same source, copy and decode steps.
// Reported: throughput as a share of the ideal (frames × 2 ms over the device's busy span) and the
// median gap between one inference's end and the next one's start.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include <oneapi/tbb/parallel_pipeline.h>

#include "../../vision-pipeline/tests/fake_backend.hpp"
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"
#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"

namespace vp = velmora::vision_pipeline;
using vp::testing::FakeBackend;

namespace {

constexpr std::uint64_t kFrames = 150;
constexpr auto kLatency = std::chrono::milliseconds(2);
constexpr std::uint32_t kW = 64, kH = 48;

/// Frames that are "decoded" by reshaping the pool tensor, so the run measures the stages alone.
class SyntheticSource final : public vp::FrameSource {
public:
    std::expected<vp::FrameExtent, vp::Error> open() override { return vp::BoundedExtent{kFrames, kW, kH}; }
    std::expected<std::vector<std::unique_ptr<vp::FrameReader>>, vp::Error> create_readers(std::uint64_t n) override {
        std::vector<std::unique_ptr<vp::FrameReader>> readers;
        for (std::uint64_t i = 0; i < std::max<std::uint64_t>(n, 1); ++i) readers.push_back(std::make_unique<Reader>(cursor_));
        return readers;
    }
    bool is_rewindable() const override { return true; }
    std::expected<bool, vp::Error> rewind() override {
        cursor_->store(0);
        return true;
    }

private:
    struct Reader final : vp::FrameReader {
        std::shared_ptr<std::atomic<std::uint64_t>> cursor;
        explicit Reader(std::shared_ptr<std::atomic<std::uint64_t>> c) : cursor(std::move(c)) {}
        std::expected<std::optional<vp::SourceFrame>, vp::Error> read(velmora::tensor::TensorDyn& dst) override {
            const std::uint64_t i = cursor->fetch_add(1);
            if (i >= kFrames) return std::optional<vp::SourceFrame>{};
            if (!dst.core().reconfigure_image(kW, kH, velmora::tensor::PixelFormat::Rgb)) {
                return std::unexpected(vp::Error(vp::ErrorKind::Source, "reshape failed"));
            }
            return vp::SourceFrame{"synthetic", "synthetic.png", i, kW, kH};
        }
    };
    std::shared_ptr<std::atomic<std::uint64_t>> cursor_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

constexpr const char* kMetadata =
    R"({"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}]})";

std::unique_ptr<FakeBackend> make_engine(std::size_t slots) {
    auto e = std::make_unique<FakeBackend>();
    e->slots = slots;
    e->latency = kLatency;
    e->outputs = {vp::testing::yolo_output(64, {{16, 16, 8, 8, 1}})};
    e->information.metadata = kMetadata;
    e->prepare();
    return e;
}

void report(benchmark::State& state, const FakeBackend& e) {
    const double busy = std::chrono::duration<double>(e.last_end - e.first_start).count();
    const double ideal = std::chrono::duration<double>(kLatency).count() * static_cast<double>(e.submits);
    std::vector<std::int64_t> gaps = e.idle_gaps_ns;
    std::sort(gaps.begin(), gaps.end());
    state.counters["throughput_pct"] = busy > 0 ? 100.0 * ideal / busy : 0.0;
    state.counters["median_gap_us"] = gaps.empty() ? 0.0 : static_cast<double>(gaps[gaps.size() / 2]) / 1000.0;
    state.counters["frames"] = static_cast<double>(e.submits);
    // The part of each gap that is the fake's own wake-up, not the pipeline's.
    std::vector<std::int64_t> late = e.wait_late_ns;
    std::sort(late.begin(), late.end());
    state.counters["median_wait_late_us"] = late.empty() ? 0.0 : static_cast<double>(late[late.size() / 2]) / 1000.0;
}

void BM_PipelineRun(benchmark::State& state) {
    const auto slots = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto engine = make_engine(slots);
        vp::PipelineContext ctx;
        vp::SessionConfig config;
        config.images_dir = "synthetic";
        ctx.decoders.push_back(*vp::build_model_decoder(*engine, config));
        ctx.decoder_present = true;
        velmora::image::ImageProcessorConfig pc;
        pc.backend = velmora::image::ComputeBackend::Cpu;
        ctx.processor = std::make_unique<velmora::image::ImageProcessor>(*velmora::image::ImageProcessor::create(pc));
        ctx.engine = std::move(engine);
        ctx.source = std::make_unique<SyntheticSource>();
        ctx.expected_frames = kFrames;
        ctx.max_w = kW;
        ctx.max_h = kH;
        ctx.input_width = 64;
        ctx.input_height = 64;
        ctx.depth = std::max<std::uint64_t>(2, slots);
        auto outcome = vp::run_pipeline(std::move(ctx));
        if (!outcome) {
            state.SkipWithError(outcome.error().display().c_str());
            return;
        }
        report(state, static_cast<const FakeBackend&>(*outcome->engine));
    }
}
BENCHMARK(BM_PipelineRun)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same engine fed by a oneTBB pipeline: a serial source, a parallel letterbox-and-copy
// step, the engine step (submit then wait on one slot, or two slots kept busy in turn) and a
// parallel decode step.
void BM_TbbPipeline(benchmark::State& state) {
    const auto slots = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto engine = make_engine(slots);
        vp::SessionConfig config;
        config.images_dir = "synthetic";
        const auto dec = *vp::build_model_decoder(*engine, config);
        std::uint64_t next = 0;
        std::vector<std::uint8_t> image(kW * kH * 3, 90);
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

}  // namespace
