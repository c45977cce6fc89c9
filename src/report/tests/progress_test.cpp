/*
 * Tests the progress output: the line template, and how InferenceProgressStyle sends pipeline
 * events to a bar stream and a text stream. Both streams are temporary files read back by
 * `contents`. The event test runs once as a terminal and once not, and expects the same text lines
 * both times, while bar bytes appear only in the terminal case.
 */
#include "report/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmora::report {
namespace {

namespace vp = velmora::vision_pipeline;

// Flushes and rewinds the same FILE, so everything written through it is read back from the start.
std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(Progress, LineTemplate) {
    EXPECT_EQ(human_count(1234567), "1,234,567");
    EXPECT_EQ(human_count(999), "999");
    // 50 of 100 done after 5 s gives a rate of 10.0/s, and the remaining 50 at that rate give
    // "ETA: 5s".
    const std::string line = progress_line(50, 100, std::chrono::seconds(5), 60);
    EXPECT_TRUE(line.starts_with("[00:00:05 ETA: 5s] Inference \x1b[32m")) << line;
    EXPECT_TRUE(line.ends_with("\x1b[0m 50/100 (10.0/s)")) << line;
}

TEST(Progress, EventsDriveTheBarAndTheTextLines) {
    struct Case {
        bool terminal;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        std::FILE* bar = std::tmpfile();
        std::FILE* text = std::tmpfile();
        InferenceProgressStyle p(ProgressOutput{bar, text, c.terminal, 80});
        vp::PipelineTopology config;
        // The expected frame count sets the bar's total, which shows as " 3/3 (" after three
        // frames.
        config.expected_frames = 3;
        p.on_event({config});
        for (int i = 0; i < 3; ++i) p.on_event({vp::FrameMeasurement{}});
        p.on_event({vp::PipelineEvent::Finalizing{}});
        p.on_event({vp::PipelineEvent::Setup{"Writing predictions"}});
        const std::string drawn = contents(bar);
        EXPECT_EQ(contents(text), "Inference complete. Finalizing results...\nWriting predictions\n");
        if (c.terminal) {
            EXPECT_NE(drawn.find(" 3/3 ("), std::string::npos) << drawn;
            EXPECT_TRUE(drawn.ends_with("\n"));
        } else {
            EXPECT_EQ(drawn, "");  // no bar bytes when standard error is no terminal
        }
        std::fclose(bar);
        std::fclose(text);
    }
}

}  // namespace
}  // namespace velmora::report
