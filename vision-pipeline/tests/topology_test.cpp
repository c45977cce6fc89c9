/*
 * Checks how `resolve_topology` turns a `TopologyRequest` and an engine's answers into pipeline
 * depths and an in-flight cap. `ScriptedEngine` scripts the slot, batch, reservation and zero-copy
 * answers and records each query, so a test can check both the resolved numbers and which queries
 * the resolver made, in order. A second test checks the config event encoded from the result and
 * the detected host core count.
 */
#include "velmora/vision-pipeline/orchestrator/topology.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.hpp"

namespace velmora::vision_pipeline {
namespace {

/// An engine with scripted slot, batch and zero-copy answers that records which of them were asked.
class ScriptedEngine : public testing::FakeEngine {
public:
    // Scripted answers. `elements` defaults to 1228800, the count expected as the batch input size
    // when it is asked.
    std::size_t slots = 1, batch = 1, reserved = 0;
    bool out_zero_copy = false;
    std::uint64_t elements = 1228800;
    // Mutable because every query override is const but still has to record its name.
    mutable std::vector<std::string> asked;

    // The comma operator records the query, then returns the scripted value.
    std::size_t num_slots() const override { return asked.push_back("num_slots"), slots; }
    std::size_t batch_size() const override { return asked.push_back("batch_size"), batch; }
    bool output_zero_copy() const override { return asked.push_back("output_zero_copy"), out_zero_copy; }
    std::size_t reserved_slots() const override { return asked.push_back("reserved_slots"), reserved; }
    std::uint64_t input_element_count(std::size_t) const override {
        return asked.push_back("input_element_count"), elements;
    }
    std::string_view timing_basis() const override { return asked.push_back("timing_basis"), "opaque"; }
};

TEST(Topology, ResolvesDepthsAgainstEngine) {
    struct Case {
        const char* name;
        TopologyRequest request;
        std::size_t slots, batch, reserved;
        bool out_zero_copy;
        // expected
        std::uint64_t preprocess, batch_elements, postprocess, mask, inflight;
        std::vector<std::string> asked;
    };
    // With output zero copy off, `reserved_slots` is never asked. `input_element_count` is asked
    // only in the zero-copy batch case, where it fills `batch_input_elements`.
    const std::vector<std::string> plain = {"num_slots", "batch_size", "output_zero_copy", "timing_basis"};
    // With output zero copy, the in-flight cap is slots minus reserved, floored at 1: 4−3 gives 1,
    // 4−5 gives 1 and 6−2 gives 4. Otherwise it equals the slot count, floored at 1. A batch of 4
    // forces the pre-processing depth to 1.
    const Case cases[] = {
        {"batch 4 collapses pre-processing", {2, 3, 1, 1, true, false, false}, 2, 4, 0, false, 1, 0, 1, 1, 2, plain},
        {"batch 4 zero-copy input asks the element count", {2, 3, 1, 1, true, false, true}, 2, 4, 0, false, 1,
         1228800, 1, 1, 2, {"num_slots", "batch_size", "input_element_count", "output_zero_copy", "timing_basis"}},
        {"mask depth kept with decoder, no tiling", {1, 3, 3, 2, true, false, false}, 1, 1, 0, false, 3, 0, 2, 3, 1,
         plain},
        {"mask depth 1 with tiling", {1, 1, 3, 2, true, true, false}, 1, 1, 0, false, 1, 0, 2, 1, 1, plain},
        {"mask depth 1 without decoder", {1, 1, 3, 0, false, false, false}, 1, 1, 0, false, 1, 0, 1, 1, 1, plain},
        {"zero depths read as 1", {0, 0, 0, 0, false, false, false}, 0, 0, 0, false, 1, 0, 1, 1, 1, plain},
        {"zero-copy outputs 4 slots 3 reserved", {1, 1, 1, 1, true, false, false}, 4, 1, 3, true, 1, 0, 1, 1, 1,
         {"num_slots", "batch_size", "output_zero_copy", "reserved_slots", "timing_basis"}},
        {"zero-copy outputs 4 slots 5 reserved", {1, 1, 1, 1, true, false, false}, 4, 1, 5, true, 1, 0, 1, 1, 1,
         {"num_slots", "batch_size", "output_zero_copy", "reserved_slots", "timing_basis"}},
        {"zero-copy outputs 6 slots 2 reserved", {1, 1, 1, 1, true, false, false}, 6, 1, 2, true, 1, 0, 1, 1, 4,
         {"num_slots", "batch_size", "output_zero_copy", "reserved_slots", "timing_basis"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        engine.slots = c.slots;
        engine.batch = c.batch;
        engine.reserved = c.reserved;
        engine.out_zero_copy = c.out_zero_copy;
        ResolvedTopology t = resolve_topology(c.request, engine);
        // Zero capture depths, slot counts and batch sizes all read as 1.
        EXPECT_EQ(t.capture_depth, std::max<std::uint64_t>(1, c.request.capture_depth));
        EXPECT_EQ(t.pipeline_slots, std::max<std::size_t>(1, c.slots));
        EXPECT_EQ(t.batch, std::max<std::size_t>(1, c.batch));
        EXPECT_EQ(t.preprocess_depth, c.preprocess);
        EXPECT_EQ(t.batch_input_elements, c.batch_elements);
        EXPECT_EQ(t.postprocess_depth, c.postprocess);
        EXPECT_EQ(t.mask_depth, c.mask);
        EXPECT_EQ(t.inflight_cap, c.inflight);
        EXPECT_EQ(t.timing_basis, "opaque");
        EXPECT_EQ(engine.asked, c.asked);
        EXPECT_EQ(t.input_pixel_format, inference::PixelFormat::PlanarRgb);  // NCHW input of the fake
    }
}

TEST(Topology, ConfigEventRecordAndHostCores) {
    ScriptedEngine engine;
    engine.slots = 3;
    // Three scripted slots become `pipeline_slots` 3 in the record, and `event_record(100)`
    // supplies `expected_frames`.
    ResolvedTopology t = resolve_topology(TopologyRequest{2, 4, 1, 0, false, false, false}, engine);
    EXPECT_EQ(encode_pipeline_event(PipelineEvent{t.event_record(100)}),
              R"({"type":"config","capture_depth":2,"pipeline_slots":3,"preprocess_depth":4,)"
              R"("postprocess_depth":1,"mask_depth":1,"expected_frames":100})");
    // The host core count is found and is at least 1.
    ASSERT_TRUE(t.host_cores.has_value());
    EXPECT_GE(*t.host_cores, 1U);
}

}  // namespace
}  // namespace velmora::vision_pipeline
