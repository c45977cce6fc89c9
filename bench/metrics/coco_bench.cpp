// Box evaluation (update of every image, then finalize) of a COCO-val-sized synthetic set, on 1 and
// 8 threads, beside the numpy COCO reference timed on the same data in the same run.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "velmora/metrics/evaluator.hpp"

namespace vm = velmora::metrics;

namespace {

// Each evaluation covers 5000 × 100 = 500,000 detections against 5000 × 7 = 35,000 truths, all
// generated once by data().
constexpr int kImages = 5000;
constexpr int kDetections = 100;
constexpr int kTruths = 7;
constexpr int kCategories = 8;
constexpr std::uint32_t kWidth = 640, kHeight = 480;

// Four vectors indexed by image. The samples are built only after dets, truths and names stop
// growing, so any view a sample keeps into them is not moved by a later push_back.
struct DataSet {
    std::vector<std::vector<vm::EvalDetection>> dets;
    std::vector<std::vector<vm::EvalTruth>> truths;
    std::vector<std::string> names;
    std::vector<vm::EvalSample> samples;  // built once: the timed loop starts from ready samples
};

// Built on the first call from a fixed seed (42), so the benchmarks, both thread counts and the
// numpy comparison all see the same 5000 images. Callers touch it before their timed loop, so
// generation is never timed.
const DataSet& data() {
    static const DataSet set = [] {
        DataSet s;
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Width is uniform in [min_side, max_side) and height is width times a factor in [0.5,
        // 2.0), capped at 479. x and y are placed so the box ends inside the 640 × 480 frame. With
        // min 4, max 30 and draws 0.5, 0.5, w = 17 and h = 21.25.
        auto box = [&](double min_side, double max_side) {
            const double w = min_side + u(rng) * (max_side - min_side);
            // The cap keeps kHeight - h positive. box(100, 300) can draw h up to 600, which would
            // otherwise give a negative y range.
            const double h = std::min(w * (0.5 + 1.5 * u(rng)), kHeight - 1.0);
            return vm::Box{u(rng) * (kWidth - w), u(rng) * (kHeight - h), w, h};
        };
        for (int i = 0; i < kImages; ++i) {
            std::vector<vm::EvalTruth> truths;
            for (int t = 0; t < kTruths; ++t) {
                // Picks one of three width bands (4–30, 34–94, 100–300) with roughly equal odds.
                const int size = static_cast<int>(rng() % 3);
                const vm::Box b = size == 0 ? box(4, 30) : size == 1 ? box(34, 94) : box(100, 300);
                // About 5% of truths get the crowd flag, which compare_with_numpy writes as 1.
                truths.push_back({std::nullopt, std::nullopt, b, rng() % kCategories, u(rng) < 0.05});
            }
            std::vector<vm::EvalDetection> dets;
            for (int d = 0; d < kDetections; ++d) {
                vm::Box b;
                std::uint64_t cat = rng() % kCategories;
                // The first 21 detections are three jittered copies of each of the 7 truths (d %
                // 7). Each copy's corner moves by up to ±10% of the truth's size and each side is
                // scaled by 0.85–1.15. Each copy keeps the truth's category 90% of the time. The
                // other 79 are random boxes 4–200 wide with random categories.
                if (d < 3 * kTruths) {  // jittered copies of the truths
                    const auto& t = truths[d % kTruths];
                    b = {t.bbox.x + (u(rng) - 0.5) * 0.2 * t.bbox.w, t.bbox.y + (u(rng) - 0.5) * 0.2 * t.bbox.h,
                         t.bbox.w * (0.85 + 0.3 * u(rng)), t.bbox.h * (0.85 + 0.3 * u(rng))};
                    if (u(rng) < 0.9) cat = t.category;
                } else {
                    b = box(4, 200);
                }
                // Scores on a 1/1000 grid tie often, across and within images.
                const float score = static_cast<float>(static_cast<int>(u(rng) * 1000) / 1000.0);
                dets.push_back({std::nullopt, b, cat, score});
            }
            s.truths.push_back(std::move(truths));
            s.dets.push_back(std::move(dets));
            s.names.push_back("img" + std::to_string(i));
        }
        for (int i = 0; i < kImages; ++i) s.samples.push_back({s.dets[i], s.truths[i], s.names[i], kWidth, kHeight});
        return s;
    }();
    return set;
}

// Each call builds a fresh Evaluator with 8 category names, so calls share no state. With
// deployment set it also configures score thresholds 0.1 and 0.5, whose result the deployment
// benchmark reads through r.deployment.
vm::EvalResults evaluate_all(bool deployment = false) {
    const DataSet& s = data();
    vm::EvaluatorConfig cfg;
    for (int k = 0; k < kCategories; ++k) cfg.categories.push_back("class_" + std::to_string(k));
    if (deployment) cfg.score_thresholds = std::vector<double>{0.1, 0.5};
    auto ev = std::move(*vm::Evaluator::create(cfg));
    for (const auto& sample : s.samples) {
        // A rejected sample aborts the process, so a partial evaluation is never timed.
        if (!ev.update(sample)) std::abort();
    }
    return std::move(ev).finalize();
}

// TBB is capped at state.range(0) threads (1 or 8) while the benchmark runs. images/s is 5000 ×
// iterations over wall time, so 250 ms per iteration gives 20,000 images/s.
void BM_BoxEvaluation(benchmark::State& state) {
    (void)data();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = evaluate_all();
        benchmark::DoNotOptimize(r.detection.summary.AP);
    }
    state.counters["images/s"] = benchmark::Counter(static_cast<double>(kImages) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BoxEvaluation)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// As the validation run configures it: with the deployment analysis at score thresholds 0.1 and 0.5.
void BM_BoxEvaluationWithDeployment(benchmark::State& state) {
    (void)data();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = evaluate_all(true);
        benchmark::DoNotOptimize(r.deployment->reports.size());
    }
}
BENCHMARK(BM_BoxEvaluationWithDeployment)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The serial part: update of every image (geometry, grouping, rounding), no finalize.
void BM_UpdateOnly(benchmark::State& state) {
    const DataSet& s = data();
    vm::EvaluatorConfig cfg;
    for (int k = 0; k < kCategories; ++k) cfg.categories.push_back("class_" + std::to_string(k));
    for (auto _ : state) {
        // A new evaluator each iteration, so every pass updates 5000 images from empty state. No
        // global_control is set here, so TBB keeps its default parallelism.
        auto ev = std::move(*vm::Evaluator::create(cfg));
        for (const auto& sample : s.samples) {
            if (!ev.update(sample)) std::abort();
        }
        benchmark::DoNotOptimize(ev.image_count());
    }
}
BENCHMARK(BM_UpdateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Returns the best of three wall-clock runs at the given thread cap. summary ends up holding the
// last run's result.
double best_seconds(int threads, vm::CocoSummary& summary) {
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = evaluate_all();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        summary = r.detection.summary;
    }
    return best;
}

// The numpy reference on the same data, in the same run.
void compare_with_numpy() {
    const DataSet& s = data();
    nlohmann::json images = nlohmann::json::array();
    for (int i = 0; i < kImages; ++i) {
        nlohmann::json dets = nlohmann::json::array(), truths = nlohmann::json::array();
        for (const auto& d : s.dets[i]) dets.push_back({d.bbox.x, d.bbox.y, d.bbox.w, d.bbox.h, d.category, static_cast<double>(d.score)});
        for (const auto& t : s.truths[i]) truths.push_back({t.bbox.x, t.bbox.y, t.bbox.w, t.bbox.h, t.category, t.crowd ? 1 : 0});
        images.push_back({{"dets", dets}, {"truths", truths}});
    }
    // mkstemp creates a unique file, whose descriptor is closed before the file is reopened by
    // name. If mkstemp fails, the whole comparison is skipped, our timings included.
    char path[] = "/tmp/coco_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    std::ofstream(path) << nlohmann::json{{"categories", kCategories}, {"images", images}}.dump();

    vm::CocoSummary ours{};
    const double one = best_seconds(1, ours);
    const double eight = best_seconds(8, ours);
    std::printf("\nNumpy reference on the same %d images x %d detections (this takes a while)...\n", kImages, kDetections);
    std::fflush(stdout);
    // The script path comes from the compile-time macro VELMORA_NUMPY_BENCH, and the script gets
    // the data file as its only argument. All of its stdout is collected.
    const std::string cmd = std::string("/usr/bin/python3 ") + VELMORA_NUMPY_BENCH + " " + path;
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
    if (pipe) pclose(pipe);
    std::remove(path);
    if (out.empty()) {
        std::printf("numpy reference failed\n");
        return;
    }
    // The output must be one JSON object with "seconds" and a 12-entry "summary" in the same order
    // as mine.
    const auto j = nlohmann::json::parse(out);
    const double numpy_s = j["seconds"].get<double>();
    const auto ref = j["summary"].get<std::vector<double>>();
    const double mine[] = {ours.AP, ours.AP50, ours.AP75, ours.APs, ours.APm, ours.APl,
                           ours.AR1, ours.AR10, ours.AR100, ours.ARs, ours.ARm, ours.ARl};
    double diff = 0;
    for (int i = 0; i < 12; ++i) diff = std::max(diff, std::fabs(mine[i] - ref[i]));
    // Ratios above 1 mean ours is faster: numpy at 30 s against ours at 3 s prints 10.0x.
    std::printf("ours 1 thread  %8.3f s   (%.1fx numpy)\n", one, numpy_s / one);
    std::printf("ours 8 threads %8.3f s   (%.1fx numpy, %.2fx over 1 thread)\n", eight, numpy_s / eight, one / eight);
    std::printf("numpy          %8.3f s\n", numpy_s);
    std::printf("AP %.6f; largest summary difference to numpy %.1e\n", ours.AP, diff);
}

}  // namespace

int main(int argc, char** argv) {
    // --no-reference skips the numpy run (for profiling).
    bool reference = true;
    // --no-reference is removed by shifting the later arguments left, so benchmark::Initialize
    // sees only its own flags. For example, {prog, --no-reference, --benchmark_filter=X} becomes
    // {prog, --benchmark_filter=X} with argc 2.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-reference") {
            reference = false;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (reference) compare_with_numpy();
    return 0;
}
