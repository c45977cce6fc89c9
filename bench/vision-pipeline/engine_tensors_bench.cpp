// Normalising a 640x640 RGB frame into a model input tensor (the pre-processing's last step),
// beside OpenCV's convertTo with the same scale and a plain memcpy of the source bytes.
// OpenCV multiplies by 1/255 and is not bit-identical to value / 255; it is the speed reference.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

#include "velmora/vision-pipeline/inference/engine_tensors.hpp"

namespace {

using namespace velmora::vision_pipeline::inference;
constexpr std::size_t kFrame = 640 * 640 * 3;

std::vector<std::uint8_t> frame() {
    std::vector<std::uint8_t> v(kFrame);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
}

void BM_NormalizeIntoTensor(benchmark::State& state) {
    const auto type = static_cast<ElementType>(state.range(0));
    const auto src = frame();
    auto dst = TensorDyn::create({1, 3, 640, 640}, type, velmora::tensor::TensorMemory::Mem);
    for (auto _ : state) {
        auto r = normalize_into_tensor_dyn(src, *dst);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_NormalizeIntoTensor)->Arg(static_cast<int>(ElementType::F32))->Arg(static_cast<int>(ElementType::F16))
    ->Arg(static_cast<int>(ElementType::I8))->Arg(static_cast<int>(ElementType::U8))->Unit(benchmark::kMicrosecond);

void BM_OpenCvConvertToF32(benchmark::State& state) {
    auto src_bytes = frame();
    cv::Mat src(640, 640 * 3, CV_8UC1, src_bytes.data());
    cv::Mat dst(640, 640 * 3, CV_32FC1);
    for (auto _ : state) {
        src.convertTo(dst, CV_32F, 1.0 / 255.0);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_OpenCvConvertToF32)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state) {
    const auto src = frame();
    std::vector<std::uint8_t> dst(kFrame);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrame);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
