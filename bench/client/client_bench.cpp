// Reading a 100 MB "samples.list" reply (1,000 samples with polygons) into Sample records with our
// one-pass reader, against nlohmann::json::parse of the same bytes into its tree. After the runs the
// program prints the throughput ratio and the peak memory the record read added over the page.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/client/api_samples.hpp"
#include "velmora/client/rpc.hpp"

namespace {

using velmora::client::RpcResponse;
using velmora::client::SamplesListResult;

// Each point prints as "[0.dddddd,0.dddddd]" plus a comma, about 20 bytes, so 10 annotations × 520
// points come to about 104 kB per sample and 1,000 samples to about 104 MB.
constexpr int kSamples = 1000;
constexpr int kAnnotations = 10;
constexpr int kPoints = 520;  // per polygon ring: about 100 kB per sample

/// One page as the service sends it: a JSON-RPC reply whose result holds the samples.
std::string make_page() {
    std::string out;
    out.reserve(std::size_t{108} << 20);  // no doubling while building: the peak stays the page's
    out = R"({"jsonrpc":"2.0","id":"0","result":{"samples":[)";
    char buf[64];
    // A fixed seed means every run builds the same bytes, so both readers always see identical
    // input.
    unsigned seed = 12345;
    // Returns a value in [0, 1) from 16 bits of the state; printed with %.6f it always has the
    // form 0.dddddd.
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xFFFF) / 65536.0;
    };
    for (int s = 0; s < kSamples; ++s) {
        if (s > 0) out += ',';
        // buf holds the zero-padded id, e.g. 000042 for s = 42. It has to be used on the next
        // line, before the polygon loop overwrites it.
        std::snprintf(buf, sizeof buf, "%06d", s);
        // Ids start at 1. Every 50 consecutive samples share one sequence name, with frame numbers
        // 0 to 49.
        out += R"({"id":)" + std::to_string(s + 1) + R"(,"group":"val","sequence_name":"seq-)" + std::to_string(s / 50) +
               R"(","frame_number":)" + std::to_string(s % 50) + R"(,"uuid":"u-)" + buf + R"(","image_name":")" + buf +
               R"(.jpg","image_url":"https://files.example/)" + buf + R"(.jpg","width":1920,"height":1080,)" +
               R"("date":"2024-05-01T10:20:30Z","sensors":{"gps":{"lat":48.1,"lon":11.5}},"annotations":[)";
        for (int a = 0; a < kAnnotations; ++a) {
            if (a > 0) out += ',';
            out += R"({"label_name":"car","label_index":1,"object_reference":"obj-)" + std::to_string(a) +
                   R"(","box2d":{"x":0.25,"y":0.5,"w":0.125,"h":0.0625},"polygon":[[)";
            for (int p = 0; p < kPoints; ++p) {
                // The leading comma is written only after the first point. A point string is at
                // most 20 characters, well inside buf.
                std::snprintf(buf, sizeof buf, "%s[%.6f,%.6f]", p > 0 ? "," : "", next(), next());
                out += buf;
            }
            out += "]]}";
        }
        out += "]}";
    }
    out += R"(],"continue_token":"p2"}})";
    return out;
}

// Built on the first call and kept for the process. main calls it first so that the build cost and
// its memory fall outside the timed runs and the "before" reading.
const std::string& page() {
    static const std::string text = make_page();
    return text;
}

double g_ours_seconds = 0;
double g_tree_seconds = 0;

// ru_maxrss is the process's high-water mark, in KiB on Linux. It never falls, so a later reading
// grows only if a new peak was reached.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <class F>
void timed(benchmark::State& state, double& best, F&& body) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // best == 0 means "no run yet". The global keeps the fastest single iteration over all
        // runs of the benchmark, and main turns it into MB/s.
        if (best == 0 || seconds < best) best = seconds;
    }
    // Lets the library report bytes per second from the page size times the iteration count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}

void BM_samples_page_records(benchmark::State& state) {
    const std::string& text = page();
    timed(state, g_ours_seconds, [&] {
        auto reply = RpcResponse<SamplesListResult>::from_json(text);
        // A reply that fails to read, or holds other than 1,000 samples, marks the benchmark as
        // failed.
        if (!reply || !reply->result || reply->result->samples.size() != kSamples) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(reply);
    });
}
BENCHMARK(BM_samples_page_records)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_samples_page_nlohmann_tree(benchmark::State& state) {
    const std::string& text = page();
    timed(state, g_tree_seconds, [&] {
        auto tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree);
    });
}
BENCHMARK(BM_samples_page_nlohmann_tree)->Unit(benchmark::kMillisecond)->MinTime(3.0);

/// Peak memory of one record read over the page held in memory, before the tree reader runs.
void report_memory() {
    const long before = peak_rss_kib();
    std::size_t points = 0;
    {
        // The reply lives only in this block. The reading after it still counts the reply's
        // memory, because ru_maxrss keeps the maximum.
        auto reply = RpcResponse<SamplesListResult>::from_json(page());
        for (const auto& sample : reply->result->samples) {
            for (const auto& annotation : sample.annotations) {
                for (const auto& ring : *annotation.polygon) points += ring.size();
            }
        }
    }
    const long after = peak_rss_kib();
    // At two 4-byte floats per point, 1,000 × 10 × 520 = 5.2 M points make 41.6 MB, a floor to set
    // against the memory the read added.
    std::printf("page: %.1f MB, %zu polygon points (%.1f MB as floats); peak memory %.1f MB before the read, "
                "peak %.1f MB after it (%.1f MB added)\n",
                static_cast<double>(page().size()) / 1e6, points, static_cast<double>(points * 8) / 1e6,
                static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0,
                static_cast<double>(after - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("building the page...\n");
    (void)page();
    // Measured before any benchmark runs, so the nlohmann tree's peak is not yet in ru_maxrss.
    report_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A time stays 0 when its benchmark was filtered out, and then no ratio is printed.
    if (g_ours_seconds > 0 && g_tree_seconds > 0) {
        // The ratio is tree time over ours: 0.8 s against 0.2 s prints 4.00x.
        const double mb = static_cast<double>(page().size()) / 1e6;
        std::printf("records: %.0f MB/s, nlohmann tree: %.0f MB/s, ratio %.2fx\n", mb / g_ours_seconds,
                    mb / g_tree_seconds, g_tree_seconds / g_ours_seconds);
    }
    return 0;
}
