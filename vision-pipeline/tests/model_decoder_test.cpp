/*
 * Tests how a decoder configuration is built from the metadata an inference engine reports.
 * build_model_decoder either returns the configuration, with run settings from SessionConfig and
 * the input size from the engine's input shape, or returns an error chain explaining why no
 * decoder is available. model_declares_segmentation reads the task from the metadata, and
 * timing_only_report formats the notice printed when the run falls back to timing only.
 */
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_backend.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline {
namespace {

using testing::FakeBackend;

TEST(ModelDecoder, ReasonsForNoDecoder) {
    struct Case {
        const char* name;
        std::optional<std::string> metadata;
        std::vector<std::string> chain_start;
    };
    // Each case lists the first messages of the error chain, outermost first; a wrong message at
    // any listed position fails the case.
    const Case cases[] = {
        {"no metadata", std::nullopt, {"Model does not contain embedded decoder configuration"}},
        {"not json", "{not json", {"Failed to apply yolo26 decoder bridge", "decoder_config is not valid JSON"}},
        {"no outputs", R"({"decoder_version": "yolov8"})", {"Failed to build decoder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend engine;
        engine.information.metadata = c.metadata;
        auto built = build_model_decoder(engine, SessionConfig{});
        ASSERT_FALSE(built);
        const auto& chain = built.error().chain();
        ASSERT_GE(chain.size(), c.chain_start.size());
        for (std::size_t i = 0; i < c.chain_start.size(); ++i) EXPECT_EQ(chain[i], c.chain_start[i]);
        // For the invalid JSON case, a third chain entry holds the JSON parser's own message below
        // the two fixed ones.
        if (c.chain_start.size() == 2) {
            EXPECT_GE(chain.size(), 3u);  // the parser's own message last
        }
    }
}

TEST(ModelDecoder, BuildsWithRunSettingsAndBridgesYolo26) {
    FakeBackend engine;
    engine.in_shape = {1, 3, 320, 256};
    // Declares yolo26 with end2end false, which the bridge maps to a yolov8 decoder and logs that
    // mapping once.
    engine.information.metadata =
        R"({"decoder_version": "yolo26", "model": {"end2end": false}, "outputs": [{"type": "detection", "shape": [1, 84, 64]}]})";
    SessionConfig config;
    config.images_dir = "/images";
    config.conf_threshold = 0.3f;
    config.iou_threshold = 0.6f;
    config.max_det = 17;
    log::ScopedCapture capture;
    auto built = build_model_decoder(engine, config);
    ASSERT_TRUE(built) << built.error().format_chain();
    // A shape of 1, 3, 320, 256 gives InputSize{256, 320}: the last two dims taken in reverse
    // order.
    EXPECT_EQ(built->input_size, (decoder::InputSize{256, 320}));
    EXPECT_EQ(built->max_det, 17u);
    EXPECT_FLOAT_EQ(built->score_threshold, 0.3f);
    EXPECT_FLOAT_EQ(built->iou_threshold, 0.6f);
    // Multi-label is on here, with an images directory set; it is off in the model-only run below.
    EXPECT_TRUE(built->multi_label);
    const auto messages = capture->messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("Bridge: yolo26 + end2end=false declared as yolov8");
                            }),
              1);

    // Drops the images directory and gives a three-dim input shape at once; the build still
    // succeeds, with multi-label off and the input size at the 640 by 640 default.
    config.images_dir.reset();
    engine.in_shape = {1, 8, 8};
    auto model_only = build_model_decoder(engine, config);
    ASSERT_TRUE(model_only);
    EXPECT_FALSE(model_only->multi_label);
    EXPECT_EQ(model_only->input_size, (decoder::InputSize{640, 640}));
}

TEST(ModelDecoder, SegmentationDeclaration) {
    struct Case {
        std::optional<std::string> metadata;
        bool declares;
    };
    // Segmentation is read only under model: a task string that spells out segmentation or
    // contains seg in any case, or a true segmentation flag; a numeric task, a top-level task,
    // missing metadata or invalid JSON all declare none.
    const Case cases[] = {
        {std::nullopt, false},
        {"not json", false},
        {R"({"model": {"task": "segmentation"}})", true},
        {R"({"model": {"task": "Instance-Seg"}})", true},
        {R"({"model": {"task": "yolo_seg"}})", true},
        {R"({"model": {"task": "detect", "segmentation": true}})", true},
        {R"({"model": {"task": "detect"}})", false},
        {R"({"model": {"task": 3}})", false},
        {R"({"task": "segment"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_declares_segmentation(c.metadata), c.declares) << c.metadata.value_or("(none)");
    }
}

TEST(ModelDecoder, TimingOnlyReport) {
    const ErrorReport reason = ErrorReport("Model does not contain embedded decoder configuration");
    // The TFLite metadata source selects the format-specific embedding hint checked below.
    const std::string report = timing_only_report(reason, inference::MetadataSource::Tflite);
    EXPECT_TRUE(report.starts_with("\n\u26a0  Decoder configuration not available \u2014 running in timing-only mode.\n"
                                   "   Reason: Model does not contain embedded decoder configuration\n\n"));
    EXPECT_NE(report.find("     Embed TFLite associated-files zip entries `velmora.json` and `labels.txt`.\n"),
              std::string::npos);
    EXPECT_TRUE(report.ends_with("     See EMBEDDING_METADATA.md for per-format conventions.\n\n"));
    // Counting newlines pins the report's line layout, blank lines included, beyond the fixed
    // start and end.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 17);
}

}  // namespace
}  // namespace velmora::vision_pipeline
