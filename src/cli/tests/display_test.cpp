/*
 * Checks the CLI display helpers against fixed tables of inputs and expected outputs. It covers
 * byte counts shown in 1000-based units, model file names mapped to target hardware labels, and
 * truncation that counts characters rather than bytes. Each row is checked on its own, and its
 * input is added to any failure message.
 */
#include <gtest/gtest.h>

#include "cli/display.hpp"

namespace velmora::cli {
namespace {

TEST(Display, DecimalSizes) {
    // Units step by 1000 and stop at GB, so UINT64_MAX stays in GB. KB and MB get one decimal and
    // GB two, and 999999 prints as 1000.0 KB rather than moving up to MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {999, "999 B"},         {1000, "1.0 KB"},          {999999, "1000.0 KB"},
        {1000000, "1.0 MB"},  {1500000000, "1.50 GB"}, {UINT64_MAX, "18446744073.71 GB"}, {1250, "1.2 KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_decimal_size(bytes), text) << bytes;
}

TEST(Display, ModelTargetLabels) {
    // Suffixes match regardless of case, a plain .hef maps to Hailo-8, and a name that is only an
    // extension still gets its label.
    const std::pair<const char*, const char*> cases[] = {
        {"best.HEF", "Hailo-8"},
        {"yolo.hailo8l.hef", "Hailo-8L"},
        {"yolo.hailo10.hef", "Hailo-10"},
        {"yolo.hailo8.hef", "Hailo-8"},
        {"yolo.imx93.tflite", "NXP i.MX 93 Ethos"},
        {"yolo.IMX95.tflite", "NXP i.MX 95 Neutron"},
        {"yolo.tflite", "Generic TFLite"},
        {"m.dvm", "NXP Ara240"},
        {".onnx", "Generic ONNX"},
        {"model.plan", "TensorRT"},
        {"model.trt", "TensorRT"},
        {"model.engine", "TensorRT"},
        {"model.pt", "Unknown"},
        {"model", "Unknown"},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(model_target_label(name), label) << name;
}

TEST(Display, TruncateCountsCharactersNotBytes) {
    EXPECT_EQ(truncate_chars("hello", 0), "");
    EXPECT_EQ(truncate_chars("hello", 3), "hel");
    EXPECT_EQ(truncate_chars("hello", 9), "hello");
    // Multi-byte UTF-8 sequences each count as one character, so the cut never splits a sequence.
    EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(truncate_chars("a\xf0\x9f\x98\x80" "b", 2), "a\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace velmora::cli
