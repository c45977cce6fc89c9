// Floating-point candidate extraction and element conversions.

#include "velmora/decoder/candidates.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "velmora/decoder/convert.hpp"
#include "velmora/decoder/non_finite.hpp"

namespace velmora::decoder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// One anchor with the given class scores and a unit centre box.
std::vector<DetectBox> single(const std::vector<float>& scores, float threshold) {
    const std::vector<float> box = {1, 1, 2, 2};
    const std::uint64_t bs[2] = {1, 4};
    const std::uint64_t ss[2] = {1, scores.size()};
    return postprocess_boxes_float<float, BoxForm::Centre>(threshold, View<float>::row_major(box.data(), bs),
                                                           View<float>::row_major(scores.data(), ss));
}

TEST(Candidates, BestClassThresholdAndNaN) {
    struct Case {
        const char* label;
        std::vector<float> scores;
        float threshold;
        bool kept;
        std::uint64_t label_index;
        float score;
    };
    const std::vector<Case> cases = {
        {"equal maxima go to the highest class", {0.1f, 0.1f, 0.7f, 0.2f, 0.3f, 0.7f}, 0.5f, true, 5, 0.7f},
        {"a score equal to the threshold passes", {0.25f, 0.5f}, 0.5f, true, 1, 0.5f},
        {"below the threshold", {0.25f, 0.49f}, 0.5f, false, 0, 0},
        // A NaN never passes and never hides a real score.
        {"a trailing NaN does not take the best", {0.2f, kNaN}, 0.1f, true, 0, 0.2f},
        {"a leading NaN gives way", {kNaN, 0.1f}, 0.05f, true, 1, 0.1f},
        {"all NaN gives no candidate", {kNaN, kNaN}, 0.0f, false, 0, 0},
        {"a NaN threshold passes nothing", {0.9f}, kNaN, false, 0, 0},
        {"no class gives no candidate", {}, 0.0f, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto got = single(c.scores, c.threshold);
        ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.label;
        if (c.kept) {
            EXPECT_EQ(got[0].label, c.label_index) << c.label;
            EXPECT_EQ(got[0].score, c.score) << c.label;
            EXPECT_EQ(got[0].bbox, (BoundingBox{0, 0, 2, 2})) << c.label;
        }
    }
    // Multi-label: every class at or above the threshold, NaN never.
    const std::vector<float> s = {0.7f, 0.5f, 0.2f, kNaN};
    const std::uint64_t ss[1] = {4};
    std::vector<DetectBoxIndexed> multi;
    multi_label_class_scan<float>(BoundingBox{}, 3, View<float>::row_major(s.data(), ss), 0.5f, multi);
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0].box.label, 0u);
    EXPECT_EQ(multi[1].box.label, 1u);
    EXPECT_EQ(multi[1].index, 3u);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

/// Three anchors of two classes whose middle one carries `value` at score column `score_at` or box
/// column `box_at` (-1: neither) and has centre x `centre_x`; the others are plain passing detections.
struct NonFiniteFrame {
    std::vector<float> boxes = {10, 10, 4, 4, 20, 20, 4, 4, 30, 30, 4, 4};
    std::vector<float> scores = {0.9f, 0.1f, 0.8f, 0.2f, 0.1f, 0.7f};
    std::vector<float> scores_t;  // the same scores class-major
    NonFiniteFrame(float value, int score_at, int box_at, float centre_x) {
        boxes[4] = centre_x;
        if (score_at >= 0) scores[2 + score_at] = value;
        if (box_at >= 0) boxes[4 + box_at] = value;
        for (int c = 0; c < 2; ++c) {
            for (int a = 0; a < 3; ++a) scores_t.push_back(scores[a * 2 + c]);
        }
    }
    View<float> box_view() const {
        static const std::uint64_t shape[2] = {3, 4};
        return View<float>::row_major(boxes.data(), shape);
    }
    View<float> score_view(bool class_major) const {
        static const std::uint64_t shape[2] = {3, 2}, shape_t[2] = {2, 3};
        return class_major ? View<float>::row_major(scores_t.data(), shape_t).transposed()
                           : View<float>::row_major(scores.data(), shape);
    }
};

bool all_finite(const DetectBox& d) {
    return std::isfinite(d.score) && std::isfinite(d.bbox.xmin) && std::isfinite(d.bbox.ymin) &&
           std::isfinite(d.bbox.xmax) && std::isfinite(d.bbox.ymax);
}

// A candidate whose score or box is not finite never reaches the list, in the single- and
// multi-label operations and both score layouts, and each dropped candidate is counted once in
// the thread's tally. -Inf and NaN scores simply fail the threshold, as before.
TEST(Candidates, NonFiniteScoresAndBoxesNeverPass) {
    struct Case {
        const char* label;
        float value;
        int score_at;
        int box_at;
        std::uint64_t kept_single, dropped_single, kept_multi, dropped_multi;
        float centre_x = 20;
    };
    const std::vector<Case> cases = {
        {"finite frame", 0.5f, -1, -1, 3, 0, 3, 0},
        {"+Inf best score", kInf, 0, -1, 2, 1, 2, 1},
        {"+Inf in another class", kInf, 1, -1, 2, 1, 3, 1},
        {"-Inf score", -kInf, 0, -1, 2, 0, 2, 0},
        {"NaN score", kNaN, 0, -1, 2, 0, 2, 0},
        {"+Inf centre x", kInf, -1, 0, 2, 1, 2, 1},
        {"-Inf centre y", -kInf, -1, 1, 2, 1, 2, 1},
        {"NaN width", kNaN, -1, 2, 2, 1, 2, 1},
        {"+Inf height", kInf, -1, 3, 2, 1, 2, 1},
        {"a corner that overflows f32", 3e38f, -1, 2, 2, 1, 2, 1, 3e38f},
    };
    for (const Case& c : cases) {
        const NonFiniteFrame f(c.value, c.score_at, c.box_at, c.centre_x);
        for (const bool class_major : {false, true}) {
            std::atomic<std::uint64_t> dropped{0};
            const NonFiniteTally tally(dropped);
            const auto got = postprocess_boxes_index_float<float>(0.5f, f.box_view(), f.score_view(class_major));
            EXPECT_EQ(got.size(), c.kept_single) << c.label << " class_major=" << class_major;
            EXPECT_EQ(dropped.load(), c.dropped_single) << c.label << " class_major=" << class_major;
            for (const DetectBoxIndexed& d : got) EXPECT_TRUE(all_finite(d.box)) << c.label;
        }
        std::atomic<std::uint64_t> dropped{0};
        const NonFiniteTally tally(dropped);
        const auto multi = postprocess_boxes_multi_label_float<float>(0.5f, f.box_view(), f.score_view(false));
        EXPECT_EQ(multi.size(), c.kept_multi) << c.label;
        EXPECT_EQ(dropped.load(), c.dropped_multi) << c.label;
        for (const DetectBoxIndexed& d : multi) EXPECT_TRUE(all_finite(d.box)) << c.label;
    }
}

// The work pool's tasks count into the calling thread's tally; without one, nothing is counted
// and the candidates are still dropped.
TEST(Candidates, NonFiniteCountCoversEveryTask) {
    constexpr std::uint64_t kAnchors = 20000;
    std::vector<double> boxes(kAnchors * 4, 1.0), scores(kAnchors, 0.1);
    for (std::uint64_t a = 0; a < kAnchors; a += 100) scores[a] = std::numeric_limits<double>::infinity();
    scores[7] = 1e300;  // finite as f64, infinite as the stored f32 score
    const std::uint64_t bs[2] = {kAnchors, 4}, ss[2] = {kAnchors, 1};
    const auto bv = View<double>::row_major(boxes.data(), bs);
    const auto sv = View<double>::row_major(scores.data(), ss);
    std::atomic<std::uint64_t> dropped{0};
    {
        const NonFiniteTally tally(dropped);
        EXPECT_TRUE((postprocess_boxes_float<double, BoxForm::Corner>(0.5, bv, sv).empty()));
    }
    EXPECT_EQ(dropped.load(), kAnchors / 100 + 1);
    EXPECT_TRUE((postprocess_boxes_float<double, BoxForm::Corner>(0.5, bv, sv).empty()));
    EXPECT_EQ(dropped.load(), kAnchors / 100 + 1);
}

TEST(Candidates, ThresholdInTheElementType) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(threshold_for<f16>(0.001f)), std::bit_cast<std::uint32_t>(f16::from_bits(0x1419).to_f32()));
    EXPECT_EQ(threshold_for<f16>(0.1f), 0.0999755859375f);
    EXPECT_EQ(threshold_for<double>(0.001f), 0.0010000000474974513);
    const std::vector<f16> box = {f16::from_f32(1), f16::from_f32(1), f16::from_f32(2), f16::from_f32(2)};
    const std::uint64_t bs[2] = {1, 4}, ss[2] = {1, 1};
    for (const auto& [bits, kept] : std::vector<std::pair<std::uint16_t, bool>>{{0x1418, false}, {0x1419, true}}) {
        const std::vector<f16> score = {f16::from_bits(bits)};
        const auto got = postprocess_boxes_float<f16, BoxForm::Centre>(
            threshold_for<f16>(0.001f), View<f16>::row_major(box.data(), bs), View<f16>::row_major(score.data(), ss));
        EXPECT_EQ(got.size(), kept ? 1u : 0u);
    }
}

TEST(Candidates, TransposedViewsAndThePoolMatchASequentialContiguousPass) {
    // 84 x 20000, class-major like a model output: the anchors span several pool tasks.
    const std::uint64_t n = 20000, rows = 84;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out(rows * n);
    for (auto& v : out) v = u(rng) * u(rng) * u(rng);
    const std::uint64_t shape[2] = {rows, n};
    const auto view = View<float>::row_major(out.data(), shape);
    const auto boxes = view.slice(0, 0, 4).transposed();
    const auto scores = view.slice(0, 4, rows).transposed();
    const auto strided = postprocess_boxes_index_float<float>(0.3f, boxes, scores);
    // Anchors-first contiguous copies of the same values, one anchor at a time.
    std::vector<float> b(n * 4), s(n * 80);
    for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t k = 0; k < 4; ++k) b[a * 4 + k] = out[k * n + a];
        for (std::uint64_t c = 0; c < 80; ++c) s[a * 80 + c] = out[(4 + c) * n + a];
    }
    const std::uint64_t bs[2] = {n, 4}, sc[2] = {n, 80};
    std::vector<DetectBoxIndexed> sequential;
    for (std::uint64_t a = 0; a < n; ++a) {
        const std::uint64_t one_b[2] = {1, 4}, one_s[2] = {1, 80};
        auto r = postprocess_boxes_index_float<float>(0.3f, View<float>::row_major(b.data() + 4 * a, one_b),
                                                      View<float>::row_major(s.data() + 80 * a, one_s));
        for (auto& c : r) {
            c.index = a;
            sequential.push_back(c);
        }
    }
    EXPECT_GT(strided.size(), 100u);
    EXPECT_EQ(strided, sequential);
    EXPECT_EQ(postprocess_boxes_index_float<float>(0.3f, View<float>::row_major(b.data(), bs),
                                                   View<float>::row_major(s.data(), sc)),
              sequential);
}

template <class T>
CompareType<T> widen(T v) {
    if constexpr (std::is_same_v<T, f16>) {
        return v.to_f32();
    } else {
        return v;
    }
}

template <class T>
T narrow(float v) {
    if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(v);
    } else {
        return static_cast<T>(v);
    }
}

/// The documented rule, anchor by anchor: the best class is the largest non-NaN score (the highest
/// class among equals) and it passes at or above the threshold.
template <class T>
std::vector<DetectBoxIndexed> expected_candidates(CompareType<T> threshold, const View<T>& boxes,
                                                  const View<T>& scores) {
    std::vector<DetectBoxIndexed> r;
    for (std::uint64_t a = 0; a < scores.shape[0]; ++a) {
        std::optional<std::uint64_t> best;
        for (std::uint64_t c = scores.shape[1]; c-- > 0;) {
            const CompareType<T> v = widen(scores.at(a, c));
            if (std::isnan(v)) continue;
            if (!best || v > widen(scores.at(a, *best))) best = c;
        }
        if (!best) continue;
        const CompareType<T> v = widen(scores.at(a, *best));
        if (!(v >= threshold)) continue;
        const float b[4] = {static_cast<float>(widen(boxes.at(a, 0))),
                            static_cast<float>(widen(boxes.at(a, 1))),
                            static_cast<float>(widen(boxes.at(a, 2))),
                            static_cast<float>(widen(boxes.at(a, 3)))};
        r.push_back({DetectBox{BoundingBox{b[0] - b[2] * 0.5f, b[1] - b[3] * 0.5f, b[0] + b[2] * 0.5f,
                                           b[1] + b[3] * 0.5f},
                               static_cast<float>(v), *best},
                     a});
    }
    return r;
}

/// Sparse passes over mostly low scores, in every score layout: blocks with no passing score are
/// skipped, and the candidates found must be those of the per-anchor rule.
template <class T>
void check_sparse_passes(std::uint64_t n, std::uint64_t classes) {
    const float threshold = 0.5f;
    const CompareType<T> t = threshold_for<T>(threshold);
    std::mt19937 rng(static_cast<unsigned>(n * 131 + classes));
    std::uniform_real_distribution<float> low(0.0f, 0.45f);
    // Anchor-major values with room for a padded row layout (classes + 3 per anchor).
    const std::uint64_t pitch = classes + 3;
    std::vector<float> values(n * pitch);
    for (auto& v : values) v = low(rng);
    auto set = [&](std::uint64_t a, std::uint64_t c, float v) { values[a * pitch + c] = v; };
    // Passes at block edges and in the first, middle and last class; a score equal to the
    // threshold; NaNs next to passes and on their own; a score just below the threshold.
    for (const std::uint64_t a : {std::uint64_t{0}, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{127},
                                  n / 2, n - 1}) {
        set(a, (a * 7) % classes, 0.9f);
    }
    set(5, classes - 1, threshold);
    set(300 % n, 0, std::numeric_limits<float>::quiet_NaN());
    set(300 % n, classes / 2, 0.75f);
    set(200 % n, 1 % classes, std::numeric_limits<float>::quiet_NaN());
    set(400 % n, classes - 1, std::nextafter(threshold, 0.0f));
    std::vector<T> typed(values.size()), class_major(n * classes), box_values(n * 4);
    for (std::size_t i = 0; i < values.size(); ++i) typed[i] = narrow<T>(values[i]);
    // Just below the threshold in the element type's own precision.
    if constexpr (std::is_same_v<T, f16>) typed[(400 % n) * pitch + classes - 1] = f16::from_bits(0x37FF);
    for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t c = 0; c < classes; ++c) class_major[c * n + a] = typed[a * pitch + c];
    }
    for (std::size_t i = 0; i < box_values.size(); ++i) box_values[i] = narrow<T>(static_cast<float>(i % 97));
    const std::uint64_t bs[2] = {n, 4};
    const View<T> boxes = View<T>::row_major(box_values.data(), bs);
    const std::uint64_t padded_shape[2] = {n, pitch}, cm_shape[2] = {classes, n};
    const View<T> padded = View<T>::row_major(typed.data(), padded_shape).slice(1, 0, classes);
    std::vector<T> dense(n * classes);
    for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t c = 0; c < classes; ++c) dense[a * classes + c] = typed[a * pitch + c];
    }
    const std::uint64_t dense_shape[2] = {n, classes};
    // Neither axis contiguous: every other element of a doubled anchor-major buffer.
    std::vector<T> doubled(2 * n * classes);
    for (std::size_t i = 0; i < dense.size(); ++i) doubled[2 * i] = dense[i];
    View<T> gapped = View<T>::row_major(dense.data(), dense_shape);
    gapped.data = doubled.data();
    gapped.strides = {static_cast<std::int64_t>(2 * classes), 2};
    const std::vector<std::pair<const char*, View<T>>> layouts = {
        {"anchor-major", View<T>::row_major(dense.data(), dense_shape)},
        {"padded rows", padded},
        {"class-major", View<T>::row_major(class_major.data(), cm_shape).transposed()},
        {"no contiguous axis", gapped},
    };
    const auto expected = expected_candidates<T>(t, boxes, layouts[0].second);
    EXPECT_EQ(expected.size(), 8u);
    for (const auto& [label, scores] : layouts) {
        EXPECT_EQ(postprocess_boxes_index_float<T>(t, boxes, scores), expected)
            << label << " n=" << n << " classes=" << classes << " " << sizeof(T);
    }
}

TEST(Candidates, SkippedBlocksLoseNoCandidate) {
    for (const auto& [n, classes] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {1000, 80}, {1000, 7}, {130, 3}, {9001, 80}}) {
        check_sparse_passes<float>(n, classes);
        check_sparse_passes<f16>(n, classes);
        check_sparse_passes<double>(n, classes);
    }
}

TEST(Convert, FastSigmoidAndDequantization) {
    struct Case {
        float x;
        float expected;
    };
    const std::vector<Case> cases = {
        {0.0f, 0.49956918f}, {-0.0f, 0.49956918f}, {kNaN, 0.49956918f}, {1.0f, 0.7308665f}, {-1.0f, 0.26897064f},
        {20.0f, 1.0f},       {80.0f, 1.0f},        {-80.0f, 1.8056285e-35f}, {-80.00001f, 0.0f},
        {std::numeric_limits<float>::infinity(), 1.0f}, {-std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fast_sigmoid(c.x)), std::bit_cast<std::uint32_t>(c.expected)) << c.x;
    }
    const std::vector<std::int8_t> q = {-4};
    const std::uint64_t one[1] = {1};
    EXPECT_EQ(dequantize_array<std::int8_t>(View<std::int8_t>::row_major(q.data(), one), 0.1f, -5).values[0], 0.1f);
    std::vector<float> o(1);
    convert_slice_to_f32<std::int8_t>(q, -5, o, 0.1f);
    EXPECT_EQ(o[0], 0.099999994f);
    EXPECT_EQ(scale_offset_array<std::int8_t>(View<std::int8_t>::row_major(q.data(), one), 0.1f, -(-5.0f * 0.1f))
                  .values[0],
              0.099999994f);
    EXPECT_EQ(scale_array<std::int8_t>(View<std::int8_t>::row_major(q.data(), one), 0.5f).values[0], -2.0f);
    const std::vector<std::uint32_t> top = {4294967295u};
    EXPECT_EQ(cast_array_to_f32<std::uint32_t>(View<std::uint32_t>::row_major(top.data(), one)).values[0], 4294967296.0f);
    // A transposed view reads back in logical order; an empty axis gives an empty array of the shape.
    const std::vector<std::uint8_t> grid = {1, 2, 3, 4, 5, 6};
    const std::uint64_t g[2] = {2, 3};
    std::vector<float> scratch;
    const auto transposed = cast_array_to_f32<std::uint8_t>(View<std::uint8_t>::row_major(grid.data(), g).transposed());
    const std::span<const float> logical = transposed.row_major_values(scratch);
    EXPECT_EQ(std::vector<float>(logical.begin(), logical.end()), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    const std::uint64_t empty[2] = {0, 3};
    const auto none = cast_array_to_f32<std::uint8_t>(View<std::uint8_t>::row_major(grid.data(), empty));
    EXPECT_TRUE(none.values.empty());
    EXPECT_EQ(none.shape, (std::vector<std::uint64_t>{0, 3}));
    // The f16 widening quiets a NaN and keeps its payload in the top of the fraction.
    const std::vector<f16> nan_half = {f16::from_bits(0x7C01)};
    EXPECT_EQ(std::bit_cast<std::uint32_t>(widen_f16_array(View<f16>::row_major(nan_half.data(), one)).values[0]),
              0x7FC02000u);
    const std::vector<std::int32_t> big = {16777217};
    EXPECT_EQ(dequantize_array<std::int32_t>(View<std::int32_t>::row_major(big.data(), one), 1.0f, 16777216).values[0],
              0.0f);
    const std::vector<double> huge = {1e39};
    EXPECT_TRUE(std::isinf(narrow_f64_array(View<double>::row_major(huge.data(), one)).values[0]));
    EXPECT_EQ(sigmoid_array<double>(View<double>::row_major(huge.data(), one)).values[0], 1.0f);
}

}  // namespace
}  // namespace velmora::decoder

namespace velmora::decoder {
namespace {

// Contiguous inputs keep their strides (axis order and signs) with the first element placed as in the
// input's own span; any other input comes back row-major. Each logical element is checked either way.
TEST(Candidates, ConvertedArrayLayout) {
    struct Case {
        const char* label;
        std::ptrdiff_t first;  // position of the input's logical first element in the buffer
        std::vector<std::uint64_t> shape;
        std::vector<std::int64_t> strides;
        std::vector<std::int64_t> expected_strides;
        std::size_t expected_offset;
    };
    const std::vector<Case> cases = {
        {"row-major 2-D", 0, {2, 3}, {3, 1}, {3, 1}, 0},
        {"transposed 2-D", 0, {3, 2}, {1, 3}, {1, 3}, 0},
        {"reversed 1-D", 4, {5}, {-1}, {-1}, 4},
        {"rows reversed 2-D", 3, {2, 3}, {-3, 1}, {-3, 1}, 3},
        {"transposed 3-D", 0, {4, 2, 3}, {1, 12, 4}, {1, 12, 4}, 0},
        {"transposed 3-D with a reversed axis", 12, {3, 2, 4}, {4, -12, 1}, {4, -12, 1}, 12},
        {"length-1 axes with arbitrary strides", 0, {1, 4, 1}, {99, 1, -7}, {99, 1, -7}, 0},
        {"single element, odd stride", 2, {1}, {5}, {5}, 0},
        {"strided slice 2-D", 0, {2, 3}, {6, 1}, {3, 1}, 0},
        {"every other element 1-D", 0, {4}, {2}, {1}, 0},
        {"every other element reversed", 6, {4}, {-2}, {1}, 0},
        {"gap between axes", 0, {2, 2}, {1, 4}, {2, 1}, 0},
        {"3-D with a cut axis", 1, {2, 2, 2}, {12, 4, 1}, {4, 2, 1}, 0},
    };
    std::vector<std::int16_t> buffer(64);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::int16_t>(7 * static_cast<int>(i) - 200);
    const float scale = 0.25f;
    const std::int32_t zero_point = -3;
    for (const Case& c : cases) {
        View<std::int16_t> in;
        in.data = buffer.data() + c.first;
        in.rank = c.shape.size();
        for (std::size_t a = 0; a < in.rank; ++a) {
            in.shape[a] = c.shape[a];
            in.strides[a] = c.strides[a];
        }
        const ArrayF32 out = dequantize_array<std::int16_t>(in, scale, zero_point);
        EXPECT_EQ(out.shape, c.shape) << c.label;
        EXPECT_EQ(out.strides, c.expected_strides) << c.label;
        EXPECT_EQ(out.offset, c.expected_offset) << c.label;
        ASSERT_EQ(out.values.size(), in.size()) << c.label;
        const View<float> got = out.view();
        // Walk every index of the shape and compare the two arrays element by element.
        std::vector<std::uint64_t> idx(in.rank, 0);
        for (std::uint64_t n = 0; n < in.size(); ++n) {
            std::int64_t from = 0, to = 0;
            for (std::size_t a = 0; a < in.rank; ++a) {
                from += static_cast<std::int64_t>(idx[a]) * in.strides[a];
                to += static_cast<std::int64_t>(idx[a]) * got.strides[a];
            }
            const float expected = (static_cast<float>(in.data[from]) - static_cast<float>(zero_point)) * scale;
            EXPECT_EQ(got.data[to], expected) << c.label << " element " << n;
            for (std::size_t a = in.rank; a-- > 0;) {
                if (++idx[a] < in.shape[a]) break;
                idx[a] = 0;
            }
        }
        // Reading back in logical order gives the same elements as the input's own row-major walk.
        std::vector<float> scratch, walked;
        in.for_each([&](std::int16_t q) { walked.push_back((static_cast<float>(q) - static_cast<float>(zero_point)) * scale); });
        const std::span<const float> logical = out.row_major_values(scratch);
        EXPECT_EQ(std::vector<float>(logical.begin(), logical.end()), walked) << c.label;
    }
}

}  // namespace
}  // namespace velmora::decoder
