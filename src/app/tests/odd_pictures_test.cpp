// The whole program over the sample's pictures plus one picture of a kind real folders hold
// (progressive, CMYK, empty, zero-sized, truncated, RGBA, 16-bit), named so that it sorts first and
// is read by the warm-up too: the run ends with status 0, every readable picture is measured once,
// and the odd one costs exactly one WARN naming it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
namespace vp = vision_pipeline;
using testing::quote;
using testing::run_program;

// The sample holds 22 pictures; with the odd one the run expects 23 frames.
constexpr std::size_t kSamplePictures = 22;
// Text of the WARN line that is written when a frame is dropped because it could not be read.
constexpr const char* kSkip = "Frame read failed, skipping frame";
// 23 is the 22 sample pictures plus the odd one. The text ends after "decode=1 ", so the rest of
// the breakdown is not checked.
constexpr const char* kSkipped = "1 of 23 frames skipped (decode=1 ";

// One odd picture. `readable` says whether its frame is measured, and so whether frame 0 counts as
// skipped.
struct Case {
    std::string file;
    bool readable;
    std::vector<std::string> warning;  ///< in the one WARN line that names the file; empty: no such line
    std::string summary;               ///< in a "warning" event of the run; empty: none expected
};

// Lets gtest name a Case by its file name in failure messages, instead of printing its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

// The third template argument makes the suite parameterised over Case, and every Case uses the
// same prepared `dir_`.
class OddPictures : public testing::SampleSuite<"velmora-odd-", 3, ::testing::TestWithParam<Case>> {
  protected:
    static void SetUpTestSuite() {
        SampleSuite::SetUpTestSuite();
        const std::string odd = "/usr/bin/python3 " + quote(VELMORA_ODD_PICTURES) + " " +
                                quote((*dir_ / "odd").string()) + " " +
                                quote((*dir_ / "sample/images/sample_000.jpg").string());
        // `&&` short-circuits, so the script runs only when the sample was made.
        ready_ = ready_ && std::system(odd.c_str()) == 0;
    }
    const char* not_ready() const override { return "the sample or the odd pictures could not be made"; }

    /// The sample's pictures and `odd`, named to sort before them.
    static fs::path folder_with(const std::string& odd) {
        // Each Case gets its own folder. `copy_file` with default options throws when the target
        // file already exists.
        const fs::path folder = *dir_ / ("first-" + odd);
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(*dir_ / "sample/images")) {
            fs::copy_file(entry.path(), folder / entry.path().filename());
        }
        // "000-" sorts before the "sample_" names, because '0' comes before 's'. That puts the odd
        // picture first, as frame 0.
        fs::copy_file(*dir_ / "odd" / odd, folder / ("000-" + odd));
        return folder;
    }
};

TEST_P(OddPictures, PlacedFirstCostsOneWarningAndNoOtherPicture) {
    const Case& c = GetParam();
    std::size_t sample_pictures = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(*dir_ / "sample/images")) ++sample_pictures;
    // Guards the 22 that `kSamplePictures` and the 23 in `kSkipped` depend on.
    ASSERT_EQ(sample_pictures, kSamplePictures);
    {
        const fs::path images = folder_with(c.file);
        const fs::path out = *dir_ / ("run-" + c.file);
        const auto result = run_program({{"bench-internal", "--model", (*dir_ / "sample/model.onnx").string(),
                                          "--images", images.string(), "-o", out.string()},
                                         {{"VELMORA_OUTPUT_OWNER", std::nullopt}, {"NO_COLOR", "1"}},
                                         *dir_});
        // Only the tail of standard error is printed. For 10000 characters, that is
        // `substr(7000)`, the last 3000.
        EXPECT_EQ(result.status, 0) << result.err.substr(result.err.size() > 3000 ? result.err.size() - 3000
                                                                                  : 0);

        // Frame ids are positions in the sorted folder: the odd picture is frame 0.
        std::multiset<std::uint64_t> measured;
        std::vector<std::string> warnings;
        std::optional<vp::RunCompletion> done;
        std::vector<std::string> warn_lines;
        std::istringstream in(result.err);
        for (std::string line; std::getline(in, line);) {
            if (auto payload = vp::prof_line_payload(line)) {
                auto event = vp::parse_pipeline_event(*payload);
                // A PROF line that does not parse ends this case, since the counts below would
                // mean nothing.
                ASSERT_TRUE(event.has_value()) << line;
                if (const auto* m = std::get_if<vp::FrameMeasurement>(&event->payload))
                    measured.insert(m->frame_id);
                if (const auto* w = std::get_if<vp::PipelineEvent::Warning>(&event->payload)) {
                    warnings.push_back(w->message);
                }
                // An error event fails the case but lets the remaining checks run.
                if (const auto* e = std::get_if<vp::PipelineEvent::Error>(&event->payload))
                    ADD_FAILURE() << e->message;
                if (const auto* d = std::get_if<vp::RunCompletion>(&event->payload)) done = *d;
            } else if (line.find(" WARN ") != std::string::npos &&
                       line.find("000-" + c.file) != std::string::npos) {
                // Keeps only WARN lines that name this case's file. Other files and other levels
                // are ignored.
                warn_lines.push_back(line);
            }
        }

        std::multiset<std::uint64_t> readable;
        // The expected ids are 0 to 22 when the picture is readable and 1 to 22 when it is not. A
        // multiset is used, so a frame measured twice also fails.
        for (std::uint64_t id = c.readable ? 0 : 1; id <= sample_pictures; ++id) readable.insert(id);
        EXPECT_EQ(measured, readable);
        ASSERT_TRUE(done.has_value());
        // The odd frame is counted in the total whether or not it could be read.
        EXPECT_EQ(done->total_frames, sample_pictures + 1);
        EXPECT_EQ(done->skipped_frames, c.readable ? 0u : 1u);

        if (c.warning.empty()) {
            // gtest evaluates the streamed `front()` only on failure, and a failure here means the
            // vector is not empty.
            EXPECT_TRUE(warn_lines.empty()) << warn_lines.front();
        } else {
            // Asserted, because `warn_lines[0]` is read below. A second line, for example from a
            // second read of the file, fails here.
            ASSERT_EQ(warn_lines.size(), 1u) << ::testing::PrintToString(warn_lines);
            for (const auto& part : c.warning)
                EXPECT_NE(warn_lines[0].find(part), std::string::npos) << warn_lines[0];
        }
        // With an empty summary the lambda is always false, so the check then requires that no
        // warning event is expected. Otherwise some warning event must contain the summary.
        const bool summarised = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return !c.summary.empty() && w.find(c.summary) != std::string::npos;
        });
        EXPECT_EQ(summarised, !c.summary.empty()) << ::testing::PrintToString(warnings);
    }
}

// Four pictures cannot be read and are skipped. The truncated one is measured but reports partial
// decoding. RGBA and 16-bit grey are expected to produce no WARN line and no summary.
INSTANTIATE_TEST_SUITE_P(
    Folder, OddPictures,
    ::testing::Values(
        Case{
            "progressive.jpg", false, {kSkip, "Failed to decode image", "progressive JPEG (SOF2)"}, kSkipped},
        Case{"cmyk.jpg", false, {kSkip, "Failed to decode image", "JPEG component count 4"}, kSkipped},
        Case{"empty.jpg", false, {kSkip, "Failed to decode image", "unrecognized image format"}, kSkipped},
        Case{"zero-size.jpg",
             false,
             {kSkip, "Failed to decode image", "JPEG frame size 0x0 has no pixels"},
             kSkipped},
        Case{"truncated.jpg",
             true,
             {"Premature end of JPEG data: ", " rows decoded)"},
             "1 of 23 frames were decoded partly"},
        Case{"rgba.png", true, {}, ""}, Case{"grey16.png", true, {}, ""}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.file;
        // Every non-alphanumeric character becomes '_', so "zero-size.jpg" gives the test name
        // "zero_size_jpg".
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
            '_');
        return name;
    });

}  // namespace
}  // namespace velmora::app
