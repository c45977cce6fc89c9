/*
 * Checks the inference support helpers one by one with literal inputs. The helpers cover:
 * flattening delegate options into C-string lists while refusing embedded NUL bytes, lossy UTF-8
 * conversion of shim text, the thermal plausibility filter, queue figures rounded to four places,
 * power rail labels and Hailo phase durations, the Hailo buffer error messages, shape lookup by
 * tensor index, and CUDA buffer release that runs only when both a runtime and a pointer are
 * present.
 */
#include "velmora/vision-pipeline/inference/support.hpp"

#include <gtest/gtest.h>

namespace velmora::vision_pipeline::inference {
namespace {

using namespace std::string_literals;

TEST(SupportRoutines, DelegateOptionsRefuseInteriorNul) {
    // Pairs flatten to key, value, key, value in input order, and an empty value is allowed.
    auto ok = delegate_option_cstrings({{"camera_adaptor", "rgba"}, {"k", ""}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"camera_adaptor", "rgba", "k", ""}));
    auto bad_value = delegate_option_cstrings({{"a", "b"}, {"key", std::string("v\0x", 3)}});
    ASSERT_FALSE(bad_value);
    // The message embeds the raw value including its NUL, so the expectation uses an s-suffixed
    // literal, which keeps the bytes after the NUL; a plain char literal would end at it.
    EXPECT_EQ(bad_value.error().display(), "option value \"v\0x\" contains interior NUL byte"s);
    auto bad_key = delegate_option_cstrings({{std::string("\0", 1), "b"}});
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().display(), "option key \"\0\" contains interior NUL byte"s);
}

TEST(SupportRoutines, ShimTextIsLossyUtf8) {
    EXPECT_EQ(shim_text(nullptr), std::nullopt);
    EXPECT_EQ(shim_text("TensorRT 10.3"), "TensorRT 10.3");
    // An invalid byte becomes U+FFFD, encoded as EF BF BD, and the bytes around it are kept.
    EXPECT_EQ(shim_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(shim_text("\xE2\x82"), "\xEF\xBF\xBD");          // a cut-short sequence is one replacement
    // é passes through, but each of the three bytes of the encoded surrogate gets its own
    // replacement, unlike the truncated sequence above, which gets one.
    EXPECT_EQ(shim_text("\xC3\xA9\xED\xA0\x80"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
}

TEST(SupportRoutines, ThermalFilterDropsDuplicatedHotReadings) {
    // Readings are in millidegrees, and the result lists the indices kept. A value at or above
    // 105000 is dropped when it occurs more than once; a lone 110000, the value 104999, and
    // repeated cool values stay.
    EXPECT_EQ(plausible_thermal_sensors({105000, 105000, 41000}), (std::vector<std::size_t>{2}));
    EXPECT_EQ(plausible_thermal_sensors({110000}), (std::vector<std::size_t>{0}));
    EXPECT_EQ(plausible_thermal_sensors({41000, 41000, 104999, 120000}), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(SupportRoutines, QueueFigures) {
    // All-zero counters give all-zero figures rather than a division by zero.
    EXPECT_EQ(channel_figures("raw_output", 0, 0, 0, 0, 0, 0, 0),
              (ChannelFigures{"raw_output", 0, 0, 0, 0, 0}));
    // 0.6667 and 0.3333 are 2/3 and 1/3 after four-place rounding, so EXPECT_DOUBLE_EQ relies on
    // that rounding being applied.
    const auto f = channel_figures("preprocessed", 3, 0, 2, 1, 0, 4, 9);
    EXPECT_DOUBLE_EQ(f.mean_depth, 0.6667);
    EXPECT_DOUBLE_EQ(f.backpressure_frac, 0.3333);
    EXPECT_DOUBLE_EQ(f.empty_frac, 0.0);
    EXPECT_EQ(f.peak_depth, 4u);
    EXPECT_EQ(f.second_counter, 9u);
    EXPECT_DOUBLE_EQ(round4(0.00005), 0.0001);  // halves away from zero
    // Rounding is symmetric: the negative half also moves away from zero.
    EXPECT_DOUBLE_EQ(round4(-0.00005), -0.0001);
}

TEST(SupportRoutines, PowerRailsAndHailoPhases) {
    // The label is the rail name followed by the kind's lower-case name in parentheses.
    EXPECT_EQ(power_rail_label("VDD_CPU", PowerRailKind::Cpu), "VDD_CPU (cpu)");
    EXPECT_EQ(power_rail_label("in0", PowerRailKind::Other), "in0 (other)");
    // The inputs are microseconds and are converted to nanoseconds, keeping the fraction: 1.5
    // becomes 1500 ns and 1000.0 becomes 1000000 ns.
    EXPECT_EQ(hailo_phase_durations({1.5, 1000.0, 0.0}),
              (PhaseDurations{std::chrono::nanoseconds(1500), std::chrono::nanoseconds(1000000), std::chrono::nanoseconds(0)}));
}

TEST(SupportRoutines, HailoBigBufferErrorTexts) {
    namespace he = hailo_errors;
    // Each Hailo helper formats one fixed message from its arguments; the loop also checks that
    // none wraps a cause.
    const std::pair<ErrorReport, std::string> cases[] = {
        {he::map_input_staging("EBUSY"), "map input staging: EBUSY"},
        {he::map_output_staging("EBUSY"), "map output staging: EBUSY"},
        {he::alloc_input_staging(1228800, "ENOMEM"), "alloc input staging (1228800): ENOMEM"},
        {he::alloc_output_staging(64, "ENOMEM"), "alloc output staging (64): ENOMEM"},
        {he::map_big_input(1, 2, "EINVAL"), "map big input 1[2]: EINVAL"},
        {he::map_big_output(3, "EINVAL"), "map big output 3: EINVAL"},
        {he::big_input_not_allocated(4, 2), "Hailo big input batch_slot 4 not allocated (have 2)"},
        {he::big_input_plane_descriptor(1, "EBADF"), "PlaneDescriptor::new Hailo big input (d=1): EBADF"},
        {he::big_input_import_image(0, 640, 480, "unsupported"), "Hailo import_image big input (d=0, 640x480): unsupported"},
        {he::big_input_dmabuf_clone(2, "EMFILE"), "Hailo big input dmabuf_clone (d=2): EMFILE"},
        {he::sync_inputs_map_big_input(0, "EIO"), "sync_inputs_for_device map big input 0: EIO"},
        {he::big_output_not_allocated(5, 3), "Hailo big output 5 not allocated (have 3)"},
        {he::output_view_from_fd(1, 2, "EBADF"), "from_fd Hailo output view (batch_slot 1, out 2): EBADF"},
        {he::output_view_set_quantization(1, 0, "bad scale"),
         "set_quantization Hailo output view (batch_slot 1, out 0): bad scale"},
        {he::output_view_dmabuf_clone(0, 1, "EMFILE"), "Hailo output dmabuf_clone (batch_slot 0, out 1): EMFILE"},
        {he::sync_outputs_map_big_output(2, "EIO"), "sync_outputs_for_cpu map big output 2: EIO"},
    };
    for (const auto& [report, text] : cases) {
        EXPECT_EQ(report.display(), text);
        EXPECT_EQ(report.chain().size(), 1u);
    }
}

TEST(SupportRoutines, ShapeListsFollowTheIndexOrder) {
    const std::vector<std::vector<std::uint64_t>> shapes = {{1, 3, 640, 640}, {1, 84, 8400}, {}, {1, 32, 160, 160}};
    // The order may repeat or skip indices, and the result follows it exactly, keeping an empty
    // shape as an empty list.
    const std::size_t order[] = {3, 0, 2, 3};
    const auto lists = shape_lists(shapes, order);
    ASSERT_TRUE(lists) << lists.error().display();
    EXPECT_EQ(*lists, (std::vector<std::vector<std::uint64_t>>{shapes[3], shapes[0], {}, shapes[3]}));
    EXPECT_TRUE(shape_lists(shapes, std::span<const std::size_t>{})->empty());

    const std::size_t past_end[] = {1, 4};
    const auto bad = shape_lists(shapes, past_end);
    ASSERT_FALSE(bad);
    // Index 4 is one past the last of four shapes; the error names both the index and the count,
    // and one bad index fails the whole call.
    EXPECT_EQ(bad.error().display(), "tensor index 4 out of range (4 tensors)");
}

namespace cuda_fake {
// Records every pointer passed to free_buffer. The list is global, so each case clears it first.
std::vector<void*> freed;
int free_buffer(void* p) {
    freed.push_back(p);
    return 0;
}
}  // namespace cuda_fake

TEST(SupportRoutines, CudaBufferReleaseCallsFreeOnlyWithARuntimeAndAPointer) {
    tensor::CudaRuntime runtime;
    // Only free is set, so the release helpers can reach the fake only through this member.
    runtime.free = &cuda_fake::free_buffer;
    int storage = 0;
    void* buffer = &storage;
    struct Case {
        const char* label;
        const tensor::CudaRuntime* runtime;
        void* pointer;
        std::vector<void*> freed;
    };
    const Case cases[] = {
        {"runtime and buffer", &runtime, buffer, {buffer}},
        {"null buffer", &runtime, nullptr, {}},
        {"runtime not available", nullptr, buffer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cuda_fake::freed.clear();
        release_cuda_buffer_with(c.runtime, c.pointer);
        EXPECT_EQ(cuda_fake::freed, c.freed);
    }
    // The process-wide path with a null buffer touches nothing, with or without a runtime here.
    release_cuda_buffer(nullptr);
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
