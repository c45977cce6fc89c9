// Zero-copy input: the delegate's DMA-BUF imported as the image the pre-processing writes into.
#include <cstring>

#include <gtest/gtest.h>

#include "fake_tflite_env.hpp"
#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/vision-pipeline/inference/tflite_backend.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

namespace fake = velmora::fake_tflite;
using testing::TempDir;

// Same environment as the slot tests, plus a `fakes::FakeDma` held for the whole test.
class ZeroCopyEnv {
public:
    ZeroCopyEnv() {
        (void)fake::models();
        ::setenv("TFLITE_LIBRARY_PATH", fake::library("full").c_str(), 1);
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        ::unsetenv("NEUTRON_ENABLE_ZERO_COPY");
    }
    ~ZeroCopyEnv() {
        ::unsetenv("TFLITE_LIBRARY_PATH");
        ::unsetenv("TMPDIR");
        ::unsetenv("NEUTRON_ENABLE_ZERO_COPY");
    }

private:
    TempDir tmp_;
    fakes::FakeDma dma_;
};

// Always requests one slot and always drops the standard-output capture at once.
std::unique_ptr<TfliteBackend> make(const std::string& model, const std::string& delegate) {
    auto e = TfliteBackend::create(fake::model(model), delegate, 1);
    EXPECT_TRUE(e) << (e ? "" : e.error().format_chain());
    if (!e) return nullptr;
    (void)(*e)->take_captured_output();
    return std::move(*e);
}

std::vector<std::uint8_t> contents(ByteTensor& t) {
    auto map = t.map_read();
    EXPECT_TRUE(map);
    auto s = map->as_slice();
    return {s.begin(), s.end()};
}

// `get<std::uint8_t>` yields null unless the image holds bytes, which stops the test. A map
// failure prints its error.
void write_image(TensorDyn& image, std::uint8_t seed) {
    auto* t = image.get<std::uint8_t>();
    ASSERT_NE(t, nullptr);
    auto map = t->map_mut();
    ASSERT_TRUE(map) << map.error().display();
    auto s = map->as_mut_slice();
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i);
}

TEST(TfliteZeroCopy, VxLegacyPathBindsTheRequestedBuffer) {
    ZeroCopyEnv env;
    fake::ScopedTrace trace;
    log::ScopedCapture capture;
    auto e = make("image_u8", fake::delegate("libfake_vx_delegate"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->is_vx());
    EXPECT_TRUE(e->input_zero_copy());
    EXPECT_EQ(e->camera_format(), "rgba");
    EXPECT_EQ(e->max_inference_depth(), 1u);
    EXPECT_EQ(e->preferred_buffer_sets(), 1u);
    auto processor = image::ImageProcessor::create();
    ASSERT_TRUE(processor);
    // A 20×10 RGBA image is 20·10·4 = 800 bytes, the size the trace shows requested from the VX
    // delegate and the size of the output.
    auto image = e->zero_copy_input_for_slot(0, *processor, 20, 10);
    ASSERT_TRUE(image) << image.error().format_chain();
    // The outer result succeeded, and the inner value holds an image rather than nothing.
    ASSERT_TRUE(*image);
    EXPECT_EQ((*image)->memory(), tensor::TensorMemory::Dma);
    const auto lines = trace.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vx_set_format 0 rgba"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vx_request 0 1 800"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vx_bind 1 0"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vx_invalidate"), lines.end());
    // The pre-processing writes the image; the engine copies nothing, the delegate reads its buffer.
    write_image(**image, 9);
    ASSERT_TRUE(e->sync_inputs_for_device());
    ASSERT_TRUE(e->invoke());
    ASSERT_TRUE(e->sync_outputs_for_cpu());
    const auto out = contents(e->output(0));
    ASSERT_EQ(out.size(), 800u);
    // Output byte i equals 9 + i truncated to a byte, so the delegate read exactly what was
    // written into the DMA image.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(9 + i)) << i;
    const auto staged = contents(e->input(0));
    EXPECT_TRUE(std::all_of(staged.begin(), staged.end(), [](auto b) { return b == 0; }));  // never copied
}

TEST(TfliteZeroCopy, HalPathAndLostBuffers) {
    ZeroCopyEnv env;
    auto processor = image::ImageProcessor::create();
    ASSERT_TRUE(processor);
    {
        // The working delegate passes the probe, so input 0 is imported over the HAL path.
        auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->input_zero_copy());
        auto image = e->zero_copy_input(*processor, 2, 2);  // rgba: 16 bytes, input 0's size
        ASSERT_TRUE(image) << image.error().format_chain();
        ASSERT_TRUE(*image);
        // Nothing is synced or copied before invoke, yet the output shows the 40 + i pattern
        // written into the image.
        write_image(**image, 40);
        ASSERT_TRUE(e->invoke());
        const auto out = contents(e->output(0));
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<std::uint8_t>(40 + i)) << i;
    }
    {
        // The buffer goes away after the probe passed: a warning, an error, and copies from then on.
        ::setenv("FAKE_HAL_INFO_FAILS_AFTER", "1", 1);
        log::ScopedCapture capture;
        auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->input_zero_copy());
        // FAKE_HAL_INFO_FAILS_AFTER=1 lets the probe's tensor_info call pass and makes this later
        // one fail. The variable is cleared right after the call.
        auto lost = e->zero_copy_input(*processor, 2, 2);
        ::unsetenv("FAKE_HAL_INFO_FAILS_AFTER");
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error().format_chain(), "Neutron delegate: tensor_info(0) failed — NPU may have been reset");
        bool warned = false;
        // The warning is found through the event's "message" field, which is distinct from the
        // error returned to the caller.
        for (const auto& ev : capture->events()) {
            const auto* m = ev.field("message");
            warned |= m && m->text == "Neutron: tensor_info(0) failed after successful load probe — NPU may have been reset";
        }
        EXPECT_TRUE(warned);
        // After the loss the engine turns zero copy off for good.
        EXPECT_FALSE(e->input_zero_copy());
        EXPECT_TRUE(e->sync_inputs_for_device());  // nothing asked of the delegate now
        // A later request succeeds but yields no image, so the caller has to write `input(0)`
        // instead.
        auto again = e->zero_copy_input(*processor, 2, 2);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        {
            // Writes i into the staged input. The output matching it shows the copy path now
            // carries the frame.
            auto map = e->input(0).map_mut();
            ASSERT_TRUE(map);
            for (std::size_t i = 0; i < map->as_mut_slice().size(); ++i) map->as_mut_slice()[i] = static_cast<std::uint8_t>(i);
        }
        ASSERT_TRUE(e->invoke());
        const auto out = contents(e->output(0));
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<std::uint8_t>(i)) << i;
    }
    {
        // Without zero copy nothing is asked of the delegate.
        auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate_nodmabuf"));
        ASSERT_TRUE(e);
        auto none = e->zero_copy_input(*processor, 2, 2);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
