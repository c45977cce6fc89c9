// Loading nvjpeg at run time, on the stand-in library builds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg/nvjpeg/loader.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::codec::nvjpeg {
namespace {

const std::string kFull = VELMORA_FAKE_NVJPEG_DIR "/full/libnvjpeg.so.12";
const std::string kNoStateDestroy = VELMORA_FAKE_NVJPEG_DIR "/no_state_destroy/libnvjpeg.so.12";

// Without VELMORA_ENABLE_NVJPEG the loader returns a null handle and emits exactly one log
// message, which tells how to turn it on.
TEST(NvjpegLoader, OffUnlessEnabled) {
    ::unsetenv("VELMORA_ENABLE_NVJPEG");
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    EXPECT_EQ(load_nvjpeg_library().handle, nullptr);
    ASSERT_EQ(capture->events().size(), 1u);
    EXPECT_EQ(capture->events()[0].message, "nvjpeg off by default; set VELMORA_ENABLE_NVJPEG=1 to enable");
}

// The loader walks the candidates in order: a path that does not open, or a library that lacks one
// of its entry points, is skipped. The first library that resolves every symbol is chosen, and
// each case logs exactly one line, either the chosen path or the unavailable message.
TEST(NvjpegLoader, FirstCandidateWithEverySymbolWins) {
    struct Case {
        const char* what;
        std::vector<std::string> candidates;
        std::string chosen;  // empty: none
        std::string message;
    };
    const std::string none = "nvjpeg unavailable (no libnvjpeg.so.12 with nvjpeg* symbols found)";
    const Case cases[] = {
        {"a missing entry point skips the file",
         {"/nonexistent/libnvjpeg.so.12", kNoStateDestroy, kFull},
         kFull,
         "nvjpeg loaded from " + kFull},
        {"the first complete file", {kFull, kNoStateDestroy}, kFull, "nvjpeg loaded from " + kFull},
        {"only an incomplete file", {kNoStateDestroy}, "", none},
        {"nothing opens", {"/nonexistent/libnvjpeg.so.12"}, "", none},
    };
    for (const Case& c : cases) {
        // The pointers point into c.candidates, which lives through the whole iteration, so they
        // stay valid for the call below.
        std::vector<const char*> paths;
        for (const auto& p : c.candidates) paths.push_back(p.c_str());
        auto capture = std::make_shared<log::CaptureLayer>();
        // A fresh capture for each case, so the one-message check counts only this case's log.
        log::ScopedLayers scoped({capture});
        const NvjpegLibrary lib = open_nvjpeg_library(paths);
        EXPECT_EQ(lib.handle != nullptr, !c.chosen.empty()) << c.what;
        EXPECT_EQ(lib.path, c.chosen) << c.what;
        if (lib.handle) {
            // A returned library must have every entry point, including the one missing from the
            // incomplete build.
            EXPECT_NE(lib.api.jpeg_state_destroy, nullptr) << c.what;
        }
        ASSERT_EQ(capture->events().size(), 1u) << c.what;
        EXPECT_EQ(capture->events()[0].message, c.message) << c.what;
    }
}

// Only the last two of the six default candidates are checked: the CUDA toolkit path comes before
// the bare soname.
TEST(NvjpegLoader, DefaultCandidatesInOrder) {
    const auto list = default_nvjpeg_candidates();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_STREQ(list[4], "/usr/local/cuda/lib64/libnvjpeg.so");
    EXPECT_STREQ(list[5], "libnvjpeg.so.12");
}

}  // namespace
}  // namespace velmora::codec::nvjpeg
