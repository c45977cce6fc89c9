#pragma once

// What the tests that run the whole program on a generated sample share: a suite base that makes the
// sample once per suite, shell quoting, and reading the run's events back from its PROF lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app::testing {

/// `s` in single quotes for a shell command line.
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// How often `needle` occurs in `text`, without overlaps.
inline std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

/// The events of a run's standard error, in order; every PROF line must decode.
inline std::vector<vision_pipeline::PipelineEvent> events_of(const std::string& err) {
    std::vector<vision_pipeline::PipelineEvent> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        auto payload = vision_pipeline::prof_line_payload(line);
        if (!payload) continue;
        auto event = vision_pipeline::parse_pipeline_event(*payload);
        EXPECT_TRUE(event) << line;
        if (event) out.push_back(std::move(*event));
    }
    return out;
}

/// A string literal as a template argument, so that each suite names its own scratch directory.
template <std::size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit on purpose
    char chars[N];
};

/// A suite over the generated sample: a scratch directory `<tmp>/<Prefix><pid>` holding `sample/`,
/// made by make-sample with `Seed`, removed after the suite. A suite adds its own set-up by hiding
/// SetUpTestSuite, calling this one first and setting `ready_` to false when its part fails; it
/// names what failed by overriding `not_ready()`.
template <Literal Prefix, int Seed, class Base = ::testing::Test>
class SampleSuite : public Base {
  protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         (std::string(Prefix.chars) + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        const std::string cmd = "/usr/bin/python3 " + quote(VELMORA_MAKE_SAMPLE) + " --output " +
                                quote((*dir_ / "sample").string()) + " --seed " + std::to_string(Seed) +
                                " --table-tool " + quote(VELMORA_SAMPLE_TABLE) + " >/dev/null 2>&1";
        ready_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override {
        if (!std::filesystem::exists("/usr/local/lib/libonnxruntime.so.1"))
            GTEST_SKIP() << "ONNX Runtime is not installed";
        ASSERT_TRUE(ready_) << not_ready();
    }
    /// What the failed assertion of SetUp says when the suite's set-up did not finish.
    virtual const char* not_ready() const { return "make-sample failed"; }

    inline static std::filesystem::path* dir_ = nullptr;
    inline static bool ready_ = false;
};

}  // namespace velmora::app::testing
