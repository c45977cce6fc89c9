// The per-frame entry: output classification, routing, limits and the decoders' results.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "decode_util.hpp"
#include "test_util.hpp"
#include "velmora/decoder/merge.hpp"

namespace velmora::decoder {
namespace {

using testing::json_builder;
using testing::make_tensor;
using testing::outcome;
using testing::pointers;
using tensor::Shape;
using tensor::TensorDyn;

// An end-to-end class value, used to check which label a non-numeric class slot receives.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reports the build error, together with the config that caused it, when the build fails.
Decoder build(const std::string& config, float threshold = 0.25f, std::uint64_t max_det = 300) {
    auto b = json_builder(config);
    b.score_threshold = threshold;
    b.max_det = max_det;
    auto d = build_decoder(std::move(b));
    EXPECT_TRUE(d.has_value()) << config << ": " << outcome(d);
    return std::move(*d);
}

/// A [4 + classes, n] class-major output: anchor a at (20a + 10, 10), 8 x 8, best class a % classes
/// with score 0.3 + a / 1000.
std::vector<float> yolo_output(std::uint64_t classes, std::uint64_t n, std::uint64_t extra_rows = 0) {
    // Extra rows follow the class rows, as coefficient rows do in a segmentation output. Each
    // holds a * 100 + e, so a test can tell which anchor a coefficient row came from.
    const std::uint64_t rows = 4 + classes + extra_rows;
    std::vector<float> v(rows * n, 0.0f);
    for (std::uint64_t a = 0; a < n; ++a) {
        v[0 * n + a] = 20.0f * static_cast<float>(a) + 10.0f;
        v[1 * n + a] = 10.0f;
        v[2 * n + a] = 8.0f;
        v[3 * n + a] = 8.0f;
        // Only one class row per anchor is non-zero. For example, anchor 5 with 80 classes scores
        // 0.305 in class row 5, at buffer row 9.
        v[(4 + a % classes) * n + a] = 0.3f + static_cast<float>(a) / 1000.0f;
        for (std::uint64_t e = 0; e < extra_rows; ++e) v[(4 + classes + e) * n + a] = static_cast<float>(a * 100 + e);
    }
    return v;
}

// The element types of the outputs choose a float or a quantized route. I32 is set aside beside
// f32 but refused beside f64, and U8 mixed with f32 is refused. Integer types may mix, but U64 has
// no quantized path. Either route still needs a tensor whose shape equals the configured [1, 6,
// 4].
TEST(DecodeProto, OutputClassification) {
    const Decoder d = build(R"({"outputs":[{"type":"detection","shape":[1,6,4]}]})");
    struct Case {
        const char* label;
        std::vector<TensorDyn> outputs;
        std::string expected;
    };
    std::vector<Case> cases;
    auto add = [&](const char* label, std::vector<TensorDyn> outputs, std::string expected) {
        cases.push_back(Case{label, std::move(outputs), std::move(expected)});
    };
    std::vector<TensorDyn> v;
    add("no outputs", {}, R"(InvalidConfig("no outputs"))");
    v.clear();
    v.push_back(make_tensor<std::int32_t>({2}));
    v.push_back(make_tensor<float>({1, 6, 4}));
    v.push_back(make_tensor<float>({1, 6, 4}));
    add("I32 is left out of the f32 class", std::move(v), "ok");
    v.clear();
    v.push_back(make_tensor<float>({1, 6, 4}));
    v.push_back(make_tensor<std::int32_t>({2}));
    add("F32 then I32", std::move(v), "ok");
    v.clear();
    v.push_back(make_tensor<float>({1, 6, 4}));
    v.push_back(make_tensor<std::uint8_t>({2}));
    add("F32 with U8", std::move(v), R"(InvalidConfig("mixed tensor types: expected f32, got U8"))");
    v.clear();
    v.push_back(make_tensor<double>({1, 6, 4}));
    v.push_back(make_tensor<std::int32_t>({2}));
    add("F64 refuses I32", std::move(v), R"(InvalidConfig("mixed tensor types: expected f64, got I32"))");
    v.clear();
    v.push_back(make_tensor<std::int8_t>({1, 6, 4}));
    v.push_back(make_tensor<std::uint64_t>({2}));
    add("U64 among integers", std::move(v), R"(InvalidConfig("unsupported tensor dtype for quantized decode: U64"))");
    v.clear();
    v.push_back(make_tensor<std::int32_t>({2}));
    v.push_back(make_tensor<std::int8_t>({1, 6, 4}));
    add("mixed integer types take the quantized routing", std::move(v), "ok");
    v.clear();
    v.push_back(make_tensor<std::int16_t>({1, 6, 5}));
    add("no integer output of the configured shape", std::move(v),
        R"(InvalidShape("Did not find output with shape [1, 6, 4]"))");
    v.clear();
    v.push_back(make_tensor<float>({1, 6, 5}));
    add("no output of the configured shape", std::move(v), R"(InvalidShape("Did not find output with shape [1, 6, 4]"))");
    for (const Case& c : cases) {
        std::vector<DetectBox> out(2);
        EXPECT_EQ(outcome(d.decode_proto(pointers(c.outputs), out)), c.expected) << c.label;
    }
}

// Every route starts from seven stale boxes labelled 99 and must replace them, not append to them.
// All 40 anchors score from 0.3 to 0.339, above 0.25, and sit 20 apart with width 8, so none
// overlap. The result is therefore 5 boxes for max_det 5 and 40 for max_det 1000.
TEST(DecodeProto, EveryRouteKeepsMaxDetAndReplacesStaleDetections) {
    const std::uint64_t n = 40;
    struct Route {
        const char* label;
        std::string config;
        std::vector<TensorDyn> outputs;
    };
    std::vector<Route> routes;
    {
        std::vector<TensorDyn> o;
        o.push_back(make_tensor<float>({1, 84, n}, yolo_output(80, n)));
        routes.push_back({"flat", R"({"outputs":[{"type":"detection","shape":[1,84,40]}]})", std::move(o)});
    }
    {
        const auto flat = yolo_output(80, n);
        // Splits the flat buffer after row 4. The first 4 × n values are the box rows and the rest
        // are the 80 class rows, each still laid out as [rows, n].
        std::vector<float> boxes(flat.begin(), flat.begin() + 4 * n), scores(flat.begin() + 4 * n, flat.end());
        std::vector<TensorDyn> o;
        // Scores are pushed before boxes to show that binding follows shape, not tensor order.
        o.push_back(make_tensor<float>({1, 80, n}, scores));
        o.push_back(make_tensor<float>({1, 4, n}, boxes));
        routes.push_back({"split, scores first",
                          R"({"outputs":[{"type":"boxes","shape":[1,4,40]},{"type":"scores","shape":[1,80,40]}]})",
                          std::move(o)});
    }
    {
        std::vector<TensorDyn> o;
        // 116 rows are 4 box rows, 80 class rows and 32 coefficient rows, one per prototype
        // channel in [1, 2, 2, 32].
        o.push_back(make_tensor<float>({1, 116, n}, yolo_output(80, n, 32)));
        o.push_back(make_tensor<float>({1, 2, 2, 32}));
        routes.push_back({"segmentation",
                          R"({"outputs":[{"type":"detection","shape":[1,116,40]},{"type":"protos","shape":[1,2,2,32]}]})",
                          std::move(o)});
    }
    {
        // Row 0 is x1 = a, row 2 is x2 = a + 1, row 3 is y2 = 1, and row 4 is score 0.5. Row 1
        // (y1) and row 5 (class) stay 0, so each box is 1 × 1 and all 40 pass the threshold.
        std::vector<float> e2e(6 * n);
        for (std::uint64_t a = 0; a < n; ++a) {
            e2e[0 * n + a] = static_cast<float>(a);
            e2e[2 * n + a] = static_cast<float>(a) + 1;
            e2e[3 * n + a] = 1;
            e2e[4 * n + a] = 0.5f;
        }
        std::vector<TensorDyn> o;
        o.push_back(make_tensor<float>({1, 6, n}, e2e));
        routes.push_back({"end-to-end",
                          R"({"outputs":[{"type":"detection","shape":[1,6,40]}],"decoder_version":"yolo26"})",
                          std::move(o)});
    }
    for (Route& r : routes) {
        for (const std::uint64_t max_det : {5u, 1000u}) {
            const Decoder d = build(r.config, 0.25f, max_det);
            std::vector<DetectBox> out(7, DetectBox{BoundingBox{9, 9, 9, 9}, 9.0f, 99});
            auto result = d.decode_proto(pointers(r.outputs), out);
            ASSERT_TRUE(result.has_value()) << r.label << ": " << outcome(result);
            EXPECT_EQ(out.size(), std::min<std::uint64_t>(max_det, n)) << r.label << " max_det " << max_det;
            for (const DetectBox& b : out) EXPECT_NE(b.label, 99u) << r.label;
        }
    }
    // The two split orders and the flat layout give the same detections.
    const Decoder flat = build(routes[0].config);
    const Decoder split = build(routes[1].config);
    std::vector<DetectBox> a, b;
    ASSERT_TRUE(flat.decode_proto(pointers(routes[0].outputs), a).has_value());
    ASSERT_TRUE(split.decode_proto(pointers(routes[1].outputs), b).has_value());
    // Reversing puts the boxes tensor first; binding by shape must still give the same detections.
    std::reverse(routes[1].outputs.begin(), routes[1].outputs.end());
    std::vector<DetectBox> c;
    ASSERT_TRUE(split.decode_proto(pointers(routes[1].outputs), c).has_value());
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
}

TEST(DecodeProto, HalfAndDoubleOutputsDecodeLikeSingle) {
    // Values exact in every type: boxes on a 20-pixel grid, scores multiples of 1/64.
    const std::uint64_t n = 30;
    std::vector<float> v((4 + 3) * n, 0.0f);
    for (std::uint64_t a = 0; a < n; ++a) {
        v[a] = 20.0f * static_cast<float>(a) + 10.0f;
        v[n + a] = 10.0f;
        v[2 * n + a] = v[3 * n + a] = 8.0f;
        // Class a % 3 carries the score, so the three classes rotate across anchors.
        v[(4 + a % 3) * n + a] = static_cast<float>(16 + a) / 64.0f;
    }
    std::vector<f16> h;
    std::vector<double> d;
    for (const float x : v) {
        h.push_back(f16::from_f32(x));
        d.push_back(x);
    }
    const Decoder decoder = build(R"({"outputs":[{"type":"detection","shape":[1,7,30]}]})", 0.3f);
    std::vector<std::vector<DetectBox>> results;
    for (int type = 0; type < 3; ++type) {
        std::vector<TensorDyn> o;
        o.push_back(type == 0 ? make_tensor<float>({1, 7, n}, v)
                              : type == 1 ? make_tensor<f16>({1, 7, n}, h) : make_tensor<double>({1, 7, n}, d));
        std::vector<DetectBox> out;
        ASSERT_TRUE(decoder.decode_proto(pointers(o), out).has_value());
        results.push_back(out);
    }
    EXPECT_EQ(results[0].size(), 26u);  // (16 + a) / 64 >= 0.3 from a = 4; the boxes never overlap
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    // The Quillon corner route compares half-precision scores against the threshold rounded to half.
    const std::vector<f16> boxes = {f16::from_f32(0), f16::from_f32(0), f16::from_f32(1), f16::from_f32(1)};
    const std::uint64_t bs[2] = {1, 4}, ss[2] = {1, 1};
    // Each pair is a raw half-precision bit pattern and whether its detection must be kept. The
    // two patterns are adjacent, so they straddle the threshold once it is rounded to half.
    for (const auto& [bits, kept] : std::vector<std::pair<std::uint16_t, bool>>{{0x2E66, true}, {0x2E65, false}}) {
        const std::vector<f16> score = {f16::from_bits(bits)};  // 0.0999755859375 and just below
        std::vector<DetectBox> out;
        decode_quillon_det<f16>(View<f16>::row_major(boxes.data(), bs), View<f16>::row_major(score.data(), ss), 10, out,
                                0.1f, 0.5f);
        EXPECT_EQ(out.size(), kept ? 1u : 0u) << bits;
    }
    // A default Decoder forced to PerScale shows that decode_proto refuses that kind with an
    // Internal error instead of dispatching it.
    Decoder per_scale;
    per_scale.model_type.kind = ModelType::Kind::PerScale;
    std::vector<TensorDyn> o;
    o.push_back(make_tensor<float>({1}));
    std::vector<DetectBox> out;
    EXPECT_EQ(outcome(per_scale.decode_proto(pointers(o), out)),
              R"(Internal("per-scale path must be intercepted before ModelType dispatch"))");
}

// With normalized false, the corners are divided by the input size: 13 / 640 = 0.0203125 and 100 /
// 480 = 0.2083333, matching the floats below. With normalized true or absent, the corners stay as
// given.
TEST(DecodeProto, PixelBoxesAreNormalisedByTheInputSize) {
    // One anchor whose corner x is 13 and y 100 (centre 17, 104, size 8 x 8).
    const std::vector<float> v = {17, 104, 8, 8, 0.9f};
    std::vector<TensorDyn> o;
    o.push_back(make_tensor<float>({1, 5, 1}, v));
    struct Case {
        const char* normalized;
        float x1, y1;
    };
    for (const Case& c : std::vector<Case>{{R"(,"normalized":false)", 0.020312501f, 0.20833334f},
                                           {R"(,"normalized":true)", 13.0f, 100.0f},
                                           {"", 13.0f, 100.0f}}) {
        auto b = json_builder(std::string(R"({"outputs":[{"type":"detection","shape":[1,5,1])") + c.normalized + "}]}");
        b.input_size = InputSize{640, 480};
        auto d = build_decoder(std::move(b));
        ASSERT_TRUE(d.has_value());
        std::vector<DetectBox> out;
        ASSERT_TRUE(d->decode_proto(pointers(o), out).has_value());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bbox.xmin, c.x1) << c.normalized;
        EXPECT_EQ(out[0].bbox.ymin, c.y1) << c.normalized;
    }
}

// Prototypes come back as NHWC [4, 5, 3], and the loop checks output (h, w, c) against input (c,
// h, w). For h = 1, w = 2, c = 2, output index (1 × 5 + 2) × 3 + 2 = 23 must equal input index (2
// × 4 + 1) × 5 + 2 = 47.
TEST(DecodeProto, SegmentationOutputsAndChannelFirstPrototypes) {
    // 2 classes, 3 prototypes, 4 anchors; protos stored [1, 3, 4, 5] (channels first, no dshape).
    const std::uint64_t n = 4;
    std::vector<TensorDyn> o;
    // 9 rows are 4 box rows, 2 class rows and 3 coefficient rows, one per prototype channel.
    o.push_back(make_tensor<float>({1, 9, n}, yolo_output(2, n, 3)));
    std::vector<float> protos(3 * 4 * 5);
    for (std::size_t i = 0; i < protos.size(); ++i) protos[i] = static_cast<float>(i);
    o.push_back(make_tensor<float>({1, 3, 4, 5}, protos));
    auto b = json_builder(R"({"outputs":[{"type":"detection","shape":[1,9,4]},{"type":"protos","shape":[1,3,4,5]}]})");
    b.score_threshold = 0.25f;
    auto d = build_decoder(std::move(b));
    ASSERT_TRUE(d.has_value());
    std::vector<DetectBox> out;
    auto result = d->decode_proto(pointers(o), out);
    ASSERT_TRUE(result.has_value() && result->has_value()) << outcome(result);
    const ProtoData& pd = **result;
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(pd.layout, ProtoLayout::Nhwc);
    ASSERT_EQ(std::vector<std::uint64_t>(pd.protos.shape().begin(), pd.protos.shape().end()),
              (std::vector<std::uint64_t>{4, 5, 3}));
    auto pm = pd.protos.get<float>()->map_read();
    const auto ps = pm->as_slice();
    for (std::uint64_t h = 0; h < 4; ++h) {
        for (std::uint64_t w = 0; w < 5; ++w) {
            for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ(ps[(h * 5 + w) * 3 + c], protos[(c * 4 + h) * 5 + w]);
        }
    }
    // Row k of the coefficients belongs to detection k: the extra rows hold anchor * 100 + e.
    auto cm = pd.mask_coefficients.get<float>()->map_read();
    const auto cs = cm->as_slice();
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Centre x is 20a + 10 and the half-width is 4, so xmin + 4 - 10 = 20a recovers the
        // anchor.
        const float anchor = (out[k].bbox.xmin + 4.0f - 10.0f) / 20.0f;
        for (std::size_t e = 0; e < 3; ++e) EXPECT_EQ(cs[k * 3 + e], anchor * 100.0f + static_cast<float>(e));
    }
    // No candidate: an empty vector and [0, P] coefficients.
    auto high = json_builder(R"({"outputs":[{"type":"detection","shape":[1,9,4]},{"type":"protos","shape":[1,3,4,5]}]})");
    high.score_threshold = 0.99f;
    // 0.99 is above every score (at most 0.303), so out, reused from above, must be emptied.
    auto none = build_decoder(std::move(high))->decode_proto(pointers(o), out);
    ASSERT_TRUE(none.has_value() && none->has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(std::vector<std::uint64_t>((*none)->mask_coefficients.shape().begin(),
                                         (*none)->mask_coefficients.shape().end()),
              (std::vector<std::uint64_t>{0, 3}));
}

TEST(DecodeProto, EndToEndLabels) {
    // Slots with class values 2.7, 2.5, -1 and NaN.
    const std::vector<float> classes = {2.7f, 2.5f, -1.0f, kNaN};
    std::vector<float> det(6 * 4, 0.0f), seg(7 * 4, 0.0f);
    for (std::size_t a = 0; a < 4; ++a) {
        det[4 * 4 + a] = seg[4 * 4 + a] = 0.9f;
        det[5 * 4 + a] = seg[5 * 4 + a] = classes[a];
    }
    const std::uint64_t ds[2] = {6, 4}, ss[2] = {7, 4}, ps[3] = {1, 1, 1};
    const float proto = 1.0f;
    std::vector<DetectBox> out;
    ASSERT_TRUE(decode_yolo_end_to_end_det<float>(View<float>::row_major(det.data(), ds), 300, out, 0.5f).has_value());
    std::vector<std::uint64_t> labels;
    for (const auto& b : out) labels.push_back(b.label);
    // The detection route is expected to give label 2 for both 2.7 and 2.5, and 0 for -1 and NaN.
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{2, 2, 0, 0}));
    ASSERT_TRUE(decode_yolo_end_to_end_segdet<float>(View<float>::row_major(seg.data(), ss),
                                                     View<float>::row_major(&proto, ps), 300, out, 0.5f)
                    .has_value());
    labels.clear();
    for (const auto& b : out) labels.push_back(b.label);
    // The segmentation output has a seventh row for its single prototype coefficient, and its
    // expected labels for the same class values are 3, 3, 0, 0.
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{3, 3, 0, 0}));
    const std::uint64_t five[2] = {5, 4};
    // A five-row output is refused, with the row count in the message.
    EXPECT_EQ(outcome(decode_yolo_end_to_end_det<float>(View<float>::row_major(det.data(), five), 300, out, 0.5f)),
              R"(InvalidShape("End-to-end detection output requires at least 6 rows, got 5"))");
}

TEST(DecodeProto, QuillonLevels) {
    // All-zero 2 x 2 level, one anchor (0.5, 0.25), one class: every logistic value is 0.49956918.
    const std::string level = R"({"type":"detection","decoder":"quillon","anchors":[[0.5,0.25]],"shape":[1,2,2,6]})";
    const Decoder d = build(R"({"outputs":[)" + level + "]}", 0.25f);
    std::vector<TensorDyn> o;
    o.push_back(make_tensor<float>({1, 2, 2, 6}));
    std::vector<DetectBox> out;
    ASSERT_TRUE(d.decode_proto(pointers(o), out).has_value());
    // With uniform input, the four cells of the 2 × 2 level each give one detection at the same
    // score.
    ASSERT_EQ(out.size(), 4u);
    // The boxes differ only in position, so the cell in the right column and top row is picked by
    // its corner.
    const auto cell = std::find_if(out.begin(), out.end(), [](const DetectBox& b) {
        return b.bbox.xmin > 0.4f && b.bbox.ymin < 0.2f;
    });
    ASSERT_NE(cell, out.end());
    EXPECT_EQ(cell->score, 0.49956918f);
    EXPECT_EQ(cell->bbox.xmax - cell->bbox.xmin, 0.49913871f);
    EXPECT_EQ((cell->bbox.xmin + cell->bbox.xmax) * 0.5f, 0.74956918f);
    // Two levels of equal shape bind two different outputs: the second output's detection is found.
    const Decoder two = build(R"({"outputs":[)" + level + "," + level + "]}", 0.6f);
    // -10 everywhere else keeps every other cell far below the 0.6 threshold.
    std::vector<float> hot(2 * 2 * 6, -10.0f);
    hot[4] = 10.0f;  // cell (0, 0) objectness
    std::vector<TensorDyn> levels;
    levels.push_back(make_tensor<float>({1, 2, 2, 6}, std::vector<float>(24, -10.0f)));
    levels.push_back(make_tensor<float>({1, 2, 2, 6}, hot));
    ASSERT_TRUE(two.decode_proto(pointers(levels), out).has_value());
    EXPECT_EQ(out.size(), 1u);
}

// A scores output with two children is rebuilt from separate tensors and joined along the class
// axis into [1, 4, 3]. Child a is uint8, dequantized as (q - 128) × 0.5, so 255 gives 63.5 and 0
// gives -64. Child b is float and passes through unchanged.
TEST(MergeOutputs, JoinsConvertsAndRearranges) {
    const std::string doc =
        R"({"schema_version":2,"outputs":[{"name":"sc","type":"scores","shape":[1,4,3],)"
        R"("dshape":[["batch",1],["num_classes",4],["num_boxes",3]],"outputs":[)"
        R"({"name":"a","shape":[1,2,3],"dtype":"uint8","quantization":{"scale":0.5,"zero_point":128}},)"
        R"({"name":"b","shape":[1,2,3],"dtype":"float32"}]},{"name":"bx","type":"boxes","shape":[1,4,3]}]})";
    auto schema = parse_decoder_config(testing::json(doc));
    ASSERT_TRUE(schema.has_value()) << outcome(schema);
    auto program = build_merge_program(schema->outputs);
    ASSERT_TRUE(program.has_value()) << outcome(program);
    std::vector<TensorDyn> t;
    t.push_back(make_tensor<float>({1, 3, 4}, std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));  // boxes stored [1, 3, 4]
    t.push_back(make_tensor<std::uint8_t>({1, 2, 3}, std::vector<std::uint8_t>{128, 255, 0, 130, 129, 127}));
    t.push_back(make_tensor<float>({1, 2, 3}, std::vector<float>{7, 8, 9, 10, 11, 12}));
    auto merged = merge_outputs(*program, pointers(t));
    ASSERT_TRUE(merged.has_value()) << outcome(merged);
    ASSERT_EQ(merged->size(), 2u);
    EXPECT_EQ((*merged)[0].shape, (std::vector<std::uint64_t>{1, 4, 3}));
    EXPECT_EQ((*merged)[0].values, (std::vector<float>{0, 63.5f, -64, 1, 0.5f, -0.5f, 7, 8, 9, 10, 11, 12}));
    // The boxes tensor stored [1, 3, 4] binds by permutation and comes out transposed.
    EXPECT_EQ((*merged)[1].values, (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    // Children given the other way round swap halves; a tensor is never bound twice.
    std::swap(t[1], t[2]);
    auto swapped = merge_outputs(*program, pointers(t));
    ASSERT_TRUE(swapped.has_value());
    // The uint8 tensor now binds to float child b, which has no quantization, so its raw values
    // such as 128 and 255 pass through unscaled.
    EXPECT_EQ((*swapped)[0].values, (std::vector<float>{7, 8, 9, 10, 11, 12, 128, 255, 0, 130, 129, 127}));
    std::vector<TensorDyn> only_one;
    only_one.push_back(make_tensor<float>({1, 2, 3}));
    // The single [1, 2, 3] tensor binds to the first child, leaving nothing for the second, which
    // is the child named in the error.
    EXPECT_EQ(outcome(merge_outputs(*program, pointers(only_one))),
              "InvalidShape(\"no remaining input tensor matches shape [1, 2, 3] (tried exact match and element-count + "
              "permutation; already bound tensors are excluded)\")");
    // A child declared float with an empty scale list that arrives as integers is refused, not
    // turned into zeros.
    auto empty_scale = parse_decoder_config(testing::json(
        R"({"schema_version":2,"outputs":[{"name":"sc","type":"scores","shape":[1,2,3],"dshape":[["batch",1],["num_classes",2],["num_boxes",3]],)"
        R"("outputs":[{"name":"a","shape":[1,2,3],"dtype":"float32","quantization":{"scale":[]}}]}]})"));
    ASSERT_TRUE(empty_scale.has_value());
    auto empty_program = build_merge_program(empty_scale->outputs);
    ASSERT_TRUE(empty_program.has_value());
    std::vector<TensorDyn> ints;
    ints.push_back(make_tensor<std::uint8_t>({1, 2, 3}));
    EXPECT_EQ(outcome(merge_outputs(*empty_program, pointers(ints))),
              "InvalidConfig(\"merge: integer tensor of shape [1, 2, 3] has a quantization with an empty `scale` list; "
              "give one scale\")");
    std::vector<TensorDyn> wide;
    wide.push_back(make_tensor<std::int64_t>({1, 2, 3}));
    // An integer width outside the supported set is refused with NotSupported, not InvalidConfig.
    EXPECT_EQ(outcome(merge_outputs(*program, pointers(wide))), R"(NotSupported("merge: unsupported tensor dtype I64"))");
}

}  // namespace
}  // namespace velmora::decoder
