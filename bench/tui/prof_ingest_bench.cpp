// PROF line ingestion as the child-run task does it (reading a pipe in 8 KiB pieces, splitting
// lines, parsing each event, sending the message) against `jq -c .` reading the same 100k events
// from a file, in the same run. Both sides start from files written before the timed loop.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tui/bench_child.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

// The process environment, handed to the spawned jq.
extern char** environ;

namespace vp = velmora::vision_pipeline;
namespace fs = std::filesystem;

namespace {

// The first event in each file is a topology event, and the other 99,999 are frame measurements.
constexpr int kLines = 100'000;

// Builds five stage timings with durations of 1234 + id % 97. Their timestamps step by 1,000,000
// from base + id × 10,000,000, and t is incremented before each use. For id 100, that gives
// durations of 1237 and a first timestamp of base + 1,001,000,000.
vp::FrameMeasurement frame(std::uint64_t id) {
    vp::FrameMeasurement f;
    f.frame_id = id;
    const vp::StageKind kinds[] = {vp::StageKind::Capture, vp::StageKind::Preprocess,
                                   vp::StageKind::Inference, vp::StageKind::Nms, vp::StageKind::EndToEnd};
    std::uint64_t t = 1'700'000'000'000'000'000ULL + id * 10'000'000;
    for (auto k : kinds)
        f.stages.push_back(
            vp::StageTiming{vp::PipelineStage(k), 1234 + id % 97, t += 1'000'000, 1228800, std::nullopt});
    f.total_us = 9876 + id % 13;
    f.stages_sum_us = 7404;
    f.coverage_pct = 7404.0 / 9876.0;
    f.unmeasured_us = 2472;
    f.arrival_ns = 123'456'789'012 + id;
    return f;
}

/// The recorded run: a config event, then frames (and a system sample every 30 frames).
struct Recording {
    fs::path prof;  // "PROF:" lines, as the child writes them
    fs::path json;  // the same events without the prefix, for jq
    // Writes both files once from the same encoded text, one line per event, so ingestion and jq
    // read identical events. The first frame is replaced by the topology event.
    Recording() {
        const fs::path dir = fs::temp_directory_path() / ("tui-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        prof = dir / "prof.txt";
        json = dir / "events.jsonl";
        std::ofstream p(prof), j(json);
        for (int i = 0; i < kLines; ++i) {
            vp::PipelineEvent e{frame(static_cast<std::uint64_t>(i))};
            if (i == 0) e = vp::PipelineEvent{vp::PipelineTopology{2, 2, 4, 2, 2, kLines}};
            const std::string text = vp::encode_pipeline_event(e);
            p << "PROF:" << text << '\n';
            j << text << '\n';
        }
    }
    // Deletes the whole per-process directory when the static instance is destroyed at exit.
    ~Recording() { fs::remove_all(prof.parent_path()); }
};

const Recording& recording() {
    static const Recording r;
    return r;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_ProfIngestion(benchmark::State& state) {
    // The file is read into memory before the loop, so disk reads are not timed.
    const std::string bytes = slurp(recording().prof);
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) state.SkipWithError("pipe");
        // The writer needs its own thread because a pipe holds far less than the file, so a single
        // thread writing first would block. Partial writes resume from done, and closing the write
        // end gives the reader its end-of-file.
        std::thread writer([&] {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        // A new channel each iteration, so pending() counts only this iteration's messages and
        // must equal kLines.
        auto channel = *velmora::tui::EventChannel::create();
        velmora::tui::ChildStreamReader reader(channel);
        char buf[8192];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        reader.finish();
        writer.join();
        ::close(fds[0]);
        if (channel->pending() != static_cast<std::size_t>(kLines)) state.SkipWithError("lost events");
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProfIngestion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_JqCompact(benchmark::State& state) {
    const std::string file = recording().json.string();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes to /dev/null, so jq still writes its output but none of it
        // reaches the terminal.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char jq[] = "jq", c[] = "-c", dot[] = ".";
        char* argv[] = {jq, c, dot, const_cast<char*>(file.c_str()), nullptr};
        pid_t pid = -1;
        // posix_spawnp looks jq up in PATH. Each iteration times process start-up, the parse and
        // the wait for exit.
        if (::posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ) != 0) state.SkipWithError("no jq");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JqCompact)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

namespace {

/// The parse alone over the same lines, in memory: what the ingestion adds on top of it.
void BM_ParseOnly(benchmark::State& state) {
    // Lines come from the prefix-free file and are loaded before the loop. Each iteration only
    // parses them and counts successes, with no pipe or channel.
    std::vector<std::string> lines;
    std::ifstream in(recording().json);
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
    for (auto _ : state) {
        std::size_t ok = 0;
        for (const auto& l : lines) ok += vp::parse_pipeline_event(l).has_value() ? 1 : 0;
        benchmark::DoNotOptimize(ok);
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
