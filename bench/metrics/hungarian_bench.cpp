// The deployment analysis's assignment on random n x n cost matrices, beside
// scipy.optimize.linear_sum_assignment on the same matrices in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "velmora/metrics/deployment.hpp"

namespace vm = velmora::metrics;

namespace {

// The benchmarked sizes, reused for the scipy comparison. matrix() caches sizes up to n = 300.
constexpr int kSizes[] = {10, 100, 300};

// Returns a flat row-major n·n vector of uniform [0, 1) costs, generated once per n from seed n.
// The benchmark, ours_seconds and the file given to scipy therefore use identical matrices. The
// outer cache is never resized, so returned references stay valid.
const std::vector<double>& matrix(int n) {
    static std::vector<std::vector<double>> cache(301);
    auto& m = cache[n];
    if (m.empty()) {
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        m.resize(std::size_t(n) * n);
        for (auto& v : m) v = u(rng);
    }
    return m;
}

void BM_Hungarian(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto& cost = matrix(n);
    for (auto _ : state) benchmark::DoNotOptimize(vm::hungarian_assign(cost, n));
}
BENCHMARK(BM_Hungarian)->Arg(10)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

double ours_seconds(int n) {
    const auto& cost = matrix(n);
    // The repetition counts match the Python script's, so both sides average per-call time over
    // the same number of calls. Both keep the best of three rounds.
    const int reps = n <= 10 ? 20000 : n <= 100 ? 200 : 10;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) benchmark::DoNotOptimize(vm::hungarian_assign(cost, n));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nscipy.optimize.linear_sum_assignment on the same matrices:\n");
    for (int n : kSizes) {
        char path[] = "/tmp/hungarian_bench_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return 1;
        close(fd);
        const auto& cost = matrix(n);
        // Raw native doubles, which np.fromfile reads back as float64 before reshaping them
        // row-major to n × n.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(cost.data()), cost.size() * sizeof(double));
        const std::string script =
            "import sys, time, numpy as np\n"
            "from scipy.optimize import linear_sum_assignment as lsa\n"
            "n = int(sys.argv[2]); c = np.fromfile(sys.argv[1]).reshape(n, n)\n"
            "reps = 20000 if n <= 10 else 200 if n <= 100 else 10\n"
            "best = 1e300\n"
            "for _ in range(3):\n"
            "    t0 = time.perf_counter()\n"
            "    for _ in range(reps): lsa(c)\n"
            "    best = min(best, (time.perf_counter() - t0) / reps)\n"
            "print(best)\n";
        // The script is inlined in single quotes, so it must contain none. It takes the path as
        // argv[1] and n as argv[2], and prints the best seconds per call on one line.
        const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + path + " " + std::to_string(n);
        FILE* pipe = popen(cmd.c_str(), "r");
        char buf[128] = {};
        // Only the first output line is read. With no line, this size is reported as failed and
        // skipped.
        const bool ok = pipe && fgets(buf, sizeof buf, pipe);
        if (pipe) pclose(pipe);
        std::remove(path);
        if (!ok) {
            std::printf("n=%d: scipy reference failed\n", n);
            continue;
        }
        const double scipy_s = std::stod(buf);
        const double ours = ours_seconds(n);
        std::printf("n=%3d  ours %10.2f us  scipy %10.2f us (incl. Python call overhead)  scipy/ours %.2f\n", n,
                    ours * 1e6, scipy_s * 1e6, scipy_s / ours);
    }
    return 0;
}
