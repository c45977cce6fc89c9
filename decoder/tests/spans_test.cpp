// The trace spans of candidate selection and prototype extraction: the counts recorded as each
// step ends, and the child spans around the steps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/log_capture.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/proto.hpp"
#include "velmora/decoder/quant.hpp"

namespace velmora::decoder {
namespace {

using log::CapturedSpanEvent;
using Kind = CapturedSpanEvent::Kind;

// Anchors kPassing to kAnchors - 1, 50 of them, score 0.1 or code 0, under both passing
// thresholds, so every case except the all-below one starts selection from 250 candidates.
constexpr std::uint64_t kAnchors = 300;
constexpr std::uint64_t kPassing = 250;  // anchors 0..249 pass the threshold

// Anchors 2k and 2k + 1 share one box, so suppression keeps one of each pair; the pairs lie
// apart. Scores fall with the anchor index, all distinct, so top-k keeps whole pairs.
float centre_x(std::uint64_t i) { return 10.0f * static_cast<float>(i / 2); }

// The four counts the selection span carries at close; the defaulted equality lets EXPECT_EQ
// compare a whole set at once.
struct Counts {
    std::uint64_t n_candidates, n_after_topk, n_after_nms, n_detections;
    bool operator==(const Counts&) const = default;
};
// Found by googletest through argument-dependent lookup, so a mismatch prints the four counts
// instead of raw bytes.
void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{" << c.n_candidates << ", " << c.n_after_topk << ", " << c.n_after_nms << ", " << c.n_detections << "}";
}

struct Case {
    const char* label;
    std::uint8_t nms;  // 1 class-agnostic, 2 class-aware, 255 none
    // A top_k of 0 means no cap, as the second case shows.
    std::uint64_t top_k, max_det;
    bool all_below_threshold;
    Counts want;
};

// Traced with 250 candidates in 125 pairs: a cap of 100 keeps anchors 0..99, 50 whole pairs, and
// suppression halves that to 50. With no cap, suppression would keep 125 but halts at max_det 30.
// Class-aware keeps 125, since every anchor has the one score column. Mode none skips top-k and
// suppression, leaving max_det 200 to cut 250 to 200.
const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"top-k cap, then suppression of one box per pair", 1, 100, 300, false, {250, 100, 50, 50}},
        {"no cap (k 0); suppression stops at max_det", 1, 0, 30, false, {250, 250, 30, 30}},
        {"class-aware, cap above the count", 2, 1000, 300, false, {250, 250, 125, 125}},
        {"mode none ignores the cap; only max_det cuts", 255, 100, 200, false, {250, 250, 250, 200}},
        {"no candidate: every count is 0", 1, 100, 300, true, {0, 0, 0, 0}},
    };
    // A function-local static, built on the first call and shared by both selection tests.
    return c;
}

// Reads one unsigned field of an event. A missing or differently typed field adds a non-fatal
// failure and returns all ones, which no expected count equals, so the test goes on and the
// comparison fails too.
std::uint64_t unsigned_field(const CapturedSpanEvent& e, std::string_view name) {
    const log::CapturedField* f = e.field(name);
    if (f == nullptr || f->kind != log::FieldKind::Unsigned) {
        ADD_FAILURE() << e.name << " lacks the unsigned field " << name;
        return ~std::uint64_t{0};
    }
    return f->u;
}

/// The spans of one selection, in the order the layer saw them: "+name" opened, "-name" closed,
/// "=field" recorded; span names without the "decoder.nms_get_boxes" prefix.
std::vector<std::string> steps(const std::vector<CapturedSpanEvent>& events) {
    std::vector<std::string> out;
    for (const CapturedSpanEvent& e : events) {
        // Only events whose name starts with the prefix reach here, so substr stays in range. The
        // selection span itself becomes the empty name, giving "+" and "-".
        std::string name = e.name.substr(std::string_view("decoder.nms_get_boxes").size());
        if (e.kind == Kind::New) out.push_back("+" + name);
        if (e.kind == Kind::Close) out.push_back("-" + name);
        // Each record is shown by its first field's name; at(0) throws if a record carries no
        // field.
        if (e.kind == Kind::Record) out.push_back("=" + e.fields.at(0).name);
    }
    return out;
}

/// Checks the span of one selection: the declared fields open empty, the counts at close, the
/// order of steps and records, and that the child spans are children of the selection span.
void check_selection_spans(const log::CaptureLayer& layer, const Case& c, std::vector<std::string> want_steps) {
    std::vector<CapturedSpanEvent> events;
    for (const CapturedSpanEvent& e : layer.span_events()) {
        // Enter and Exit events are left out, so the step list holds only creation, closing and
        // records of the selection span and its dotted children.
        if (e.name.starts_with("decoder.nms_get_boxes") && e.kind != Kind::Enter && e.kind != Kind::Exit) {
            events.push_back(e);
        }
    }
    ASSERT_FALSE(events.empty()) << c.label;
    // The first kept event must be the creation of the selection span itself; its id anchors the
    // parent check below.
    const CapturedSpanEvent& opened = events.front();
    ASSERT_EQ(opened.name, "decoder.nms_get_boxes") << c.label;
    ASSERT_EQ(opened.fields.size(), 4u) << c.label;
    // All four counts are declared empty when the span opens and are filled in only as each step
    // ends.
    for (const auto& f : opened.fields) EXPECT_EQ(f.kind, log::FieldKind::Empty) << c.label << " " << f.name;
    for (const CapturedSpanEvent& e : events) {
        // The selection's own creation is skipped; every other span created must hang directly
        // under it.
        if (e.kind == Kind::New && e.id != opened.id) {
            EXPECT_EQ(e.parent_id, opened.id) << c.label << " " << e.name;
        }
        // The top_k child carries the configured cap as field k at creation, including k 0 when
        // there is no cap.
        if (e.name == "decoder.nms_get_boxes.top_k" && e.kind == Kind::New) {
            EXPECT_EQ(unsigned_field(e, "k"), c.top_k) << c.label;
        }
    }
    const auto closed = layer.closed_spans("decoder.nms_get_boxes");
    // Exactly one selection span may close within a case's capture.
    ASSERT_EQ(closed.size(), 1u) << c.label;
    const Counts got{unsigned_field(closed[0], "n_candidates"), unsigned_field(closed[0], "n_after_topk"),
                     unsigned_field(closed[0], "n_after_nms"), unsigned_field(closed[0], "n_detections")};
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(steps(events), want_steps) << c.label;
}

// For the first float case this yields +, +.score_filter, -.score_filter, =n_candidates, +.top_k,
// -.top_k, =n_after_topk, +.suppress, -.suppress, =n_after_nms, =n_detections, -. Mode 255 drops
// only the top_k pair, because n_after_topk is still recorded. With dequant_span, n_detections is
// recorded inside the dequant_boxes child before it closes.
std::vector<std::string> expected_steps(const Case& c, bool dequant_span) {
    std::vector<std::string> s = {"+", "+.score_filter", "-.score_filter", "=n_candidates"};
    if (c.nms != 255) s.insert(s.end(), {"+.top_k", "-.top_k"});
    s.insert(s.end(), {"=n_after_topk", "+.suppress", "-.suppress", "=n_after_nms"});
    if (dequant_span) {
        s.insert(s.end(), {"+.dequant_boxes", "=n_detections", "-.dequant_boxes"});
    } else {
        s.push_back("=n_detections");
    }
    s.push_back("-");
    return s;
}

TEST(DecoderSpans, FloatSelectionRecordsItsCountsAsEachStepEnds) {
    std::vector<float> boxes, scores;
    for (std::uint64_t i = 0; i < kAnchors; ++i) {
        boxes.insert(boxes.end(), {centre_x(i), 0.0f, 4.0f, 4.0f});
        // Passing scores run from 0.9 down to 0.651 in steps of 0.001, all distinct and above
        // 0.25; the rest sit at 0.1, and a threshold of 0.95 is above every score.
        scores.push_back(i < kPassing ? 0.9f - 0.001f * static_cast<float>(i) : 0.1f);
    }
    // Shapes [300, 4] and [300, 1]: four box values per anchor and a single score column, hence
    // one class.
    const std::uint64_t bs[2] = {kAnchors, 4}, ss[2] = {kAnchors, 1};
    const auto bv = View<float>::row_major(boxes.data(), bs);
    const auto sv = View<float>::row_major(scores.data(), ss);
    for (const Case& c : cases()) {
        // A new capture for each case, so the layer holds only this selection's events.
        log::ScopedCapture capture;
        const float threshold = c.all_below_threshold ? 0.95f : 0.25f;
        const auto kept = nms_get_boxes<float>(bv, sv, c.nms, c.top_k, c.max_det, false, threshold, 0.5f);
        EXPECT_EQ(kept.size(), c.want.n_detections) << c.label;
        check_selection_spans(capture.layer(), c, expected_steps(c, false));
    }
}

TEST(DecoderSpans, IntegerSelectionRecordsItsCountsAsEachStepEnds) {
    // i16 boxes (scale 1) and i16 scores with scale 1/1000: codes 1000 - i pass a threshold of
    // 0.015 (integer threshold 15), code 0 does not, and 1.5 (1500) passes nothing.
    std::vector<std::int16_t> boxes, scores;
    for (std::uint64_t i = 0; i < kAnchors; ++i) {
        // centre_x reaches at most 10 * 149 = 1490, well inside int16, so the cast is exact.
        boxes.insert(boxes.end(), {static_cast<std::int16_t>(centre_x(i)), 0, 4, 4});
        // Codes 1000 down to 751 dequantise to 1.0 down to 0.751 with the score scale below.
        scores.push_back(i < kPassing ? static_cast<std::int16_t>(1000 - i) : std::int16_t{0});
    }
    const std::uint64_t bs[2] = {kAnchors, 4}, ss[2] = {kAnchors, 1};
    // Box scale 1.0 keeps codes as coordinates; the score scale 0.001 turns code 751 into 0.751.
    const QuantizedView<std::int16_t> bv{View<std::int16_t>::row_major(boxes.data(), bs), 1.0f, 0};
    const QuantizedView<std::int16_t> sv{View<std::int16_t>::row_major(scores.data(), ss), 0.001f, 0};
    for (const Case& c : cases()) {
        log::ScopedCapture capture;
        const float threshold = c.all_below_threshold ? 1.5f : 0.015f;
        const auto kept = nms_get_boxes<std::int16_t, std::int16_t>(bv, sv, c.nms, c.top_k, c.max_det, threshold, 0.5f);
        EXPECT_EQ(kept.size(), c.want.n_detections) << c.label;
        // The integer path adds the dequant_boxes child around the recording of n_detections.
        check_selection_spans(capture.layer(), c, expected_steps(c, true));
    }
}

TEST(DecoderSpans, QuantizedProtoExtractionRecordsProtoCountAndLayout) {
    // Coefficients [anchors = 2, num_protos = 4]; prototypes (h, w, c) = (2, 3, 2): a different
    // channel count, which the span's num_protos does not follow.
    const std::vector<std::int8_t> coefs = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint64_t cs[2] = {2, 4};
    // Twelve int8 values of 3 fill the 2 * 3 * 2 prototype tensor; both views read this same
    // memory.
    const std::vector<std::int8_t> protos(12, 3);
    const std::uint64_t hwc[3] = {2, 3, 2}, chw[3] = {2, 2, 3};
    const View<std::int8_t> nhwc = View<std::int8_t>::row_major(protos.data(), hwc);
    // A height, width, channel view over channel-major memory: strides (w, 1, h * w).
    View<std::int8_t> nchw = View<std::int8_t>::row_major(protos.data(), chw);
    // Shape and strides are overwritten after creation: element (y, x, c) lives at y * 3 + x + c *
    // 6, so each channel is a contiguous plane of six.
    nchw.shape = {2, 3, 2};
    nchw.strides = {3, 1, 6};
    struct ProtoCase {
        const char* label;
        std::vector<DetectBoxIndexed> detections;
        View<std::int8_t> protos;
        std::optional<std::string> layout;  // none: never recorded
    };
    const std::vector<ProtoCase> proto_cases = {
        {"detections, row-major prototypes", {DetectBoxIndexed{{}, 1}}, nhwc, "Nhwc"},
        {"detections, channel-major prototypes", {DetectBoxIndexed{{}, 0}, DetectBoxIndexed{{}, 1}}, nchw, "Nchw"},
        {"no detection: the layout stays empty", {}, nchw, std::nullopt},
    };
    for (const ProtoCase& c : proto_cases) {
        log::ScopedCapture capture;
        std::vector<DetectBox> out;
        // n, the number of detections, is expected as a field already set when the span opens.
        const std::uint64_t n = c.detections.size();
        extract_proto_data_quant<std::int8_t, std::int8_t>(c.detections, View<std::int8_t>::row_major(coefs.data(), cs),
                                                           0, c.protos, 0, out, 0.5f, 0.5f);
        std::vector<CapturedSpanEvent> events;
        // Only the name is filtered, so Enter and Exit events stay in the list, unlike in the
        // selection check.
        for (const CapturedSpanEvent& e : capture->span_events()) {
            if (e.name == "decoder.decode_proto.extract_proto_data") events.push_back(e);
        }
        ASSERT_FALSE(events.empty()) << c.label;
        std::vector<std::string> opened;
        // Each field is rendered name:value; an empty field renders nothing after the colon, as
        // the expected list shows.
        for (const auto& f : events.front().fields) opened.push_back(f.name + ":" + f.to_string());
        EXPECT_THAT(opened, ::testing::ElementsAre("mode:quant", "n:" + std::to_string(n), "num_protos:", "layout:"))
            << c.label;
        EXPECT_EQ(events.front().fields[2].kind, log::FieldKind::Empty) << c.label;
        EXPECT_EQ(events.front().fields[3].kind, log::FieldKind::Empty) << c.label;
        // num_protos is recorded first, right after opening.
        ASSERT_GE(events.size(), 3u) << c.label;
        // With every event kind kept, the first record is expected at index 2 rather than directly
        // after the creation at index 0.
        EXPECT_EQ(events[2].kind, Kind::Record) << c.label;
        EXPECT_EQ(events[2].fields.at(0).name, "num_protos") << c.label;

        const auto closed = capture->closed_spans("decoder.decode_proto.extract_proto_data");
        ASSERT_EQ(closed.size(), 1u) << c.label;
        const log::CapturedField* num_protos = closed[0].field("num_protos");
        ASSERT_NE(num_protos, nullptr);
        EXPECT_EQ(num_protos->kind, log::FieldKind::Unsigned) << c.label;
        // 4 matches the coefficient columns, cs[1], not the prototype channel count 2, and it is
        // recorded even with no detections.
        EXPECT_EQ(num_protos->u, 4u) << c.label;
        const log::CapturedField* layout = closed[0].field("layout");
        ASSERT_NE(layout, nullptr);
        // Layout is recorded only when there are detections: row-major prototypes give Nhwc and
        // the channel-major view gives Nchw. With no detections the field stays Empty at close.
        if (c.layout) {
            EXPECT_EQ(layout->kind, log::FieldKind::Text) << c.label;
            EXPECT_EQ(layout->text, *c.layout) << c.label;
        } else {
            EXPECT_EQ(layout->kind, log::FieldKind::Empty) << c.label;
        }
    }
}

}  // namespace
}  // namespace velmora::decoder
