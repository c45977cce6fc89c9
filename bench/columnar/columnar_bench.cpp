// Parquet write and read of a predictions-shaped table (1 M rows) against DuckDB doing the same in
// the same run. DuckDB runs under node from tests/interop (skipped, with a note, when absent).
// The table is built before the timed loops, and a run without --benchmark_min_time times each
// benchmark for at least 2 s: one iteration takes a few hundred milliseconds, and the figure is that
// of several warm iterations rather than of one cold one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/parquet.hpp"

using namespace velmora::columnar;

namespace {

// One million rows, which the rows/s counters and the DuckDB figures divide by.
constexpr std::size_t kRows = 1'000'000;

// Rows as the predictions writer makes them: about three detections per frame, one frame in ten
// without detections.
Table predictions_table(std::size_t rows) {
    // Eight labels, picked by rnd() % 8; the same value is stored as label_index.
    static const char* labels[] = {"person", "car", "bicycle", "dog", "traffic light", "bus", "truck", "chair"};
    Column name = Column::make("name", TypeId::String, false), label = Column::make("label", TypeId::String);
    Column label_index = Column::make("label_index", TypeId::UInt64), group = Column::make("group", TypeId::String, false);
    Column box2d = Column::make("box2d", DataType::fixed_size_list(TypeId::Float32, 4));
    Column score = Column::make("box2d_score", TypeId::Float32);
    Column size = Column::make("size", DataType::fixed_size_list(TypeId::UInt32, 2), false);
    Column mask = Column::make("mask", TypeId::Binary);
    Column tl = Column::make("load", TypeId::Int64), tp = Column::make("preprocess", TypeId::Int64),
           ti = Column::make("inference", TypeId::Int64), td = Column::make("decode", TypeId::Int64);
    Column capture = Column::make("capture_ms", TypeId::Float64, false), e2e = Column::make("e2e_ms", TypeId::Float64, false);
    Column emit = Column::make("emit_ts_ns", TypeId::UInt64, false), tiles = Column::make("sahi_tiles", TypeId::UInt32, false);
    Column overlap = Column::make("sahi_overlap", TypeId::Float32, false);
    Column se2e = Column::make("sahi_e2e_ms", TypeId::Float64, false), smerge = Column::make("sahi_merge_ms", TypeId::Float64, false);
    // A fixed seed means every run builds the same table.
    std::uint64_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Returns the top 31 bits of the 64-bit state.
        return static_cast<std::uint32_t>(seed >> 33);
    };
    // frame counts frames from 1; left is how many rows of the current frame remain.
    std::size_t frame = 0, left = 0;
    bool empty_frame = false;
    std::int64_t tload = 0, tpre = 0, tinf = 0, tdec = 0;
    std::uint64_t ts = 1'700'000'000'000'000'000ull;
    for (std::size_t r = 0; r < rows; ++r) {
        // Starts a new frame. One frame in ten is empty and gets a single row; the others get 1 +
        // rnd() % 5 rows, so 2 gives three. The timings and the emit timestamp are drawn per frame
        // and shared by its rows.
        if (left == 0) {
            ++frame;
            empty_frame = rnd() % 10 == 0;
            left = empty_frame ? 1 : 1 + rnd() % 5;
            tload = 2'000'000 + rnd() % 100000;
            tpre = 1'000'000 + rnd() % 100000;
            tinf = 8'000'000 + rnd() % 1000000;
            tdec = 500'000 + rnd() % 10000;
            // Frames are 33,000,000 ns (33 ms) apart.
            ts += 33'000'000;
        }
        --left;
        name.append_bytes("image_" + std::to_string(frame) + ".jpg");
        group.append_bytes("val");
        // Rows of an empty frame carry nulls in all four detection columns.
        if (empty_frame) {
            label.append_null();
            label_index.append_null();
            box2d.append_null();
            score.append_null();
        } else {
            const auto k = rnd() % 8;
            label.append_bytes(labels[k]);
            label_index.append<std::uint64_t>(k);
            // The four coordinates go into the child column, then append_nested closes that row of
            // the list. size below follows the same two steps with two values.
            for (int j = 0; j < 4; ++j) box2d.children[0].append<float>(static_cast<float>(rnd() % 10000) / 10000.0f);
            box2d.append_nested();
            score.append<float>(static_cast<float>(rnd() % 1000) / 1000.0f);
        }
        mask.append_null();
        size.children[0].append<std::uint32_t>(1920);
        size.children[0].append<std::uint32_t>(1080);
        size.append_nested();
        tl.append(tload);
        tp.append(tpre);
        ti.append(tinf);
        td.append(tdec);
        capture.append<double>(static_cast<double>(rnd() % 5000) / 1000.0);
        // Total of the four ns timings in ms: 2,050,000 + 1,020,000 + 8,400,000 + 505,000 =
        // 11,975,000 ns gives 11.975.
        e2e.append<double>(static_cast<double>(tload + tpre + tinf + tdec) / 1e6);
        emit.append<std::uint64_t>(ts);
        tiles.append<std::uint32_t>(0);
        overlap.append<float>(0.0f);
        se2e.append<double>(0.0);
        smerge.append<double>(0.0);
    }
    // The four timing columns are moved into one struct column, placed after mask.
    auto timing = make_struct("timing", {std::move(tl), std::move(tp), std::move(ti), std::move(td)});
    std::vector<Column> cols;
    // Final order: the eight leading columns, the timing struct, then the seven trailing ones.
    for (auto* c : {&name, &label, &label_index, &group, &box2d, &score, &size, &mask}) cols.push_back(std::move(*c));
    cols.push_back(std::move(*timing));
    for (auto* c : {&capture, &e2e, &emit, &tiles, &overlap, &se2e, &smerge}) cols.push_back(std::move(*c));
    return *Table::create(std::move(cols));
}

const Table& table() {
    // Built once on first use, so the benchmarks never time the table's construction.
    static const Table t = predictions_table(kRows);
    return t;
}

std::string scratch_dir() {
    // Created once per process; main removes it at the end.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velmora-columnar-bench-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void BM_WriteParquet(benchmark::State& state) {
    const Table& input = table();
    // Each iteration overwrites the same file, which the read benchmark and the DuckDB reference
    // then use.
    const auto path = scratch_dir() + "/ours.parquet";
    for (auto _ : state) {
        auto r = write_parquet(input, path);
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
    // kIsRate divides by elapsed time: 1,000,000 rows × 5 iterations over 1.5 s gives about 3.3 M
    // rows/s.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteParquet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadParquet(benchmark::State& state) {
    const auto path = scratch_dir() + "/ours.parquet";
    // Writes the file first when the write benchmark was filtered out.
    if (!std::filesystem::exists(path)) (void)write_parquet(table(), path);
    for (auto _ : state) {
        auto t = read_parquet(path);
        if (!t) state.SkipWithError(t.error().display().c_str());
        benchmark::DoNotOptimize(t);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadParquet)->Unit(benchmark::kMillisecond)->UseRealTime();

// DuckDB reference: the same table (read from our file) written with zstd and read back.
void duckdb_reference() {
    const std::string interop = VELMORA_INTEROP_DIR;
    if (!std::filesystem::exists(interop + "/node_modules/@duckdb/node-api")) {
        std::printf("DuckDB reference skipped: run scripts/setup.sh to install tests/interop\n");
        return;
    }
    const auto input = scratch_dir() + "/ours.parquet";
    if (!std::filesystem::exists(input)) (void)write_parquet(table(), input);
    // 1 runs single-threaded; 0 means one thread per online processor.
    for (int threads : {1, 0}) {
        const int n = threads ? threads : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        const std::string cmd = "node " + std::string(VELMORA_DUCKDB_BENCH) + " " + interop + " " + input + " " +
                                scratch_dir() + " " + std::to_string(n);
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return;
        char buf[512] = {};
        // buf starts zeroed and fread leaves room for a terminator, so buf prints as a string on
        // failure.
        const auto got = std::fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        double w = 0, r = 0;
        // Expects the output to begin with {"write_s":W,"read_s":R}, keys in that order, with
        // times in seconds.
        if (got == 0 || std::sscanf(buf, "{\"write_s\":%lf,\"read_s\":%lf", &w, &r) != 2) {
            std::printf("DuckDB reference failed: %s\n", buf);
            return;
        }
        // rows/s is kRows over seconds: a 0.25 s write gives 4,000,000 rows/s.
        std::printf("DuckDB (%d thread%s): write %.0f rows/s (%.1f ms), read %.0f rows/s (%.1f ms)\n", n,
                    n == 1 ? "" : "s", kRows / w, w * 1e3, kRows / r, r * 1e3);
    }
}

// Without --benchmark_min_time on the command line, each benchmark runs for at least 2 s (a
// registration's MinTime would override the flag).
std::vector<char*> with_default_min_time(int argc, char** argv) {
    // static, so the pointer pushed into args stays valid after the function returns.
    static char flag[] = "--benchmark_min_time=2";
    std::vector<char*> args(argv, argv + argc);
    const bool given = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_min_time");
    });
    if (!given) args.push_back(flag);
    // The list must end with a null pointer, which is why main takes the size minus one as argc.
    args.push_back(nullptr);
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = with_default_min_time(argc, argv);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the benchmarks because it reads the ours.parquet they wrote; the scratch
    // directory is removed only afterwards.
    duckdb_reference();
    std::filesystem::remove_all(scratch_dir());
    return 0;
}
