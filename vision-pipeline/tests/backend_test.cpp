/*
 * Pins the inference backend's shared rules using a fake engine: how an input shape maps to a
 * pixel format and an element count, how many slots are reserved, how deep inference runs, what an
 * engine that overrides nothing reports by default, fixed metadata texts, and how the ara2
 * compute-layer reader treats repeated JSON keys.
 */
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"

#include <gtest/gtest.h>

#include "fake_engine.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

TEST(BackendTable, PixelFormatAndElementCountRules) {
    struct Case {
        std::vector<std::uint64_t> shape;
        PixelFormat format;
        std::uint64_t count;
    };
    // A 4-D shape with 3 in the second place is planar. A trailing 3, a 3-D shape or 4 channels
    // give interleaved Rgb. The count is the product of the dimensions, so an empty shape counts 1
    // and any zero dimension gives 0.
    const Case cases[] = {
        {{1, 3, 640, 640}, PixelFormat::PlanarRgb, 1228800},
        {{1, 640, 640, 3}, PixelFormat::Rgb, 1228800},
        {{3, 640, 640}, PixelFormat::Rgb, 1228800},
        {{1, 4, 8, 8}, PixelFormat::Rgb, 256},
        {{}, PixelFormat::Rgb, 1},
        {{1, 3, 0, 8}, PixelFormat::PlanarRgb, 0},
    };
    testing::FakeEngine engine;
    for (const auto& c : cases) {
        engine.in_shape = c.shape;
        EXPECT_EQ(engine.input_pixel_format(0), c.format);
        EXPECT_EQ(engine.input_element_count(0), c.count);
    }
    // 2^40 × 2^40 overflows 64 bits, so the count saturates at UINT64_MAX instead of wrapping.
    EXPECT_EQ(shape_element_count(std::vector<std::uint64_t>{1ull << 40, 1ull << 40}), UINT64_MAX);
}

TEST(BackendTable, ReservedSlotsRule) {
    // Each pair is a slot count and its reserved count: none up to 2 slots, then half the count
    // rounded down, capped at 3 from 6 on.
    const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {16, 3}};
    for (auto [n, r] : cases) EXPECT_EQ(reserved_slots_for(n), r) << n;
}

TEST(BackendTable, InferenceDepth) {
    // A zero first argument resolves a depth from the other two: 2 here, 1 when the third argument
    // is 1, and 4 when the third is 4 although the second is 6. A nonzero request of 3 is kept as
    // is. Depth 1 is named sequential and 2 pipelined.
    EXPECT_EQ(resolve_inference_depth(0, 1, 8), 2u);
    EXPECT_EQ(inference_mode_name(resolve_inference_depth(0, 1, 8)), "pipelined");
    EXPECT_EQ(resolve_inference_depth(0, 1, 1), 1u);
    EXPECT_EQ(inference_mode_name(1), "sequential");
    EXPECT_EQ(resolve_inference_depth(0, 6, 4), 4u);
    EXPECT_EQ(resolve_inference_depth(3, 1, 8), 3u);
}

TEST(BackendTable, ProvidedDefaults) {
    testing::FakeEngine engine;
    // FakeEngine overrides none of these, so the base defaults show. Optional features fail with a
    // message or return empty or false, while syncs and output binding succeed and two buffer sets
    // are preferred.
    EXPECT_EQ(engine.export_output_views(0).error().display(), "engine does not support zero-copy output views");
    const std::size_t slots[] = {0};
    EXPECT_EQ(engine.submit_batch(slots).error().display(), "backend does not support batched submission");
    EXPECT_EQ(engine.wait_batch(1).error().display(), "backend does not support batched submission");
    EXPECT_TRUE(engine.layer_timings().empty());
    EXPECT_TRUE(engine.compute_layers().empty());
    EXPECT_FALSE(engine.take_delegate_report());
    EXPECT_FALSE(engine.take_captured_output());
    EXPECT_FALSE(engine.take_phase_starts(0));
    EXPECT_FALSE(engine.end_profiling());
    EXPECT_FALSE(engine.profiler_report());
    EXPECT_FALSE(engine.finish_stdout_capture());
    EXPECT_FALSE(engine.input_is_dmabuf(0));
    EXPECT_TRUE(engine.sync_inputs_for_device());
    EXPECT_TRUE(engine.sync_outputs_for_cpu());
    EXPECT_TRUE(engine.bind_output(0, 0));
    EXPECT_EQ(engine.preferred_buffer_sets(), 2u);
    EXPECT_EQ(engine.reserved_slots(), 0u);
    EXPECT_EQ(engine.batch_size(), 1u);
    EXPECT_FALSE(engine.output_zero_copy());
    EXPECT_FALSE(engine.requires_output_binding());
    EXPECT_EQ(engine.output_buffer_sets(), 0u);
}

TEST(BackendTable, MetadataSourceTexts) {
    EXPECT_EQ(metadata_source_description(MetadataSource::Onnx),
              "ONNX `metadata_props` keys `velmora` (decoder JSON) and `labels` (JSON array)");
    EXPECT_EQ(metadata_source_description(MetadataSource::Hef), "embedded HEF user metadata (Hailo)");
    // Pins the enumerator's numeric value, so reordering MetadataSource breaks this check.
    EXPECT_EQ(static_cast<int>(MetadataSource::TensorRtPlan), 3);
}

TEST(ComputeLayerReader, ARepeatedFieldInARowIsAnErrorElsewhereItIsNot) {
    struct Case {
        const char* label;
        const char* text;
        std::size_t rows;
    };
    // A key repeated within one layer row empties the whole result, including rows before it. The
    // same key across rows, inside a nested unknown member or outside the layer rows is accepted,
    // and a row may also be a positional array.
    const Case cases[] = {
        {"plain rows", R"({"ara2": {"layers": [{"name": "a", "share": 0.5}, {"name": "b", "share": 0.5}]}})", 2},
        {"share given twice", R"({"ara2": {"layers": [{"name": "a", "share": 0.5, "share": 0.7}]}})", 0},
        {"name given twice in the second row",
         R"({"ara2": {"layers": [{"name": "a", "share": 1}, {"name": "b", "name": "c", "share": 1}]}})", 0},
        {"unknown field given twice", R"({"ara2": {"layers": [{"name": "a", "share": 1, "x": 1, "x": 2}]}})", 0},
        {"same field in two rows", R"({"ara2": {"layers": [{"name": "a", "share": 1}, {"name": "a", "share": 1}]}})",
         2},
        {"repeat inside an unknown nested member",
         R"({"ara2": {"layers": [{"name": "a", "share": 1, "extra": {"k": 1, "k": 2}}]}})", 1},
        {"repeat outside the rows", R"({"v": 1, "v": 2, "ara2": {"note": 1, "note": 2, "layers": [{"name": "a", "share": 1}]}})",
         1},
        {"positional row", R"({"ara2": {"layers": [[2, null, "conv", "Conv", 0.25]]}})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ara2_compute_layers(c.text).size(), c.rows);
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
