// `bench-internal` as the terminal interface runs it: events as "PROF:" lines on standard error.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/tests/run_program.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app {
namespace {

using testing::run_program;

std::vector<std::string> prof_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("PROF:")) out.push_back(line);
    }
    return out;
}

TEST(BenchInternal, AFailedRunIsOneErrorEventAndTheCommandSucceeds) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto result = run_program({{"bench-internal", "--model", "/nonexistent/model.onnx", "-o", (dir / "out").string()},
                                     {{"VELMORA_OUTPUT_OWNER", std::nullopt}},
                                     dir});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = prof_lines(result.err);
    ASSERT_FALSE(lines.empty()) << result.err;
    std::size_t errors = 0;
    std::string all_json;
    for (const auto& line : lines) {
        auto event = vision_pipeline::parse_pipeline_event(line.substr(5));
        ASSERT_TRUE(event) << line;
        EXPECT_NE(event->tag(), "setup");
        if (event->tag() == "error") {
            ++errors;
            EXPECT_TRUE(std::get<vision_pipeline::PipelineEvent::Error>(event->payload)
                            .message.starts_with("Validation pipeline failed: "))
                << line;
        }
        all_json += line.substr(5) + "\n";
    }
    EXPECT_EQ(errors, 1U);

    // jq, a reader we did not write, takes every line as one JSON object.
    const auto json_path = dir / "events.jsonl";
    std::ofstream(json_path) << all_json;
    const std::string cmd = "jq -e -s 'all(type == \"object\" and has(\"type\"))' " + json_path.string() + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::app
