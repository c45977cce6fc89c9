// Pre-processing of a 1920x1080 frame into a 640x640 letterboxed model input, against OpenCV's
// cvtColor + resize (INTER_LINEAR) + border in the same run. Single-threaded unless
// VELMORA_BENCH_THREADS is set.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "velmora/image/crop.hpp"
#include "velmora/image/detail/cpu.hpp"
#include "velmora/image/masks.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace {

using namespace velmora::image;
using detail::Fmt;

// Source frame size and the square model input size.
constexpr int kW = 1920, kH = 1080, kOut = 640;

// Fixed seed 7, so every call with the same length returns the same bytes, each the top eight bits
// of one 32-bit draw.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng() >> 24);
    return v;
}

// 1920 x 1080 x 3 / 2 = 3,110,400 bytes: a full-resolution Y plane followed by one plane of
// interleaved UV at half height. Generated once and shared.
const std::vector<std::uint8_t>& nv12_frame() {
    static auto f = random_bytes(std::size_t{kW} * kH * 3 / 2);
    return f;
}
const std::vector<std::uint8_t>& rgb_frame() {
    static auto f = random_bytes(std::size_t{kW} * kH * 3);
    return f;
}

// `rows0` is the row count of the main plane: for NV12 the Y and UV planes share one stride, so
// 1080 becomes 1620 rows.
detail::View view(Fmt f, std::uint64_t w, std::uint64_t h, std::vector<std::uint8_t>& b, std::size_t stride) {
    detail::View v;
    v.fmt = f;
    v.width = w;
    v.height = h;
    v.main = detail::Plane{b.data(), b.size(), stride};
    v.rows0 = f == Fmt::Nv12 ? h * 3 / 2 : h;
    return v;
}

// Our CPU path through the facade: full-size colour conversion (NV12 sources), resampling into the
// letterbox rectangle, border fill, then the float pass for f32 destinations.
void ours(benchmark::State& state, bool nv12, bool f32) {
    using namespace velmora::tensor;
    // CPU back-end with Fast colorimetry; value() assumes creation succeeds.
    auto p = ImageProcessor::create(ImageProcessorConfig{ComputeBackend::Cpu, {}, ColorimetryMode::Fast}).value();
    auto src = TensorDyn::image(kW, kH, nv12 ? PixelFormat::Nv12 : PixelFormat::Rgb, ElementType::U8,
                                TensorMemory::Mem).value();
    {
        auto m = src.core().map_with(CpuAccess::Write).value();
        const auto& frame = nv12 ? nv12_frame() : rgb_frame();
        // The min keeps the copy within both the frame and the mapping, whose element count is its
        // byte count for U8.
        std::memcpy(m.mutable_data(), frame.data(), std::min<std::size_t>(frame.size(), m.element_count()));
    }
    auto dst = TensorDyn::image(kOut, kOut, PixelFormat::Rgb, f32 ? ElementType::F32 : ElementType::U8,
                                TensorMemory::Mem).value();
    // 114 grey fill, the same border the OpenCV side pads with.
    Crop crop{{}, Rgba8{114, 114, 114, 255}};
    for (auto _ : state) {
        if (!p.convert(src, dst, Rotation::None, Flip::None, crop)) state.SkipWithError("convert");
    }
}

void opencv(benchmark::State& state, bool nv12, bool f32) {
    // The Mats below wrap this buffer without copying it, so it must outlive them.
    auto src = nv12 ? nv12_frame() : rgb_frame();
    // NV12 is presented as one 8-bit channel of 1620 rows, the layout cvtColor's NV12 conversion
    // reads.
    cv::Mat in = nv12 ? cv::Mat(kH * 3 / 2, kW, CV_8UC1, src.data()) : cv::Mat(kH, kW, CV_8UC3, src.data());
    // Outputs are reused across iterations, so OpenCV allocates them on the first iteration and
    // not again while sizes and types stay the same.
    cv::Mat rgb, small, boxed(kOut, kOut, CV_8UC3), fl;
    for (auto _ : state) {
        const cv::Mat* working = &in;
        if (nv12) {
            cv::cvtColor(in, rgb, cv::COLOR_YUV2RGB_NV12);
            working = &rgb;
        }
        // 360 = 1080 x 640 / 1920 rows, and 140 = (640 - 360) / 2 rows of border on each side.
        cv::resize(*working, small, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
        cv::copyMakeBorder(small, boxed, 140, 140, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114));
        // Scaling by 1/255 maps 0..255 bytes to 0..1 floats; without f32 `fl` stays empty.
        if (f32) boxed.convertTo(fl, CV_32FC3, 1.0 / 255.0);
        benchmark::DoNotOptimize(boxed.data);
        benchmark::DoNotOptimize(fl.data);
    }
}

// The colour conversion alone: ours (BT.709 limited) against OpenCV's NV12 to RGB (BT.601 limited).
void ours_convert(benchmark::State& state) {
    auto src = nv12_frame();
    std::vector<std::uint8_t> rgb(std::size_t{kW} * kH * 3);
    detail::ColourInfo ci{false, 1};
    // Settings are built once outside the loop, so only convert_format is timed.
    auto settings = detail::make_settings(ci, ci, detail::ColourInfo{true, 1});
    for (auto _ : state) {
        // Views cost little, so they are rebuilt each iteration; strides are kW for NV12's one
        // byte per sample and kW x 3 for RGB.
        auto s = view(Fmt::Nv12, kW, kH, src, kW);
        auto d = view(Fmt::Rgb, kW, kH, rgb, kW * 3);
        if (!detail::convert_format(s, d, Fmt::Nv12, Fmt::Rgb, settings)) state.SkipWithError("convert");
        benchmark::DoNotOptimize(rgb.data());
    }
}
void opencv_convert(benchmark::State& state) {
    auto src = nv12_frame();
    cv::Mat in(kH * 3 / 2, kW, CV_8UC1, src.data()), rgb;
    for (auto _ : state) {
        cv::cvtColor(in, rgb, cv::COLOR_YUV2RGB_NV12);
        benchmark::DoNotOptimize(rgb.data);
    }
}
// The resampling alone: 1920x1080 RGB to 640x360.
void ours_resize(benchmark::State& state) {
    auto src = rgb_frame();
    std::vector<std::uint8_t> dst(640 * 360 * 3);
    detail::Resampler rs;
    for (auto _ : state) {
        // Source stride 5760 bytes, the full 1920x1080 rectangle and 3 channels, into a 640x360
        // rectangle with a 1920-byte stride.
        if (!rs.resize(src.data(), kW * 3, kW, kH, 3, {0, 0, kW, kH}, dst.data(), 640 * 3, Rect{0, 0, 640, 360})) {
            state.SkipWithError("resize");
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
// OpenCV's area filter, which (like ours) averages every source pixel when reducing.
void opencv_resize_area(benchmark::State& state) {
    auto src = rgb_frame();
    cv::Mat in(kH, kW, CV_8UC3, src.data()), out;
    for (auto _ : state) {
        cv::resize(in, out, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
    }
}
void opencv_resize(benchmark::State& state) {
    auto src = rgb_frame();
    cv::Mat in(kH, kW, CV_8UC3, src.data()), out;
    for (auto _ : state) {
        cv::resize(in, out, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(ours_convert)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_convert)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_resize)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_resize)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_resize_area)->Unit(benchmark::kMillisecond);

// Each capture runs as "ours/<label>" or "opencv/<label>"; the two flags are whether the source is
// NV12 and whether the destination is f32.
BENCHMARK_CAPTURE(ours, nv12_to_rgb_u8, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencv, nv12_to_rgb_u8, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, nv12_to_rgb_f32, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencv, nv12_to_rgb_f32, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, rgb_to_rgb_u8, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencv, rgb_to_rgb_u8, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, rgb_to_rgb_f32, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencv, rgb_to_rgb_f32, false, true)->Unit(benchmark::kMillisecond);

// Masks for 30 boxes from 160x160x32 prototypes at 640x640: ours (box-local integer dot products)
// against the full-frame method with OpenCV (one matrix product for all masks, then per mask a
// bilinear upsample of the whole frame, a crop to the box and a threshold).
constexpr int kProto = 160, kChannels = 32, kBoxes = 30, kMaskOut = 640;

// Fixed seed 3; x and y fall in [0, 0.8) and width and height in [0.05, 0.2), so every box ends
// below 1.0 in normalised coordinates.
std::vector<MaskBox> mask_boxes() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<MaskBox> boxes;
    for (int i = 0; i < kBoxes; ++i) {
        float x = u(rng) * 0.8f, y = u(rng) * 0.8f, w = 0.05f + u(rng) * 0.15f, h = 0.05f + u(rng) * 0.15f;
        boxes.push_back({x, y, x + w, y + h});
    }
    return boxes;
}

void ours_masks(benchmark::State& state) {
    using namespace velmora::tensor;
    // Random int8 coefficients (30 x 32) and NHWC prototypes (160 x 160 x 32), each given its own
    // scale and zero point below.
    auto coef = TensorDyn::create({kBoxes, kChannels}, ElementType::I8, TensorMemory::Mem).value();
    auto protos = TensorDyn::create({kProto, kProto, kChannels}, ElementType::I8, TensorMemory::Mem).value();
    for (auto* t : {&coef, &protos}) {
        auto m = t->core().map_with(CpuAccess::Write).value();
        auto bytes = random_bytes(m.element_count());
        std::memcpy(m.mutable_data(), bytes.data(), bytes.size());
    }
    (void)coef.set_quantization(Quantization::per_tensor(0.02f, 3));
    (void)protos.set_quantization(Quantization::per_tensor(0.05f, -5));
    auto boxes = mask_boxes();
    for (auto _ : state) {
        auto tiles = materialize_masks(boxes, coef, protos, ProtoLayout::Nhwc, std::nullopt, kMaskOut, kMaskOut);
        if (!tiles) state.SkipWithError("masks");
        benchmark::DoNotOptimize(tiles);
    }
}

void opencv_masks(benchmark::State& state) {
    // The OpenCV side works in float: prototypes as 32 rows of 25,600 pixels, so one gemm yields
    // all 30 masks as rows of 30 x 25,600.
    cv::Mat coef(kBoxes, kChannels, CV_32F), protos(kChannels, kProto * kProto, CV_32F);
    cv::randn(coef, 0, 1);
    cv::randn(protos, 0, 1);
    auto boxes = mask_boxes();
    cv::Mat all, up, bin;
    for (auto _ : state) {
        cv::gemm(coef, protos, 1.0, cv::noArray(), 0.0, all);
        for (int i = 0; i < kBoxes; ++i) {
            // One mask row viewed as a 160x160 single-channel image before the upsample to
            // 640x640.
            cv::Mat m = all.row(i).reshape(1, kProto);
            cv::resize(m, up, cv::Size(kMaskOut, kMaskOut), 0, 0, cv::INTER_LINEAR);
            const auto& b = boxes[static_cast<std::size_t>(i)];
            // Pixel rectangle of the box with width and height at least 1; since xmin < 0.8 and
            // the width < 0.2, x + width stays below 512 + 128 = 640, so the crop never leaves the
            // frame.
            cv::Rect r(static_cast<int>(b.xmin * kMaskOut), static_cast<int>(b.ymin * kMaskOut),
                       std::max(1, static_cast<int>((b.xmax - b.xmin) * kMaskOut)),
                       std::max(1, static_cast<int>((b.ymax - b.ymin) * kMaskOut)));
            // Values above 0 become 255 and all others 0.
            cv::threshold(up(r), bin, 0.0, 255.0, cv::THRESH_BINARY);
            benchmark::DoNotOptimize(bin.data);
        }
    }
}

BENCHMARK(ours_masks)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_masks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Single-threaded by default: VELMORA_BENCH_THREADS=N lets both sides use N threads.
    int threads = 1;
    // A zero, negative or non-numeric value falls back to 1 thread.
    if (const char* t = std::getenv("VELMORA_BENCH_THREADS")) threads = std::max(1, std::atoi(t));
    // The limit holds only while `pool` lives, so it is declared here to cover every benchmark
    // run.
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    // VELMORA_BENCH_256=1 keeps our kernels to 256-bit vectors, as on processors without 512-bit ones.
    if (const char* n = std::getenv("VELMORA_BENCH_256"); n && std::string_view(n) == "1") {
        detail::set_wide_vector_paths_for_tests(false);
    }
    // For OpenCV, 0 turns its own threading off, matching the single TBB thread; any other count
    // is passed through.
    cv::setNumThreads(threads == 1 ? 0 : threads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
