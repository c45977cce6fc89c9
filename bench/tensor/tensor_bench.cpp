// TensorDyn map + full read of a 640x640x3 u8 frame, beside a bare memcpy of the same bytes from a
// plain heap buffer. The map and the read are what every pipeline stage does per frame. With the
// fake DMA heap (a memfd) the DMA map is also measured beside the bare system-call sequence of a
// DMA-BUF map (dup, mmap, read, munmap, close) on the same kind of descriptor.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmora/tensor/tensor_dyn.hpp"
#if VELMORA_BENCH_FAKE_DMA
#include "velmora/fakes/dma.hpp"
#endif

namespace {

using velmora::tensor::ElementType;
using velmora::tensor::TensorDyn;
using velmora::tensor::TensorMemory;

constexpr std::size_t kH = 640, kW = 640, kC = 3, kBytes = kH * kW * kC;

TensorDyn make_frame(TensorMemory memory) {
    auto t = TensorDyn::create({kH, kW, kC}, ElementType::U8, memory);
    if (!t) std::abort();
    auto m = t->get<std::uint8_t>()->map_write();
    auto s = m->as_mut_slice();
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 31);
    return std::move(*t);
}

void BM_memcpy_reference(benchmark::State& state) {
    std::vector<std::uint8_t> src(kBytes);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31);
    std::vector<std::uint8_t> dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void map_and_read(benchmark::State& state, TensorMemory memory) {
    TensorDyn frame = make_frame(memory);
    std::vector<std::uint8_t> dst(kBytes);
    for (auto _ : state) {
        auto map = frame.get<std::uint8_t>()->map_read();
        auto s = map->as_slice();
        std::memcpy(dst.data(), s.data(), s.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_tensor_dyn_map_read_mem(benchmark::State& state) { map_and_read(state, TensorMemory::Mem); }
void BM_tensor_dyn_map_read_shm(benchmark::State& state) { map_and_read(state, TensorMemory::Shm); }

// The map alone (no data touched): the per-frame overhead a stage pays.
void BM_tensor_dyn_map_only_mem(benchmark::State& state) {
    TensorDyn frame = make_frame(TensorMemory::Mem);
    for (auto _ : state) {
        auto map = frame.get<std::uint8_t>()->map_read();
        benchmark::DoNotOptimize(map->as_slice().data());
    }
}

#if VELMORA_BENCH_FAKE_DMA
void BM_tensor_dyn_map_read_dma(benchmark::State& state) {
    velmora::fakes::FakeDma dev({.page_size = 0});
    map_and_read(state, TensorMemory::Dma);
}

// What a DMA-BUF map costs with nothing around it (the sync ioctls aside, which a memfd refuses).
void BM_bare_dmabuf_map_read(benchmark::State& state) {
    velmora::tensor::UniqueFd fd = velmora::fakes::make_fake_dmabuf(kBytes);
    {
        void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        for (std::size_t i = 0; i < kBytes; ++i) static_cast<std::uint8_t*>(p)[i] = static_cast<std::uint8_t>(i * 31);
        ::munmap(p, kBytes);
    }
    std::vector<std::uint8_t> dst(kBytes);
    for (auto _ : state) {
        const int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
        void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, dup, 0);
        std::memcpy(dst.data(), p, kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        ::munmap(p, kBytes);
        ::close(dup);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_bare_dmabuf_map_read);
BENCHMARK(BM_tensor_dyn_map_read_dma);
#endif

BENCHMARK(BM_memcpy_reference);
BENCHMARK(BM_tensor_dyn_map_read_mem);
BENCHMARK(BM_tensor_dyn_map_read_shm);
BENCHMARK(BM_tensor_dyn_map_only_mem);

}  // namespace

// Prints each map + read figure as a ratio of the memcpy reference measured in the same run
// (throughput ratio: above 1 is faster than memcpy).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark, else its single run.
        for (const auto& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedRealTime();
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && !medians_.count(name)) {
                times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ref = times_.find("BM_memcpy_reference");
        if (ref == times_.end()) return;
        for (const char* name : {"BM_tensor_dyn_map_read_mem", "BM_tensor_dyn_map_read_shm"}) {
            const auto it = times_.find(name);
            if (it != times_.end()) std::printf("%s: %.3fx memcpy\n", name, ref->second / it->second);
        }
        const auto bare = times_.find("BM_bare_dmabuf_map_read");
        const auto dma = times_.find("BM_tensor_dyn_map_read_dma");
        if (bare != times_.end() && dma != times_.end()) {
            std::printf("BM_tensor_dyn_map_read_dma: %.3fx the bare DMA-BUF map sequence (time ratio, 1 = equal)\n",
                        dma->second / bare->second);
        }
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
