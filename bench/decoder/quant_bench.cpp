// Integer-domain decoding of a YOLOv8-style 1 x 84 x 8400 int8 output: candidate extraction beside
// a plain read of the same bytes and numpy, the whole decode + NMS beside the f32 route over the
// dequantized output, and integer NMS beside OpenCV's NMSBoxes, all in the same run.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <opencv2/dnn.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/quant.hpp"

namespace vd = velmora::decoder;
namespace vt = velmora::tensor;

namespace {

constexpr std::uint64_t kAnchors = 8400;
constexpr std::uint64_t kClasses = 80;
constexpr std::uint64_t kRows = 4 + kClasses;
// Scores are s x (q + 128) with s = 1/256: 0.25 is code -64.
constexpr float kScale = 0.00390625f;
constexpr std::int32_t kZeroPoint = -128;

/// Model-like codes. One quantization serves boxes and scores, so boxes are fractions of the input
/// (codes -128..127 stand for 0..1); scores mostly at the bottom, 2% low, 0.02% above 0.5, so
/// conf 0.25 keeps about 1.5% of the anchors.
const std::vector<std::int8_t>& output() {
    static const std::vector<std::int8_t> v = [] {
        std::mt19937 rng(42);
        std::vector<std::int8_t> out(kRows * kAnchors);
        std::uniform_int_distribution<int> centre(-110, 110), size(-120, -60), low(-128, -120), mid(-127, -65),
            high(0, 127);
        for (std::uint64_t a = 0; a < kAnchors; ++a) {
            out[a] = static_cast<std::int8_t>(centre(rng));
            out[kAnchors + a] = static_cast<std::int8_t>(centre(rng));
            out[2 * kAnchors + a] = static_cast<std::int8_t>(size(rng));
            out[3 * kAnchors + a] = static_cast<std::int8_t>(size(rng));
        }
        for (std::uint64_t k = 4 * kAnchors; k < out.size(); ++k) {
            const std::uint32_t r = rng() % 10000;
            out[k] = static_cast<std::int8_t>(r < 2 ? high(rng) : r < 200 ? mid(rng) : low(rng));
        }
        return out;
    }();
    return v;
}

vd::View<std::int8_t> output_view() {
    const std::uint64_t shape[2] = {kRows, kAnchors};
    return vd::View<std::int8_t>::row_major(output().data(), shape);
}

struct SingleThread {
    tbb::global_control limit{tbb::global_control::max_allowed_parallelism, 1};
};

/// Column-route extraction at conf 0.25 over the 8400 x 80 class-major int8 scores.
void BM_QuantExtractI8(benchmark::State& state) {
    SingleThread one;
    const auto view = output_view();
    const std::int8_t t = vd::quantize_score_threshold<std::int8_t>(0.25f, kScale, kZeroPoint);
    std::size_t n = 0;
    for (auto _ : state) {
        auto r = vd::postprocess_boxes_quant<vd::BoxRowForm::CenterSize, std::int8_t, std::int8_t>(
            t, view.slice(0, 0, 4).transposed(), view.slice(0, 4, kRows).transposed(), kScale, kZeroPoint);
        n = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["candidates"] = static_cast<double>(n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClasses * kAnchors));
}
BENCHMARK(BM_QuantExtractI8)->Unit(benchmark::kMicrosecond);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_BENCH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELMORA_BENCH_CLONES
#endif

/// A byte-wise maximum over `n` bytes (a multiple of 64): one vectorised sequential read.
VELMORA_BENCH_CLONES std::int8_t read_max(const std::int8_t* p, std::size_t n) {
    std::int8_t m[64] = {};
    for (std::size_t k = 0; k < n; k += 64) {
        for (std::size_t j = 0; j < 64; ++j) m[j] = p[k + j] > m[j] ? p[k + j] : m[j];
    }
    std::int8_t r = m[0];
    for (const std::int8_t v : m) r = v > r ? v : r;
    return r;
}

/// The physical limit: one sequential read of the same 672 KB of scores.
void BM_PlainReadI8(benchmark::State& state) {
    const std::int8_t* scores = output().data() + 4 * kAnchors;
    const std::size_t n = kClasses * kAnchors;
    for (auto _ : state) benchmark::DoNotOptimize(read_max(scores, n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PlainReadI8)->Unit(benchmark::kMicrosecond);

vt::TensorDyn tensor_of_output(bool dequantized) {
    if (dequantized) {
        auto t = vt::Tensor<float>::create({1, kRows, kAnchors}, vt::TensorMemory::Mem);
        auto map = t->map_write();
        auto out = map->as_mut_slice();
        for (std::size_t k = 0; k < output().size(); ++k) {
            out[k] = (static_cast<float>(output()[k]) - static_cast<float>(kZeroPoint)) * kScale;
        }
        return vt::TensorDyn(std::move(*t));
    }
    auto t = vt::Tensor<std::int8_t>::create({1, kRows, kAnchors}, vt::TensorMemory::Mem);
    auto map = t->map_write();
    std::copy(output().begin(), output().end(), map->as_mut_slice().begin());
    return vt::TensorDyn(std::move(*t));
}

/// The session's detection decode (conf 0.25, class-aware NMS at IoU 0.7, 300 kept) of the int8
/// tensor, or of its dequantized f32 copy through the float route.
void decode_bench(benchmark::State& state, bool dequantized) {
    SingleThread one;
    vd::DecoderBuilder b;
    b.config = vd::ConfigSource{vd::ConfigSource::JsonText{
        R"({"outputs":[{"type":"detection","shape":[1,84,8400],"quantization":[0.00390625,-128]}]})"}};
    b.score_threshold = 0.25f;
    b.iou_threshold = 0.7f;
    b.nms_override = 2;
    const vd::Decoder decoder = *vd::build_decoder(std::move(b));
    const vt::TensorDyn dyn = tensor_of_output(dequantized);
    const vt::TensorDyn* outputs[1] = {&dyn};
    std::vector<vd::DetectBox> out;
    for (auto _ : state) {
        auto r = decoder.decode_proto(outputs, out);
        benchmark::DoNotOptimize(r);
    }
    state.counters["detections"] = static_cast<double>(out.size());
}
void BM_QuantDecodeNmsI8(benchmark::State& state) { decode_bench(state, false); }
void BM_FloatRouteDecodeNmsDequantized(benchmark::State& state) { decode_bench(state, true); }
BENCHMARK(BM_QuantDecodeNmsI8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloatRouteDecodeNmsDequantized)->Unit(benchmark::kMicrosecond);

/// `count` candidates with distinct int16 scores in clusters of realistic overlap.
std::vector<vd::DetectBoxQuant<std::int16_t>> nms_candidates(std::size_t count) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> centre(0.0f, 640.0f), jitter(-12.0f, 12.0f), size(20.0f, 120.0f);
    std::vector<vd::DetectBoxQuant<std::int16_t>> c;
    std::vector<std::int16_t> codes(count);
    for (std::size_t k = 0; k < count; ++k) codes[k] = static_cast<std::int16_t>(k - count / 2);
    std::shuffle(codes.begin(), codes.end(), rng);
    float cx = 0, cy = 0, w = 0, h = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k % 8 == 0) {
            cx = centre(rng);
            cy = centre(rng);
            w = size(rng);
            h = size(rng);
        }
        const float x = cx + jitter(rng), y = cy + jitter(rng);
        c.push_back({{x - w / 2, y - h / 2, x + w / 2, y + h / 2}, 0, codes[k]});
    }
    return c;
}

void BM_IntNms(benchmark::State& state) {
    const auto c = nms_candidates(static_cast<std::size_t>(state.range(0)));
    std::size_t kept = 0;
    for (auto _ : state) {
        auto r = vd::nms_class_agnostic_int<std::int16_t>(300, c, 0.7f);
        kept = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_IntNms)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

void BM_OpenCvNmsBoxesSameCandidates(benchmark::State& state) {
    const auto c = nms_candidates(static_cast<std::size_t>(state.range(0)));
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (const auto& d : c) {
        rects.emplace_back(d.bbox.xmin, d.bbox.ymin, d.bbox.xmax - d.bbox.xmin, d.bbox.ymax - d.bbox.ymin);
        scores.push_back(static_cast<float>(d.score) + 40000.0f);
    }
    std::vector<int> kept;
    for (auto _ : state) {
        cv::dnn::NMSBoxes(rects, scores, 0.0f, 0.7f, kept, 1.0f, 0);
        if (kept.size() > 300) kept.resize(300);
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_OpenCvNmsBoxesSameCandidates)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

/// numpy's best class per anchor (max, then the highest class holding it) and threshold over the
/// same int8 scores, timed by a Python driver.
void BM_NumpyExtractI8(benchmark::State& state) {
    static const double ms = [] {
        const std::string path = "/tmp/velmora_decoder_quant_bench.npy";
        std::string header = "{'descr': '|i1', 'fortran_order': False, 'shape': (1, 84, 8400), }";
        while ((10 + header.size() + 1) % 64 != 0) header += ' ';
        header += '\n';
        {
            std::ofstream f(path, std::ios::binary);
            f.write("\x93NUMPY\x01\x00", 8);
            const auto len = static_cast<std::uint16_t>(header.size());
            f.write(reinterpret_cast<const char*>(&len), 2);
            f.write(header.data(), static_cast<std::streamsize>(header.size()));
            f.write(reinterpret_cast<const char*>(output().data()), static_cast<std::streamsize>(output().size()));
        }
        const std::string cmd = "/usr/bin/python3 " VELMORA_DECODER_BENCH_DIR "/quant_reference.py " + path + " 50";
        double r = 0;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &r) != 1) r = 0;
            pclose(p);
        }
        std::remove(path.c_str());
        return r;
    }();
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}
BENCHMARK(BM_NumpyExtractI8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
