// The integer-domain kernels: thresholds, candidate extraction, suppression, dequantization.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <tuple>

#include <sys/stat.h>

#include "decode_util.hpp"
#include "test_util.hpp"
#include "velmora/decoder/convert.hpp"
#include "velmora/decoder/quant.hpp"

namespace velmora::decoder {
namespace {

// Quiet NaN is fed in as a threshold, a scale, an IoU limit and a box corner, to pin down what
// each kernel returns when a comparison with it is false.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// The element types in member order.
using IntegerTypes = std::tuple<std::int8_t, std::uint8_t, std::int32_t, std::uint32_t, std::int16_t, std::uint16_t>;

/// Calls `f.template operator()<B, S>()` for all 36 pairs.
template <class F>
void for_each_pair(F&& f) {
    // The outer fold picks the box type B by index I. For each B, the inner fold runs through all
    // six score types J. This makes 6 × 6 instantiations, with B fixed while S varies, both in
    // IntegerTypes order.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ([&]<std::size_t B>() {
            [&]<std::size_t... J>(std::index_sequence<J...>) {
                (f.template operator()<std::tuple_element_t<B, IntegerTypes>, std::tuple_element_t<J, IntegerTypes>>(),
                 ...);
            }(std::make_index_sequence<6>{});
        }.template operator()<I>(), ...);
    }(std::make_index_sequence<6>{});
}
// Calls `f.template operator()<T>()` once for each of the six types in IntegerTypes order.
template <class F>
void for_each_type(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f.template operator()<std::tuple_element_t<I, IntegerTypes>>(), ...);
    }(std::make_index_sequence<6>{});
}

// Floats are compared by bit pattern, so a result of -0 against 0, or a one-ulp rounding
// difference, fails where EXPECT_EQ on floats would not.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Each case gives the code the kernel returns and the code the case expects. Traced: 0.25 /
// (1/256) = 64, and 64 + (-128) = -64. For 0.001, the quotient 0.256 is raised to 1, giving -127,
// so fractional quotients round up.
TEST(QuantThreshold, WorkedValues) {
    const float u8_scale = 1.0f / 255.0f;
    struct Case {
        const char* what;
        std::int64_t got;
        std::int64_t expected;
    };
    // The cases expect these rules. A negative result saturates at the type minimum, and a
    // quotient past the range clamps at the type maximum (0.5 / 0.001 = 500 gives 127). A zero
    // scale of either sign gives the type maximum even for t = -3. A NaN threshold or scale gives
    // 0. An exact quotient such as -16 / 0.25 = -64 is kept. 16777217 becomes 16777216 because f32
    // has only a 24-bit significand.
    const std::vector<Case> cases = {
        {"i8 s=1/256 z=-128 t=0.25", quantize_score_threshold<std::int8_t>(0.25f, 0.00390625f, -128), -64},
        {"i8 s=1/256 z=-128 t=0.001", quantize_score_threshold<std::int8_t>(0.001f, 0.00390625f, -128), -127},
        {"i8 s=1/256 z=-128 t=0", quantize_score_threshold<std::int8_t>(0.0f, 0.00390625f, -128), -128},
        {"u8 s=1/255 t=0.5", quantize_score_threshold<std::uint8_t>(0.5f, u8_scale, 0), 128},
        {"u8 s=1/255 t=0.001", quantize_score_threshold<std::uint8_t>(0.001f, u8_scale, 0), 1},
        {"u8 s=1/255 t=-0.1 saturates", quantize_score_threshold<std::uint8_t>(-0.1f, u8_scale, 0), 0},
        {"u8 s=1/256 t=0.5", quantize_score_threshold<std::uint8_t>(0.5f, 0.00390625f, 0), 128},
        {"i8 unquantized t=0.25", quantize_score_threshold<std::int8_t>(0.25f, 1.0f, 0), 1},
        {"i8 s=0.001 t=0.5 clamps", quantize_score_threshold<std::int8_t>(0.5f, 0.001f, 0), 127},
        {"i8 scale 0", quantize_score_threshold<std::int8_t>(0.9f, 0.0f, 5), 127},
        {"u16 scale -0", quantize_score_threshold<std::uint16_t>(0.9f, -0.0f, 5), 65535},
        {"u8 scale 0", quantize_score_threshold<std::uint8_t>(-3.0f, 0.0f, 0), 255},
        {"i16 NaN threshold", quantize_score_threshold<std::int16_t>(kNaN, 0.5f, 3), 0},
        {"u32 NaN scale", quantize_score_threshold<std::uint32_t>(0.5f, kNaN, 3), 0},
        {"integral quotient not raised", quantize_score_threshold<std::int16_t>(-16.0f, 0.25f, 0), -64},
        {"i32 beyond range", quantize_score_threshold<std::int32_t>(1e30f, 1.0f, 0), 2147483647},
        {"i32 below range", quantize_score_threshold<std::int32_t>(-1e30f, 1.0f, 0), -2147483648LL},
        {"u32 beyond range", quantize_score_threshold<std::uint32_t>(1e30f, 1.0f, 0), 4294967295LL},
        {"i32 zero point rounded to f32", quantize_score_threshold<std::int32_t>(0.0f, 1.0f, 16777217), 16777216},
    };
    // Every case is checked even after a failure, and the label names the failing one.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(QuantThreshold, DequantizedScoreIsScaledCodeMinusScaledZeroPoint) {
    // Traced: -64/256 - (-128)/256 = -0.25 + 0.5 = 0.25, and 20 × 0.5 - 10 × 0.5 = 5.
    EXPECT_EQ(dequantize_score<std::int8_t>(-64, 0.00390625f, -128), 0.25f);
    EXPECT_EQ(dequantize_score<std::uint8_t>(20, 0.5f, 10), 5.0f);
    // s x q - s x z rounds differently from (q - z) x s.
    EXPECT_EQ(bits(dequantize_score<std::uint8_t>(5, 0.1f, 3)), bits(0.199999988f));
    EXPECT_NE(bits(dequantize_score<std::uint8_t>(5, 0.1f, 3)), bits((5.0f - 3.0f) * 0.1f));
    // The code 16777217 is not representable in f32, so it comes back as 16777216.
    EXPECT_EQ(dequantize_score<std::int32_t>(16777217, 1.0f, 0), 16777216.0f);
}

// Wraps v as a 2-D row-major View of shape {n, c} built on v.data(). The kernels below see n rows
// of c elements.
template <class T>
View<T> rows(const std::vector<T>& v, std::uint64_t n, std::uint64_t c) {
    const std::uint64_t shape[2] = {n, c};
    return View<T>::row_major(v.data(), shape);
}

// Each case holds one anchor with one box. The label must be the class with the highest score, a
// tie must go to the highest class index, and the anchor must pass when that score is at or above
// the threshold.
TEST(QuantCandidates, BestClassTiesAndThresholds) {
    struct Case {
        const char* what;
        std::vector<std::int8_t> scores;
        std::int8_t threshold;
        bool kept;
        std::uint64_t label;
    };
    // Classes 3 and 35 both score 90 among 40 classes, so the tie rule must pick 35.
    std::vector<std::int8_t> forty(40, -5);
    forty[3] = 90;
    forty[35] = 90;
    const std::vector<Case> cases = {
        {"ties go to the highest class", {3, 7, 7, -2}, 0, true, 2},
        {"all at the minimum", {-128, -128, -128}, -128, true, 2},
        {"all at the minimum, threshold above", {-128, -128, -128}, -127, false, 0},
        {"maximum equal to the threshold passes", {1, 9, 4}, 9, true, 1},
        {"threshold one above the maximum", {1, 9, 4}, 10, false, 0},
        {"one class", {-7}, -100, true, 0},
        {"40 classes, vector form", forty, 0, true, 35},
    };
    // A single centre-size box; its coordinates do not matter here.
    const std::vector<std::int8_t> box = {10, 20, 4, 6};
    for (const Case& c : cases) {
        const std::uint64_t classes = c.scores.size();
        // Arguments are the score threshold code, boxes N×4, scores N×C, scale 0.5 and zero point
        // 0. With one anchor, the result has either one record or none.
        const auto r = postprocess_boxes_quant<BoxRowForm::CenterSize, std::int8_t, std::int8_t>(
            c.threshold, rows(box, 1, 4), rows(c.scores, 1, classes), 0.5f, 0);
        ASSERT_EQ(r.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_EQ(r[0].label, c.label) << c.what;
        }
        // The same scores strided (one class per row of a class-major array) give the same record.
        const auto strided = postprocess_boxes_quant<BoxRowForm::CenterSize, std::int8_t, std::int8_t>(
            c.threshold, rows(box, 1, 4), rows(c.scores, classes, 1).transposed(), 0.5f, 0);
        EXPECT_EQ(strided, r) << c.what;
    }
    // Unsigned order: 200 beats 100 and passes 150.
    const std::vector<std::uint8_t> u = {200, 100};
    // Both types are 8-bit, but uint8 order must not be read as signed: 200 is above 150. The
    // record's score is the raw code 200, not a dequantized value.
    const auto r = postprocess_boxes_quant<BoxRowForm::CenterSize, std::int8_t, std::uint8_t>(150, rows(box, 1, 4),
                                                                                               rows(u, 1, 2), 1.0f, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].label, 0u);
    EXPECT_EQ(r[0].score, 200);
}

// Each lambda feeds one anchor with score 1 and threshold 0, so the anchor always passes and [0]
// exists. Each returns the decoded box.
TEST(QuantCandidates, BoxArithmetic) {
    struct Case {
        const char* what;
        BoundingBox got;
        BoundingBox expected;
    };
    // Centre-size decoding: (cx - w/2, cy - h/2, cx + w/2, cy + h/2). Traced for {10,20,4,6} at
    // scale 0.5: cx 5, cy 10, w 2, h 3, which gives {4, 8.5, 6, 11.5}.
    auto centre = []<class B>(std::vector<B> v, float scale, std::int32_t zp) {
        const std::vector<std::uint8_t> s = {1};
        return postprocess_boxes_quant<BoxRowForm::CenterSize, B, std::uint8_t>(0, rows(v, 1, 4), rows(s, 1, 1), scale,
                                                                                zp)[0]
            .bbox;
    };
    auto corners = []<class B>(std::vector<B> v, float scale, std::int32_t zp) {
        const std::vector<std::uint8_t> s = {1};
        return postprocess_boxes_quant<BoxRowForm::Corners, B, std::uint8_t>(0, rows(v, 1, 4), rows(s, 1, 1), scale, zp)[0]
            .bbox;
    };
    auto indexed = []<class B>(std::vector<B> v, float scale, std::int32_t zp) {
        const std::vector<std::uint8_t> s = {1};
        // The indexed route decodes centre-size rows too. Traced at scale 0.5, zero point 128:
        // {69-64, 74-64, 68-64, 72-64} = {5, 10, 4, 8}, which gives {3, 6, 7, 14}.
        return postprocess_boxes_index_quant<B, std::uint8_t>(0, rows(v, 1, 4), rows(s, 1, 1), scale, zp)[0].bbox;
    };
    // Each coordinate is dequantized as s·q - s·z. With scale 0.25 and zero point 2, 10 → 2.5 -
    // 0.5 = 2 and 20 → 4.5, which gives the second case. The "width below the zero point" case
    // gives w = -2, so the box comes back inverted {7, 5, 5, 7}, not clamped.
    const std::vector<Case> cases = {
        {"centre i8", centre(std::vector<std::int8_t>{10, 20, 4, 6}, 0.5f, 0), {4.0f, 8.5f, 6.0f, 11.5f}},
        {"centre with zero point", centre(std::vector<std::int8_t>{10, 20, 4, 6}, 0.25f, 2), {1.75f, 4.0f, 2.25f, 5.0f}},
        {"centre, no fused multiply-add", centre(std::vector<std::int8_t>{1, 0, 3, 0}, 0.1f, 0),
         {-0.05000000447f, 0.0f, 0.25f, 0.0f}},
        {"corners u8", corners(std::vector<std::uint8_t>{10, 20, 30, 40}, 0.25f, 10), {0.0f, 2.5f, 5.0f, 7.5f}},
        {"corners not reordered", corners(std::vector<std::int16_t>{30, 40, 10, 20}, 1.0f, 0), {30, 40, 10, 20}},
        {"corners i32 rounded before the zero point", corners(std::vector<std::int32_t>{16777217, 0, 0, 0}, 1.0f, 1),
         {16777215.0f, -1.0f, -1.0f, -1.0f}},
        {"corners u32", corners(std::vector<std::uint32_t>{4294967295u, 0, 0, 0}, 1.0f, 0), {4294967296.0f, 0, 0, 0}},
        {"indexed u8", indexed(std::vector<std::uint8_t>{138, 148, 136, 144}, 0.5f, 128), {3.0f, 6.0f, 7.0f, 14.0f}},
        {"width below the zero point", indexed(std::vector<std::uint8_t>{10, 10, 2, 6}, 1.0f, 4), {7, 5, 5, 7}},
        {"indexed i32", indexed(std::vector<std::int32_t>{16777217, 0, 0, 0}, 1.0f, 0), {16777216, 0, 16777216, 0}},
    };
    // All four coordinates are compared bit for bit, so the expected values fix the exact float
    // rounding order.
    for (const Case& c : cases) {
        EXPECT_EQ(bits(c.got.xmin), bits(c.expected.xmin)) << c.what;
        EXPECT_EQ(bits(c.got.ymin), bits(c.expected.ymin)) << c.what;
        EXPECT_EQ(bits(c.got.xmax), bits(c.expected.xmax)) << c.what;
        EXPECT_EQ(bits(c.got.ymax), bits(c.expected.ymax)) << c.what;
    }
}

/// Random codes of T that also fit every other integer type, and so compare the same everywhere.
template <class T>
std::vector<T> codes(std::size_t n, std::mt19937& rng) {
    // Signed types draw -40..60 and unsigned types draw 0..100. Both ranges fit int8 and uint8, so
    // static_cast never wraps for any T.
    std::uniform_int_distribution<int> d(std::is_signed_v<T> ? -40 : 0, std::is_signed_v<T> ? 60 : 100);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(d(rng));
    return v;
}

// The same scores are supplied two ways. One is a transposed class-major [C, N] view, which the
// per-column route reads. The other is a contiguous anchor-major [N, C] array. Both must give
// identical records for all 36 box/score type pairs.
TEST(QuantCandidates, ColumnRouteEqualsPerAnchorRouteForEveryPair) {
    std::mt19937 rng(5);
    for_each_pair([&]<class B, class S>() {
        for (const std::uint64_t classes : {3u, 255u, 256u}) {
            // Three classes get 5000 anchors. The 255 and 256 class counts use 37 anchors to keep
            // the run short.
            const std::uint64_t n = classes == 3 ? 5000 : 37;
            const auto box = codes<B>(n * 4, rng);
            const auto major = codes<S>(classes * n, rng);  // [C, N]
            std::vector<S> minor(n * classes);               // [N, C]
            // Builds minor as the transpose of major: minor[a][c] = major[c][a].
            for (std::uint64_t c = 0; c < classes; ++c) {
                for (std::uint64_t a = 0; a < n; ++a) minor[a * classes + c] = major[c * n + a];
            }
            const S t = 30;
            const auto boxes = rows(box, n, 4);
            const auto column = postprocess_boxes_index_quant<B, S>(t, boxes, rows(major, classes, n).transposed(), 0.5f, 3);
            const auto per_anchor = postprocess_boxes_index_quant<B, S>(t, boxes, rows(minor, n, classes), 0.5f, 3);
            EXPECT_GT(column.size(), n / 4);
            EXPECT_EQ(column, per_anchor) << classes << " classes";
            // The corners form decodes boxes differently, so only labels and scores are compared.
            // The candidate selection and its order must still match.
            const auto plain = postprocess_boxes_quant<BoxRowForm::Corners, B, S>(t, boxes, rows(major, classes, n).transposed(),
                                                                                  0.5f, 3);
            ASSERT_EQ(plain.size(), column.size());
            for (std::size_t k = 0; k < plain.size(); ++k) {
                EXPECT_EQ(plain[k].label, column[k].label);
                EXPECT_EQ(plain[k].score, column[k].score);
            }
        }
    });
}

/// 8-bit class-major scores go 64 and 32 anchors at a time with the labels searched per group of
/// eight classes; every anchor count and class count around those widths, sparse passes, ties,
/// a pass at the last anchor and class, and thresholds at the type's extremes agree with the
/// per-anchor route.
TEST(QuantCandidates, EightBitColumnRouteAtBlockEdges) {
    // Run once per 8-bit score type. The generator is reseeded inside, so both types see the same
    // random sequence.
    const auto check = [&]<class S>() {
        std::mt19937 rng(11);
        constexpr S lo = std::numeric_limits<S>::min();
        constexpr S hi = std::numeric_limits<S>::max();
        // Anchor counts straddle 32, 64 and their multiples, plus an 8400-anchor case. Class
        // counts straddle 8.
        for (const std::uint64_t n : {31u, 32u, 33u, 63u, 64u, 65u, 95u, 96u, 97u, 127u, 200u, 8400u}) {
            for (const std::uint64_t classes : {2u, 7u, 8u, 9u, 80u, 255u}) {
                // Mostly the bottom codes; one score in 60 near the top, so blocks hold from none to
                // several passing anchors, often tied between classes.
                std::vector<S> major(classes * n);
                // One score in 60 (pick == 0) comes from the top four codes; the rest come from
                // the bottom four.
                std::uniform_int_distribution<int> low(lo, lo + 3), top(hi - 3, hi), pick(0, 59);
                for (S& v : major) v = static_cast<S>(pick(rng) == 0 ? top(rng) : low(rng));
                // Setting the type maximum here makes that anchor pass at every threshold tried.
                // Since ties go to the highest class, its label must be classes - 1 even when
                // other classes also hold hi.
                major[(classes - 1) * n + (n - 1)] = hi;  // the last anchor's last class
                std::vector<S> minor(n * classes);
                for (std::uint64_t c = 0; c < classes; ++c) {
                    for (std::uint64_t a = 0; a < n; ++a) minor[a * classes + c] = major[c * n + a];
                }
                std::vector<std::int8_t> box(n * 4);
                // Box codes cycle through 0..96; only the anchor indices and labels matter here.
                for (std::size_t k = 0; k < box.size(); ++k) box[k] = static_cast<std::int8_t>(k % 97);
                const auto boxes = rows(box, n, 4);
                for (const S t : {lo, static_cast<S>(lo + 2), static_cast<S>(hi - 2), hi}) {
                    const auto column = postprocess_boxes_index_quant<std::int8_t, S>(
                        t, boxes, rows(major, classes, n).transposed(), 0.5f, 0);
                    const auto per_anchor =
                        postprocess_boxes_index_quant<std::int8_t, S>(t, boxes, rows(minor, n, classes), 0.5f, 0);
                    ASSERT_EQ(column, per_anchor) << n << " anchors, " << classes << " classes, threshold " << +t;
                    ASSERT_FALSE(column.empty());
                    // The checks expect records in anchor order, so the last one is the forced
                    // anchor n - 1.
                    EXPECT_EQ(column.back().index, n - 1);
                    EXPECT_EQ(column.back().label, classes - 1);
                    if (t == lo) {
                        EXPECT_EQ(column.size(), n);
                    }
                }
            }
        }
    };
    check.template operator()<std::int8_t>();
    check.template operator()<std::uint8_t>();
}

// Four bad inputs are tried. The first has zero classes (9×0). The second has box rows of 3
// instead of 4. The third has 2 box rows against 3 score rows. The fourth has zero anchors. Each
// must return no candidates rather than fail.
TEST(QuantCandidates, BrokenPreconditionsGiveNoCandidates) {
    const std::vector<std::int8_t> box(12, 1), s(9, 5);
    EXPECT_TRUE((postprocess_boxes_index_quant<std::int8_t, std::int8_t>(0, rows(box, 3, 4), rows(s, 9, 0), 1, 0)).empty());
    EXPECT_TRUE((postprocess_boxes_index_quant<std::int8_t, std::int8_t>(0, rows(box, 4, 3), rows(s, 3, 3), 1, 0)).empty());
    EXPECT_TRUE((postprocess_boxes_index_quant<std::int8_t, std::int8_t>(0, rows(box, 2, 4), rows(s, 3, 3), 1, 0)).empty());
    EXPECT_TRUE((postprocess_boxes_index_quant<std::int8_t, std::int8_t>(0, rows(box, 0, 4), rows(s, 0, 3), 1, 0)).empty());
}

// Builds a candidate from a box, a score code and a label, which defaults to class 0.
template <class S>
DetectBoxQuant<S> cand(BoundingBox b, S score, std::uint64_t label = 0) {
    return DetectBoxQuant<S>{b, label, score};
}

template <class S>
std::vector<int> scores_of(const std::vector<DetectBoxQuant<S>>& v) {
    std::vector<int> r;
    for (const auto& c : v) r.push_back(static_cast<int>(c.score));
    return r;
}

// In `kept`, the scores are listed in the expected output order, highest first. An overlap equal
// to the threshold does not suppress. For example, {0,0,3,1} and {1,0,4,1} intersect by 2 with a
// union of 4, so IoU = 0.5 and both are kept.
TEST(QuantNms, EdgeCases) {
    using C = DetectBoxQuant<std::int8_t>;
    const BoundingBox unit{0, 0, 1, 1};
    const BoundingBox far{10, 10, 11, 11};
    struct Case {
        const char* what;
        std::vector<C> in;
        float iou;
        std::optional<std::uint64_t> limit;
        bool aware;
        std::vector<int> kept;
    };
    // The cases expect the score code -128, the int8 minimum, to be dropped at thresholds below 1
    // and under a NaN threshold, but kept at exactly 1. Class-aware suppression only compares
    // boxes with equal labels, but its limit counts kept boxes across all labels.
    const std::vector<Case> cases = {
        {"empty", {}, 0.5f, 10, false, {}},
        {"empty, threshold 1", {}, 1.0f, 10, false, {}},
        {"identical boxes", {cand<std::int8_t>(unit, 3), cand<std::int8_t>(unit, 9)}, 0.5f, 10, false, {9}},
        {"overlap exactly at the threshold", {cand<std::int8_t>({0, 0, 3, 1}, 5), cand<std::int8_t>({1, 0, 4, 1}, 4)},
         0.5f, 10, false, {5, 4}},
        {"touching boxes at threshold 0", {cand<std::int8_t>({0, 0, 1, 1}, 5), cand<std::int8_t>({1, 0, 2, 1}, 4)},
         0.0f, 10, false, {5, 4}},
        {"threshold 1 keeps marker scores", {cand<std::int8_t>(unit, -128), cand<std::int8_t>(unit, 2)}, 1.0f, 10, false,
         {2, -128}},
        {"threshold 0.9999 drops them", {cand<std::int8_t>(unit, -128), cand<std::int8_t>(far, 2)}, 0.9999f, 10, false,
         {2}},
        {"NaN threshold suppresses nothing", {cand<std::int8_t>(unit, 1), cand<std::int8_t>(unit, 2),
                                              cand<std::int8_t>(far, -128)},
         kNaN, 10, false, {2, 1}},
        {"NaN threshold cuts to the limit", {cand<std::int8_t>(unit, 1), cand<std::int8_t>(unit, 2)}, kNaN, 1, false, {2}},
        {"limit 0", {cand<std::int8_t>(unit, 1)}, 0.5f, 0, false, {}},
        {"limit 0, threshold 1", {cand<std::int8_t>(unit, 1)}, 1.5f, 0, false, {}},
        {"limit 1 skips the marker", {cand<std::int8_t>(unit, -128), cand<std::int8_t>(far, -7)}, 0.5f, 1, false, {-7}},
        {"limit 1 at threshold 1 takes the best", {cand<std::int8_t>(unit, -128)}, 1.0f, 1, false, {-128}},
        {"class-aware keeps other labels", {cand<std::int8_t>(unit, 5, 0), cand<std::int8_t>(unit, 4, 1)}, 0.5f, 10,
         true, {5, 4}},
        {"class-aware limit counts all labels",
         {cand<std::int8_t>(unit, 5, 0), cand<std::int8_t>(far, 4, 1), cand<std::int8_t>({20, 20, 21, 21}, 6, 2)}, 0.5f,
         2, true, {6, 5}},
        {"NaN corner neither suppresses nor is suppressed",
         {cand<std::int8_t>({0, 0, kNaN, 1}, 5), cand<std::int8_t>(unit, 4)}, 0.5f, 10, false, {5, 4}},
        // An inverted box has area 0: it no longer makes the union negative and so cannot remove a
        // box it does not touch.
        {"inverted box suppresses nothing far away", {cand<std::int8_t>({50, 0, 0, 100}, 9), cand<std::int8_t>(far, 4)},
         0.5f, 10, false, {9, 4}},
    };
    for (const Case& c : cases) {
        // limit is an optional count. Class-aware and class-agnostic suppression share the same
        // case table.
        const auto r = c.aware ? nms_class_aware_int<std::int8_t>(c.limit, c.in, c.iou)
                               : nms_class_agnostic_int<std::int8_t>(c.limit, c.in, c.iou);
        EXPECT_EQ(scores_of(r), c.kept) << c.what;
    }
}

// Boxes k and k + 1 (k even) are identical, so IoU = 1 and the later one of each pair is
// suppressed. That leaves 50 even indices. The scores 1..7 repeat across pairs, which forces many
// ties between survivors.
TEST(QuantNms, EqualScoresKeepArrivalOrderForEveryScoreType) {
    for_each_type([]<class S>() {
        std::vector<DetectBoxIndexedQuant<S>> in;
        // 100 candidates (the 8-bit types sort by counting above 64): pairs of overlapping boxes
        // with equal scores; the earlier of each pair survives.
        for (std::uint64_t k = 0; k < 100; ++k) {
            const float x = static_cast<float>(k / 2) * 10.0f;
            // The labels k % 3 differ within a pair, but the class-agnostic kernel ignores them.
            in.push_back({{x, 0, x + 5, 5}, k % 3, static_cast<S>(1 + (k / 2) % 7), k});
        }
        const auto r = nms_class_agnostic_indexed_int<S>(300, in, 0.5f);
        ASSERT_EQ(r.size(), 50u);
        for (std::size_t k = 0; k + 1 < r.size(); ++k) {
            EXPECT_GE(r[k].score, r[k + 1].score);
            if (r[k].score == r[k + 1].score) {
                EXPECT_LT(r[k].index, r[k + 1].index);
            }
        }
        for (const auto& c : r) EXPECT_EQ(c.index % 2, 0u);
        // The second argument is 0, and the call is expected to return an empty result.
        EXPECT_EQ(retain_unsuppressed_int(in, 0).size(), 0u);
    });
}

/// Seeded boxes on a 1/8 grid (exact in f32 and in OpenCV's doubles) with distinct scores, written
/// to `folder` for the OpenCV script; returns our class-agnostic and class-aware kept indices in
/// the script's line format.
template <class S>
std::string seeded_suppression(std::size_t n, unsigned seed, const std::string& folder) {
    // Positions are 0..600 and sizes 8..150, in steps of 1/8.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pos(0, 8 * 600), size(8 * 8, 8 * 150);
    std::vector<float> rects;
    std::vector<S> score_codes;
    std::vector<std::int64_t> labels;
    std::vector<std::int64_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::int64_t>(k);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<DetectBoxIndexedQuant<S>> in;
    for (std::size_t k = 0; k < n; ++k) {
        const float x = static_cast<float>(pos(rng)) / 8, y = static_cast<float>(pos(rng)) / 8;
        const float w = static_cast<float>(size(rng)) / 8, h = static_cast<float>(size(rng)) / 8;
        const S s = static_cast<S>(order[k] + (std::is_signed_v<S> ? -static_cast<std::int64_t>(n / 2) : 1));
        const std::uint64_t label = rng() % 4;
        // The script receives x, y, w, h rectangles, while the kernel receives corner boxes, x + w
        // and y + h.
        rects.insert(rects.end(), {x, y, w, h});
        score_codes.push_back(s);
        labels.push_back(static_cast<std::int64_t>(label));
        in.push_back({{x, y, x + w, y + h}, label, s, k});
    }
    // The arrays are written as shapes {n, 4}, {n} and {n}.
    testing::write_npy<float>(folder + "/rects.npy", {n, 4}, rects);
    testing::write_npy<S>(folder + "/scores.npy", {n}, score_codes);
    testing::write_npy<std::int64_t>(folder + "/labels.npy", {n}, labels);
    std::ostringstream ours;
    // There are six lines per type: three IoU limits, each agnostic then aware. Each line lists
    // kept indices in output order, and a lone space stands in for an empty list.
    for (const float iou : {0.3f, 0.5f, 0.7f}) {
        for (const bool aware : {false, true}) {
            const auto kept = aware ? nms_class_aware_indexed_int<S>(300, in, iou)
                                    : nms_class_agnostic_indexed_int<S>(300, in, iou);
            ours << iou << (aware ? " aware" : " agnostic");
            if (kept.empty()) ours << " ";
            for (const auto& c : kept) ours << " " << c.index;
            ours << "\n";
        }
    }
    return ours.str();
}

TEST(QuantNms, AgreesWithOpenCvNmsBoxes) {
    testing::TempDir dir;
    // One folder per score type; mkdir must succeed, or the later writes would fail.
    for (const char* name : {"i16", "u8", "i32"}) ASSERT_EQ(mkdir(dir.file(name).c_str(), 0700), 0);
    // The outputs are concatenated in the order i16, u8, i32. This matches the order of the
    // folders passed to the script, so the whole texts can be compared in one assertion.
    const std::string ours = seeded_suppression<std::int16_t>(2000, 1, dir.file("i16")) +
                             seeded_suppression<std::uint8_t>(250, 2, dir.file("u8")) +
                             seeded_suppression<std::int32_t>(700, 3, dir.file("i32"));
    // The arguments are a keep limit of 300, equal to the limit used in seeded_suppression, and
    // the same three IoU limits.
    const std::string reference = testing::run_command("/usr/bin/python3 tests/scripts/opencv_nms.py 300 0.3,0.5,0.7 " +
                                                       dir.file("i16") + " " + dir.file("u8") + " " + dir.file("i32"));
    EXPECT_EQ(ours, reference);
}

// For each type, codes across its full range are written, and one deferred check is queued. The
// script runs once for all types, and only after it has written the .f32.npy and .T.f32.npy files
// are the checks run.
TEST(QuantDequantize, BitEqualToNumpyForEveryType) {
    testing::TempDir dir;
    std::mt19937 rng(9);
    std::string args;
    std::vector<std::function<void()>> checks;
    const float scale = 0.0123f;
    const std::int32_t zp = -37;
    const std::uint64_t r = 33, c = 45;
    for_each_type([&]<class T>() {
        std::uniform_int_distribution<std::int64_t> d(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        // The checks outlive this lambda, so the codes are held by a shared_ptr that each check
        // copies.
        auto values = std::make_shared<std::vector<T>>(r * c);
        for (auto& v : *values) v = static_cast<T>(d(rng));
        // The name is "q" followed by characters 1 and 2 of the type's npy descriptor, giving one
        // distinct file per type.
        const std::string name = std::string("q") + testing::npy_descr<T>()[1] + testing::npy_descr<T>()[2];
        testing::write_npy<T>(dir.file(name + ".npy"), {r, c}, *values);
        // These literals must match `scale` and `zp` above, or the reference values will differ.
        args += " " + name + " 0.0123 -37";
        // The [&] captures r, c, scale, zp and dir. They stay valid because every check runs
        // before the test returns.
        checks.push_back([&, values, name] {
            const auto view = rows(*values, r, c);
            for (const bool transposed : {false, true}) {
                // Both the row-major view and its transposed strided view are dequantized. Their
                // elements are compared in logical order, bit for bit, against the script's
                // output.
                const ArrayF32 ours = dequantize_array<T>(transposed ? view.transposed() : view, scale, zp);
                std::vector<float> logical;
                ours.view().for_each([&](float v) { logical.push_back(v); });
                const auto expected = testing::read_npy<float>(dir.file(name + (transposed ? ".T" : "") + ".f32.npy"));
                ASSERT_EQ(logical.size(), expected.size()) << name;
                for (std::size_t k = 0; k < logical.size(); ++k) {
                    ASSERT_EQ(bits(logical[k]), bits(expected[k])) << name << " element " << k;
                }
            }
        });
    });
    // The script reads each q*.npy in dir.path with the listed scale and zero point.
    testing::run_command("/usr/bin/python3 tests/scripts/numpy_dequantize.py " + dir.path + args);
    for (const auto& check : checks) check();
}

}  // namespace
}  // namespace velmora::decoder
