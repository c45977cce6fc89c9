// Single-thread baseline JPEG decode to semi-planar YCbCr: our decoder (1920x1080 4:2:0 into an
// Nv12 tensor, and 640x480) against libjpeg-turbo's raw-plane decode with the accurate integer
// DCT (tjDecompressToYUVPlanes, TJFLAG_ACCURATEDCT), measured in the same run. The pictures are
// encoded with cjpeg at start-up.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "velmora/codec/codec.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth shading with edges and fine noise: blocks carry a realistic share of AC coefficients.
Bytes encode(int w, int h, int quality) {
    // Each size and quality gets its own PPM and JPEG under /tmp.
    const std::string base = "/tmp/velmora_codec_bench_" + std::to_string(w) + "x" + std::to_string(h) +
                             "_q" + std::to_string(quality);
    {
        std::ofstream f(base + ".ppm", std::ios::binary);
        f << "P6\n" << w << " " << h << "\n255\n";
        // A fixed seed gives the same noise, and hence the same JPEG bytes, on every run.
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> noise(-6, 6);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    // Per-channel product of sine and cosine around 128, with amplitude up to 90.
                    int v = 128 + static_cast<int>(90 * std::sin((x * (1 + c) + 2 * y) / 97.0) *
                                                   std::cos((y - x * c) / 53.0));
                    // Inverts 61 × 43-pixel tiles along one diagonal band in five, which puts
                    // sharp edges into the picture.
                    if (((x / 61) + (y / 43)) % 5 == 0) v = 255 - v;
                    v += noise(rng);
                    // Clamps to 0..255, since noise of up to ±6 can push v past either end.
                    f.put(static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : v)));
                }
            }
        }
    }
    // "-sample 2x2" gives 4:2:0 chroma, matching the TJSAMP_420 plane sizes below.
    const std::string cmd = "cjpeg -baseline -sample 2x2 -quality " + std::to_string(quality) + " -outfile " +
                            base + ".jpg " + base + ".ppm";
    // An empty result tells callers the picture could not be made, and the benchmarks then skip.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(base + ".jpg", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Bytes& picture(int w, int h, int quality) {
    // std::map nodes never move, so a reference returned here stays valid when other sizes are
    // added.
    static std::map<std::tuple<int, int, int>, Bytes> cache;
    auto& b = cache[{w, h, quality}];
    // Encodes only on first use of a key. An empty (failed) entry is tried again on the next call.
    if (b.empty()) b = encode(w, h, quality);
    return b;
}

void BM_velmora_nv12(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Bytes& jpeg = picture(w, h, static_cast<int>(state.range(2)));
    velmora::codec::ImageDecoder decoder;
    // w × h × 2 bytes, 4,147,200 for 1920x1080. It is allocated once outside the loop, so only
    // decoding is timed.
    auto tensor = velmora::tensor::TensorDyn::create({static_cast<std::uint64_t>(w) * h * 2},
                                                     velmora::tensor::ElementType::U8,
                                                     velmora::tensor::TensorMemory::Mem);
    if (!tensor || jpeg.empty()) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        auto info = decoder.decode_image(jpeg, *tensor);
        if (!info) {
            state.SkipWithError(info.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(info->row_stride);
    }
    // An iteration-invariant rate divides w × h / 1e6 per iteration by the time taken: 2.0736 MP
    // per 1080p frame at 10 ms is about 207 MP/s.
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_turbo_yuv_planes(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Bytes& jpeg = picture(w, h, static_cast<int>(state.range(2)));
    tjhandle handle = tjInitDecompress();
    // Plane sizes for 4:2:0 at the default stride; U and V have the same size.
    std::vector<unsigned char> y(static_cast<std::size_t>(tjPlaneSizeYUV(0, w, 0, h, TJSAMP_420)));
    std::vector<unsigned char> u(static_cast<std::size_t>(tjPlaneSizeYUV(1, w, 0, h, TJSAMP_420)));
    std::vector<unsigned char> v(u.size());
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(handle, jpeg.data(), jpeg.size(), planes, w, nullptr, h,
                                    TJFLAG_ACCURATEDCT) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            // Uses break rather than return so that tjDestroy still runs.
            break;
        }
        benchmark::DoNotOptimize(y.data());
    }
    tjDestroy(handle);
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Each Args is width, height, quality; both decoders are registered with the same three cases.
#define SIZES \
    ->Args({1920, 1080, 75})->Args({1920, 1080, 90})->Args({640, 480, 75})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_velmora_nv12) SIZES;
BENCHMARK(BM_turbo_yuv_planes) SIZES;

/// Prints our time over libjpeg-turbo's for each picture after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            // Names look like BM_velmora_nv12/1920/1080/75. Splitting at the first slash gives the
            // benchmark and an argument string, and that string is the key shared by both
            // decoders.
            times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Prints ours over theirs for each argument string that both benchmarks reported; a value
        // above 1 means ours took longer.
        for (const auto& [args, ours] : times_["BM_velmora_nv12"]) {
            const auto it = times_["BM_turbo_yuv_planes"].find(args);
            if (it == times_["BM_turbo_yuv_planes"].end()) continue;
            std::printf("ratio velmora/libjpeg-turbo %s: %.3f\n", args.c_str(), ours / it->second);
        }
    }

  private:
    // Benchmark name, then argument string, then adjusted CPU time per iteration in the registered
    // unit.
    std::map<std::string, std::map<std::string, double>> times_;
};

/// Alternates the two decoders image by image and keeps each one's fastest time: on a loaded
/// machine the minimum of interleaved runs compares them more fairly than two separate runs.
void paired_minimum(int w, int h, int quality, int rounds) {
    const Bytes& jpeg = picture(w, h, quality);
    velmora::codec::ImageDecoder decoder;
    auto tensor = velmora::tensor::TensorDyn::create({static_cast<std::uint64_t>(w) * h * 2},
                                                     velmora::tensor::ElementType::U8,
                                                     velmora::tensor::TensorMemory::Mem);
    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> y(static_cast<std::size_t>(tjPlaneSizeYUV(0, w, 0, h, TJSAMP_420)));
    std::vector<unsigned char> u(static_cast<std::size_t>(tjPlaneSizeYUV(1, w, 0, h, TJSAMP_420)));
    std::vector<unsigned char> v(u.size());
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    // 1e30 stands for "no time yet", so the first completed round sets both minima.
    double ours = 1e30, theirs = 1e30;
    using clock = std::chrono::steady_clock;
    // Each round times our decode and then libjpeg-turbo's on the same bytes. A failure of our
    // decoder ends the rounds early.
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = clock::now();
        if (!decoder.decode_image(jpeg, *tensor)) break;
        const auto t1 = clock::now();
        tjDecompressToYUVPlanes(handle, jpeg.data(), jpeg.size(), planes, w, nullptr, h, TJFLAG_ACCURATEDCT);
        const auto t2 = clock::now();
        ours = std::min(ours, std::chrono::duration<double, std::milli>(t1 - t0).count());
        theirs = std::min(theirs, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    tjDestroy(handle);
    std::printf(
        "paired minimum over %d rounds %dx%d q%d: velmora %.3f ms, libjpeg-turbo %.3f ms, ratio %.3f\n",
        rounds, w, h, quality, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Runs after the library's benchmarks: 300 paired rounds for each 1080p picture and 1000 for
    // the smaller one.
    paired_minimum(1920, 1080, 75, 300);
    paired_minimum(1920, 1080, 90, 300);
    paired_minimum(640, 480, 75, 1000);
    return 0;
}
