// The whole program on the generated sample: bench-internal over its pictures and in model-only mode,
// on ONNX Runtime.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
namespace vp = vision_pipeline;
using testing::events_of;
using testing::quote;
using testing::run_program;

/// The thread names of a trace's track descriptors (TrackDescriptor 60, ThreadDescriptor 4,
/// thread_name 5) as `protoc --decode_raw` prints them, with how often each occurs.
std::map<std::string, int> thread_track_names(const fs::path& trace) {
    std::map<std::string, int> names;
    const std::string cmd = "protoc --decode_raw < " + quote(trace.string());
    FILE* pipe = ::popen(cmd.c_str(), "r");
    // If protoc cannot be started, the map comes back empty and the callers' contains checks fail.
    if (pipe == nullptr) return names;
    // For example, ["60", "4"] while inside a ThreadDescriptor within a TrackDescriptor.
    std::vector<std::string> path;  // field numbers of the enclosing messages
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        // protoc indents nested fields, so leading spaces are removed before matching.
        line.erase(0, line.find_first_not_of(' '));
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        // A line ending in " {" opens a nested message named by its field number, and "}" closes
        // the innermost one.
        if (line.ends_with(" {")) {
            path.push_back(line.substr(0, line.size() - 2));
        } else if (line == "}") {
            if (!path.empty()) path.pop_back();
        } else if (line.starts_with("5: \"") && path.size() >= 2 && path[path.size() - 2] == "60" &&
                   path.back() == "4") {
            // For `5: "Pre-processing 0"`, substr(4, size - 5) drops the `5: "` prefix and the
            // closing quote, leaving Pre-processing 0.
            ++names[line.substr(4, line.size() - 5)];
        }
    }
    ::pclose(pipe);
    return names;
}

class EndToEnd : public testing::SampleSuite<"velmora-e2e-", 3> {
protected:
    // Writes the JSON of every "PROF:" line to scratch, one per line. jq must then find at least
    // one line, and every line must be an object; a system status of 0 means jq's -e saw a true
    // result.
    static bool jq_reads_every_line(const std::string& err, const fs::path& scratch) {
        std::ofstream lines(scratch);
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("PROF:")) lines << line.substr(5) << "\n";
        }
        lines.close();
        const std::string cmd = "jq -e -s 'length > 0 and all(type == \"object\")' " + quote(scratch.string()) +
                                " >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }
};

// A full run over the sample images with two warm-ups. It must exit 0, print no "unplanned CPU
// access" line, emit no setup or error event, count at least one iteration, and write a non-empty
// predictions table plus the trace and the log.
TEST_F(EndToEnd, BenchInternalOverTheSampleImages) {
    const auto out = *dir_ / "run";
    const auto result = run_program({{"bench-internal", "--model", (*dir_ / "sample/model.onnx").string(), "--images",
                                      (*dir_ / "sample/images").string(), "-o", out.string(), "--warmup", "2"},
                                     {{"VELMORA_OUTPUT_OWNER", std::nullopt}},
                                     *dir_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("unplanned CPU access"), std::string::npos) << result.err;
    EXPECT_TRUE(jq_reads_every_line(result.err, *dir_ / "run-events.jsonl"));
    const auto events = events_of(result.err);
    ASSERT_FALSE(events.empty());
    std::size_t frames = 0;
    for (const auto& e : events) {
        EXPECT_NE(e.tag(), "setup");
        // The streamed message is evaluated only when the check fails, that is when the tag is
        // "error", so std::get reads the Error alternative only in that case.
        EXPECT_NE(e.tag(), "error") << std::get<vp::PipelineEvent::Error>(e.payload).message;
        if (e.tag() == "iteration") ++frames;
    }
    EXPECT_GT(frames, 0U);
    for (const char* name : {"predictions.parquet", "trace.pftrace", "profiler.log"}) {
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    }
    EXPECT_GT(fs::file_size(out / "predictions.parquet"), 0U);
    // protoc, a reader we did not write, takes the trace as a protobuf message.
    const std::string decode = "protoc --decode_raw < " + quote((out / "trace.pftrace").string()) + " >/dev/null";
    EXPECT_EQ(std::system(decode.c_str()), 0);
    // Every thread track has a name of its own: the program's full thread names, not the kernel's
    // 15 bytes ("Pre-processing " four times).
    const std::map<std::string, int> names = thread_track_names(out / "trace.pftrace");
    EXPECT_TRUE(names.contains("profiler-bench-pipeline"));
    EXPECT_TRUE(names.contains("Pre-processing 0"));
    // A count of 1 for each name means no two threads share a track name.
    for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << "thread track \"" << name << "\"";
}

// Without --images, the run times the model alone. The last event must be "complete" with exactly
// the 10 requested iterations, and min ≤ mean ≤ max.
TEST_F(EndToEnd, ModelOnlyWarmsUpAndMeasures) {
    const auto out = *dir_ / "model-only";
    const auto result = run_program({{"bench-internal", "--model", (*dir_ / "sample/model.onnx").string(), "-o",
                                      out.string(), "--warmup", "3", "--iterations", "10"},
                                     {{"VELMORA_OUTPUT_OWNER", std::nullopt}},
                                     *dir_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(jq_reads_every_line(result.err, *dir_ / "model-only-events.jsonl"));
    const auto events = events_of(result.err);
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    ASSERT_EQ(last.tag(), "complete");
    // std::get throws if the payload holds another alternative, which fails the test.
    const auto& done = std::get<vp::RunCompletion>(last.payload);
    EXPECT_EQ(done.iterations, 10U);
    EXPECT_GT(done.mean_ms, 0.0);
    EXPECT_LE(done.min_ms, done.mean_ms);
    EXPECT_LE(done.mean_ms, done.max_ms);
    EXPECT_TRUE(fs::is_regular_file(out / "trace.pftrace"));
    EXPECT_TRUE(fs::is_regular_file(out / "profiler.log"));
}

}  // namespace
}  // namespace velmora::app
