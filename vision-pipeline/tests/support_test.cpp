#include "velmora/vision-pipeline/inference/support.hpp"

#include <gtest/gtest.h>

namespace velmora::vision_pipeline::inference {
namespace {

using namespace std::string_literals;

TEST(SupportRoutines, DelegateOptionsRefuseInteriorNul) {
    auto ok = delegate_option_cstrings({{"camera_adaptor", "rgba"}, {"k", ""}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"camera_adaptor", "rgba", "k", ""}));
    auto bad_value = delegate_option_cstrings({{"a", "b"}, {"key", std::string("v\0x", 3)}});
    ASSERT_FALSE(bad_value);
    EXPECT_EQ(bad_value.error().display(), "option value \"v\0x\" contains interior NUL byte"s);
    auto bad_key = delegate_option_cstrings({{std::string("\0", 1), "b"}});
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().display(), "option key \"\0\" contains interior NUL byte"s);
}

TEST(SupportRoutines, ShimTextIsLossyUtf8) {
    EXPECT_EQ(shim_text(nullptr), std::nullopt);
    EXPECT_EQ(shim_text("TensorRT 10.3"), "TensorRT 10.3");
    EXPECT_EQ(shim_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(shim_text("\xE2\x82"), "\xEF\xBF\xBD");          // a cut-short sequence is one replacement
    EXPECT_EQ(shim_text("\xC3\xA9\xED\xA0\x80"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
}

TEST(SupportRoutines, ThermalFilterDropsDuplicatedHotReadings) {
    EXPECT_EQ(plausible_thermal_sensors({105000, 105000, 41000}), (std::vector<std::size_t>{2}));
    EXPECT_EQ(plausible_thermal_sensors({110000}), (std::vector<std::size_t>{0}));
    EXPECT_EQ(plausible_thermal_sensors({41000, 41000, 104999, 120000}), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(SupportRoutines, QueueFigures) {
    EXPECT_EQ(channel_figures("raw_output", 0, 0, 0, 0, 0, 0, 0),
              (ChannelFigures{"raw_output", 0, 0, 0, 0, 0}));
    const auto f = channel_figures("preprocessed", 3, 0, 2, 1, 0, 4, 9);
    EXPECT_DOUBLE_EQ(f.mean_depth, 0.6667);
    EXPECT_DOUBLE_EQ(f.backpressure_frac, 0.3333);
    EXPECT_DOUBLE_EQ(f.empty_frac, 0.0);
    EXPECT_EQ(f.peak_depth, 4u);
    EXPECT_EQ(f.second_counter, 9u);
    EXPECT_DOUBLE_EQ(round4(0.00005), 0.0001);  // halves away from zero
    EXPECT_DOUBLE_EQ(round4(-0.00005), -0.0001);
}

TEST(SupportRoutines, PowerRailsAndHailoPhases) {
    EXPECT_EQ(power_rail_label("VDD_CPU", PowerRailKind::Cpu), "VDD_CPU (cpu)");
    EXPECT_EQ(power_rail_label("in0", PowerRailKind::Other), "in0 (other)");
    EXPECT_EQ(hailo_phase_durations({1.5, 1000.0, 0.0}),
              (PhaseDurations{std::chrono::nanoseconds(1500), std::chrono::nanoseconds(1000000), std::chrono::nanoseconds(0)}));
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
