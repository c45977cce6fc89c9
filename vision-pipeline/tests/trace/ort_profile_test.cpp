/*
 * Tests reading ONNX Runtime profiler output. parse_ort_trace_event checks a single JSON event
 * line strictly. stream_ort_profile reads a profile file and groups node events into runs closed
 * by SequentialExecutor::Execute events. It skips the first runs, places each later run at its
 * frame's inference start plus a base, and deletes the file. The OrtPlacement passed in carries
 * the starts, the skip count and the base, and its placed counter is filled in.
 * stream_ort_profile_to_trace wraps this, logging failures and returning the placed count; the
 * last test runs it on a profile from a real engine.
 */
#include "velmora/vision-pipeline/trace/ort_profile.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

namespace velmora::vision_pipeline::trace {
namespace {

using testing::TempDir;

TEST(OrtProfile, EventLinesAreReadStrictly) {
    // Keys beyond those read and nested values inside args are accepted; only op_name is taken
    // from args.
    const std::string ok = R"({"cat":"Node","pid":1,"tid":2,"dur":30,"ts":100,"ph":"X","name":"/m/Conv_kernel_time","args":{"op_name":"Conv","x":[1,{"y":2}]},"extra":{"a":[1]}})";
    auto e = parse_ort_trace_event(ok);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->cat, "Node");
    EXPECT_EQ(e->name, "/m/Conv_kernel_time");
    EXPECT_EQ(e->ts, 100u);
    EXPECT_EQ(e->dur, 30u);
    EXPECT_EQ(e->op_name, "Conv");

    struct Case {
        const char* what;
        std::string line;
        bool ok;
    };
    const std::string base = R"("cat":"Node","name":"n","ph":"X","pid":1,"tid":1,"dur":1)";
    // ts must be a JSON integer from 0 to 2^64-1, keys may not repeat, string fields must be
    // strings, and args must be an object when present. Nothing may follow the closing brace. An
    // op_name of another type is read as absent instead of failing.
    const std::vector<Case> cases = {
        {"no args", "{" + base + R"(,"ts":5})", true},
        {"op_name of another type reads as none", "{" + base + R"(,"ts":5,"args":{"op_name":3}})", true},
        {"largest u64", "{" + base + R"(,"ts":18446744073709551615})", true},
        {"missing ts", "{" + base + "}", false},
        {"repeated key", "{" + base + R"(,"ts":5,"ts":6})", false},
        {"negative", "{" + base + R"(,"ts":-5})", false},
        {"fraction", "{" + base + R"(,"ts":5.0})", false},
        {"beyond u64", "{" + base + R"(,"ts":18446744073709551616})", false},
        {"string for integer", "{" + base + R"(,"ts":"5"})", false},
        {"number for string", R"({"cat":1,"name":"n","ph":"X","pid":1,"tid":1,"dur":1,"ts":5})", false},
        {"args not an object", "{" + base + R"(,"ts":5,"args":[]})", false},
        {"trailing characters", "{" + base + R"(,"ts":5} x)", false},
        {"not an object", "[1]", false},
        {"truncated", "{" + base, false},
    };
    for (const Case& c : cases) {
        const auto r = parse_ort_trace_event(c.line);
        EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? "" : r.error());
        // Every rejection carries a non-empty message.
        if (!c.ok && !r) {
            EXPECT_FALSE(r.error().empty()) << c.what;
        }
    }
}

// Same reduction as in the engine profile tests, here over a vector of captured events.
std::vector<std::string> slices(const std::vector<log::CapturedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.target != "explicit.timeline") continue;
        out.push_back(e.field("name")->text + " @" + e.field("track")->text + " " + std::to_string(e.field("start")->u) +
                      ".." + std::to_string(e.field("end")->u));
    }
    return out;
}

TEST(OrtProfile, RunsAreGroupedSkippedAndPlacedAtTheirFrames) {
    TempDir dir;
    const auto path = dir / "profile.json";
    // Each event sits on its own line ending in a comma.
    const auto node = [](const char* name, const char* op, int ts, int dur) {
        return fmt::format(R"({{"cat":"Node","pid":1,"tid":1,"dur":{},"ts":{},"ph":"X","name":"{}","args":{{"op_name":"{}"}}}},)",
                           dur, ts, name, op);
    };
    const auto run = [](int ts, int dur) {
        return fmt::format(R"({{"cat":"Session","pid":1,"tid":1,"dur":{},"ts":{},"ph":"X","name":"SequentialExecutor::Execute"}},)",
                           dur, ts);
    };
    // ts and dur are microseconds. Run 1 spans 100 to 150: late_node at 99 falls before it and is
    // dropped. The two nodes inside it land at base + 5000 ns plus their offset from 100, so the
    // Add at 101 gives 1'005'000 + 1000 = 1'006'000. Names lose a leading slash and everything
    // from "_output_" on, which leaves the Add's name empty.
    testing::write_file(path, "[\n" + node("warm", "Conv", 1, 1) + "\n" + run(0, 10) + "\n" +      // run 0: skipped
                                  node("/model.0/conv/Conv_output_0", "Conv", 105, 20) + "\n" +     // run 1
                                  node("late_node", "Relu", 99, 1) + "\n" +                      // before run 1's start
                                  "{not json},\n" +                                              // skipped
                                  node("_output_x", "Add", 101, 2) + "\n" + run(100, 50) + "\n" +  //
                                  node("outside", "Mul", 400, 5) + "\n" + run(200, 50) + "\n" +    // run 2: node outside
                                  node("k", "Sigmoid", 301, 3) + "\n" + run(300, 10) + "\n" +      // run 3: beyond
                                  node("pending", "Sigmoid", 500, 3) + "\n]\n");                   // never closed
    const std::vector<std::optional<std::uint64_t>> starts = {5000, std::nullopt};
    log::ScopedCapture capture;
    // Skip one run, base 1'000'000 ns, placed counter starting at zero. starts[0] serves run 1,
    // the first run after the skip.
    OrtPlacement placement{starts, 1, 1'000'000, 0};
    const auto runs = stream_ort_profile(path, placement);
    ASSERT_TRUE(runs) << runs.error().format_chain();
    // All four run events are counted, the skipped one included.
    EXPECT_EQ(*runs, 4u);
    // Runs 1 and 2 are placed. Run 3 has no entry in starts, since only two remain after the skip,
    // so its node k is not emitted.
    EXPECT_EQ(placement.placed, 2u);
    // Run 1 at base + 5000 ns, nodes sorted by offset; run 2 has no inference timing: base alone.
    EXPECT_EQ(slices(capture->events()), (std::vector<std::string>{
                                             " @ort.Add 1006000..1008000",
                                             "model.0/conv/Conv @ort.Conv 1010000..1030000",
                                         }));
    EXPECT_FALSE(std::filesystem::exists(path));  // deleted after reading
    EXPECT_EQ(capture->messages().front(), "Skipping malformed ORT profile line");
}

TEST(OrtProfile, OpenFailureIsLoggedAndPlacesNothing) {
    TempDir dir;
    log::ScopedCapture capture;
    OrtPlacement placement{};
    const auto r = stream_ort_profile(dir / "missing.json", placement);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to open ORT profile: " + (dir / "missing.json").string());
    // The wrapper logs a Warn and returns 0 placed instead of an error.
    EXPECT_EQ(stream_ort_profile_to_trace({}, dir / "missing.json", 0, 0), 0u);
    const auto events = capture->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "Failed to stream ORT profile");
    EXPECT_EQ(events.back().level, log::Level::Warn);
}

TEST(OrtProfile, ProfileOfTheRealEngineLandsOnItsOperatorTracks) {
    if (!inference::find_onnxruntime_library()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh)";
    TempDir models;
    int status = 0;
    testing::run_command("/usr/bin/python3 " + testing::shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/onnx_fixtures.py") +
                             " models " + testing::shell_quote(models.path().string()) + " 2>&1",
                         &status);
    if (status != 0) GTEST_SKIP() << "python3-onnx could not build the fixtures (scripts/setup.sh)";
    std::ifstream in(models / "index.json");
    const auto index = nlohmann::json::parse(in);
    const auto& yolo = index["yolo"];
    // An index entry may be a plain path or an object with a "model" key.
    const std::string model = yolo.is_string() ? yolo.get<std::string>() : yolo["model"].get<std::string>();

    auto engine = inference::create_backend(model, "", "cpu", 1, 1, true);
    ASSERT_TRUE(engine) << engine.error().format_chain();
    constexpr int kRuns = 4;
    for (int i = 0; i < kRuns; ++i) ASSERT_TRUE((*engine)->invoke());
    const auto profile = (*engine)->end_profiling();
    ASSERT_TRUE(profile && !profile->empty());
    const std::string text = [&] {
        std::ifstream f(*profile);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }();

    // One warm-up run skipped, the other three placed at their frames' inference starts.
    const std::vector<std::optional<std::uint64_t>> starts = {1'000'000, 2'000'000, 3'000'000};
    log::ScopedCapture capture;
    // Skip one run, base 10 s; the returned count is the number of placed runs.
    const std::uint64_t placed = stream_ort_profile_to_trace(starts, *profile, 1, 10'000'000'000ull);
    EXPECT_EQ(placed, 3u) << text.substr(0, 2000);
    // The streaming call deletes the profile file.
    EXPECT_FALSE(std::filesystem::exists(*profile));
    std::set<std::string> tracks;
    // first starts at the largest u64 so the first event's start replaces it.
    std::uint64_t first = ~0ull, last = 0;
    for (const auto& e : capture->events()) {
        if (e.target != "explicit.timeline") continue;
        tracks.insert(e.field("track")->text);
        first = std::min(first, e.field("start")->u);
        last = std::max(last, e.field("start")->u);
        EXPECT_GE(e.field("end")->u, e.field("start")->u);
        // No emitted name keeps the "_output_" part.
        EXPECT_EQ(e.field("name")->text.find("_output_"), std::string::npos);
    }
    // The fixture graph: Reshape, MatMul, Add, Sigmoid.
    for (const char* op : {"ort.MatMul", "ort.Add", "ort.Sigmoid"}) EXPECT_TRUE(tracks.count(op)) << op << "\n" << text.substr(0, 2000);
    EXPECT_GE(first, 10'001'000'000ull);  // no node before the first placed frame
    // The third frame's nodes start at its placed start plus their offset in the run, which a loaded
    // or sanitized build can stretch past a millisecond: a second is the bound.
    EXPECT_GE(last, 10'003'000'000ull);
    EXPECT_LT(last, 10'003'000'000ull + 1'000'000'000ull);
}

}  // namespace
}  // namespace velmora::vision_pipeline::trace
