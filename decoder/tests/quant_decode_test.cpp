// Whole decodes of integer outputs: the quantized routes against the floating-point routes over the
// dequantized tensors, for every element-type pair, and the routes' own rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <tuple>

#include "decode_util.hpp"
#include "test_util.hpp"
#include "velmora/decoder/proto.hpp"

namespace velmora::decoder {
namespace {

using tensor::TensorDyn;
using testing::make_tensor;
using testing::pointers;

using IntegerTypes = std::tuple<std::int8_t, std::uint8_t, std::int32_t, std::uint32_t, std::int16_t, std::uint16_t>;

template <std::size_t I>
using TypeAt = std::tuple_element_t<I, IntegerTypes>;

/// Calls `f.template operator()<I>()` for I = 0..5.
template <class F>
void for_each_index(F&& f) {
    // An immediately invoked templated lambda folds over the comma operator, so f runs for 0
    // through 5 in order. f must be a lambda with an explicit template parameter list.
    [&]<std::size_t... I>(std::index_sequence<I...>) { (f.template operator()<I>(), ...); }(std::make_index_sequence<6>{});
}

/// Every type's quantization stands for the same real values: code = zero_point + k x step, real
/// = k / 128, so the dequantized tensors (and their float decode) are equal whatever the type, and
/// every step of both routes is exact.
template <class T>
struct Quant {
    // A step of 1 code per k for 8-bit types, 32 for 16-bit types and 8192 for 32-bit types.
    static constexpr std::int64_t step = sizeof(T) == 1 ? 1 : sizeof(T) == 2 ? 32 : 8192;
    // code() checks that zero_point + k × step stays inside T for each k a test uses.
    static constexpr std::int32_t zero_point = std::is_signed_v<T> ? (sizeof(T) == 1 ? -100 : sizeof(T) == 2 ? -20000 : -1000000)
                                                                   : (sizeof(T) == 1 ? 10 : sizeof(T) == 2 ? 1000 : 100000);
    // The scale is 2^-7 / step, so one k is exactly 1/128. For uint16: k = 120 gives code 1000 +
    // 3840 = 4840, and (4840 − 1000) × 2^-7 / 32 = 120/128. Every factor is a power of two or a
    // small integer, so no rounding happens.
    static float scale() { return 0.0078125f / static_cast<float>(step); }
    static std::string json() {
        char buf[64];
        // 17 significant digits, so the scale read back from the JSON is the same float.
        std::snprintf(buf, sizeof buf, "[%.17g,%d]", static_cast<double>(scale()), zero_point);
        return buf;
    }
    static T code(int k) {
        // The product is formed in 64 bits, so the range check sees the true code before the
        // narrowing cast.
        const std::int64_t c = zero_point + k * step;
        EXPECT_TRUE(c >= std::numeric_limits<T>::min() && c <= std::numeric_limits<T>::max()) << "code out of range";
        return static_cast<T>(c);
    }
};

/// An output as small integers k: its float tensor holds k / 128, its integer tensor of type T the
/// codes of k.
struct Levels {
    tensor::Shape shape;
    // The small integers, row-major in the order of shape.
    std::vector<int> k;

    TensorDyn as_float() const {
        std::vector<float> v;
        for (const int x : k) v.push_back(static_cast<float>(x) / 128.0f);
        return make_tensor<float>(shape, v);
    }
    template <class T>
    TensorDyn as() const {
        std::vector<T> v;
        for (const int x : k) v.push_back(Quant<T>::code(x));
        return make_tensor<T>(shape, v);
    }
};

/// [1, rows, n] rows: first `boxes` rows of boxes (centre form unless `corners`), then `scores`
/// score rows (k 1..120), then `coefs` coefficient rows (k -10..100).
Levels rows_output(std::uint64_t boxes, std::uint64_t scores, std::uint64_t coefs, std::uint64_t n, std::mt19937& rng) {
    // Values go row-major, all n anchors of row 0 first. Rows 0 and 1 draw from 20..200, and any
    // further box rows draw from 5..40.
    Levels l{{1, boxes + scores + coefs, n}, {}};
    std::uniform_int_distribution<int> centre(20, 200), size(5, 40), score(1, 120), coef(-10, 100);
    for (std::uint64_t r = 0; r < boxes; ++r) {
        for (std::uint64_t a = 0; a < n; ++a) l.k.push_back(r < 2 ? centre(rng) : size(rng));
    }
    for (std::uint64_t r = 0; r < scores * n; ++r) l.k.push_back(score(rng));
    for (std::uint64_t r = 0; r < coefs * n; ++r) l.k.push_back(coef(rng));
    return l;
}

Levels protos_output(std::mt19937& rng) {
    // 1 × 4 × 4 × 3 = 48 coefficient-range values.
    Levels l{{1, 4, 4, 3}, {}};
    std::uniform_int_distribution<int> coef(-10, 100);
    for (int i = 0; i < 48; ++i) l.k.push_back(coef(rng));
    return l;
}

// Score threshold 0 and pre_nms_top_k 0, so the results depend only on suppression and max_det 20.
// A build failure is reported with the outputs JSON.
Decoder decoder_for(const std::string& outputs, std::uint8_t nms = 1) {
    auto b = testing::json_builder(R"({"outputs":[)" + outputs + "]}");
    b.score_threshold = 0.0f;
    b.iou_threshold = 0.5f;
    b.max_det = 20;
    b.pre_nms_top_k = 0;
    b.nms_override = nms;
    auto d = build_decoder(std::move(b));
    EXPECT_TRUE(d.has_value()) << outputs << ": " << (d ? "" : d.error().display());
    return std::move(*d);
}

// Joins one output record. extra is spliced in before the closing brace, so it must begin with a
// comma.
std::string record(const char* type, const tensor::Shape& shape, const std::string& quant, const char* extra = "") {
    std::string s = std::string(R"({"type":")") + type + R"(","shape":)" + format_shape(Shape(shape.begin(), shape.end())) +
                    R"(,"quantization":)" + quant + extra + "}";
    return s;
}

/// The real values of a coefficient or prototype tensor (int8 and int16 through their attached
/// quantization).
std::vector<float> real_values(const TensorDyn& t, float* step = nullptr) {
    // Float tensors are copied as they are. Int8 and int16 tensors are dequantized with their
    // first scale and zero point, which default to 1 and 0. Any other element type yields an empty
    // vector. step receives the scale used.
    std::vector<float> r;
    auto dequant = [&]<class T>(const tensor::Tensor<T>& x) {
        const auto* q = x.quantization();
        const float s = q ? q->scale[0] : 1.0f;
        const float z = q && q->zero_point ? static_cast<float>((*q->zero_point)[0]) : 0.0f;
        if (step != nullptr) *step = s;
        auto map = x.map_read();
        for (const T v : map->as_slice()) {
            if constexpr (std::is_same_v<T, float>) {
                r.push_back(v);
            } else {
                r.push_back((static_cast<float>(v) - z) * s);
            }
        }
    };
    if (auto* a = t.get<float>()) dequant(*a);
    if (auto* a = t.get<std::int8_t>()) dequant(*a);
    if (auto* a = t.get<std::int16_t>()) dequant(*a);
    return r;
}

struct Decoded {
    std::vector<DetectBox> boxes;
    std::optional<ProtoData> proto;
};

// Pushes the tensors in argument order, which is also the order the decoder sees them.
template <class... Ts>
Decoded decode(const Decoder& d, Ts&&... tensors) {
    std::vector<TensorDyn> outputs;
    (outputs.push_back(std::forward<Ts>(tensors)), ...);
    Decoded r;
    r.boxes.resize(3);  // stale detections are replaced
    auto result = d.decode_proto(pointers(outputs), r.boxes);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    // proto is set only when decode_proto succeeds and returns a value.
    if (result && *result) r.proto = std::move(**result);
    return r;
}

// Boxes must match exactly, and coefficients as real values exactly. Prototypes are compared
// within half the quantized side's step.
void expect_same(const Decoded& quant, const Decoded& ref, const std::string& what) {
    ASSERT_EQ(quant.boxes.size(), ref.boxes.size()) << what;
    // More than 3 reference detections, so the check covers more than the stale entries decode()
    // put in.
    EXPECT_GT(ref.boxes.size(), 3u) << what;
    for (std::size_t k = 0; k < ref.boxes.size(); ++k) {
        EXPECT_EQ(quant.boxes[k], ref.boxes[k]) << what << " detection " << k;
    }
    ASSERT_EQ(quant.proto.has_value(), ref.proto.has_value()) << what;
    if (!ref.proto) return;
    EXPECT_EQ(real_values(quant.proto->mask_coefficients), real_values(ref.proto->mask_coefficients)) << what;
    float step = 0;
    const auto q = real_values(quant.proto->protos, &step);
    const auto f = real_values(ref.proto->protos);
    ASSERT_EQ(q.size(), f.size()) << what;
    // Prototypes of other types than int8 are requantized into int8 codes: within half a code.
    for (std::size_t k = 0; k < q.size(); ++k) EXPECT_LE(std::fabs(q[k] - f[k]), step * 0.50001f + 1e-6f) << what;
}

TEST(QuantDecode, DetectionRoutesEqualFloatDecodeOfTheDequantizedTensorsForEveryPair) {
    std::mt19937 rng(21);
    // 64 anchors and 5 classes. The flat output has 4 box rows and 5 score rows, giving a shape of
    // [1, 9, 64].
    const std::uint64_t n = 64, classes = 5;
    const Levels flat = rows_output(4, classes, 0, n, rng);
    const Levels boxes = rows_output(4, 0, 0, n, rng);
    const Levels scores = rows_output(0, classes, 0, n, rng);
    // Quillon: boxes [1, n, 1, 4] as corners, scores [1, n, classes].
    Levels qboxes{{1, n, 1, 4}, {}}, qscores{{1, n, classes}, {}};
    std::uniform_int_distribution<int> corner(20, 200), score(1, 120);
    for (std::uint64_t a = 0; a < n; ++a) {
        const int x = corner(rng), y = corner(rng);
        qboxes.k.insert(qboxes.k.end(), {x, y, x + 30, y + 25});
        for (std::uint64_t c = 0; c < classes; ++c) qscores.k.push_back(score(rng));
    }
    // Scale 1 and zero point 0 for the float reference records, whose values are already k / 128.
    const std::string f = "[1.0,0]";
    // The two suppression overrides; each gets its own float reference.
    for (const std::uint8_t nms : {1, 2}) {
        const Decoded ref = decode(decoder_for(record("detection", flat.shape, f), nms), flat.as_float());
        for_each_index([&]<std::size_t I>() {
            using T = TypeAt<I>;
            const Decoder d = decoder_for(record("detection", flat.shape, Quant<T>::json()), nms);
            expect_same(decode(d, flat.as<T>()), ref, "flat " + std::to_string(I));
        });
    }
    const Decoded split_ref = decode(decoder_for(record("boxes", boxes.shape, f) + "," + record("scores", scores.shape, f)),
                                     boxes.as_float(), scores.as_float());
    const std::string q = R"(,"decoder":"quillon")";
    const Decoded quillon_ref =
        decode(decoder_for(record("boxes", qboxes.shape, f, q.c_str()) + "," + record("scores", qscores.shape, f, q.c_str())),
               qboxes.as_float(), qscores.as_float());
    // All 36 box and score type pairs, each against one reference for split and one for quillon.
    for_each_index([&]<std::size_t B>() {
        for_each_index([&]<std::size_t S>() {
            using TB = TypeAt<B>;
            using TS = TypeAt<S>;
            const std::string pair = std::to_string(B) + "," + std::to_string(S);
            const Decoder split = decoder_for(record("boxes", boxes.shape, Quant<TB>::json()) + "," +
                                              record("scores", scores.shape, Quant<TS>::json()));
            expect_same(decode(split, boxes.as<TB>(), scores.as<TS>()), split_ref, "split " + pair);
            const Decoder quillon = decoder_for(record("boxes", qboxes.shape, Quant<TB>::json(), q.c_str()) + "," +
                                                record("scores", qscores.shape, Quant<TS>::json(), q.c_str()));
            // Scores listed first: binding searches the whole list.
            expect_same(decode(quillon, qscores.as<TS>(), qboxes.as<TB>()), quillon_ref, "quillon " + pair);
        });
    });
}

TEST(QuantDecode, SegmentationRoutesEqualFloatDecodeOfTheDequantizedTensorsForEveryPair) {
    std::mt19937 rng(22);
    const std::uint64_t n = 64, classes = 5, p = 3;
    const Levels seg = rows_output(4, classes, p, n, rng);
    const Levels det = rows_output(4, classes, 0, n, rng);
    const Levels boxes = rows_output(4, 0, 0, n, rng);
    const Levels scores = rows_output(0, classes, 0, n, rng);
    const Levels mask = rows_output(0, 0, p, n, rng);
    const Levels protos = protos_output(rng);
    const std::string f = "[1.0,0]";
    const Decoded seg_ref = decode(decoder_for(record("detection", seg.shape, f) + "," + record("protos", protos.shape, f)),
                                   seg.as_float(), protos.as_float());
    const Decoded two_way_ref = decode(decoder_for(record("detection", det.shape, f) + "," +
                                                   record("mask_coefficients", mask.shape, f) + "," +
                                                   record("protos", protos.shape, f)),
                                       det.as_float(), mask.as_float(), protos.as_float());
    const Decoded split_ref =
        decode(decoder_for(record("boxes", boxes.shape, f) + "," + record("scores", scores.shape, f) + "," +
                           record("mask_coefficients", mask.shape, f) + "," + record("protos", protos.shape, f)),
               boxes.as_float(), scores.as_float(), mask.as_float(), protos.as_float());
    // 36 pairs, each checked through three output arrangements.
    for_each_index([&]<std::size_t A>() {
        for_each_index([&]<std::size_t B>() {
            using TA = TypeAt<A>;
            using TB = TypeAt<B>;
            using TC = TypeAt<(A + B) % 6>;
            const std::string pair = std::to_string(A) + "," + std::to_string(B);
            // Detection type A with protos type B.
            const Decoder d1 = decoder_for(record("detection", seg.shape, Quant<TA>::json()) + "," +
                                           record("protos", protos.shape, Quant<TB>::json()));
            // Protos come first in the tensor list here, ahead of the detection tensor.
            expect_same(decode(d1, protos.as<TB>(), seg.as<TA>()), seg_ref, "segdet " + pair);
            // Detection A, mask coefficients B, protos (A + B) mod 6: every coefficient and protos pair.
            const Decoder d2 = decoder_for(record("detection", det.shape, Quant<TA>::json()) + "," +
                                           record("mask_coefficients", mask.shape, Quant<TB>::json()) + "," +
                                           record("protos", protos.shape, Quant<TC>::json()));
            expect_same(decode(d2, det.as<TA>(), mask.as<TB>(), protos.as<TC>()), two_way_ref, "2-way " + pair);
            // Boxes A, scores B, mask coefficients B, protos A.
            const Decoder d3 = decoder_for(record("boxes", boxes.shape, Quant<TA>::json()) + "," +
                                           record("scores", scores.shape, Quant<TB>::json()) + "," +
                                           record("mask_coefficients", mask.shape, Quant<TB>::json()) + "," +
                                           record("protos", protos.shape, Quant<TA>::json()));
            expect_same(decode(d3, boxes.as<TA>(), scores.as<TB>(), mask.as<TB>(), protos.as<TA>()), split_ref,
                        "split segdet " + pair);
        });
    });
}

TEST(QuantDecode, DequantizingRoutesEqualFloatDecode) {
    std::mt19937 rng(23);
    const std::uint64_t n = 40;
    // End-to-end: corners, score, class per slot.
    Levels e2e{{1, 6, n}, {}};
    std::uniform_int_distribution<int> corner(20, 200), score(1, 120), cls(0, 1);
    std::vector<int> rows[6];
    for (std::uint64_t a = 0; a < n; ++a) {
        const int x = corner(rng), y = corner(rng);
        rows[0].push_back(x);
        rows[1].push_back(y);
        rows[2].push_back(x + 20);
        rows[3].push_back(y + 20);
        rows[4].push_back(score(rng));
        // k = 0 or 128, so the class row holds exactly 0.0 or 1.0.
        rows[5].push_back(cls(rng) * 128);
    }
    for (const auto& r : rows) e2e.k.insert(e2e.k.end(), r.begin(), r.end());
    // Quillon per-level output [1, 2, 2, 1 x (5 + 2)].
    Levels level{{1, 2, 2, 7}, {}};
    std::uniform_int_distribution<int> raw(-10, 100);
    for (int i = 0; i < 28; ++i) level.k.push_back(raw(rng));
    const std::string f = "[1.0,0]";
    const std::string e2e_kind = R"(,"decoder_version":"yolo26")";
    // Score threshold 0.2 and max_det 30. Suppression and pre_nms_top_k keep the builder's values.
    auto e2e_decoder = [&](const std::string& quant) {
        auto b = testing::json_builder(R"({"outputs":[)" + record("detection", e2e.shape, quant) + "]" + e2e_kind + "}");
        b.score_threshold = 0.2f;
        b.max_det = 30;
        return std::move(*build_decoder(std::move(b)));
    };
    // One anchor pair, matching the single anchor in the level's last dimension of 7.
    const std::string anchors = R"(,"decoder":"quillon","anchors":[[0.5,0.25]])";
    const Decoded e2e_ref = decode(e2e_decoder(f), e2e.as_float());
    const Decoded quillon_ref = decode(decoder_for(record("detection", level.shape, f, anchors.c_str())),
                                       level.as_float());
    for_each_index([&]<std::size_t I>() {
        using T = TypeAt<I>;
        expect_same(decode(e2e_decoder(Quant<T>::json()), e2e.as<T>()), e2e_ref, "end-to-end " + std::to_string(I));
        const Decoder quillon = decoder_for(record("detection", level.shape, Quant<T>::json(), anchors.c_str()));
        const Decoded got = decode(quillon, level.as<T>());
        ASSERT_EQ(got.boxes.size(), quillon_ref.boxes.size());
        for (std::size_t k = 0; k < got.boxes.size(); ++k) {
            // s x q + (-(z x s)) may differ from (q - z) x s in the last bit before the logistic.
            EXPECT_NEAR(got.boxes[k].score, quillon_ref.boxes[k].score, 1e-6f);
            EXPECT_EQ(got.boxes[k].label, quillon_ref.boxes[k].label);
        }
    });
}

// The same as decoder_for, but with the threshold and max_det given by the caller and
// pre_nms_top_k left at the builder's value.
template <class T>
Decoder built(const std::string& outputs, float score_threshold, std::uint8_t nms = 1, std::uint64_t max_det = 300) {
    auto b = testing::json_builder(R"({"outputs":[)" + outputs + "]}");
    b.score_threshold = score_threshold;
    b.iou_threshold = 0.5f;
    b.max_det = max_det;
    b.nms_override = nms;
    auto d = build_decoder(std::move(b));
    EXPECT_TRUE(d.has_value()) << outputs;
    return std::move(*d);
}

/// One anchor [1, 5, 1] (a box and one class) with the given score code.
template <class T>
std::string one_anchor(const std::string& quant, float threshold, T score, float& kept_score, std::size_t& kept) {
    // Codes 4, 4, 2, 2 fill the box rows, and score is the single class.
    const Decoder d = built<T>(R"({"type":"detection","shape":[1,5,1])" + quant + "}", threshold);
    std::vector<TensorDyn> outputs;
    outputs.push_back(make_tensor<T>({1, 5, 1}, {T{4}, T{4}, T{2}, T{2}, score}));
    // Starts with two stale entries. kept reports the size after decoding, and kept_score the
    // first score, or −1 when nothing is left.
    std::vector<DetectBox> out(2);
    const auto r = d.decode_proto(pointers(outputs), out);
    kept = out.size();
    kept_score = out.empty() ? -1.0f : out[0].score;
    return testing::outcome(r);
}

TEST(QuantDecode, ScoreThresholdInTheScoreType) {
    struct Case {
        const char* what;
        std::function<std::string(float&, std::size_t&)> run;
        std::size_t kept;
        float score;
    };
    // u8 at 1/256: 128 gives exactly 0.5 and is kept, so a score equal to the threshold passes.
    // With the scale 0.001, the threshold 0.5 would be code 500, so it is clamped to 127. Code 127
    // then passes with score 0.127 even though that is below 0.5. For int32: (0 + 4) × 0.25 = 1.0
    // meets the threshold 1.0.
    const std::vector<Case> cases = {
        {"u8 1/256: 128 passes 0.5", [](float& s, std::size_t& k) { return one_anchor<std::uint8_t>(R"(,"quantization":[0.00390625,0])", 0.5f, 128, s, k); }, 1, 0.5f},
        {"u8 1/256: 127 fails 0.5", [](float& s, std::size_t& k) { return one_anchor<std::uint8_t>(R"(,"quantization":[0.00390625,0])", 0.5f, 127, s, k); }, 0, -1.0f},
        {"i8 without quantization: 1 passes 0.25", [](float& s, std::size_t& k) { return one_anchor<std::int8_t>("", 0.25f, 1, s, k); }, 1, 1.0f},
        {"i8 without quantization: 0 fails 0.25", [](float& s, std::size_t& k) { return one_anchor<std::int8_t>("", 0.25f, 0, s, k); }, 0, -1.0f},
        {"i8 zero point -128: -64 passes 0.25", [](float& s, std::size_t& k) { return one_anchor<std::int8_t>(R"(,"quantization":[0.00390625,-128])", 0.25f, -64, s, k); }, 1, 0.25f},
        {"i8 zero point -128: -65 fails 0.25", [](float& s, std::size_t& k) { return one_anchor<std::int8_t>(R"(,"quantization":[0.00390625,-128])", 0.25f, -65, s, k); }, 0, -1.0f},
        {"i8 threshold clamped to 127", [](float& s, std::size_t& k) { return one_anchor<std::int8_t>(R"(,"quantization":[0.001,0])", 0.5f, 127, s, k); }, 1, 0.127f},
        {"i8 126 below the clamped threshold", [](float& s, std::size_t& k) { return one_anchor<std::int8_t>(R"(,"quantization":[0.001,0])", 0.5f, 126, s, k); }, 0, -1.0f},
        {"score 0.5 x 20 - 0.5 x 10", [](float& s, std::size_t& k) { return one_anchor<std::uint8_t>(R"(,"quantization":[0.5,10])", 0.0f, 20, s, k); }, 1, 5.0f},
        {"scale 0: only the largest code, scored 0", [](float& s, std::size_t& k) { return one_anchor<std::uint16_t>(R"(,"quantization":[0.0,0])", 0.0f, 65535, s, k); }, 1, 0.0f},
        {"scale 0: 65534 fails", [](float& s, std::size_t& k) { return one_anchor<std::uint16_t>(R"(,"quantization":[0.0,0])", 0.0f, 65534, s, k); }, 0, -1.0f},
        {"i32 scores take the same route", [](float& s, std::size_t& k) { return one_anchor<std::int32_t>(R"(,"quantization":[0.25,-4])", 1.0f, 0, s, k); }, 1, 1.0f},
    };
    for (const Case& c : cases) {
        float score = 0;
        std::size_t kept = 0;
        // Every case must decode without error; only the kept count and score differ.
        EXPECT_EQ(c.run(score, kept), "ok") << c.what;
        EXPECT_EQ(kept, c.kept) << c.what;
        EXPECT_EQ(score, c.score) << c.what;
    }
}

TEST(QuantDecode, BindingErrorsAndEmptiedVectors) {
    struct Case {
        const char* what;
        Decoder decoder;
        std::vector<TensorDyn> outputs;
        std::string expected;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, Decoder d, std::vector<TensorDyn> outputs, std::string expected) {
        cases.push_back(Case{what, std::move(d), std::move(outputs), std::move(expected)});
    };
    // Both records declare [1, 4, 8], so the shape alone cannot tell them apart.
    const std::string split = R"({"type":"boxes","shape":[1,4,8]},{"type":"scores","shape":[1,4,8]})";
    std::vector<TensorDyn> v;
    v.push_back(make_tensor<std::int16_t>({1, 4, 8}));
    v.push_back(make_tensor<std::uint8_t>({1, 4, 8}));
    // The first record takes the int16 tensor and the second the uint8 one, so boxes and scores
    // may differ in type.
    add("two records of one shape take the next output", built<std::int8_t>(split, 0.5f), std::move(v), "ok");
    v.clear();
    v.push_back(make_tensor<std::int16_t>({1, 4, 8}));
    add("the second record finds no output left", built<std::int8_t>(split, 0.5f), std::move(v),
        R"(InvalidShape("Did not find output with shape [1, 4, 8]"))");
    v.clear();
    v.push_back(make_tensor<std::int8_t>({1, 9, 4}));
    add("end-to-end segmentation with one output names the protos",
        [] {
            auto b = testing::json_builder(
                R"({"outputs":[{"type":"detection","shape":[1,9,4]},{"type":"protos","shape":[1,4,4,3]}],"decoder_version":"yolo26"})");
            auto d = build_decoder(std::move(b));
            EXPECT_TRUE(d.has_value());
            return std::move(*d);
        }(),
        std::move(v), R"(InvalidShape("Did not find output with shape [1, 4, 4, 3]"))");
    v.clear();
    v.push_back(make_tensor<std::int8_t>({1, 6, 4}));
    // The kind is overwritten after building, so decode_proto reaches the ModelType dispatch with
    // a per-scale kind.
    Decoder per_scale = built<std::int8_t>(R"({"type":"detection","shape":[1,6,4]})", 0.5f);
    per_scale.model_type.kind = ModelType::Kind::PerScale;
    add("per-scale", std::move(per_scale), std::move(v),
        R"(Internal("per-scale path must be intercepted before ModelType dispatch"))");
    for (const Case& c : cases) {
        // Three stale entries; every case, including the successful one, must leave out empty.
        std::vector<DetectBox> out(3);
        EXPECT_EQ(testing::outcome(c.decoder.decode_proto(pointers(c.outputs), out)), c.expected) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST(QuantDecode, MaxDetAndQuillonSuppressionMode) {
    // Two overlapping boxes of different classes.
    const std::vector<std::int8_t> flat = {10, 11, 10, 10, 4, 4, 4, 4, 90, 0, 0, 80};  // [1, 6, 2]
    std::vector<TensorDyn> outputs;
    outputs.push_back(make_tensor<std::int8_t>({1, 6, 2}, flat));
    std::vector<DetectBox> out;
    // max_det 0 leaves no detection, even with scores far above the threshold.
    ASSERT_TRUE(built<std::int8_t>(R"({"type":"detection","shape":[1,6,2]})", 0.5f, 2, 0).decode_proto(pointers(outputs), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(built<std::int8_t>(R"({"type":"detection","shape":[1,6,2]})", 0.5f, 2).decode_proto(pointers(outputs), out));
    EXPECT_EQ(out.size(), 2u);  // class-aware: both labels survive
    // Quillon boxes are suppressed across classes whatever the mode.
    const std::string q = R"({"type":"boxes","decoder":"quillon","shape":[1,2,1,4]},{"type":"scores","decoder":"quillon","shape":[1,2,2]})";
    std::vector<TensorDyn> quillon;
    // Corners (0, 0, 10, 10) and (1, 1, 10, 10) overlap by 81 of 100, well over IoU 0.5.
    quillon.push_back(make_tensor<std::uint8_t>({1, 2, 1, 4}, {0, 0, 10, 10, 1, 1, 10, 10}));
    quillon.push_back(make_tensor<std::int16_t>({1, 2, 2}, {90, 0, 0, 80}));
    ASSERT_TRUE(built<std::int8_t>(q, 0.5f, 2).decode_proto(pointers(quillon), out));
    ASSERT_EQ(out.size(), 1u);
    // No quantization, so the kept score is the raw code 90 of the higher-scoring anchor.
    EXPECT_EQ(out[0].score, 90.0f);
    EXPECT_EQ(out[0].bbox, (BoundingBox{0, 0, 10, 10}));
}

TEST(QuantDecode, SegmentationTensorsByType) {
    // [1, 4 + 1, 2] detection, [1, 2, 2] coefficients, protos declared channel first.
    const std::string det = R"({"type":"detection","shape":[1,5,2],"quantization":[0.5,0]})";
    const std::string protos = R"({"type":"protos","shape":[1,2,3,4],"quantization":[0.25,3],)"
                               R"("dshape":[["batch",1],["num_protos",2],["height",3],["width",4]]})";
    auto decoder = [&](const std::string& mask, float threshold) {
        return built<std::int8_t>(det + "," + mask + "," + protos, threshold);
    };
    std::vector<std::int8_t> proto_codes(24);
    for (int k = 0; k < 24; ++k) proto_codes[k] = static_cast<std::int8_t>(k - 12);
    auto frame = [&]<class M, class P>(std::vector<M> mask, std::vector<P> protos_v) {
        std::vector<TensorDyn> o;
        // Scores 200 and 100 at scale 0.5 are 100 and 50, so both anchors pass the threshold 1.0.
        o.push_back(make_tensor<std::uint8_t>({1, 5, 2}, {10, 40, 10, 40, 6, 6, 6, 6, 200, 100}));
        o.push_back(make_tensor<M>({1, 2, 2}, mask));
        o.push_back(make_tensor<P>({1, 2, 3, 4}, protos_v));
        return o;
    };
    std::vector<DetectBox> out;
    // int16 coefficients stay codes with their own quantization; channel-first int8 protos stay so.
    {
        const auto o = frame(std::vector<std::int16_t>{-300, 7, 301, 8}, proto_codes);
        auto r = decoder(R"({"type":"mask_coefficients","shape":[1,2,2],"quantization":[0.125,-2]})", 1.0f)
                     .decode_proto(pointers(o), out);
        ASSERT_TRUE(r && *r);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].score, 100.0f);
        const TensorDyn& m = (*r)->mask_coefficients;
        ASSERT_NE(m.get<std::int16_t>(), nullptr);
        EXPECT_EQ(*m.get<std::int16_t>()->quantization(), tensor::Quantization::per_tensor(0.125f, -2));
        EXPECT_EQ(std::vector<std::int16_t>(m.get<std::int16_t>()->map_read()->as_slice().begin(),
                                            m.get<std::int16_t>()->map_read()->as_slice().end()),
                  (std::vector<std::int16_t>{-300, 301, 7, 8}));
        EXPECT_EQ((*r)->layout, ProtoLayout::Nchw);
        const TensorDyn& p = (*r)->protos;
        EXPECT_EQ(std::vector<std::uint64_t>(p.shape().begin(), p.shape().end()), (std::vector<std::uint64_t>{2, 3, 4}));
        EXPECT_EQ(std::vector<std::int8_t>(p.get<std::int8_t>()->map_read()->as_slice().begin(),
                                           p.get<std::int8_t>()->map_read()->as_slice().end()),
                  proto_codes);
        EXPECT_EQ(*p.get<std::int8_t>()->quantization(), tensor::Quantization::per_tensor(0.25f, 3));
    }
    // uint8 coefficients become f32 real values without quantization; uint8 protos become int8
    // codes shifted with their zero point, laid out height, width, channel.
    {
        std::vector<std::uint8_t> u8_protos(24);
        for (int k = 0; k < 24; ++k) u8_protos[k] = static_cast<std::uint8_t>(200 + k);
        const auto o = frame(std::vector<std::uint8_t>{10, 20, 30, 40}, u8_protos);
        auto r = decoder(R"({"type":"mask_coefficients","shape":[1,2,2],"quantization":[0.5,4]})", 1.0f)
                     .decode_proto(pointers(o), out);
        ASSERT_TRUE(r && *r);
        const TensorDyn& m = (*r)->mask_coefficients;
        ASSERT_NE(m.get<float>(), nullptr);
        EXPECT_EQ(m.get<float>()->quantization(), nullptr);
        // Anchor 0 is (10 − 4) × 0.5 = 3 and (30 − 4) × 0.5 = 13; anchor 1 is 8 and 18.
        EXPECT_EQ(real_values(m), (std::vector<float>{3.0f, 13.0f, 8.0f, 18.0f}));
        EXPECT_EQ((*r)->layout, ProtoLayout::Nhwc);
        const TensorDyn& p = (*r)->protos;
        EXPECT_EQ(std::vector<std::uint64_t>(p.shape().begin(), p.shape().end()), (std::vector<std::uint64_t>{3, 4, 2}));
        // Element (h, w, c) of the channel-first codes, as real values.
        std::vector<float> expected;
        for (int h = 0; h < 3; ++h) {
            for (int w = 0; w < 4; ++w) {
                // The source index is c × 12 + h × 4 + w, from the channel-first [2, 3, 4] layout.
                for (int c = 0; c < 2; ++c) expected.push_back((static_cast<float>(u8_protos[c * 12 + h * 4 + w]) - 3.0f) * 0.25f);
            }
        }
        EXPECT_EQ(real_values(p), expected);
    }
    // Nothing passes: an empty int8 coefficient tensor with the coefficients' quantization and
    // zero prototypes.
    {
        const auto o = frame(std::vector<std::uint16_t>{1, 2, 3, 4}, proto_codes);
        // A threshold of 1000 is above both scores, 100 and 50.
        auto r = decoder(R"({"type":"mask_coefficients","shape":[1,2,2],"quantization":[0.5,4]})", 1000.0f)
                     .decode_proto(pointers(o), out);
        ASSERT_TRUE(r && *r);
        EXPECT_TRUE(out.empty());
        const TensorDyn& m = (*r)->mask_coefficients;
        ASSERT_NE(m.get<std::int8_t>(), nullptr);
        EXPECT_EQ(std::vector<std::uint64_t>(m.shape().begin(), m.shape().end()), (std::vector<std::uint64_t>{0, 2}));
        EXPECT_EQ(*m.get<std::int8_t>()->quantization(), tensor::Quantization::per_tensor(0.5f, 4));
        const auto zeros = real_values((*r)->protos);
        // Code 0 under zero point 3 and scale 0.25 is (0 − 3) × 0.25 = −0.75 in every one of the
        // 24 places.
        EXPECT_EQ(zeros, std::vector<float>(24, -0.75f));
    }
}

TEST(QuantProto, WidenedCoefficientsAndRequantizedPrototypes) {
    // Extracts one coefficient for one kept anchor and returns its real value. The prototype side
    // is a single int8 zero.
    auto one = []<class C>(C code, std::int32_t zp, float scale) {
        const std::vector<C> coefs = {code};
        const std::vector<std::int8_t> protos = {0};
        const std::uint64_t cs[2] = {1, 1}, ps[3] = {1, 1, 1};
        std::vector<DetectBox> out;
        ProtoData d = extract_proto_data_quant<C, std::int8_t>({DetectBoxIndexed{{}, 0}}, View<C>::row_major(coefs.data(), cs),
                                                               zp, View<std::int8_t>::row_major(protos.data(), ps), 0,
                                                               out, scale, 1.0f);
        return real_values(d.mask_coefficients).at(0);
    };
    EXPECT_EQ(one(std::uint8_t{255}, 128, 0.5f), 63.5f);
    EXPECT_EQ(one(std::uint8_t{0}, -128, 0.25f), 32.0f);
    // The code is converted to float before the zero point is subtracted: 16777217 rounds to
    // 16777216, and minus 1 gives 16777215.
    EXPECT_EQ(one(std::int32_t{16777217}, 1, 1.0f), 16777215.0f);
    // 4294967295 has no exact float and rounds up to 4294967296.
    EXPECT_EQ(one(std::uint32_t{4294967295u}, 0, 1.0f), 4294967296.0f);
    EXPECT_EQ(one(std::uint16_t{65535}, 0, 1.0f), 65535.0f);

    // Rows of anchors 7, 2, 7 in that order, read through a column stride.
    std::vector<std::uint8_t> coefs(2 * 8);
    for (std::uint8_t k = 0; k < 16; ++k) coefs[k] = k;  // [P = 2, anchors = 8]
    // The coefficients are stored [2, 8]. Transposed, anchor a reads coefs[a] and coefs[8 + a], so
    // anchor 7 gives 7, 15 and anchor 2 gives 2, 10.
    const std::uint64_t cs[2] = {2, 8};
    const std::vector<std::uint16_t> protos = {0, 65535, 1000, 40000};
    const std::uint64_t ps[3] = {1, 2, 2};
    // out starts with five entries and ends with one per kept anchor, with anchor 7 repeated. Each
    // score equals its anchor index.
    std::vector<DetectBox> out(5);
    std::vector<DetectBoxIndexed> kept;
    for (const std::uint64_t a : {7u, 2u, 7u}) kept.push_back(DetectBoxIndexed{DetectBox{{}, static_cast<float>(a), 0}, a});
    ProtoData d = extract_proto_data_quant<std::uint8_t, std::uint16_t>(
        kept, View<std::uint8_t>::row_major(coefs.data(), cs).transposed(), 0,
        View<std::uint16_t>::row_major(protos.data(), ps), 100, out, 1.0f, 0.5f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].score, 2.0f);
    EXPECT_EQ(real_values(d.mask_coefficients), (std::vector<float>{7, 15, 2, 10, 7, 15}));
    float step = 0;
    const auto real = real_values(d.protos, &step);
    ASSERT_EQ(real.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        // Each requantized value must lie within half an int8 step of the exact real value.
        EXPECT_NEAR(real[k], (static_cast<float>(protos[k]) - 100.0f) * 0.5f, step * 0.5f) << k;
    }
    // Anchor 8 is past the 8 anchor columns, and indexing it must stop on the bounds assertion.
    const auto outside = [&] {
        extract_proto_data_quant<std::uint8_t, std::uint16_t>(
            {DetectBoxIndexed{{}, 8}}, View<std::uint8_t>::row_major(coefs.data(), cs).transposed(), 0,
            View<std::uint16_t>::row_major(protos.data(), ps), 0, out, 1.0f, 1.0f);
    };
    EXPECT_DEATH(outside(), "assertion failed: index < dim");
}

}  // namespace
}  // namespace velmora::decoder
