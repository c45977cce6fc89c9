// predictions.parquet writing through PredictionWriter (write_prediction per frame, batches of 100,
// finish), rows per second, beside DuckDB writing the same table with the same codec (zstd) in the
// same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/vision-pipeline/session/prediction_writer.hpp"

using namespace velmora::vision_pipeline;

namespace {

// Creates one directory per process, named with the pid so parallel runs use separate paths. The
// static lambda runs only on the first call, and main removes the directory after the DuckDB
// reference has read the files in it.
std::string scratch_dir() {
    static const std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("velmora-session-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    return dir;
}

// Builds deterministic records. Timings vary slightly with the index, and each frame gets
// `detections` boxes whose class cycles through 80 values, matching the 80 labels write_all
// passes. With zero detections a frame has no boxes.
std::vector<FrameRecord> frames(std::size_t count, std::size_t detections) {
    std::vector<FrameRecord> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& f = out[i];
        f.image_name = "val2017/" + std::to_string(100000 + i) + ".jpg";
        f.image_size = {640, 480};
        f.load_ns = 1'200'000 + i;
        f.preprocess_ns = 800'000;
        f.inference_ns = 5'000'000 + i % 1000;
        f.decode_ns = 300'000;
        f.capture_ns = f.load_ns;
        f.e2e_ms = 7.3;
        // The emit timestamp steps 1000 ns per frame, so frame 3 is the base plus 3000.
        f.emit_ts_ns = 1'700'000'000'000'000'000ull + i * 1000;
        f.frame_id = i;
        for (std::size_t k = 0; k < detections; ++k) {
            const float a = static_cast<float>(k % 97) / 100.0f;
            // Corners derive from a = (k % 97) / 100: for k = 5, a = 0.05 and the box is {0.05,
            // 0.025, 0.07, 0.055}. The score starts at 0.001 and rises by 1/400 per box.
            f.detections.push_back(velmora::decoder::DetectBox{{a, a * 0.5f, a + 0.02f, a * 0.5f + 0.03f},
                                                               0.001f + static_cast<float>(k) / 400.0f, k % 80});
        }
    }
    return out;
}

// A fresh writer is created on each call, so every benchmark iteration rewrites the same file at
// path. A failed create ends the call before any record is written.
void write_all(const std::vector<FrameRecord>& input, const std::string& path, benchmark::State& state) {
    std::vector<std::string> labels;
    for (int i = 0; i < 80; ++i) labels.push_back("class_" + std::to_string(i));
    auto w = PredictionWriter::create(path, labels, "val");
    if (!w) {
        state.SkipWithError(w.error().display().c_str());
        return;
    }
    for (const auto& f : input) {
        if (!(*w)->write_prediction(f)) state.SkipWithError("write failed");
    }
    if (!(*w)->finish()) state.SkipWithError("finish failed");
}

void BM_PredictionWriter(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto dets = static_cast<std::size_t>(state.range(1));
    const auto input = frames(count, dets);
    const auto path = scratch_dir() + "/predictions_" + std::to_string(count) + "x" + std::to_string(dets) + ".parquet";
    for (auto _ : state) write_all(input, path, state);
    // Rows are counted as frames × detections × iterations, treating zero detections as one row
    // per frame; kIsRate divides the count by elapsed time. For example, 2000 × 300 over one
    // iteration is 600,000 rows.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(count * std::max<std::size_t>(dets, 1) *
                                                                      state.iterations()),
                                                  benchmark::Counter::kIsRate);
    // This is the size of the file left by the last iteration.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
// 2000 frames × 300 detections (600,000 rows) and 100,000 frames × 3 detections (300,000 rows).
BENCHMARK(BM_PredictionWriter)->Args({2000, 300})->Args({100000, 3})->Unit(benchmark::kMillisecond)->UseRealTime();

// DuckDB writing the table our writer made (loaded into memory first), zstd, best of three.
void duckdb_reference() {
    // Without the installed node package, the reference prints a message and returns instead of
    // failing the run.
    const std::string interop = VELMORA_INTEROP_DIR;
    if (!std::filesystem::exists(interop + "/node_modules/@duckdb/node-api")) {
        std::printf("DuckDB reference skipped: run scripts/setup.sh to install tests/interop\n");
        return;
    }
    // Only files the benchmarks already wrote are read, so these names must match the path pattern
    // in BM_PredictionWriter for its two argument pairs. A missing file, as in a filtered run, is
    // skipped.
    for (const char* name : {"predictions_2000x300.parquet", "predictions_100000x3.parquet"}) {
        const auto input = scratch_dir() + "/" + name;
        if (!std::filesystem::exists(input)) continue;
        for (int threads : {1, 0}) {
            // Zero stands for every online processor, so each file is written once on one thread
            // and once on all of them.
            const int n = threads ? threads : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
            const std::string cmd = "node " + std::string(VELMORA_DUCKDB_BENCH) + " " + interop + " " + input + " " +
                                    scratch_dir() + " " + std::to_string(n);
            FILE* p = popen(cmd.c_str(), "r");
            if (!p) return;
            char buf[512] = {};
            // At most 511 bytes are read, so the zero-initialised buffer always keeps a
            // terminating NUL for sscanf and printf.
            const auto got = std::fread(buf, 1, sizeof buf - 1, p);
            pclose(p);
            double w = 0, r = 0, rows = 0;
            // The output must begin with exactly this key order and spacing. Anything else prints
            // the raw text and stops the whole reference, including any remaining file.
            if (got == 0 || std::sscanf(buf, "{\"write_s\":%lf,\"read_s\":%lf,\"rows\":%lf", &w, &r, &rows) != 3) {
                std::printf("DuckDB reference failed: %s\n", buf);
                return;
            }
            // The rate is rows divided by write seconds: 600,000 rows in 0.5 s print 1200000
            // rows/s (500.0 ms).
            std::printf("DuckDB %s (%d thread%s): write %.0f rows/s (%.1f ms)\n", name, n, n == 1 ? "" : "s", rows / w,
                        w * 1e3);
        }
    }
}

}  // namespace

// The reference runs only after all benchmarks, so their parquet files exist; the scratch
// directory is removed last.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    duckdb_reference();
    std::filesystem::remove_all(scratch_dir());
    return 0;
}
