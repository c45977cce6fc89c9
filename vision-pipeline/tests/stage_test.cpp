/*
 * Round-trips stage names and rail kinds through parse_pipeline_event and encode_pipeline_event,
 * placing each candidate JSON value inside a minimal iteration or system event. Stage names accept
 * aliases ("decode" and "image_decode" read as Capture, "nms_decode" as Nms) and are written back
 * under one canonical name. Numbered stages take a single-key map with a value that fits in 32
 * bits. Unit stages may also be written as a single-key map whose payload is null or an empty
 * object. Unknown rail kind names fall back to Other instead of failing. The tests also pin the
 * refusal messages and the debug texts.
 */
#include "velmora/vision-pipeline/events/stage.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::vision_pipeline {
namespace {

/// An iteration event whose one stage timing carries `stage_json`.
std::string iteration_with_stage(const std::string& stage_json) {
    // The stage JSON is spliced in without escaping, so callers pass JSON text. Every other field
    // has a fixed valid value, so only the stage value decides whether parsing succeeds.
    return R"({"type":"iteration","frame_id":1,"stages":[{"stage":)" + stage_json +
           R"(,"duration_us":1,"timestamp_ns":2}],"total_us":1,"stages_sum_us":1,"coverage_pct":1.0,)"
           R"("unmeasured_us":0,"arrival_ns":0})";
}

/// A system event whose one rail has kind `kind_json`.
std::string system_with_rail(const std::string& kind_json) {
    // Built like the iteration event: the rail kind is the only field whose value varies, so it
    // alone decides whether parsing succeeds.
    return R"({"type":"system","timestamp_ns":1,"cpu_utilization":[],"process_cpu_pct":0,)"
           R"("memory_used_bytes":0,"process_rss_bytes":0,"memory_total_bytes":0,"temperatures":[],)"
           R"("power":{"rails":[{"label":"x","watts":1,"kind":)" +
           kind_json + "}]}}";
}

TEST(PipelineStageNames, ReadAndWrittenBack) {
    struct Case {
        std::string json;
        std::optional<PipelineStage> expected;  // nullopt: refused
        std::string written;
    };
    // The refused cases cover a numbered kind given without its number, a custom value one past
    // 4294967295, negative and fractional numbers, wrong case, a unit stage with a non-null
    // payload, a map with two keys, an empty map, and a bare number.
    const Case cases[] = {
        {R"("capture")", PipelineStage(StageKind::Capture), R"("capture")"},
        {R"("decode")", PipelineStage(StageKind::Capture), R"("capture")"},
        {R"("image_decode")", PipelineStage(StageKind::Capture), R"("capture")"},
        {R"("nms_decode")", PipelineStage(StageKind::Nms), R"("model_decode")"},
        {R"("model_decode")", PipelineStage(StageKind::Nms), R"("model_decode")"},
        {R"("end_to_end")", PipelineStage(StageKind::EndToEnd), R"("end_to_end")"},
        {R"({"gst_element":7})", PipelineStage(StageKind::GstElement, 7), R"({"gst_element":7})"},
        {R"({"custom":0})", PipelineStage(StageKind::Custom, 0), R"({"custom":0})"},
        {R"({"custom":4294967295})", PipelineStage(StageKind::Custom, 4294967295U), R"({"custom":4294967295})"},
        {R"({"capture":null})", PipelineStage(StageKind::Capture), R"("capture")"},
        {R"({"capture":{}})", PipelineStage(StageKind::Capture), R"("capture")"},
        {R"("gst_element")", std::nullopt, ""},
        {R"({"custom":4294967296})", std::nullopt, ""},
        {R"({"custom":-1})", std::nullopt, ""},
        {R"({"custom":1.5})", std::nullopt, ""},
        {R"("Capture")", std::nullopt, ""},
        {R"({"capture":1})", std::nullopt, ""},
        {R"({"capture":null,"preprocess":null})", std::nullopt, ""},
        {R"({})", std::nullopt, ""},
        {R"(3)", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // An expected nullopt means only that parsing must fail; the error text is checked
        // separately in RefusalMessages.
        auto got = parse_pipeline_event(iteration_with_stage(c.json));
        if (!c.expected) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const auto& f = std::get<FrameMeasurement>(got->payload);
        ASSERT_EQ(f.stages.size(), 1U);
        EXPECT_EQ(f.stages[0].stage, *c.expected);
        // The trailing comma anchors the match to the whole stage value. It shows that aliases and
        // map forms of unit stages are encoded back as the canonical string.
        EXPECT_NE(encode_pipeline_event(*got).find("\"stage\":" + c.written + ","), std::string::npos);
    }
}

TEST(PipelineStageNames, RefusalMessages) {
    auto unknown = parse_pipeline_event(iteration_with_stage(R"("Capture")"));
    ASSERT_FALSE(unknown.has_value());
    // The message lists every accepted spelling in this order, aliases included, so adding or
    // renaming a stage changes this expected text.
    EXPECT_EQ(unknown.error().display(),
              "unknown variant `Capture`, expected one of `capture`, `decode`, `image_decode`, `preprocess`, "
              "`normalize`, `tensor_convert`, `inference`, `tensor_decode`, `model_decode`, `nms_decode`, "
              "`mask_decode`, `mask_encode`, `overlay`, `display`, `gst_element`, `custom`, `end_to_end`");
    auto two = parse_pipeline_event(iteration_with_stage(R"({"capture":null,"preprocess":null})"));
    ASSERT_FALSE(two.has_value());
    EXPECT_NE(two.error().display().find("map with a single key"), std::string::npos);
    auto number = parse_pipeline_event(iteration_with_stage("3"));
    ASSERT_FALSE(number.has_value());
    EXPECT_NE(number.error().display().find("expected string or map"), std::string::npos);
}

TEST(PipelineStageNames, DebugTexts) {
    // Debug texts use the StageKind name, with the number in parentheses only for numbered kinds
    // such as GstElement.
    EXPECT_EQ(stage_debug(PipelineStage(StageKind::Nms)), "Nms");
    EXPECT_EQ(stage_debug(PipelineStage(StageKind::GstElement, 3)), "GstElement(3)");
    EXPECT_EQ(stage_debug(PipelineStage(StageKind::TensorConvert)), "TensorConvert");
    // A stage without a number never keeps one, so equal stages compare equal.
    EXPECT_EQ(PipelineStage(StageKind::Capture, 9), PipelineStage(StageKind::Capture));
    EXPECT_EQ(rail_kind_debug(system::RailKind::Dram), "Dram");
}

TEST(RailKindNames, EveryNameReads) {
    struct Case {
        std::string json;
        system::RailKind expected;
        const char* written;
    };
    // Any unrecognised spelling, including "tot", the empty string and upper-case "CPU", reads as
    // Other and is written as "other", so the original text is not kept.
    const Case cases[] = {
        {R"("total")", system::RailKind::Total, "total"}, {R"("cpu")", system::RailKind::Cpu, "cpu"},
        {R"("gpu")", system::RailKind::Gpu, "gpu"},       {R"("npu")", system::RailKind::Npu, "npu"},
        {R"("soc")", system::RailKind::Soc, "soc"},       {R"("dram")", system::RailKind::Dram, "dram"},
        {R"("other")", system::RailKind::Other, "other"}, {R"("tot")", system::RailKind::Other, "other"},
        {R"("")", system::RailKind::Other, "other"},      {R"("CPU")", system::RailKind::Other, "other"},
        {R"({"gpu":null})", system::RailKind::Gpu, "gpu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = parse_pipeline_event(system_with_rail(c.json));
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const auto& s = std::get<SystemSample>(got->payload);
        ASSERT_EQ(s.power.rails.size(), 1U);
        EXPECT_EQ(s.power.rails[0].kind, c.expected);
        EXPECT_NE(encode_pipeline_event(*got).find(std::string("\"kind\":\"") + c.written + "\""),
                  std::string::npos);
    }
    // Unlike unknown names, a number and a map with a non-null payload are refused outright.
    EXPECT_FALSE(parse_pipeline_event(system_with_rail("5")).has_value());
    EXPECT_FALSE(parse_pipeline_event(system_with_rail(R"({"gpu":1})")).has_value());
}

}  // namespace
}  // namespace velmora::vision_pipeline
