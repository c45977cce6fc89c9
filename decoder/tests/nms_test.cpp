// Greedy suppression and candidate selection.

#include "velmora/decoder/nms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>

#include "decode_util.hpp"
#include "test_util.hpp"

namespace velmora::decoder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a corner-form box with its score; the label defaults to 0 for the cases that ignore
// classes.
DetectBox box(float x1, float y1, float x2, float y2, float score, std::uint64_t label = 0) {
    return DetectBox{BoundingBox{x1, y1, x2, y2}, score, label};
}

// Kept boxes are compared by score alone, so each case gives its boxes distinct scores that
// identify them; the equal-score tie is checked separately by label.
std::vector<float> scores_of(const std::vector<DetectBox>& boxes) {
    std::vector<float> s;
    for (const auto& b : boxes) s.push_back(b.score);
    return s;
}

TEST(Nms, GreedySuppressionCases) {
    // limit caps the survivors, iou is the suppression threshold and aware selects
    // nms_class_aware. kept_scores lists the survivors in the expected output order, highest score
    // first.
    struct Case {
        const char* label;
        std::vector<DetectBox> input;
        std::optional<std::uint64_t> limit;
        float iou;
        bool aware;
        std::vector<float> kept_scores;
    };
    // Five unit boxes lie apart on the x axis, and three more are stacked on the first. At IoU 0.5
    // the stack at the origin collapses to its 0.9 box and the rest survive, giving 0.9, 0.8, 0.7,
    // 0.5, 0.3.
    const std::vector<DetectBox> eight = {box(0, 0, 1, 1, 0.1f), box(2, 0, 3, 1, 0.8f), box(4, 0, 5, 1, 0.3f),
                                          box(6, 0, 7, 1, 0.7f), box(8, 0, 9, 1, 0.5f), box(0, 0, 1, 1, 0.9f),
                                          box(0, 0, 1, 1, 0.2f), box(0, 0, 1, 1, 0.6f)};
    // With threshold 1 nothing is suppressed and the list is only sorted and cut, so the stacked
    // 0.6 box survives there. Points have zero area, so their intersection never exceeds threshold
    // times union. With threshold 0, touching edges survive because their intersection is zero,
    // while any positive overlap suppresses.
    const std::vector<Case> cases = {
        {"empty", {}, 10, 0.5f, false, {}},
        {"limit 0 keeps nothing", eight, 0, 0.5f, false, {}},
        {"limit 0 with the shortcut threshold", eight, 0, 1.0f, false, {}},
        {"threshold 1 sorts and cuts", eight, 5, 1.0f, false, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f}},
        {"threshold 1 keeps a negative score in its place", {box(0, 0, 1, 1, 0.4f), box(0, 0, 1, 1, -0.5f)}, 5, 1.0f,
         false, {0.4f, -0.5f}},
        {"NaN threshold suppresses nothing but drops negatives",
         {box(0, 0, 1, 1, 0.4f), box(0, 0, 1, 1, -0.5f), box(0, 0, 1, 1, 0.6f)}, 5, kNaN, false, {0.6f, 0.4f}},
        {"identical boxes: the better survives", {box(0, 0, 2, 2, 0.8f), box(0, 0, 2, 2, 0.9f)}, 10, 0.5f, false, {0.9f}},
        {"points never overlap", {box(1, 1, 1, 1, 0.8f), box(1, 1, 1, 1, 0.9f)}, 10, 0.5f, false, {0.9f, 0.8f}},
        {"touching edges survive threshold 0", {box(0, 0, 1, 1, 0.8f), box(1, 0, 2, 1, 0.9f)}, 10, 0.0f, false,
         {0.9f, 0.8f}},
        {"any overlap with threshold 0 suppresses", {box(0, 0, 1, 1, 0.8f), box(0.9f, 0, 2, 1, 0.9f)}, 10, 0.0f, false,
         {0.9f}},
        // inter 1, union 3: inter > 1/3 x 3 is false when the product rounds to exactly 1.
        {"intersection equal to threshold x union is kept", {box(0, 0, 2, 1, 0.9f), box(1, 0, 3, 1, 0.8f)}, 10, 0.5f,
         false, {0.9f, 0.8f}},
        {"agnostic: different labels suppress", {box(0, 0, 2, 2, 0.9f, 1), box(0, 0, 2, 2, 0.8f, 2)}, 10, 0.5f, false,
         {0.9f}},
        {"aware: different labels survive", {box(0, 0, 2, 2, 0.9f, 1), box(0, 0, 2, 2, 0.8f, 2)}, 10, 0.5f, true,
         {0.9f, 0.8f}},
        {"aware: same label suppresses", {box(0, 0, 2, 2, 0.9f, 1), box(0, 0, 2, 2, 0.8f, 1), box(0, 0, 2, 2, 0.7f, 2)}, 10,
         0.5f, true, {0.9f, 0.7f}},
        {"a negative score never suppresses", {box(0, 0, 2, 2, -1.0f), box(0, 0, 2, 2, 0.5f)}, 10, 0.5f, false, {0.5f}},
        {"more survivors than the limit", eight, 3, 0.5f, false, {0.9f, 0.8f, 0.7f}},
        // An inverted box has area 0: without the clamp its negative area would shrink the union
        // below the intersection of two disjoint-looking boxes and suppress the second one.
        {"an inverted box does not suppress a box it does not overlap",
         {box(10, 10, 0, 0, 0.9f), box(0, 0, 1, 1, 0.8f)}, 10, 0.5f, false, {0.9f, 0.8f}},
        {"an inverted box is not suppressed by a large box", {box(0, 0, 100, 100, 0.9f), box(60, 60, 40, 40, 0.8f)}, 10,
         0.5f, false, {0.9f, 0.8f}},
    };
    for (const Case& c : cases) {
        auto kept = c.aware ? nms_class_aware(c.limit, c.input, c.iou) : nms_class_agnostic(c.limit, c.input, c.iou);
        EXPECT_EQ(scores_of(kept), c.kept_scores) << c.label;
    }
    // Equal scores keep input order, so the first of two equal boxes survives.
    auto tie = nms_class_agnostic(10, {box(0, 0, 2, 2, 0.5f, 7), box(0, 0, 2, 2, 0.5f, 8)}, 0.5f);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].label, 7u);
    // +0 ranks above -0, and the indexed form carries anchors along.
    auto zeros = nms_class_agnostic_indexed(
        10, {{box(0, 0, 1, 1, -0.0f), 3}, {box(2, 2, 3, 3, 0.0f), 4}}, 0.5f);
    ASSERT_EQ(zeros.size(), 2u);
    EXPECT_EQ(zeros[0].index, 4u);
    EXPECT_EQ(zeros[1].index, 3u);
}

/// Seeded well-formed corner boxes with distinct scores, clustered so that suppression matters.
struct Boxes {
    // Corner quadruples x1, y1, x2, y2 lie flat, those of box i at 4i to 4i+3, parallel to scores
    // and labels.
    std::vector<float> corners;
    std::vector<float> scores;
    std::vector<std::int64_t> labels;
};
Boxes seeded_boxes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 600.0f), size(5.0f, 120.0f);
    Boxes b;
    std::vector<float> s(n);
    // Scores are (i + 1) / (n + 1) shuffled, i.e. 1/5001 to 5000/5001 for n = 5000. All are
    // distinct and in (0, 1), so the kept order never depends on tie breaking.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i + 1) / static_cast<float>(n + 1);
    std::shuffle(s.begin(), s.end(), rng);
    for (std::size_t i = 0; i < n; ++i) {
        // Corners land in 0 to 600 with sides 5 to 120, so many boxes overlap. Labels take 5
        // values, so the class-aware pass differs from the agnostic one.
        const float x = pos(rng), y = pos(rng);
        b.corners.insert(b.corners.end(), {x, y, x + size(rng), y + size(rng)});
        b.scores.push_back(s[i]);
        b.labels.push_back(static_cast<std::int64_t>(rng() % 5));
    }
    return b;
}

// Feeds the boxes in the given order but tags each with its original index i, so results from
// shuffled input compare index for index. No limit is passed on the count.
std::vector<std::uint64_t> our_kept(const Boxes& b, float iou, bool aware, const std::vector<std::size_t>& order) {
    std::vector<DetectBoxIndexed> list;
    for (const std::size_t i : order) {
        list.push_back({box(b.corners[4 * i], b.corners[4 * i + 1], b.corners[4 * i + 2], b.corners[4 * i + 3],
                            b.scores[i], static_cast<std::uint64_t>(b.labels[i])),
                        i});
    }
    auto kept = aware ? nms_class_aware_indexed(std::nullopt, list, iou) : nms_class_agnostic_indexed(std::nullopt, list, iou);
    std::vector<std::uint64_t> idx;
    for (const auto& k : kept) idx.push_back(k.index);
    return idx;
}

TEST(Nms, KeptIndicesMatchTorchvisionAndIgnoreInputOrder) {
    testing::TempDir dir;
    const Boxes b = seeded_boxes(5000, 20261215);
    const std::size_t n = b.scores.size();
    testing::write_npy<float>(dir.file("boxes.npy"), {n, 4}, b.corners);
    testing::write_npy<float>(dir.file("scores.npy"), {n}, b.scores);
    testing::write_npy<std::int64_t>(dir.file("labels.npy"), {n}, b.labels);
    std::vector<std::size_t> order(n), shuffled(n);
    std::iota(order.begin(), order.end(), 0);
    shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // The script gets the directory with the three .npy files and three IoU thresholds. Each
    // output line is read as a threshold, a mode word ("aware" or other) and the kept indices. The
    // script path is relative, so the test must run from the directory that contains
    // tests/scripts.
    std::istringstream lines(
        testing::run_command("/usr/bin/python3 tests/scripts/torchvision_nms.py " + dir.path + " 0.5 0.7 0.3"));
    std::size_t compared = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        float iou = 0;
        std::string mode;
        fields >> iou >> mode;
        std::vector<std::uint64_t> reference;
        for (std::uint64_t i; fields >> i;) reference.push_back(i);
        const bool aware = mode == "aware";
        // These bounds check that suppression removed some boxes but not nearly all, so a match is
        // meaningful.
        EXPECT_GT(reference.size(), 100u);
        EXPECT_LT(reference.size(), n);
        EXPECT_EQ(our_kept(b, iou, aware, order), reference) << "iou " << iou << " " << mode;
        // Shuffled input must give the same indices in the same order, so output order follows
        // scores, not input position.
        EXPECT_EQ(our_kept(b, iou, aware, shuffled), reference) << "shuffled, iou " << iou << " " << mode;
        ++compared;
    }
    // Three thresholds times two modes give six lines; fewer means the reference output was cut
    // short.
    EXPECT_EQ(compared, 6u);
}

TEST(Nms, CandidateSelectionPipeline) {
    // Four anchors [cx, cy, w, h] with two class scores each; anchor 1 overlaps anchor 0.
    const std::vector<float> b = {10, 10, 4, 4,  10.5f, 10, 4, 4,  50, 50, 4, 4,  90, 90, 4, 4};
    // Each anchor's best class is 0.9 with label 0, 0.85 with label 1, 0.6 with label 1, and a 0.3
    // tie that the expected rows resolve to label 1.
    const std::vector<float> s = {0.9f, 0.1f,  0.8f, 0.85f,  0.2f, 0.6f,  0.3f, 0.3f};
    const std::uint64_t bs[2] = {4, 4}, ss[2] = {4, 2};
    const auto bv = View<float>::row_major(b.data(), bs);
    const auto sv = View<float>::row_major(s.data(), ss);
    // The row labels show nms codes 1, 2 and 255 as agnostic, class-aware and none; top_k 0
    // applies no cut in these rows; threshold is the score floor.
    struct Case {
        const char* label;
        std::uint8_t nms;
        std::uint64_t top_k, max_det;
        bool multi;
        float threshold;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;  // (anchor, label)
    };
    // Anchors 0 and 1 become [8, 8, 12, 12] and [8.5, 8, 12.5, 12]: intersection 3.5 x 4 = 14,
    // union 16 + 16 - 14 = 18, IoU about 0.78. The agnostic pass therefore drops anchor 1, and the
    // aware pass keeps it for its different label. In multi-label mode every class score at or
    // above 0.3 is a candidate. Anchor 1's label-0 score 0.8 is then suppressed by anchor 0's
    // same-label 0.9, and anchor 3's two 0.3 scores both survive in label order.
    const std::vector<Case> cases = {
        {"agnostic: anchor 1 overlaps anchor 0", 1, 0, 10, false, 0.25f, {{0, 0}, {2, 1}, {3, 1}}},
        {"aware keeps both labels of the overlap", 2, 0, 10, false, 0.25f, {{0, 0}, {1, 1}, {2, 1}, {3, 1}}},
        {"none: sorted and cut", 255, 1, 3, false, 0.25f, {{0, 0}, {1, 1}, {2, 1}}},
        {"top-k before suppression", 2, 2, 10, false, 0.25f, {{0, 0}, {1, 1}}},
        {"max_det 0", 1, 0, 0, false, 0.0f, {}},
        {"multi-label is class-aware whatever the mode", 255, 0, 10, true, 0.3f,
         {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {3, 1}}},
        {"threshold equal to a score keeps it", 1, 0, 10, false, 0.3f, {{0, 0}, {2, 1}, {3, 1}}},
        {"NaN threshold passes nothing", 1, 0, 10, false, kNaN, {}},
    };
    for (const Case& c : cases) {
        auto kept = nms_get_boxes<float>(bv, sv, c.nms, c.top_k, c.max_det, c.multi, c.threshold, 0.5f);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& k : kept) got.emplace_back(k.index, k.box.label);
        EXPECT_EQ(got, c.kept) << c.label;
    }
    // f16 and f64 compare against the threshold as their own type rounds or widens it.
    const std::uint64_t one[2] = {1, 4}, one_s[2] = {1, 1};
    const std::vector<f16> hb = {f16::from_f32(1), f16::from_f32(1), f16::from_f32(1), f16::from_f32(1)};
    // 0.3f rounds to the nearer f16, 0.300048828125, so the second score equals the threshold and
    // passes while the first falls below it.
    for (const auto& [bits, kept] : std::vector<std::pair<std::uint16_t, bool>>{{0x34CC, false}, {0x34CD, true}}) {
        const std::vector<f16> hs = {f16::from_bits(bits)};  // 0.2998046875 and 0.300048828125
        const auto got = nms_get_boxes<f16>(View<f16>::row_major(hb.data(), one), View<f16>::row_major(hs.data(), one_s),
                                            1, 0, 10, false, 0.3f, 0.5f);
        EXPECT_EQ(got.size(), kept ? 1u : 0u);
    }
    // Widened to double, 0.3f is about 0.30000001, slightly above the double 0.3, so this score
    // fails the threshold and nothing is returned.
    const std::vector<double> db = {1, 1, 1, 1}, ds = {0.3};
    EXPECT_TRUE(nms_get_boxes<double>(View<double>::row_major(db.data(), one), View<double>::row_major(ds.data(), one_s), 1,
                                      0, 10, false, 0.3f, 0.5f)
                    .empty());
}

}  // namespace
}  // namespace velmora::decoder
