// The per-scale vector kernels one by one on x86-64, on the sizes of a YOLOv8-seg frame, per lane
// build (SSE4.1 lanes, AVX2, AVX-512), one thread. Beside them in the same run: memcpy of the same
// output bytes (the memory bound) and glibc libmvec's vector expf over the same number of values
// (the exponential bound: every DFL bin takes one exponential; long levels of 8-bit scores look
// theirs up in a 256-entry table, so for them memcpy is the bound). The DFL output (8400 boxes) is
// small; its memcpy row is for completeness.
//   dfl:    8400 anchors x 64 u8 bins -> 8400 boxes (537,600 exponentials)
//   score:  672,000 u8 scores -> f32 sigmoid; also 65,536 (256 KiB of output, L2-resident)
//   dequant: 819,200 u8 prototype values -> f32 (3.3 MB); also 65,536

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../../decoder/src/per_scale/kernels.hpp"

extern "C" {
__m256 _ZGVdN8v_expf(__m256);
__m512 _ZGVeN16v_expf(__m512);
}

namespace {

using namespace velmora::decoder::per_scale::detail;

constexpr std::size_t kAnchors = 8400;
constexpr std::size_t kRegMax = 16;
constexpr std::size_t kScores = 8400 * 80;
constexpr std::size_t kProtos = 160 * 160 * 32;
constexpr std::size_t kL2 = 65536;
constexpr int kU8 = 1;

const VectorKernels* table(int impl) {
    if (!cpu_has_avx2_fma()) return nullptr;
    switch (impl) {
        case 0:
            return &emulated_sse_kernels();
        case 1:
            return &emulated_fma_kernels();
        default:
            return cpu_has_avx512() ? &emulated_avx512_kernels() : nullptr;
    }
}
const char* const kImplNames[] = {"sse", "avx2", "avx512"};

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 g(5);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(g());
    return v;
}

/// Grid centres of the three levels, 80x80, 40x40, 20x20, in anchor order.
struct Grid {
    std::vector<float> x, y;
    Grid() {
        for (const std::size_t side : {80u, 40u, 20u}) {
            for (std::size_t r = 0; r < side; ++r) {
                for (std::size_t c = 0; c < side; ++c) {
                    x.push_back(static_cast<float>(c) + 0.5f);
                    y.push_back(static_cast<float>(r) + 0.5f);
                }
            }
        }
    }
};

void dfl(benchmark::State& state, int impl) {
    const VectorKernels* t = table(impl);
    if (t == nullptr) return state.SkipWithError("not supported by this processor");
    static const auto q = random_bytes(kAnchors * 4 * kRegMax);
    static const Grid grid;
    std::vector<float> out(4 * kAnchors);
    const RawGeometry level{kAnchors,      kRegMax,       8.0f,         grid.x.data(),
                            grid.x.size(), grid.y.data(), grid.y.size()};
    for (auto _ : state) {
        t->dfl_base[kU8](q.data(), q.size(), 0.1f, 128, level, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * q.size()));
    state.SetLabel(kImplNames[impl]);
}

void score(benchmark::State& state, int impl) {
    const VectorKernels* t = table(impl);
    if (t == nullptr) return state.SkipWithError("not supported by this processor");
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto q = random_bytes(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        t->score_fused[kU8](q.data(), n, 0.05f, 120, true, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(float)));
    state.SetLabel(kImplNames[impl]);
}

void dequant(benchmark::State& state, int impl) {
    const VectorKernels* t = table(impl);
    if (t == nullptr) return state.SkipWithError("not supported by this processor");
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto q = random_bytes(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        t->dequant[kU8](q.data(), n, 0.02f, 128, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(float)));
    state.SetLabel(kImplNames[impl]);
}

/// memcpy of n f32 values (the output size of the score and dequantization kernels).
void memcpy_f32(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<float> src(n, 1.0f), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(float)));
}

[[gnu::target("avx2,fma")]] void expf_avx2(const float* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _ZGVdN8v_expf(_mm256_loadu_ps(in + i)));
}
[[gnu::target("avx512f")]] void expf_avx512(const float* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i + 16 <= n; i += 16)
        _mm512_storeu_ps(out + i, _ZGVeN16v_expf(_mm512_loadu_ps(in + i)));
}

/// libmvec's expf over n values in [-10, 0] (the range of the DFL and sigmoid arguments).
void libmvec_expf(benchmark::State& state, bool wide) {
    if (!cpu_has_avx2_fma() || (wide && !cpu_has_avx512())) return state.SkipWithError("not supported");
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<float> in(n), out(n);
    std::mt19937 g(3);
    std::uniform_real_distribution<float> d(-10.0f, 0.0f);
    for (auto& x : in) x = d(g);
    for (auto _ : state) {
        if (wide) {
            expf_avx512(in.data(), out.data(), n);
        } else {
            expf_avx2(in.data(), out.data(), n);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK_CAPTURE(dfl, sse, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(dfl, avx2, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(dfl, avx512, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(libmvec_expf, avx2, false)->Arg(kAnchors * 4 * kRegMax)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(libmvec_expf, avx512, true)->Arg(kAnchors * 4 * kRegMax)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(score, sse, 0)->Arg(kScores)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(score, avx2, 1)->Arg(kScores)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(score, avx512, 2)->Arg(kScores)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(libmvec_expf, avx2, false)->Arg(kScores)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(libmvec_expf, avx512, true)->Arg(kScores)->Arg(kL2)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(dequant, sse, 0)->Arg(kProtos)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(dequant, avx2, 1)->Arg(kProtos)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(dequant, avx512, 2)->Arg(kProtos)->Arg(kL2)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpy_f32)->Arg(4 * kAnchors)->Arg(kScores)->Arg(kProtos)->Arg(kL2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
