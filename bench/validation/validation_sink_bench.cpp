// The validation sink's enqueue of a frame with 100 detections and 100 96x96 crop masks, taken by
// the running worker, beside memcpy of the same bytes; and the worker's per-frame conversion plus
// Evaluator::update beside Evaluator::update of a ready sample. The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "validation/worker.hpp"

namespace {

namespace vp = velmora::vision_pipeline;
namespace vv = velmora::validation;
namespace m = velmora::metrics;

// Each frame carries 100 detections with one 96x96 mask apiece on a 640x640 image, and the ground
// truth has 10 boxes spread over 4 categories.
constexpr int kDetections = 100;
constexpr std::uint32_t kMaskSide = 96;
constexpr std::uint32_t kWidth = 640, kHeight = 640;
constexpr int kTruths = 10;
constexpr int kCategories = 4;
// Frames (and a fresh evaluator) prepared per batch outside the timed part.
constexpr int kBatch = 32;

// The generator is seeded with a fixed 7, so every call yields the same boxes and scores
// regardless of the name passed in.
vp::FrameRecord make_frame(const std::string& name) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    vp::FrameRecord f;
    f.image_name = name;
    f.image_size = {kWidth, kHeight};
    std::vector<std::optional<vp::MaskBitmap>> masks;
    // The box side in normalised units is 96 / 640 = 0.15; drawing x and y from [0, 0.85) keeps x
    // + side and y + side at or below 1.
    const float side = static_cast<float>(kMaskSide) / kWidth;
    for (int i = 0; i < kDetections; ++i) {
        const float x = u(rng) * (1.0f - side), y = u(rng) * (1.0f - side);
        f.detections.push_back(
            {{x, y, x + side, y + side}, u(rng), static_cast<std::uint64_t>(i % kCategories)});
        vp::MaskBitmap mask;
        mask.width = mask.height = kMaskSide;
        // The mask origin is the box corner in pixels, truncated: x = 0.5 gives 320.
        mask.x = static_cast<std::uint32_t>(x * kWidth);
        mask.y = static_cast<std::uint32_t>(y * kHeight);
        mask.data.resize(static_cast<std::size_t>(kMaskSide) * kMaskSide);
        for (std::size_t p = 0; p < mask.data.size(); ++p)
            mask.data[p] = (p / kMaskSide + p % kMaskSide) % 3 != 0;
        masks.push_back(std::move(mask));
    }
    f.mask_bitmaps = std::move(masks);
    // Fixed stage durations in nanoseconds give the timing records built from this frame nonzero
    // values.
    f.capture_ns = f.load_ns = 1'000'000;
    f.preprocess_ns = 2'000'000;
    f.inference_ns = 5'000'000;
    f.decode_ns = 1'000'000;
    f.e2e_ms = 9.0;
    return f;
}

// The bytes a frame copy moves: the name, the detections and the mask bytes.
std::size_t frame_bytes(const vp::FrameRecord& f) {
    // The frame has 100 masks of 96 * 96 = 9216 bytes each, so masks add 921,600 bytes. Both
    // optionals are dereferenced unchecked, which relies on make_frame filling every mask.
    std::size_t n = f.image_name.size() + f.detections.size() * sizeof(velmora::decoder::DetectBox);
    for (const auto& mask : *f.mask_bitmaps) n += mask->data.size();
    return n;
}

std::vector<std::string> category_names() {
    std::vector<std::string> names;
    for (int k = 0; k < kCategories; ++k) names.push_back("class" + std::to_string(k));
    return names;
}

m::CategoryTable category_table() {
    m::CategoryTable t;
    for (int k = 0; k < kCategories; ++k) {
        // Category ids run from 1 to 4, while by_name and by_index map to positions 0 to 3. A
        // detection labelled 2 resolves to position 2, which is name "class2" and id 3.
        t.categories.push_back({"class" + std::to_string(k), static_cast<std::uint64_t>(k) + 1});
        t.by_name["class" + std::to_string(k)] = static_cast<std::size_t>(k);
        t.by_index[static_cast<std::uint64_t>(k)] = static_cast<std::size_t>(k);
    }
    return t;
}

m::GroundTruthImage truth_image() {
    m::GroundTruthImage image;
    image.width = kWidth;
    image.height = kHeight;
    for (int t = 0; t < kTruths; ++t) {
        m::EvalTruth truth;
        // Box offsets step by 40 and 50; the last, t = 9, starts at 370, 455, so all ten fit
        // inside 640x640.
        truth.bbox = {40.0 * t + 10, 50.0 * t + 5, 96, 96};
        truth.category = static_cast<std::uint64_t>(t % kCategories);
        image.truths.push_back(truth);
    }
    return image;
}

void BM_SinkWriteReceivedByWorker(benchmark::State& state) {
    const auto frame = make_frame("not-in-ground-truth");
    // The sender is kept here; the receiver goes to the worker.
    auto [tx, rx] = vv::engine_metadata_channel();
    m::GroundTruthIndex index;  // frames name no ground-truth image: the worker takes and drops them
    auto spawned = vv::spawn_validation_worker(std::move(index), std::move(rx),
                                               {category_names(), category_table(), true});
    if (!spawned) {
        state.SkipWithError("worker did not start");
        return;
    }
    (void)tx.send(vv::EngineMetadata{category_names(), true});
    tx.close();
    for (auto _ : state) {
        // Only the enqueue is inside the loop. The worker drains on its own thread, and
        // UseRealTime makes wall time the measure.
        if (!spawned->sink.write_prediction(frame)) state.SkipWithError("write failed");
    }
    (void)spawned->sink.finish();
    (void)std::move(spawned->handle).join();
    // Bytes per iteration use the same frame_bytes count as the memcpy benchmark, so the two
    // throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes(frame)));
}
BENCHMARK(BM_SinkWriteReceivedByWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemcpyOfFrameBytes(benchmark::State& state) {
    const auto frame = make_frame("not-in-ground-truth");
    // The destination holds exactly frame_bytes; the loop copies the same three parts in the same
    // order, so out ends at dst.data() + dst.size().
    std::vector<std::uint8_t> dst(frame_bytes(frame));
    for (auto _ : state) {
        std::uint8_t* out = dst.data();
        std::memcpy(out, frame.image_name.data(), frame.image_name.size());
        out += frame.image_name.size();
        const std::size_t det_bytes = frame.detections.size() * sizeof(velmora::decoder::DetectBox);
        std::memcpy(out, frame.detections.data(), det_bytes);
        out += det_bytes;
        for (const auto& mask : *frame.mask_bitmaps) {
            std::memcpy(out, mask->data.data(), mask->data.size());
            out += mask->data.size();
        }
        // Together these keep the compiler from discarding the copies into a buffer that is never
        // read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dst.size()));
}
BENCHMARK(BM_MemcpyOfFrameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

m::Evaluator new_evaluator() {
    // The evaluator uses the worker's own configuration, so update costs match what the worker
    // pays.
    return std::move(*m::Evaluator::create(vv::detail::worker_evaluator_config(category_names(), true)));
}

// What the worker does with a frame of a ground-truth image: timing records, the received name,
// the detections converted (crop masks moved, not copied), the image's truths copied, update, and
// the masks moved back for the frame's reuse.
void BM_WorkerConversionAndUpdate(benchmark::State& state) {
    const auto record = make_frame("image");
    const auto image = truth_image();
    const auto resolve = vv::detail::engine_label_resolver(category_names(), category_table());
    std::vector<vv::ValidationFrame> frames;
    std::vector<m::StageTimingRecord> stage_records;
    std::vector<m::TileTimingRecord> tile_records;
    std::unordered_set<std::string> received;
    std::optional<m::Evaluator> evaluator;
    // Starting next at kBatch makes the first iteration prepare a batch. After that, every 32
    // iterations the frames are recopied and the evaluator is replaced while timing is paused.
    // Each timed iteration therefore gets an untouched copy, and one evaluator sees at most 32
    // updates.
    int next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            frames.assign(kBatch, vv::detail::copy_frame(record));
            evaluator.emplace(new_evaluator());
            stage_records.clear();
            tile_records.clear();
            received.clear();
            next = 0;
            state.ResumeTiming();
        }
        // Each iteration consumes the next of the 32 copies.
        auto& frame = frames[static_cast<std::size_t>(next++)];
        stage_records.push_back(vv::detail::stage_timing_record(frame));
        tile_records.push_back(vv::detail::tile_timing_record(frame));
        received.insert(frame.name);
        auto converted = vv::detail::frame_detections(frame, resolve);
        m::EvalSample sample{std::move(converted.detections), image.truths, frame.name, image.width,
                             image.height};
        if (!evaluator->update(sample)) state.SkipWithError("update failed");
        // converted.source tells return_masks where each mask came from, so the masks moved into
        // sample.detections go back into the frame.
        vv::detail::return_masks(sample.detections, converted.source, frame);
    }
}
BENCHMARK(BM_WorkerConversionAndUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EvaluatorUpdateAlone(benchmark::State& state) {
    // The sample is built once, outside the loop, and reused as a const, so the loop times update
    // alone.
    auto frame = vv::detail::copy_frame(make_frame("image"));
    const auto image = truth_image();
    const auto resolve = vv::detail::engine_label_resolver(category_names(), category_table());
    const m::EvalSample sample{vv::detail::frame_detections(frame, resolve).detections, image.truths, "image",
                               image.width, image.height};
    std::optional<m::Evaluator> evaluator;
    int next = kBatch;
    for (auto _ : state) {
        // The evaluator is replaced every 32 updates, matching the batch in
        // BM_WorkerConversionAndUpdate, so both benchmarks update evaluators holding the same
        // number of images.
        if (next == kBatch) {
            state.PauseTiming();
            evaluator.emplace(new_evaluator());
            next = 0;
            state.ResumeTiming();
        }
        ++next;
        if (!evaluator->update(sample)) state.SkipWithError("update failed");
    }
}
BENCHMARK(BM_EvaluatorUpdateAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratios: the median when the run is
// repeated (--benchmark_repetitions), else the single run's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Runs that report an error are skipped, so they leave no entry, and main's lookup then yields
    // 0. Each repetition's iteration run overwrites the previous one. Once a median aggregate
    // arrives, it replaces that value and blocks later overwrites.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[name] = run.GetAdjustedRealTime();
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && !medians.contains(name)) {
                seconds[name] = run.GetAdjustedRealTime();
            }
        }
        // The runs are forwarded so the usual console table still prints.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
    std::unordered_set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto time_of = [&](const char* name) {
        // UseRealTime appends "/real_time" to each run name. GetAdjustedRealTime is per iteration
        // in the benchmark's unit, which is microseconds for all four, so the printed "us" and the
        // ratios are consistent.
        const auto it = reporter.seconds.find(std::string(name) + "/real_time");
        return it == reporter.seconds.end() ? 0.0 : it->second;
    };
    const double write = time_of("BM_SinkWriteReceivedByWorker"), copy = time_of("BM_MemcpyOfFrameBytes");
    const double worker = time_of("BM_WorkerConversionAndUpdate"),
                 update = time_of("BM_EvaluatorUpdateAlone");
    // A ratio prints only when both of its times were recorded; 0 stands for a skipped or errored
    // benchmark.
    if (write > 0 && copy > 0)
        std::printf("write_prediction / memcpy: %.2fx (target <= 2x); %.1f us per frame (target < 1600 us)\n",
                    write / copy, write);
    if (worker > 0 && update > 0)
        std::printf("conversion + update / update alone: %.3fx (target <= 1.1x)\n", worker / update);
    return 0;
}
