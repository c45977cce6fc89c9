// Per-scale plans, the per-frame run and the whole per-scale decode against a numpy reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/proto_pool.hpp"
#include "test_util.hpp"
#include "velmora/decoder/config_reader.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/per_scale.hpp"

namespace velmora::decoder::per_scale {
namespace {

using nlohmann::json;
using tensor::ElementType;
using tensor::TensorDyn;

// ---- schemas ----

/// A per-scale schema: one child per role and stride, NHWC [1, g, g, c] (or NCHW with `nchw`).
struct SchemaSpec {
    // With the default input of 64, these strides give grids of 8, 4 and 2 cells per side, so 64 +
    // 16 + 4 = 84 anchors in all.
    std::vector<std::uint32_t> strides = {8, 16, 32};
    std::uint64_t input = 64;
    // Sets DFL box children to 4 * reg_max features, which is 64 by default. schema_json uses it
    // only for the "dfl" encoding, but make_frame always uses it.
    std::uint64_t reg_max = 16;
    // nc sets the class count of every score child. nm sets the mask coefficient count, and nm = 0
    // also drops the mask_coefs output from the schema.
    std::uint64_t nc = 5;
    std::uint64_t nm = 4;
    // Side of the square prototype grid, so the default prototypes are [1, 12, 12, nm] in NHWC.
    std::uint64_t proto = 12;  // no level child shares the prototypes' shape
    // Written into each child's dtype and its quantization dtype. make_frame still builds u8
    // tensors whatever this says.
    std::string dtype = "uint8";
    // Switches the shape and dshape of every child, and of the prototypes, to channels first
    // together, so the two always agree.
    bool nchw = false;
    // When false, the schema has no protos output, and the plan's proto_nhwc_shape is then
    // expected to be empty.
    bool protos = true;
    // "dfl" gives box children 4 * reg_max features. Any other encoding gives exactly 4.
    std::string encoding = "dfl";
};

// Builds one per-level physical child whose shape and dshape list the same axes in the same order.
// The channel axis is named by `feature`, and scale and zp become per-tensor quantization.
json child(const std::string& name, std::uint32_t stride, std::uint64_t g, std::uint64_t c, const char* feature,
           const SchemaSpec& s, float scale, int zp) {
    json j;
    j["name"] = name;
    j["stride"] = stride;
    j["dtype"] = s.dtype;
    // A stride-8 box child with defaults becomes [1, 64, 8, 8] here, against [1, 8, 8, 64] in
    // NHWC.
    if (s.nchw) {
        j["shape"] = {1, c, g, g};
        j["dshape"] = {{{"batch", 1}}, {{feature, c}}, {{"height", g}}, {{"width", g}}};
    } else {
        j["shape"] = {1, g, g, c};
        j["dshape"] = {{{"batch", 1}}, {{"height", g}}, {{"width", g}}, {{feature, c}}};
    }
    // The quantization dtype repeats s.dtype; some refusal cases erase this key to check the error
    // message.
    j["quantization"] = {{"scale", scale}, {"zero_point", zp}, {"dtype", s.dtype}};
    return j;
}

// Builds a version-2 schema whose logical outputs hold one child per stride. The flat logical
// shapes cover the sum of all level grids.
json schema_json(const SchemaSpec& s) {
    std::uint64_t total = 0;
    // Sums the grid cells over all levels. For input 640 and strides 8, 16, 32 that is 6400 + 1600
    // + 400 = 8400.
    for (const std::uint32_t st : s.strides) total += (s.input / st) * (s.input / st);
    // The logical boxes shape is [1, 4, total] whatever the encoding; the children carry the
    // per-level features and layout.
    json boxes = {{"type", "boxes"},
                  {"name", "boxes"},
                  {"encoding", s.encoding},
                  {"shape", {1, 4, total}},
                  {"dshape", {{{"batch", 1}}, {{"box_coords", 4}}, {{"num_boxes", total}}}},
                  {"outputs", json::array()}};
    // The sigmoid activation declared here is what the plan reports as apply_sigmoid.
    json scores = {{"type", "scores"},
                   {"name", "scores"},
                   {"activation_required", "sigmoid"},
                   {"shape", {1, s.nc, total}},
                   {"dshape", {{{"batch", 1}}, {{"num_classes", s.nc}}, {{"num_boxes", total}}}},
                   {"outputs", json::array()}};
    json mcs = {{"type", "mask_coefs"},
                {"name", "mask_coefs"},
                {"shape", {1, s.nm, total}},
                {"dshape", {{{"batch", 1}}, {{"num_protos", s.nm}}, {{"num_boxes", total}}}},
                {"outputs", json::array()}};
    // Direct encodings get 4 features, so a box child can then share the shape of a four-class
    // score child.
    const std::uint64_t features = s.encoding == "dfl" ? 4 * s.reg_max : 4;
    // Children are appended in the order strides are listed, not sorted. The plan must sort levels
    // itself, and the first test checks that.
    for (const std::uint32_t st : s.strides) {
        const std::uint64_t g = s.input / st;
        // Child names are b, s or m followed by the stride. Name binding and the error messages
        // refer to these names.
        boxes["outputs"].push_back(child("b" + std::to_string(st), st, g, features, "num_features", s, 0.0625f, 128));
        scores["outputs"].push_back(child("s" + std::to_string(st), st, g, s.nc, "num_classes", s, 0.05f, 200));
        mcs["outputs"].push_back(child("m" + std::to_string(st), st, g, s.nm, "num_protos", s, 0.02f, 128));
    }
    // Outputs come in the order boxes, scores, mask_coefs, protos. The edits below index
    // outputs[0] to [3] on that order, which holds only while nm > 0.
    json doc = {{"schema_version", 2}, {"outputs", {boxes, scores}}};
    if (s.nm > 0) doc["outputs"].push_back(mcs);
    if (s.protos) {
        json p = {{"type", "protos"}, {"name", "protos"}};
        // In NCHW the prototypes are [1, nm, proto, proto]. The plan is expected to expose them in
        // NHWC order all the same.
        if (s.nchw) {
            p["shape"] = {1, s.nm, s.proto, s.proto};
            p["dshape"] = {{{"batch", 1}}, {{"num_protos", s.nm}}, {{"height", s.proto}}, {{"width", s.proto}}};
        } else {
            p["shape"] = {1, s.proto, s.proto, s.nm};
            p["dshape"] = {{{"batch", 1}}, {{"height", s.proto}}, {{"width", s.proto}}, {{"num_protos", s.nm}}};
        }
        p["quantization"] = {{"scale", 0.03f}, {"zero_point", 128}, {"dtype", s.dtype}};
        doc["outputs"].push_back(p);
    }
    return doc;
}

// Round-trips the JSON through text into the config reader. A failure is recorded as a non-fatal
// expectation and yields a default SchemaV2, so callers keep running and report their own
// mismatch.
SchemaV2 parse(const json& doc) {
    auto v = parse_json_value(doc.dump());
    EXPECT_TRUE(v.has_value());
    auto s = parse_decoder_config(*v);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? *s : SchemaV2{};
}

// The outer expected carries refusals. An empty inner optional means the schema was accepted but
// has no per-scale decode. f16 asks for half-precision output arms.
std::expected<std::optional<PerScalePlan>, DecoderError> plan_of(const json& doc, bool f16 = false) {
    return build_per_scale_plan(parse(doc), f16);
}

// Strides are declared as 32, 8, 16 but must come back ascending. The anchor offsets are the
// running sums of the grid cells: 0, then 80 * 80 = 6400, then 6400 + 40 * 40 = 8000.
TEST(PerScalePlan, LevelsInStrideOrderWithGridsOffsetsAndProtos) {
    SchemaSpec s;
    s.strides = {32, 8, 16};
    s.input = 640;
    s.nc = 80;
    s.nm = 32;
    s.proto = 160;
    s.nchw = true;
    auto plan = plan_of(schema_json(s));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    ASSERT_TRUE(plan->has_value());
    const PerScalePlan& p = **plan;
    ASSERT_EQ(p.levels.size(), 3u);
    std::vector<float> strides;
    std::vector<std::size_t> offsets;
    for (const LevelPlan& l : p.levels) {
        strides.push_back(l.stride);
        offsets.push_back(l.anchor_offset);
        EXPECT_EQ(l.reg_max, 16u);
        EXPECT_EQ(l.layout, LevelLayout::Nchw);
        // Each level carries one anchor centre per grid cell.
        EXPECT_EQ(l.anchor_x.size(), l.h * l.w);
    }
    EXPECT_EQ(strides, (std::vector<float>{8, 16, 32}));
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 6400, 8000}));
    // The last cell of the 80 x 80 stride-8 grid sits at 79.5, a cell centre in grid units that is
    // not multiplied by the stride.
    EXPECT_EQ(p.levels[0].anchor_x.back(), 79.5f);
    EXPECT_EQ(p.levels[0].anchor_y.back(), 79.5f);
    EXPECT_EQ(p.total_anchors, 8400u);
    EXPECT_EQ(p.nc, 80u);
    EXPECT_EQ(p.nm, 32u);
    EXPECT_TRUE(p.apply_sigmoid);
    // The prototypes were declared NCHW [1, 32, 160, 160], yet proto_nhwc_shape is reordered to
    // [1, 160, 160, 32].
    EXPECT_EQ(p.protos_nchw, 1);
    EXPECT_EQ(*p.proto_nhwc_shape, (Shape{1, 160, 160, 32}));
    // allocate(false, ...) gives f32 vectors: 4 box values per anchor and one NHWC prototype
    // volume.
    const auto outputs = PerScaleOutputs::allocate(false, p.total_anchors, p.nc, p.nm, p.proto_nhwc_shape);
    EXPECT_EQ(std::get<std::vector<float>>(outputs.boxes).size(), 8400u * 4);
    EXPECT_EQ(std::get<std::vector<float>>(*outputs.protos).size(), 160u * 160 * 32);
}

// With f16 set, every role takes the scalar arm that reads u8 and writes half. The 84 anchors, 5
// classes and 4 coefficients match the default spec.
TEST(PerScalePlan, HalfOutputsTakeTheScalarHalfArms) {
    auto plan = plan_of(schema_json(SchemaSpec{}), true);
    ASSERT_TRUE(plan.has_value() && plan->has_value());
    EXPECT_EQ(debug_name((*plan)->box_dispatch), "DflU8ToF16Scalar");
    EXPECT_EQ(debug_name((*plan)->score_dispatch), "U8ToF16Scalar");
    EXPECT_EQ(debug_name(*(*plan)->mc_dispatch), "U8ToF16Scalar");
    const auto o = PerScaleOutputs::allocate(true, 84, 5, 4, (*plan)->proto_nhwc_shape);
    EXPECT_TRUE(std::holds_alternative<std::vector<f16>>(o.boxes) && std::holds_alternative<std::vector<f16>>(*o.protos));
}

// Both inputs are accepted without a plan. The first has anchor-encoded boxes; the second is a
// default schema whose boxes output has no children left.
TEST(PerScalePlan, NoPlanWithoutSplitBoxesOrForAnchorBoxes) {
    SchemaSpec s;
    s.encoding = "anchor";
    auto plan = plan_of(schema_json(s));
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->has_value());
    json doc = schema_json(SchemaSpec{});
    doc["outputs"][0]["outputs"] = json::array();
    plan = plan_of(doc);
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->has_value());
}

// Each case edits a fresh default schema and compares the displayed error. "ok" stands in for
// success, so a schema accepted by mistake shows up as a plain mismatch.
TEST(PerScalePlan, MalformedSchemasAreRefusedWithTheirMessage) {
    struct Case {
        std::string label;
        std::function<void(json&)> edit;
        std::string expected;
    };
    // Sets the feature count of every box child, at index 3 because the default layout is NHWC.
    auto feature = [](json& d, std::uint64_t f) {
        for (json& c : d["outputs"][0]["outputs"]) {
            c["shape"][3] = f;
            c["dshape"][3]["num_features"] = f;
        }
    };
    // 66 is not a multiple of 4. 260 is, but 260 / 4 = 65 is above the reg_max cap quoted in the
    // expected message.
    const std::vector<Case> cases = {
        {"66 features", [&](json& d) { feature(d, 66); },
         R"~(InvalidConfig("DFL box feature count 66 is not a positive multiple of 4"))~"},
        {"260 features", [&](json& d) { feature(d, 260); },
         R"~(InvalidConfig("DFL reg_max=65 exceeds stack-scratch cap of 64"))~"},
        {"box child without stride", [](json& d) { d["outputs"][0]["outputs"][1].erase("stride"); },
         R"~(InvalidConfig("box child b16 missing stride"))~"},
        {"no score child for a stride", [](json& d) { d["outputs"][1]["outputs"][1]["stride"] = 8; },
         R"~(InvalidConfig("stride 16: missing score child"))~"},
        {"a level without mask coefficients",
         [](json& d) { d["outputs"][2]["outputs"].erase(d["outputs"][2]["outputs"].begin() + 2); },
         R"~(InvalidConfig("stride 32: missing mask_coefs child; every level needs mask coefficients when the model has them"))~"},
        {"score child channels first",
         [](json& d) {
             // Only the stride-8 score child turns channels first, so it disagrees with its NHWC
             // box child.
             json& c = d["outputs"][1]["outputs"][0];
             c["shape"] = {1, 5, 8, 8};
             c["dshape"] = {{{"batch", 1}}, {{"num_classes", 5}}, {{"height", 8}}, {{"width", 8}}};
         },
         R"~(InvalidConfig("stride 8: score child layout (Nchw) differs from box child layout (Nhwc); per-level mixed layouts are not supported"))~"},
        {"channel axis at position 2",
         [](json& d) {
             // Puts the channel entry between height and width, which is neither the NHWC nor the
             // NCHW position.
             json& c = d["outputs"][0]["outputs"][0];
             c["dshape"] = {{{"batch", 1}}, {{"height", 8}}, {{"num_features", 8}}, {{"width", 64}}};
         },
         R"~(InvalidConfig("child b8: channel axis at position 2 of 4-D dshape; expected last position (NHWC) or position 1 (NCHW for 4-D)"))~"},
        {"3-D prototypes",
         [](json& d) {
             // Index 3 is the prototypes only because the default spec keeps mask_coefs at index
             // 2.
             json& p = d["outputs"][3];
             p["shape"] = {8, 8, 4};
             p["dshape"] = {{{"height", 8}}, {{"width", 8}}, {{"num_protos", 4}}};
         },
         R"~(InvalidConfig("protos shape [8, 8, 4] is not 4-D; per-scale prototypes need [batch, height, width, channels] or [batch, channels, height, width]"))~"},
        {"direct boxes of 64 features", [](json& d) { d["outputs"][0]["encoding"] = "ltrb"; },
         R"~(InvalidConfig("direct box child b8 has 64 features; direct boxes need exactly 4 (l, t, r, b)"))~"},
        {"dshape beyond the shape",
         [](json& d) {
             // Leaves the 4-entry dshape on a 3-D shape, so its last entry has no axis.
             json& c = d["outputs"][0]["outputs"][0];
             c["shape"] = {1, 8, 8};
         },
         R"~(InvalidConfig("child b8: dshape entry num_features at position 3 lies beyond its 3-D shape"))~"},
        {"a score child with another class count",
         [](json& d) {
             // The stride-32 level is 2 x 2, so 6 classes give 24 values where 2 * 2 * 5 = 20 are
             // needed.
             json& c = d["outputs"][1]["outputs"][2];
             c["shape"][3] = 6;
             c["dshape"][3]["num_classes"] = 6;
         },
         R"~(InvalidConfig("scores child of stride 32 has shape [1, 2, 2, 6] (24 values) but its level needs h*w*c = 2*2*5"))~"},
        {"box child without quantization dtype", [](json& d) { d["outputs"][0]["outputs"][0]["quantization"].erase("dtype"); },
         R"~(InvalidConfig("per-scale boxes child missing quantization dtype"))~"},
        {"protos without quantization dtype", [](json& d) { d["outputs"][3]["quantization"].erase("dtype"); },
         R"~(InvalidConfig("per-scale protos missing quantization dtype"))~"},
        {"i32 boxes",
         [](json& d) {
             // No box arm reads i32, so plan building fails with NotSupported rather than
             // InvalidConfig.
             for (json& c : d["outputs"][0]["outputs"]) c["quantization"]["dtype"] = "int32";
         },
         R"~(NotSupported("per-scale BoxLevelDispatch: encoding Dfl + input I32 not in fast-path matrix"))~"},
    };
    // Every case starts from a new document, so edits never leak into the next case.
    for (const Case& c : cases) {
        json doc = schema_json(SchemaSpec{});
        c.edit(doc);
        auto plan = plan_of(doc);
        EXPECT_EQ(plan ? "ok" : plan.error().display(), c.expected) << c.label;
    }
}

// Each case makes two roles share a shape, and the plan must refuse with a message naming both
// children.
TEST(PerScalePlan, ChildrenOfDifferentRolesWithOneShapeAreRefused) {
    // Frame tensors of one shape bind in delivery order, so such children could swap silently.
    struct Case {
        std::string label;
        std::function<void(SchemaSpec&)> edit;
        bool scores_first;  // the scores output declared before the boxes output
        std::string expected;
    };
    // The refusal reason shared by every expected message.
    const std::string tail = "; output tensors of one shape cannot be told apart, so binding cannot be resolved";
    const std::vector<Case> cases = {
        {"direct boxes and four classes",
         [](SchemaSpec& s) {
             // ltrb gives box children 4 features, the same count as 4 classes, so b8 and s8 are
             // both [1, 8, 8, 4].
             s.encoding = "ltrb";
             s.nc = 4;
         },
         false, "per-scale level 0: boxes child `b8` and scores child `s8` share shape [1, 8, 8, 4]" + tail},
        {"the same, scores declared first",
         [](SchemaSpec& s) {
             // Same shapes as the case above. Only the declaration order of boxes and scores
             // changes through scores_first.
             s.encoding = "ltrb";
             s.nc = 4;
         },
         true, "per-scale level 0: boxes child `b8` and scores child `s8` share shape [1, 8, 8, 4]" + tail},
        {"DFL features equal to the class count",
         [](SchemaSpec& s) {
             // reg_max 4 gives 16 DFL features, matching 16 classes.
             s.reg_max = 4;
             s.nc = 16;
         },
         false, "per-scale level 0: boxes child `b8` and scores child `s8` share shape [1, 8, 8, 16]" + tail},
        {"as many classes as mask coefficients", [](SchemaSpec& s) { s.nc = 4; }, false,
         "per-scale level 0: scores child `s8` and mask_coefs child `m8` share shape [1, 8, 8, 4]" + tail},
        {"prototypes on a level's grid", [](SchemaSpec& s) { s.proto = 4; }, false,
         "per-scale levels 1 and 0: mask_coefs child `m16` and protos child `protos` share shape [1, 4, 4, 4]" +
             tail},
    };
    for (const Case& c : cases) {
        SchemaSpec s;
        c.edit(s);
        json doc = schema_json(s);
        // Swaps the first two outputs. The expected message still names the boxes child first, so
        // the wording must not depend on declaration order.
        if (c.scores_first) std::swap(doc["outputs"][0], doc["outputs"][1]);
        auto plan = plan_of(doc);
        ASSERT_FALSE(plan.has_value()) << c.label;
        EXPECT_EQ(plan.error().kind(), DecoderError::Kind::InvalidConfig) << c.label;
        EXPECT_EQ(plan.error().display(), "InvalidConfig(\"" + c.expected + "\")") << c.label;
    }
    // Direct boxes beside five classes and three coefficients are told apart by shape.
    SchemaSpec direct;
    // ltrb gives 4 features, the default 5 classes and 3 coefficients, so every role keeps a
    // distinct shape and the plan must be built.
    direct.encoding = "ltrb";
    direct.nm = 3;
    auto plan = plan_of(schema_json(direct));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
}

TEST(PerScalePlan, HelperOperations) {
    // anchor_grid(h, w) lists cell centres row-major: x cycles fastest through 0.5, 1.5, 2.5 while
    // y stays on each row's centre.
    const auto [x, y] = anchor_grid(2, 3);
    EXPECT_EQ(x, (std::vector<float>{0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f}));
    EXPECT_EQ(y, (std::vector<float>{0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f}));
    // Zero rows yield empty anchor vectors.
    EXPECT_TRUE(anchor_grid(0, 3).first.empty());
    LogicalOutput lo;
    lo.shape = {1, 64, 8400};
    // The dshape names four axes although the shape is 3-D. Without children the logical shape
    // stays the declared one.
    lo.dshape = {{DimName::Batch, 1}, {DimName::NumFeatures, 64}, {DimName::Height, 80}, {DimName::Width, 80}};
    EXPECT_EQ(logical_output_shape(lo), (Shape{1, 64, 8400}));
    // Only the 4-D shape with the feature axis at position 1 counts as channels first; the 3-D one
    // does not.
    EXPECT_TRUE(is_channels_first(Shape{1, 64, 80, 80}, lo));
    EXPECT_FALSE(is_channels_first(Shape{64, 80, 80}, lo));
    PhysicalOutput c;
    c.shape = {1, 80, 80, 144};
    // Without a dshape the channel count is the last dimension, 144. A BoxCoords dshape entry
    // takes precedence and gives 64, and an empty output gives nullopt.
    EXPECT_EQ(child_channel_count(c), 144u);
    c.dshape = {{DimName::BoxCoords, 64}};
    EXPECT_EQ(child_channel_count(c), 64u);
    lo.outputs.push_back(PhysicalOutput{});
    lo.outputs.back().shape = {1, 80, 80, 64};
    // Once a child exists, the logical shape reported is that child's shape.
    EXPECT_EQ(logical_output_shape(lo), (Shape{1, 80, 80, 64}));
    EXPECT_EQ(child_channel_count(PhysicalOutput{}), std::nullopt);
}

// ---- the per-frame run ----

template <class T>
TensorDyn tensor_of(const Shape& shape, const std::vector<T>& values, std::optional<tensor::Quantization> q) {
    // Creates a memory-backed tensor and fills it under a write mapping. The mapping is scoped so
    // it is released before quantization is set and the tensor is moved.
    auto t = tensor::Tensor<T>::create(shape, tensor::TensorMemory::Mem);
    EXPECT_TRUE(t.has_value());
    {
        auto map = t->map_write();
        std::copy(values.begin(), values.end(), map->as_mut_slice().begin());
    }
    // Passing nullopt leaves the tensor unquantized, which is how the QuantMissing case is
    // provoked.
    if (q) {
        EXPECT_TRUE(t->set_quantization(*q).has_value());
    }
    return TensorDyn(std::move(*t));
}

/// NCHW [1, c, h, w] from NHWC [1, h, w, c] values.
template <class T>
std::vector<T> to_nchw(const std::vector<T>& v, std::size_t h, std::size_t w, std::size_t c) {
    // Element (p, k) moves from p * c + k to k * h * w + p. For h = w = 2 and c = 3, v[5] at pixel
    // 1, channel 2 lands in r[9].
    std::vector<T> r(v.size());
    for (std::size_t p = 0; p < h * w; ++p) {
        for (std::size_t k = 0; k < c; ++k) r[k * h * w + p] = v[p * c + k];
    }
    return r;
}

/// Random u8 frame tensors for a schema, NHWC values kept for re-layout.
struct Frame {
    std::vector<TensorDyn> tensors;
    // The pointers stay valid only while the Frame lives and its vector is not resized.
    std::vector<const TensorDyn*> pointers() const {
        std::vector<const TensorDyn*> p;
        for (const TensorDyn& t : tensors) p.push_back(&t);
        return p;
    }
};

// Per stride it adds boxes, scores and coefficients, then finally the prototypes. Level L's
// tensors sit at indices 3L to 3L + 2, so with three strides the prototypes are index 9.
// Coefficients and prototypes are added even when the spec drops them.
Frame make_frame(const SchemaSpec& s, unsigned seed, bool per_channel_boxes = false) {
    std::mt19937 rng(seed);
    Frame f;
    auto add = [&](std::uint64_t g, std::uint64_t c, float scale, int zp, bool channel) {
        std::vector<std::uint8_t> v(g * g * c);
        // Values come from the seeded generator in NHWC order before any relayout. One seed
        // therefore gives the same logical values in both layouts.
        for (auto& x : v) x = static_cast<std::uint8_t>(rng() % 256);
        const Shape shape = s.nchw ? Shape{1, c, g, g} : Shape{1, g, g, c};
        tensor::Quantization q = tensor::Quantization::per_tensor(scale, zp);
        // Per-channel box quantization uses scale 0.04 + 0.001k and zero point 128 for channel k,
        // along the channel axis: 1 for NCHW, 3 for NHWC.
        if (channel) {
            q.scale.clear();
            for (std::uint64_t k = 0; k < c; ++k) q.scale.push_back(0.04f + 0.001f * static_cast<float>(k));
            q.zero_point = std::vector<std::int32_t>(c, 128);
            q.axis = s.nchw ? 1 : 3;
        }
        f.tensors.push_back(tensor_of<std::uint8_t>(shape, s.nchw ? to_nchw(v, g, g, c) : v, q));
    };
    for (const std::uint32_t st : s.strides) {
        const std::uint64_t g = s.input / st;
        add(g, 4 * s.reg_max, 0.0625f, 128, per_channel_boxes);
        add(g, s.nc, 0.05f, 200, false);
        add(g, s.nm, 0.02f, 128, false);
    }
    add(s.proto, s.nm, 0.03f, 128, false);
    return f;
}

// Reinterprets the floats as their bit patterns, so buffer comparisons are exact bit for bit. Only
// the f32 alternative is read; std::get throws on any other.
std::vector<std::uint32_t> bits_of(const PerScaleBuffer& b) {
    const auto& v = std::get<std::vector<float>>(b);
    std::vector<std::uint32_t> r(v.size());
    std::memcpy(r.data(), v.data(), v.size() * 4);
    return r;
}

struct Buffers {
    std::vector<std::uint32_t> boxes, scores, coefs, protos;
    // Defaulted equality compares all four buffers.
    bool operator==(const Buffers&) const = default;
};

// Allocates f32 outputs and runs one frame, serial or parallel. Any failure goes into *error,
// where success reads "ok". The buffers are still returned after a failure, so callers judge by
// the error string.
Buffers run_doc(const json& doc, const Frame& f, bool parallel, std::string* error = nullptr) {
    auto plan = plan_of(doc);
    EXPECT_TRUE(plan.has_value() && plan->has_value());
    const PerScalePlan& p = **plan;
    PerScaleOutputs out = PerScaleOutputs::allocate(false, p.total_anchors, p.nc, p.nm, p.proto_nhwc_shape);
    const auto ptrs = f.pointers();
    auto r = per_scale_run_with(p, out, ptrs, parallel);
    if (error != nullptr) *error = r ? "ok" : r.error().display();
    return Buffers{bits_of(out.boxes), bits_of(out.scores), bits_of(*out.mask_coefs), bits_of(*out.protos)};
}

Buffers run(const SchemaSpec& s, const Frame& f, bool parallel, std::string* error = nullptr) {
    return run_doc(schema_json(s), f, parallel, error);
}

TEST(PerScaleRun, SerialParallelLayoutAndInputOrderGiveTheSameBuffers) {
    SchemaSpec s;
    s.input = 128;
    const Frame f = make_frame(s, 3);
    // Input 128 gives grids of 16, 8 and 4, so both serial and parallel paths cover several
    // levels.
    const Buffers parallel = run(s, f, true);
    EXPECT_EQ(run(s, f, false), parallel);
    // The tensors in reverse order bind to the same children (their shapes differ).
    Frame reversed;
    // Rebuilds each tensor from a copy of its shape, values and quantization, last first. The
    // prototypes now lead, and every role and level is out of schema order.
    for (auto it = f.tensors.rbegin(); it != f.tensors.rend(); ++it) {
        reversed.tensors.push_back(tensor_of<std::uint8_t>(
            Shape(it->shape().begin(), it->shape().end()),
            std::vector<std::uint8_t>(it->get<std::uint8_t>()->map_read()->as_slice().begin(),
                                      it->get<std::uint8_t>()->map_read()->as_slice().end()),
            *it->get<std::uint8_t>()->quantization()));
    }
    EXPECT_EQ(run(s, reversed, true), parallel);
    // The same values delivered channels first go through the transposes and decode identically.
    SchemaSpec nchw = s;
    nchw.nchw = true;
    // Seed 3 again, so the channels-first frame holds the same logical values as the NHWC one.
    EXPECT_EQ(run(nchw, make_frame(nchw, 3), true), parallel);
    // Per-channel box scales along the feature axis, in either layout.
    EXPECT_EQ(run(nchw, make_frame(nchw, 5, true), true), run(s, make_frame(s, 5, true), true));
}

TEST(PerScaleRun, BindingAndQuantizationFailures) {
    SchemaSpec s;
    Frame f = make_frame(s, 4);
    std::string error;
    Frame missing;
    for (std::size_t i = 0; i < f.tensors.size(); ++i) {
        // Index 4 is level 1's scores (3 * 1 + 1). Dropping it leaves the stride-16 score child
        // with no tensor of shape [1, 4, 4, 5].
        if (i != 4) missing.tensors.push_back(std::move(f.tensors[i]));  // level 1's scores
    }
    run(s, missing, true, &error);
    EXPECT_EQ(error, R"~(InvalidShape("per-scale scores (level 1): no remaining tensor matches [1, 4, 4, 5]"))~");
    Frame unquantized = make_frame(s, 4);
    // Index 7 is level 2's scores, 2 x 2 x 5 = 20 values, now with no quantization. Both run modes
    // must report the same error.
    unquantized.tensors[7] = tensor_of<std::uint8_t>({1, 2, 2, 5}, std::vector<std::uint8_t>(20, 1), std::nullopt);
    for (const bool parallel : {false, true}) {
        run(s, unquantized, parallel, &error);
        EXPECT_EQ(error, R"~(QuantMissing { dtype: U8, role: "scores", level: 2 })~") << parallel;
    }
    Frame wide = make_frame(s, 4);
    // Level 0's boxes become i32. The expected error names I8 as the expected type and the boxes
    // role at level 0.
    wide.tensors[0] = tensor_of<std::int32_t>({1, 8, 8, 64}, std::vector<std::int32_t>(8 * 8 * 64, 1),
                                              tensor::Quantization::per_tensor(0.1f, 0));
    run(s, wide, true, &error);
    EXPECT_EQ(error, R"~(DtypeMismatch { expected: I8, actual: I32, role: "boxes", level: 0 })~");
}

TEST(PerScaleRun, TensorsCarryingChildNamesBindByName) {
    // Two levels on one grid: every child of level 1 has the shape of its level-0 counterpart.
    SchemaSpec s;
    // Copying level 0's shapes onto level 1 puts both levels on 8 x 8 grids, so shape alone cannot
    // tell the levels apart.
    s.strides = {8, 16};
    json doc = schema_json(s);
    for (std::size_t o = 0; o < 3; ++o) {
        json& children = doc["outputs"][o]["outputs"];
        children[1]["shape"] = children[0]["shape"];
        children[1]["dshape"] = children[0]["dshape"];
    }
    // Tensors in the schema's child order (b8, b16, s8, s16, m8, m16, protos), named or not.
    auto frame = [&](bool named, std::vector<std::size_t> order) {
        // Each call reseeds with 9, so named and unnamed frames carry identical values.
        std::mt19937 rng(9);
        std::vector<TensorDyn> made;
        for (std::size_t o = 0; o < 4; ++o) {
            const json& out = doc["outputs"][o];
            // The prototypes have no children, so they are wrapped as a single child to give the
            // seventh tensor.
            const json children = out.contains("outputs") ? out["outputs"] : json::array({out});
            for (const json& c : children) {
                const Shape shape = c["shape"].get<Shape>();
                std::uint64_t count = 1;
                for (const std::uint64_t d : shape) count *= d;
                std::vector<std::uint8_t> v(count);
                for (auto& x : v) x = static_cast<std::uint8_t>(rng() % 256);
                auto t = tensor::Tensor<std::uint8_t>::create(
                    shape, tensor::TensorMemory::Mem,
                    named ? std::optional<std::string_view>(c["name"].get_ref<const std::string&>()) : std::nullopt);
                EXPECT_TRUE(t.has_value());
                std::copy(v.begin(), v.end(), t->map_write()->as_mut_slice().begin());
                // Every tensor shares one per-tensor quantization, so only binding decides which
                // values land where.
                EXPECT_TRUE(t->set_quantization(tensor::Quantization::per_tensor(0.05f, 128)).has_value());
                made.emplace_back(std::move(*t));
            }
        }
        Frame f;
        // `order` picks and reorders the tensors; each index is used once because the tensors are
        // moved out.
        for (const std::size_t i : order) f.tensors.push_back(std::move(made[i]));
        return f;
    };
    const std::vector<std::size_t> in_order = {0, 1, 2, 3, 4, 5, 6};
    // Level 1's tensors first, then an unrelated tensor of a child's shape: by shape alone level 0
    // would take level 1's tensors.
    const std::vector<std::size_t> swapped = {1, 0, 3, 2, 5, 4, 6};
    const Buffers expected = run_doc(doc, frame(true, in_order), true);
    // Unnamed tensors in schema order bind by shape to the same children as named ones.
    EXPECT_EQ(run_doc(doc, frame(false, in_order), true), expected);
    Frame named_swapped = frame(true, swapped);
    // Prepends an unnamed constant tensor of b8's shape, so by shape alone it would be the first
    // match for a box child.
    named_swapped.tensors.insert(named_swapped.tensors.begin(),
                                 tensor_of<std::uint8_t>({1, 8, 8, 64}, std::vector<std::uint8_t>(8 * 8 * 64, 7),
                                                         tensor::Quantization::per_tensor(0.05f, 128)));
    for (const bool parallel : {true, false}) {
        EXPECT_EQ(run_doc(doc, named_swapped, parallel), expected) << parallel;
    }
    // Unnamed, the same delivery binds in the fixed order: the lower stride takes the first tensor.
    EXPECT_NE(run_doc(doc, frame(false, swapped), true), expected);
}

TEST(PerScaleRun, PerChannelScalesAlongAnotherAxisArePerPosition) {
    // Box scales along the height axis of an NHWC level: every anchor of row r dequantizes with
    // scale r, which the per-tensor kernel reproduces when fed the dequantized floats.
    std::vector<float> gx(16), gy(16);
    // Cell centres of the 4 x 4 grid in row-major order, matching anchor_grid.
    for (int i = 0; i < 16; ++i) {
        gx[i] = static_cast<float>(i % 4) + 0.5f;
        gy[i] = static_cast<float>(i / 4) + 0.5f;
    }
    std::mt19937 rng(9);
    std::vector<std::uint8_t> q(16 * 64);
    for (auto& v : q) v = static_cast<std::uint8_t>(rng() % 256);
    // One scale per grid row, applied with zero point 100.
    const std::vector<float> row_scales = {0.05f, 0.08f, 0.11f, 0.2f};
    std::vector<float> deq(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        // A row of the NHWC [1, 4, 4, 64] tensor spans 4 cells * 64 features = 256 values. Index
        // 300, for example, falls in row 1 and uses scale 0.08.
        const std::size_t row = i / (4 * 64);
        deq[i] = (static_cast<float>(q[i]) - 100.0f) * row_scales[row];
    }
    // A single stride-16 level on input 64 is a 4 x 4 grid. Without coefficients or prototypes the
    // frame needs only boxes and scores.
    SchemaSpec s;
    s.strides = {16};
    s.protos = false;
    s.nm = 0;
    auto plan = plan_of(schema_json(s));
    ASSERT_TRUE(plan.has_value() && plan->has_value()) << (plan ? "" : plan.error().display());
    const PerScalePlan& p = **plan;
    // Axis 1 of an NHWC tensor is height, so the scales vary by row rather than by feature.
    tensor::Quantization qz{row_scales, std::vector<std::int32_t>(4, 100), 1};
    Frame f;
    f.tensors.push_back(tensor_of<std::uint8_t>({1, 4, 4, 64}, q, qz));
    // The scores only have to bind; their constant values do not enter the box comparison.
    f.tensors.push_back(tensor_of<std::uint8_t>({1, 4, 4, 5}, std::vector<std::uint8_t>(80, 7),
                                                tensor::Quantization::per_tensor(0.1f, 0)));
    PerScaleOutputs out = PerScaleOutputs::allocate(false, p.total_anchors, p.nc, p.nm, p.proto_nhwc_shape);
    const auto ptrs = f.pointers();
    ASSERT_TRUE(per_scale_run(p, out, ptrs).has_value());
    std::vector<float> expected(64);
    const BoxGeometry g{4, 4, 16, 16.0f, gx, gy};
    // The reference decodes the dequantized floats with the scalar f32 DFL arm at anchor offset 0.
    // The run must match it exactly, not within a tolerance.
    ASSERT_TRUE(run_box_dispatch(BoxLevelDispatch::DflF32ToF32Scalar, LevelInput::of(std::span<const float>(deq)), 0, g,
                                 LevelOutput::of(std::span(expected)), 1.0f)
                    .has_value());
    EXPECT_EQ(std::get<std::vector<float>>(out.boxes), expected);
}

// Channel counts include values off any vector width, a single pixel and zero channels. The 0xEE
// fill would show any element the transpose fails to write.
TEST(PerScaleRun, TransposesMatchTheIndexMapping) {
    for (const auto& [c, hw] : std::vector<std::pair<std::size_t, std::size_t>>{
             {15, 16}, {16, 16}, {17, 20}, {64, 80 * 80}, {3, 1}, {0, 5}}) {
        std::vector<std::uint8_t> src(c * hw), dst(c * hw, 0xEE);
        // The pattern i * 31 + 7 wraps modulo 256, so neighbouring elements differ and a misplaced
        // one is caught.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31 + 7);
        transpose_nchw_to_nhwc(std::span<const std::uint8_t>(src), hw, 1, c, std::span(dst));
        for (std::size_t p = 0; p < hw; ++p) {
            for (std::size_t k = 0; k < c; ++k) ASSERT_EQ(dst[p * c + k], src[k * hw + p]) << c << " " << hw;
        }
    }
}

// ---- the whole decode against numpy ----

std::filesystem::path source_dir() { return std::filesystem::path(__FILE__).parent_path(); }

/// The numpy fixtures of one element type: from VELMORA_PER_SCALE_FIXTURES when set (the aarch64
/// run makes them on the host), else made here.
std::filesystem::path fixtures(const std::string& dtype) {
    // When the variable is set, fixtures are read from that directory and never generated here.
    if (const char* dir = std::getenv("VELMORA_PER_SCALE_FIXTURES")) return std::filesystem::path(dir) / dtype;
    // Removed when the test program exits.
    struct Root {
        std::filesystem::path path;
        // mkdtemp replaces the XXXXXX suffix in place, which needs the writable buffer of tmpl.
        Root() {
            std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-per-scale-XXXXXX").string();
            EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
            path = tmpl;
        }
        // Removal uses an error_code, so a failure during program exit cannot throw.
        ~Root() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    // A function-local static, so one temporary root serves every dtype and is removed once at
    // exit.
    static const Root root;
    const auto dir = root.path / dtype;
    // meta.json marks a finished fixture set, so the script runs at most once per dtype while the
    // directory exists.
    if (!std::filesystem::exists(dir / "meta.json")) {
        // Runs the reference script in make mode with the target directory, the dtype and a final
        // argument passed as given.
        testing::run_command("/usr/bin/python3 '" + (source_dir() / "scripts/per_scale_reference.py").string() +
                             "' make '" + dir.string() + "' " + dtype + " 18");
    }
    return dir;
}

std::vector<char> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Reads the whole file. A file that cannot be opened yields an empty vector.
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

template <class T>
TensorDyn load_tensor(const std::filesystem::path& dir, const json& t) {
    // Each tensor's raw values live in <name>.bin. Trailing bytes short of a whole element are
    // dropped.
    const std::vector<char> bytes = read_file(dir / (t["name"].get<std::string>() + ".bin"));
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    std::optional<tensor::Quantization> q;
    // Integer tensors take per-tensor quantization from the metadata; float tensors carry none.
    if constexpr (std::is_integral_v<T>) {
        q = tensor::Quantization::per_tensor(t["scale"].get<float>(), t["zero_point"].get<int>());
    }
    return tensor_of<T>(t["shape"].get<Shape>(), v, q);
}

struct Reference {
    std::vector<TensorDyn> tensors;
    json detections;
    std::vector<float> masks;
    std::string schema;
};

// Tensors are loaded in metadata order for the dtypes f32, f16, u8 and i8; any other dtype is
// skipped. The masks are raw 4-byte floats, one per detection and prototype pixel.
Reference reference(const std::string& dtype) {
    const auto dir = fixtures(dtype);
    Reference r;
    std::ifstream meta_file(dir / "meta.json");
    const json meta = json::parse(meta_file);
    for (const json& t : meta["tensors"]) {
        const std::string d = t["dtype"];
        if (d == "f32") r.tensors.push_back(load_tensor<float>(dir, t));
        if (d == "f16") r.tensors.push_back(load_tensor<f16>(dir, t));
        if (d == "u8") r.tensors.push_back(load_tensor<std::uint8_t>(dir, t));
        if (d == "i8") r.tensors.push_back(load_tensor<std::int8_t>(dir, t));
    }
    r.detections = meta["detections"];
    const std::vector<char> m = read_file(dir / "masks.bin");
    r.masks.resize(m.size() / 4);
    std::memcpy(r.masks.data(), m.data(), m.size());
    const std::vector<char> s = read_file(dir / "schema.json");
    r.schema.assign(s.begin(), s.end());
    return r;
}

struct ForcedTier {
    // A null value clears the variable, so the decoder chooses its own kernels.
    explicit ForcedTier(const char* value) {
        if (value) {
            setenv("VELMORA_DECODER_FORCE_KERNEL", value, 1);
        } else {
            unsetenv("VELMORA_DECODER_FORCE_KERNEL");
        }
    }
    // Always clears the variable on scope exit, so a forced tier cannot carry over into later
    // builds.
    ~ForcedTier() { unsetenv("VELMORA_DECODER_FORCE_KERNEL"); }
};

/// Tolerances against numpy: f32 tiers differ from numpy only by fused rounding and the vector
/// exponential (boxes within 1e-3 px, scores 1e-5); the half-precision DFL exponential moves box
/// edges by up to about 2e-3 of their extent, and the half-precision sigmoid scores by 1e-3. Masks
/// (sigmoid of 32-term dot products) within 1e-4 everywhere.
void expect_matches_reference(const Decoder& decoder, const Reference& ref, bool half_tier, const std::string& label) {
    // Delivers the reference tensors in fixture order.
    std::vector<const TensorDyn*> ptrs;
    for (const TensorDyn& t : ref.tensors) ptrs.push_back(&t);
    // Presized to 3 entries, which the size assertion below checks against the six reference
    // detections.
    std::vector<DetectBox> dets(3);  // stale entries are cleared
    auto result = decoder.decode_proto(ptrs, dets);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().display();
    ASSERT_TRUE(result->has_value()) << label;
    ASSERT_EQ(dets.size(), ref.detections.size()) << label;
    // Half tiers allow 0.25 px on box edges and 1e-3 on scores; f32 tiers allow 1e-3 px and 1e-5.
    const float box_tol = half_tier ? 0.25f : 1e-3f;
    const float score_tol = half_tier ? 1e-3f : 1e-5f;
    for (std::size_t k = 0; k < dets.size(); ++k) {
        const json& r = ref.detections[k];
        EXPECT_EQ(dets[k].label, r["label"].get<std::uint64_t>()) << label << " " << k;
        EXPECT_NEAR(dets[k].score, r["score"].get<float>(), score_tol) << label << " " << k;
        const float b[4] = {dets[k].bbox.xmin, dets[k].bbox.ymin, dets[k].bbox.xmax, dets[k].bbox.ymax};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], r["box"][i].get<float>(), box_tol) << label << " " << k << " " << i;
    }
    const ProtoData& pd = **result;
    const auto* coefs = pd.mask_coefficients.get<float>();
    const auto* protos = pd.protos.get<float>();
    ASSERT_TRUE(coefs != nullptr && protos != nullptr) << label;
    const auto c = coefs->map_read()->as_slice();
    const auto p = protos->map_read()->as_slice();
    // 32 coefficients per detection. The prototypes are pixel-major with 32 channels each, so
    // pixels = size / 32.
    const std::size_t nm = 32, pixels = p.size() / nm;
    ASSERT_EQ(c.size(), dets.size() * nm);
    ASSERT_EQ(ref.masks.size(), dets.size() * pixels);
    float worst = 0.0f;
    for (std::size_t k = 0; k < dets.size(); ++k) {
        for (std::size_t px = 0; px < pixels; ++px) {
            float acc = 0.0f;
            // Detection k's mask at pixel px is the sigmoid of its coefficient row dotted with
            // that pixel's channels. Only the worst absolute difference over all detections and
            // pixels is checked.
            for (std::size_t j = 0; j < nm; ++j) acc += c[k * nm + j] * p[px * nm + j];
            const float m = 1.0f / (1.0f + std::exp(-acc));
            worst = std::max(worst, std::fabs(m - ref.masks[k * pixels + px]));
        }
    }
    EXPECT_LE(worst, 1e-4f) << label;
}

std::expected<Decoder, DecoderError> build(const Reference& ref) {
    DecoderBuilder builder;
    // The decoder is built from the fixture's own schema text.
    builder.config = ConfigSource{ConfigSource::JsonText{ref.schema}};
    return build_decoder(std::move(builder));
}

TEST(PerScaleDecode, YoloV8SegFrameMatchesTheNumpyReference) {
    for (const std::string dtype : {"f32", "f16", "u8", "i8"}) {
        const Reference ref = reference(dtype);
        ASSERT_EQ(ref.detections.size(), 6u) << dtype;
        // Clears any forced tier, so each dtype runs on the kernels chosen automatically.
        const ForcedTier automatic(nullptr);
        auto decoder = build(ref);
        ASSERT_TRUE(decoder.has_value()) << dtype << ": " << decoder.error().display();
        ASSERT_TRUE(decoder->per_scale != nullptr);
        // The box dispatch value decides which tolerance set applies to this build.
        const bool half = static_cast<int>(decoder->per_scale->plan.box_dispatch) >= 32;
        expect_matches_reference(*decoder, ref, half, dtype);
        // A second frame through the same buffers gives the same result.
        expect_matches_reference(*decoder, ref, half, dtype + " again");
    }
}

TEST(PerScaleDecode, ForcedTiersRunWhereTheProcessorHasThem) {
    // Tiers the processor lacks must be refused rather than run.
    const KernelTier features = detected_features();
    struct Case {
        const char* value;
        bool available;
        const char* box_arm;
        const char* score_arm;
    };
    // Each case gives the variable's value, whether the tier is available, and the box and score
    // arms expected. The test expects "Neon_Baseline" to select the same arms as "neon", and
    // "neon_dotprod" as well.
    const std::vector<Case> cases = {
        {"scalar", true, "DflU8ToF32Scalar", "U8ToF32Scalar"},
        {"neon", true, "DflU8ToF32NeonBase", "U8ToF32NeonFused"},
        {"Neon_Baseline", true, "DflU8ToF32NeonBase", "U8ToF32NeonFused"},
        {"neon_fp16", features.fp16, "DflU8ToF32NeonFp16", "U8ToF32NeonFp16"},
        {"neon_dotprod", features.dotprod, "DflU8ToF32NeonBase", "U8ToF32NeonFused"},
    };
    const Reference ref = reference("u8");
    for (const Case& c : cases) {
        const ForcedTier forced(c.value);
        auto decoder = build(ref);
        if (!c.available) {
            ASSERT_FALSE(decoder.has_value()) << c.value;
            // An unavailable tier must fail the build with ForcedKernelUnavailable rather than
            // fall back.
            EXPECT_EQ(decoder.error().kind(), DecoderError::Kind::ForcedKernelUnavailable) << c.value;
            continue;
        }
        ASSERT_TRUE(decoder.has_value()) << c.value << ": " << decoder.error().display();
        const PerScalePlan& plan = decoder->per_scale->plan;
        EXPECT_EQ(debug_name(plan.box_dispatch), c.box_arm) << c.value;
        EXPECT_EQ(debug_name(plan.score_dispatch), c.score_arm) << c.value;
        // Only the neon_fp16 tier is checked with the half-precision tolerances.
        expect_matches_reference(*decoder, ref, std::string(c.value) == "neon_fp16", c.value);
    }
}

TEST(PerScaleDecode, DetectionModelsAndEmptyFrames) {
    // Without mask coefficients and prototypes the decode returns detections only.
    SchemaSpec s;
    s.nm = 0;
    s.protos = false;
    DecoderBuilder builder;
    builder.config = ConfigSource{ConfigSource::JsonText{schema_json(s).dump()}};
    auto decoder = build_decoder(std::move(builder));
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
    // The frame comes from the default spec. Indices 2, 5, 8 and 9 are its coefficients and
    // prototypes, so only the three levels' boxes and scores are delivered.
    Frame f = make_frame(SchemaSpec{}, 6);
    std::vector<const TensorDyn*> ptrs = {&f.tensors[0], &f.tensors[1], &f.tensors[3], &f.tensors[4], &f.tensors[6],
                                          &f.tensors[7]};
    std::vector<DetectBox> dets;
    auto r = decoder->decode_proto(ptrs, dets);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Success without ProtoData means a detection-only decode.
    EXPECT_FALSE(r->has_value());
    // A segmentation frame without any candidate still returns prototype data with no rows.
    SchemaSpec seg;
    DecoderBuilder b2;
    b2.config = ConfigSource{ConfigSource::JsonText{schema_json(seg).dump()}};
    // Sigmoid scores never exceed 1, so a threshold of 2 leaves no candidate.
    b2.score_threshold = 2.0f;
    auto d2 = build_decoder(std::move(b2));
    ASSERT_TRUE(d2.has_value()) << d2.error().display();
    const Frame full = make_frame(seg, 6);
    const auto all = full.pointers();
    auto r2 = d2->decode_proto(all, dets);
    ASSERT_TRUE(r2.has_value() && r2->has_value()) << (r2 ? "" : r2.error().display());
    EXPECT_TRUE(dets.empty());
    // The coefficient tensor still exists, with zero rows.
    EXPECT_EQ((*r2)->mask_coefficients.shape()[0], 0u);
}

/// The prototype storage is recycled across frames: a ProtoData kept while later frames decode
/// must keep its values, and one that outlives its decoder must stay readable.
void check_prototypes_are_each_frames_own(bool half_outputs) {
    SCOPED_TRACE(half_outputs ? "f16 outputs" : "f32 outputs");
    SchemaSpec s;
    // The decoder is built inside make_unique so it can be destroyed early. A score threshold of 0
    // makes sure the frames give detections.
    auto decoder = std::make_unique<Decoder>([&] {
        DecoderBuilder builder;
        builder.config = ConfigSource{ConfigSource::JsonText{schema_json(s).dump()}};
        builder.score_threshold = 0.0f;
        builder.per_scale_f16 = half_outputs;
        auto d = build_decoder(std::move(builder));
        EXPECT_TRUE(d.has_value()) << d.error().display();
        return std::move(*d);
    }());
    const Frame a = make_frame(s, 11), b = make_frame(s, 12);
    // Copies a tensor's floats. The test expects f32 prototypes even when the decoder asks for
    // half outputs.
    const auto values = [](const tensor::TensorDyn& t) {
        const auto m = t.get<float>()->map_read();
        return std::vector<float>(m->as_slice().begin(), m->as_slice().end());
    };
    std::vector<DetectBox> dets;
    auto decode = [&](const Frame& f) {
        auto r = decoder->decode_proto(f.pointers(), dets);
        EXPECT_TRUE(r.has_value() && r->has_value());
        return std::move(**r);
    };
    const ProtoData first = decode(a);
    const std::vector<float> a_protos = values(first.protos), a_coefs = values(first.mask_coefficients);
    EXPECT_FALSE(dets.empty());
    // A freshly created plain tensor supplies the name that the prototypes are expected to report.
    const auto plain = tensor::Tensor<float>::create({1}, tensor::TensorMemory::Mem);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(first.protos.memory(), tensor::TensorMemory::Mem);
    EXPECT_EQ(first.protos.core().name(), plain->name());
    EXPECT_EQ(first.protos.element_type(), ElementType::F32);
    // The prototypes are expected as [proto, proto, nm], without the batch axis.
    EXPECT_EQ(Shape(first.protos.shape().begin(), first.protos.shape().end()), (Shape{s.proto, s.proto, s.nm}));
    {
        // The scope releases the second frame's ProtoData before the loop below.
        const ProtoData second = decode(b);
        // Decoding frame b must not overwrite the prototypes still held from frame a.
        EXPECT_NE(values(second.protos), a_protos);
        EXPECT_EQ(values(first.protos), a_protos);
    }
    // Frames decoded after the second one was released reuse its storage and still get their own values.
    for (int i = 0; i < 3; ++i) {
        // Each repeat of frame a must reproduce a's values exactly, even in recycled storage.
        const ProtoData again = decode(a);
        EXPECT_EQ(values(again.protos), a_protos) << i;
        EXPECT_EQ(values(again.mask_coefficients), a_coefs) << i;
    }
    ProtoData last = decode(b);
    // Destroying the decoder must leave both held ProtoData readable.
    decoder.reset();
    EXPECT_EQ(values(first.protos), a_protos);
    EXPECT_EQ(values(last.protos).size(), a_protos.size());
}

TEST(PerScaleDecode, EachFramesPrototypesAreItsOwn) {
    // Runs the same checks with f32 and with half-precision per-scale outputs.
    check_prototypes_are_each_frames_own(false);
    check_prototypes_are_each_frames_own(true);
}

TEST(PerScaleDecode, ThePrototypePoolKeepsAFewBuffersOfTheCurrentSize) {
    // A pool that keeps at most 2 idle buffers.
    auto pool = decoder::detail::ProtoBufferPool::create(2);
    const tensor::Shape shape = {2, 3};
    std::vector<tensor::Tensor<float>> held;
    for (int i = 0; i < 3; ++i) {
        // take gives a buffer of the requested size; adopt wraps it in a tensor that hands it back
        // to the pool when released.
        std::vector<float> v = pool->take(6);
        ASSERT_EQ(v.size(), 6u);
        v[0] = static_cast<float>(i);
        held.push_back(pool->adopt(std::move(v), shape));
    }
    EXPECT_EQ(held[2].map_read()->as_slice()[0], 2.0f);
    // Released on another thread; only `keep` of them stay idle.
    std::thread([&] { held.clear(); }).join();
    EXPECT_EQ(pool->idle(), 2u);
    // Another size drops the idle buffers, and buffers of the old size are freed when they return.
    auto old = pool->adopt(pool->take(6), shape);
    EXPECT_EQ(pool->take(4).size(), 4u);
    EXPECT_EQ(pool->idle(), 0u);
    // Reassigning `old` returns its size-6 buffer, which is freed, not kept. The new size-4 buffer
    // is still held, so the idle count stays 0.
    old = pool->adopt(pool->take(4), {4});
    EXPECT_EQ(pool->idle(), 0u);
}

}  // namespace
}  // namespace velmora::decoder::per_scale
