// `bench-internal` as the terminal interface runs it: events as "PROF:" lines on standard error.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// Keeps only the lines of standard error that start with "PROF:", which are the event lines, and
// drops log text around them. Callers strip those five characters before parsing.
std::vector<std::string> prof_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("PROF:")) out.push_back(line);
    }
    return out;
}

// A model path that cannot exist makes the run fail. The test expects status 1, no "setup" event,
// exactly one "error" event, and every event line readable by jq.
TEST(BenchInternal, AFailedRunIsOneErrorEventAndStatusOne) {
    // The process id in the name keeps test processes running at the same time from sharing a
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto result = run_program({{"bench-internal", "--model", "/nonexistent/model.onnx", "-o", (dir / "out").string()},
                                     {{"VELMORA_OUTPUT_OWNER", std::nullopt}},
                                     dir});
    EXPECT_EQ(result.status, 1) << result.err;
    const auto lines = prof_lines(result.err);
    ASSERT_FALSE(lines.empty()) << result.err;
    std::size_t errors = 0;
    std::string all_json;
    for (const auto& line : lines) {
        // substr(5) drops the "PROF:" prefix and leaves the event's JSON text.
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
    // -s gathers all lines into one array, and -e makes jq exit 0 only when its result is true, so
    // each line must be an object with a "type" key.
    const std::string cmd = "jq -e -s 'all(type == \"object\" and has(\"type\"))' " + json_path.string() + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

// Runs only as root. Even though the run fails, the output directory, its subdirectory, the log
// and the trace must all end up with uid 1234 and gid 4321. The symbolic link must be changed
// itself, while the root-owned file it points at keeps uid 0.
TEST(BenchInternal, TheOutputTreeIsHandedToTheOwnerWithoutFollowingLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-owner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "out" / "sub");
    const auto victim = dir / "victim";
    std::ofstream(victim) << "root's file";
    std::filesystem::create_symlink(victim, dir / "out" / "sub" / "link");

    const auto result = run_program({{"bench-internal", "--model", "/nonexistent/m.onnx", "-o", (dir / "out").string()},
                                     {{"VELMORA_OUTPUT_OWNER", "1234:4321"}, {"VELMORA_LOG", "error"}},
                                     dir});
    EXPECT_EQ(result.err.find("failed to reassign"), std::string::npos) << result.err;
    struct stat st {};
    for (const char* name : {"out", "out/sub", "out/profiler.log", "out/trace.pftrace"}) {
        // lstat rather than stat, so each path's own owner is read and a link is not followed.
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 1234U) << name;
        EXPECT_EQ(st.st_gid, 4321U) << name;
    }
    ASSERT_EQ(::lstat((dir / "out/sub/link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234U);  // the link itself
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);  // not what it points at

    // The owner here comes from the command line and names a user that does not exist. With
    // logging off, standard error must hold exactly the single line checked below.
    const auto bad = run_program({{"bench-internal", "--model", "/nonexistent/m.onnx", "-o", (dir / "out").string(),
                                   "--output-owner", "nosuchuser-velmora"},
                                  {{"VELMORA_LOG", "off"}},
                                  dir});
    // An unknown owner is found before the run, which then never starts.
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: unknown user 'nosuchuser-velmora' for output-owner\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::app
