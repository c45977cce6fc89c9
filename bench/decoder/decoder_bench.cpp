// Decode + NMS of a YOLOv8-style 1 x 84 x 8400 f32 output, beside OpenCV's NMSBoxes and a numpy +
// torchvision reference run in the same process run (a Python driver, timed by itself).

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <opencv2/dnn.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "velmora/decoder/candidates.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/nms.hpp"

namespace vd = velmora::decoder;

namespace {

// There are 84 rows, 4 box rows plus 80 class rows, each 8400 anchors wide, matching the tensor
// shape [1, 84, 8400].
constexpr std::uint64_t kAnchors = 8400;
constexpr std::uint64_t kClasses = 80;
constexpr std::uint64_t kRows = 4 + kClasses;

/// Model-like scores: almost all below 0.001, 2% between 0.001 and 0.04, 0.1% above 0.5, all
/// distinct; boxes spread over a 640 x 640 input.
const std::vector<float>& output() {
    // Built once on the first call from a fixed seed, so every benchmark and the Python run see
    // the same bytes.
    static const std::vector<float> v = [] {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<float> out(kRows * kAnchors);
        for (std::uint64_t a = 0; a < kAnchors; ++a) {
            // For each anchor, rows 0 and 1 lie in [20, 620) and rows 2 and 3 lie in [8, 208).
            out[a] = 20.0f + 600.0f * u(rng);
            out[kAnchors + a] = 20.0f + 600.0f * u(rng);
            out[2 * kAnchors + a] = 8.0f + 200.0f * u(rng);
            out[3 * kAnchors + a] = 8.0f + 200.0f * u(rng);
        }
        // A shuffled permutation of 0..671,999 gives each score its own rank, which makes every
        // score distinct.
        std::vector<std::uint32_t> rank(kClasses * kAnchors);
        for (std::uint32_t i = 0; i < rank.size(); ++i) rank[i] = i;
        std::shuffle(rank.begin(), rank.end(), rng);
        for (std::uint64_t k = 0; k < rank.size(); ++k) {
            // base = rank × 2^-30 stays below 672,000 / 2^30 ≈ 0.000626, so scores left unmodified
            // are under 0.001.
            const float base = static_cast<float>(rank[k]) * 0x1p-30f;
            const std::uint32_t r = rng() % 1000;
            // r < 1 (one in 1000) lifts the score to 0.5 + base × 64, and 1 ≤ r < 21 (20 in 1000)
            // lifts it to 0.001 + base × 64, at most about 0.041; the three bands do not overlap,
            // so the scores stay distinct.
            out[4 * kAnchors + k] = r < 1 ? 0.5f + base * 64.0f : r < 21 ? 0.001f + base * 64.0f : base;
        }
        return out;
    }();
    return v;
}

vd::View<float> output_view() {
    const std::uint64_t shape[2] = {kRows, kAnchors};
    // Shape [84, 8400] over the shared buffer; callers slice rows 0–3 as boxes and rows 4–83 as
    // scores, transposing each so that anchors come first.
    return vd::View<float>::row_major(output().data(), shape);
}

// Caps TBB parallelism at one for as long as this object lives.
struct SingleThread {
    tbb::global_control limit{tbb::global_control::max_allowed_parallelism, 1};
};

void BM_DetectionDecode(benchmark::State& state) {
    SingleThread one;
    vd::DecoderBuilder b;
    b.config = vd::ConfigSource{vd::ConfigSource::JsonText{R"({"outputs":[{"type":"detection","shape":[1,84,8400]}]})"}};
    b.score_threshold = 0.25f;
    b.iou_threshold = 0.7f;
    b.nms_override = 2;
    // The builder's result is dereferenced without a check; the JSON describes one detection
    // output of shape [1, 84, 8400].
    const vd::Decoder decoder = *vd::build_decoder(std::move(b));
    auto tensor = velmora::tensor::Tensor<float>::create({1, kRows, kAnchors}, velmora::tensor::TensorMemory::Mem);
    {
        auto map = tensor->map_write();
        std::copy(output().begin(), output().end(), map->as_mut_slice().begin());
    }
    const velmora::tensor::TensorDyn dyn(std::move(*tensor));
    const velmora::tensor::TensorDyn* outputs[1] = {&dyn};
    std::vector<vd::DetectBox> out;
    for (auto _ : state) {
        auto r = decoder.decode_proto(outputs, out);
        benchmark::DoNotOptimize(r);
    }
    // out holds the detections of the last iteration.
    state.counters["detections"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DetectionDecode)->Unit(benchmark::kMicrosecond);

void BM_ValidationDecode(benchmark::State& state) {
    SingleThread one;
    const auto view = output_view();
    const auto boxes = view.slice(0, 0, 4).transposed();
    const auto scores = view.slice(0, 4, kRows).transposed();
    std::size_t kept = 0;
    for (auto _ : state) {
        auto r = vd::nms_get_boxes<float>(boxes, scores, 2, 8400, 300, true, 0.001f, 0.7f);
        kept = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["detections"] = static_cast<double>(kept);
}
BENCHMARK(BM_ValidationDecode)->Unit(benchmark::kMicrosecond);

void BM_ScoreScan(benchmark::State& state) {
    SingleThread one;
    const auto view = output_view();
    for (auto _ : state) {
        auto r = vd::postprocess_boxes_float<float, vd::BoxForm::Centre>(0.25f, view.slice(0, 0, 4).transposed(),
                                                                         view.slice(0, 4, kRows).transposed());
        benchmark::DoNotOptimize(r);
    }
    // Counts 80 × 8400 × 4 = 2,688,000 bytes of scores per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClasses * kAnchors * 4));
}
BENCHMARK(BM_ScoreScan)->Unit(benchmark::kMicrosecond);

/// The same scan over anchors-first scores ([anchors, classes], the per-scale output buffers).
void BM_ScoreScanAnchorMajor(benchmark::State& state) {
    SingleThread one;
    // Transposed once, as v[a × 80 + c] = scores[c × 8400 + a]; for example, anchor 1 and class 2
    // read element 16,801 into v[82].
    static const std::vector<float> anchor_major = [] {
        std::vector<float> v(kAnchors * kClasses);
        const float* scores = output().data() + 4 * kAnchors;
        for (std::uint64_t a = 0; a < kAnchors; ++a) {
            for (std::uint64_t c = 0; c < kClasses; ++c) v[a * kClasses + c] = scores[c * kAnchors + a];
        }
        return v;
    }();
    const std::uint64_t shape[2] = {kAnchors, kClasses};
    const auto scores = vd::View<float>::row_major(anchor_major.data(), shape);
    const auto boxes = output_view().slice(0, 0, 4).transposed();
    for (auto _ : state) {
        auto r = vd::postprocess_boxes_float<float, vd::BoxForm::Centre>(0.25f, boxes, scores);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClasses * kAnchors * 4));
}
BENCHMARK(BM_ScoreScanAnchorMajor)->Unit(benchmark::kMicrosecond);

/// The streaming-read limit: the largest score per anchor over the same class-major rows.
void BM_StreamingReadMax(benchmark::State& state) {
    const float* scores = output().data() + 4 * kAnchors;
    std::vector<float> best(kAnchors);
    for (auto _ : state) {
        // Row 0 seeds the maxima, and rows 1..79 are folded in with one compare per element, so
        // all 80 rows are read in order.
        std::copy(scores, scores + kAnchors, best.begin());
        for (std::uint64_t c = 1; c < kClasses; ++c) {
            const float* row = scores + c * kAnchors;
            for (std::uint64_t a = 0; a < kAnchors; ++a) best[a] = best[a] < row[a] ? row[a] : best[a];
        }
        benchmark::DoNotOptimize(best.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClasses * kAnchors * 4));
}
BENCHMARK(BM_StreamingReadMax)->Unit(benchmark::kMicrosecond);

/// The candidates of the detection decode at conf 0.25, for the suppression comparison.
std::vector<vd::DetectBox> candidates() {
    // Of the generated scores, only the band starting at 0.5 is above 0.25, so the candidates come
    // from about 0.1% of the 672,000 scores.
    const auto view = output_view();
    return vd::postprocess_boxes_float<float, vd::BoxForm::Centre>(0.25f, view.slice(0, 0, 4).transposed(),
                                                                   view.slice(0, 4, kRows).transposed());
}

void BM_OursNmsAgnostic(benchmark::State& state) {
    const auto c = candidates();
    for (auto _ : state) {
        auto r = vd::nms_class_agnostic(300, c, 0.7f);
        benchmark::DoNotOptimize(r);
    }
    state.counters["candidates"] = static_cast<double>(c.size());
}
BENCHMARK(BM_OursNmsAgnostic)->Unit(benchmark::kMicrosecond);

void BM_OpenCvNmsBoxes(benchmark::State& state) {
    const auto c = candidates();
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (const auto& d : c) {
        // Each DetectBox's corners become a cv::Rect2d origin plus width and height.
        rects.emplace_back(d.bbox.xmin, d.bbox.ymin, d.bbox.xmax - d.bbox.xmin, d.bbox.ymax - d.bbox.ymin);
        scores.push_back(d.score);
    }
    std::vector<int> kept;
    for (auto _ : state) {
        // Uses a score threshold of 0.25, an IoU threshold of 0.7, eta 1 and top_k 300, the same
        // 0.7 and 300 passed to nms_class_agnostic above.
        cv::dnn::NMSBoxes(rects, scores, 0.25f, 0.7f, kept, 1.0f, 300);
        benchmark::DoNotOptimize(kept);
    }
    state.counters["candidates"] = static_cast<double>(c.size());
}
BENCHMARK(BM_OpenCvNmsBoxes)->Unit(benchmark::kMicrosecond);

/// The Python reference's mean times, measured once by the driver over the same output.
std::pair<double, double> python_times() {
    // Runs once per process: it writes the output as a .npy file, lets the Python script time it,
    // reads two means in milliseconds and deletes the file; if the script cannot start or prints
    // fewer than two numbers, both times are 0.
    static const std::pair<double, double> t = [] {
        const std::string path = "/tmp/velmora_decoder_bench_output.npy";
        std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 84, 8400), }";
        while ((10 + header.size() + 1) % 64 != 0) header += ' ';
        header += '\n';
        {
            std::ofstream f(path, std::ios::binary);
            // Writes the fixed 8-byte .npy preamble.
            f.write("\x93NUMPY\x01\x00", 8);
            const auto len = static_cast<std::uint16_t>(header.size());
            // Writes the header length as two bytes in host byte order.
            f.write(reinterpret_cast<const char*>(&len), 2);
            f.write(header.data(), static_cast<std::streamsize>(header.size()));
            f.write(reinterpret_cast<const char*>(output().data()), static_cast<std::streamsize>(output().size() * 4));
        }
        // The script path is joined from a directory fixed at build time.
        const std::string cmd = "/usr/bin/python3 " VELMORA_DECODER_BENCH_DIR "/reference.py " + path + " 20";
        std::pair<double, double> r{0, 0};
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf", &r.first, &r.second) != 2) r = {0, 0};
            pclose(p);
        }
        std::remove(path.c_str());
        return r;
    }();
    return t;
}

void BM_NumpyTorchvisionDetection(benchmark::State& state) {
    const double ms = python_times().first;
    // Converts milliseconds to the seconds SetIterationTime expects; with manual time and a single
    // iteration, the report shows the Python figure.
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}
BENCHMARK(BM_NumpyTorchvisionDetection)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_NumpyTorchvisionValidation(benchmark::State& state) {
    const double ms = python_times().second;
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}
BENCHMARK(BM_NumpyTorchvisionValidation)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
