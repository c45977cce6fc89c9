// Outside sizes cannot make a run take memory without bound: a picture whose header claims
// 65535×65535 pixels and a capture depth of 100000 each end the run at once with a message that says
// why, well under a gigabyte of memory; a run with one such picture among others skips it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

constexpr long kRssLimitKb = 1024L * 1024L;  // 1 GiB

/// A copy of a baseline JPEG whose frame header (SOF0) claims 65535×65535 pixels.
bool write_huge_header_copy(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::vector<unsigned char> jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t i = 2; i + 9 < jpeg.size() && jpeg[i] == 0xFF;) {
        const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (jpeg[i + 1] == 0xC0) {
            for (std::size_t k = 5; k < 9; ++k) jpeg[i + k] = 0xFF;  // height, then width
            std::ofstream out(to, std::ios::binary);
            out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
            return static_cast<bool>(out);
        }
        i += 2 + length;
    }
    return false;
}

/// The lines of `text` that hold every one of `needles`.
std::size_t lines_with(const std::string& text, std::initializer_list<std::string> needles) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

/// The largest resident set of any child waited for so far: an upper bound for the last one.
long children_max_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

class InputBounds : public testing::SampleSuite<"velmora-bounds-", 5> {
protected:
    static void SetUpTestSuite() {
        SampleSuite::SetUpTestSuite();
        if (!ready_) return;
        const fs::path sample = *dir_ / "sample";
        // huge/: the 65535×65535 header alone. mixed/: six pictures, one of them again in a
        // sub-folder (a shared stem), and the huge header sorted last.
        fs::create_directories(*dir_ / "huge");
        fs::create_directories(*dir_ / "mixed" / "again");
        const fs::path first = sample / "images" / "sample_000.jpg";
        for (int i = 0; i < 6; ++i) {
            const std::string name = "sample_00" + std::to_string(i);
            for (const char* ext : {".jpg", ".png"}) {
                if (fs::exists(sample / "images" / (name + ext))) {
                    fs::copy_file(sample / "images" / (name + ext), *dir_ / "mixed" / (name + ext));
                }
            }
        }
        fs::copy_file(first, *dir_ / "mixed" / "again" / "sample_000.jpg");
        ready_ = write_huge_header_copy(first, *dir_ / "huge" / "huge.jpg") &&
                 write_huge_header_copy(first, *dir_ / "mixed" / "zz_huge.jpg");
    }
    const char* not_ready() const override { return "make-sample or the huge header copy failed"; }

    static testing::ProgramResult bench(const std::string& images, std::vector<std::string> extra,
                                        std::optional<std::string> pixel_limit = std::nullopt) {
        std::vector<std::string> args{"bench-internal", "--model", (*dir_ / "sample" / "model.onnx").string(),
                                      "--images", (*dir_ / images).string(), "-o", (*dir_ / ("out-" + images)).string(),
                                      "--warmup", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program({args,
                            {{"VELMORA_OUTPUT_OWNER", std::nullopt},
                             {"NO_COLOR", "1"},
                             {"VELMORA_MAX_IMAGE_PIXELS", pixel_limit}},
                            *dir_});
    }
};

TEST_F(InputBounds, OversizedInputsFailAtOnceWithinBoundedMemory) {
    const std::string huge = (*dir_ / "huge" / "huge.jpg").string();
    struct Case {
        const char* name;
        std::string images;
        std::vector<std::string> extra;
        std::optional<std::string> pixel_limit;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"a 65535x65535 header",
         "huge",
         {},
         std::nullopt,
         {"No image within the pixel limit could be sized: the largest, " + huge +
          ", has 65535\u00d765535 pixels, over the limit of 268435456 pixels (VELMORA_MAX_IMAGE_PIXELS)"}},
        {"the same header let through by a raised limit",
         "huge",
         {"--capture-depth", "64"},
         "5000000000",
         {"Failed to fit the buffer pools in the memory available: they need ",
          "(MemAvailable). --capture-depth 64, --inference-depth ",
          " decode buffers of 12.0 GiB each, sized for pictures up to 65535\u00d765535 (the largest is " + huge +
              ", 65535\u00d765535); lower these depths, or leave out the largest pictures with "
              "VELMORA_MAX_IMAGE_PIXELS"}},
        {"--capture-depth 100000",
         "mixed",
         {"--capture-depth", "100000"},
         std::nullopt,
         {"Failed to fit the buffer pools in the memory available: they need ",
          "(MemAvailable). --capture-depth 100000, --inference-depth ", "(the largest is " + (*dir_).string()}},
        {"an unreadable pixel limit",
         "mixed",
         {},
         "16k",
         {"VELMORA_MAX_IMAGE_PIXELS must be a whole number of pixels above 0, got ", "16k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = bench(c.images, c.extra, c.pixel_limit);
        EXPECT_EQ(result.status, 1) << result.err;
        for (const auto& text : c.texts) EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        EXPECT_EQ(result.err.find("\"type\":\"iteration\""), std::string::npos) << "no frame may run";
        EXPECT_LT(children_max_rss_kb(), kRssLimitKb);
    }
}

TEST_F(InputBounds, OversizedPictureAmongOthersIsSkippedWithOneWarning) {
    const auto result = bench("mixed", {});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(children_max_rss_kb(), kRssLimitKb);
    const std::string skipped = (*dir_ / "mixed" / "zz_huge.jpg").string() +
                                ": it has 65535\u00d765535 pixels, over the limit of 268435456 pixels "
                                "(VELMORA_MAX_IMAGE_PIXELS)";
    // One warning when the Image Load stage reads it (the pool warm-fill before the run may add its own).
    EXPECT_EQ(lines_with(result.err, {"Frame read failed, skipping frame", skipped}), 1U) << result.err;
    EXPECT_EQ(lines_with(result.err, {"Frame read failed, skipping frame"}), 1U) << result.err;
    EXPECT_NE(result.err.find("\"skipped_frames\":1,\"total_frames\":8"), std::string::npos) << result.err;
    // The two pictures named sample_000 are listed once at the start, and both are still measured.
    const std::string shared = "2 images share a file stem with another image, so their predictions share one image "
                               "name: " +
                               (*dir_ / "mixed" / "again" / "sample_000.jpg").string() + ", " +
                               (*dir_ / "mixed" / "sample_000.jpg").string();
    EXPECT_EQ(lines_with(result.err, {shared}), 1U) << result.err;
    EXPECT_EQ(lines_with(result.err, {"PROF:{\"type\":\"iteration\""}), 7U);
}

}  // namespace
}  // namespace velmora::app
