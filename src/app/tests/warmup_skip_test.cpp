// The whole program over a folder whose first picture cannot be read: the warm-up skips it and
// the run goes on, measuring every readable picture once and counting the bad one once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
namespace vp = vision_pipeline;
using testing::count_of;
using testing::run_program;

// The prefix and seed 3 give this suite its own scratch directory and generated sample.
class WarmupSkip : public testing::SampleSuite<"velmora-warmup-skip-", 3> {};

TEST_F(WarmupSkip, AnUnreadableFirstPictureIsSkippedOnce) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string garbage;
    // 700 bytes from a fixed formula, so this case is the same on every run.
    for (int i = 0; i < 700; ++i) garbage.push_back(static_cast<char>((i * 37 + 11) % 256));
    // Each bad name starts with '000_' so it sorts ahead of the sample pictures. The three cases
    // are an empty file, arbitrary bytes, and content that is not a picture of its kind.
    const Case cases[] = {
        {"000_empty.jpg", ""},
        {"000_garbage.png", garbage},
        {"000_not_a.jpg", std::string("\xff\xd8\xff\xe0 this is not a jpeg", 24)},
    };
    std::vector<fs::path> sample_images;
    for (const auto& e : fs::directory_iterator(*dir_ / "sample/images")) sample_images.push_back(e.path());
    ASSERT_FALSE(sample_images.empty());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path images = *dir_ / (std::string("images-") + c.name);
        fs::create_directories(images);
        // Each case gets its own folder of fresh copies, so no case sees another case's bad file.
        for (const auto& p : sample_images) fs::copy_file(p, images / p.filename(), fs::copy_options::overwrite_existing);
        std::ofstream(images / c.name, std::ios::binary) << c.bytes;

        const auto out = *dir_ / (std::string("run-") + c.name);
        // Runs the program in the suite directory with warmup 3, with VELMORA_OUTPUT_OWNER removed
        // from its environment.
        const auto result = run_program({{"bench-internal", "--model", (*dir_ / "sample/model.onnx").string(), "--images",
                                          images.string(), "-o", out.string(), "--warmup", "3"},
                                         {{"VELMORA_OUTPUT_OWNER", std::nullopt}},
                                         *dir_});
        ASSERT_EQ(result.status, 0) << result.err;

        // The bad picture sorts first (frame 0); every other one is measured exactly once.
        std::map<std::uint64_t, int> measured;
        std::optional<vp::RunCompletion> completion;
        std::istringstream in(result.err);
        for (std::string line; std::getline(in, line);) {
            auto payload = vp::prof_line_payload(line);
            if (!payload) continue;
            auto event = vp::parse_pipeline_event(*payload);
            ASSERT_TRUE(event) << line;
            // Counts measurement events per frame id, so a frame measured twice shows a count
            // above 1.
            if (const auto* m = std::get_if<vp::FrameMeasurement>(&event->payload)) ++measured[m->frame_id];
            if (const auto* done = std::get_if<vp::RunCompletion>(&event->payload)) completion = *done;
        }
        std::map<std::uint64_t, int> every_readable_once;
        // Ids run from 1 to the number of sample pictures, each expected once; frame 0 must be
        // absent.
        for (std::uint64_t id = 1; id <= sample_images.size(); ++id) every_readable_once[id] = 1;
        EXPECT_EQ(measured, every_readable_once);
        ASSERT_TRUE(completion.has_value());
        EXPECT_EQ(completion->skipped_frames, 1u);

        // One failure message and one mention of the path show the bad picture is reported only
        // once across warm-up and the timed run.
        EXPECT_EQ(count_of(result.err, "Frame read failed, skipping frame"), 1u) << result.err;
        EXPECT_EQ(count_of(result.err, (images / c.name).string()), 1u) << result.err;
        EXPECT_EQ(count_of(result.err, "Some frames were skipped (decode=1 preprocess=0 infer=0)"), 1u);
    }
}

}  // namespace
}  // namespace velmora::app
