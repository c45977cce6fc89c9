// Greedy suppression and the candidate selection pipeline.

#include "velmora/decoder/nms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "elements.hpp"
#include "velmora/common/log.hpp"

namespace velmora::decoder {
namespace {

using detail::max_num;
using detail::min_num;
using detail::total_order_key;

// Lets the templates below read the DetectBox of either record type the same way.
DetectBox& det(DetectBox& r) { return r; }
DetectBox& det(DetectBoxIndexed& r) { return r.box; }
const DetectBox& det(const DetectBox& r) { return r; }
const DetectBox& det(const DetectBoxIndexed& r) { return r.box; }

/// Stable, descending by score under the IEEE 754 total order.
template <class Rec>
void sort_by_score(std::vector<Rec>& list) {
    // Stable, so equal scores keep their input order; the total-order key gives NaN scores a fixed
    // place, so the comparator stays a strict weak ordering.
    std::stable_sort(list.begin(), list.end(), [](const Rec& a, const Rec& b) {
        return total_order_key(det(a).score) > total_order_key(det(b).score);
    });
}

// Keeps, in order, the first `limit` records whose score is >= 0. Negative scores mark suppressed
// records, and NaN fails the test too. Example: scores [0.9, -1, 0.7, 0.5] with limit 2 give [0.9,
// 0.7]. A limit of 0 empties the list.
template <class Rec>
void compact(std::vector<Rec>& list, std::uint64_t limit) {
    if (limit == 0) {
        list.clear();
        return;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < list.size() && kept < limit; ++k) {
        if (det(list[k]).score >= 0.0f) list[kept++] = list[k];
    }
    list.resize(kept);
}

// Sorts by score, then lets each surviving box suppress every later, lower-scored candidate whose
// overlap exceeds the threshold. `Aware` limits this to candidates with the same label. The list
// is taken by value and returned re-ordered.
template <bool Aware, class Rec>
std::vector<Rec> greedy(std::optional<std::uint64_t> limit, std::vector<Rec> list, float iou_threshold) {
    sort_by_score(list);
    // With a threshold of 1 or more, no box is suppressed, so the sorted list is only cut to the
    // limit.
    if (iou_threshold >= 1.0f) {
        if (limit && list.size() > *limit) list.resize(*limit);
        return list;
    }
    const std::uint64_t lim = limit.value_or(std::numeric_limits<std::uint64_t>::max());
    // An absent limit means no cap. A limit of 0 still keeps one box in the pass, and `compact`
    // then empties the list.
    const std::uint64_t max_keep = std::max<std::uint64_t>(lim, 1);
    const std::size_t n = list.size();
    // The pass reads corners and areas from flat arrays; areas are computed once, extents
    // clamped at zero so that an inverted box never gives a negative union.
    std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n), score(n);
    for (std::size_t k = 0; k < n; ++k) {
        const DetectBox& d = det(list[k]);
        x1[k] = d.bbox.xmin;
        y1[k] = d.bbox.ymin;
        x2[k] = d.bbox.xmax;
        y2[k] = d.bbox.ymax;
        area[k] = max_num(x2[k] - x1[k], 0.0f) * max_num(y2[k] - y1[k], 0.0f);
        score[k] = d.score;
    }
    // Class-aware: each candidate links to the next one of its label, so a kept box visits only
    // its own class.
    std::vector<std::size_t> next;
    if constexpr (Aware) {
        // `n` ends a chain. Pairs sort by (label, index), and indices follow descending score, so
        // each link points to a later, lower-scored candidate of the same label.
        next.assign(n, n);
        std::vector<std::pair<std::uint64_t, std::size_t>> by_label(n);
        for (std::size_t k = 0; k < n; ++k) by_label[k] = {det(list[k]).label, k};
        std::sort(by_label.begin(), by_label.end());
        for (std::size_t k = 0; k + 1 < n; ++k) {
            if (by_label[k].first == by_label[k + 1].first) next[by_label[k].second] = by_label[k + 1].second;
        }
    }
    // With every corner finite, plain min and max equal minNum and maxNum and no difference is
    // NaN, so the pass runs branch-free; otherwise it takes the NaN-aware operations.
    bool finite = true;
    // Stops at the first non-finite corner, which sends the whole pass to the NaN-aware branch.
    for (std::size_t k = 0; k < n && finite; ++k) {
        finite = std::isfinite(x1[k]) && std::isfinite(y1[k]) && std::isfinite(x2[k]) && std::isfinite(y2[k]);
    }
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Skips candidates already suppressed by a kept box, and those whose own score was
        // negative.
        if (score[i] < 0.0f) continue;
        ++kept;
        const float ax1 = x1[i], ay1 = y1[i], ax2 = x2[i], ay2 = y2[i], aa = area[i];
        // A suppressed candidate may be marked again: it stays negative either way.
        auto test = [&](std::size_t j) {
            const float w = max_num(min_num(ax2, x2[j]) - max_num(ax1, x1[j]), 0.0f);
            const float h = max_num(min_num(ay2, y2[j]) - max_num(ay1, y1[j]), 0.0f);
            const float inter = w * h;
            const float uni = (area[j] + aa) - inter;
            // Comparing inter against threshold × union avoids a division. Example: two 2×2 boxes
            // shifted by 1 in x give inter 2 and union 6. A threshold of 0.3 suppresses (2 > 1.8),
            // but 0.5 does not (2 > 3 is false).
            if (inter > iou_threshold * uni) score[j] = -1.0f;
        };
        if constexpr (Aware) {
            // Follows the label chain from `i`, so only later boxes of the same label are tested.
            for (std::size_t j = next[i]; j < n; j = next[j]) test(j);
        } else if (finite) {
            float* const sc = score.data();
            const float* const px1 = x1.data();
            const float* const py1 = y1.data();
            const float* const px2 = x2.data();
            const float* const py2 = y2.data();
            const float* const par = area.data();
            for (std::size_t j = i + 1; j < n; ++j) {
                // Ternary min and max, which match min_num and max_num only because every corner
                // was checked as finite.
                float w = (ax2 < px2[j] ? ax2 : px2[j]) - (ax1 > px1[j] ? ax1 : px1[j]);
                float h = (ay2 < py2[j] ? ay2 : py2[j]) - (ay1 > py1[j] ? ay1 : py1[j]);
                w = w > 0.0f ? w : 0.0f;
                h = h > 0.0f ? h : 0.0f;
                const float inter = w * h;
                const float uni = (par[j] + aa) - inter;
                // A select instead of a branch, so the loop body has no data-dependent jump.
                sc[j] = inter > iou_threshold * uni ? -1.0f : sc[j];
            }
        } else {
            for (std::size_t j = i + 1; j < n; ++j) test(j);
        }
        // Stops once `max_keep` boxes are kept. Later candidates keep their scores, and
        // `compact`'s limit drops them.
        if (kept >= max_keep) break;
    }
    // Writes -1 into every suppressed record. Kept records keep their original score.
    for (std::size_t k = 0; k < n; ++k) det(list[k]).score = score[k] < 0.0f ? -1.0f : det(list[k]).score;
    compact(list, lim);
    return list;
}

}  // namespace

// The four entry points pick class-agnostic or class-aware suppression for plain or indexed
// records.
std::vector<DetectBox> nms_class_agnostic(std::optional<std::uint64_t> limit, std::vector<DetectBox> boxes,
                                          float iou_threshold) {
    return greedy<false>(limit, std::move(boxes), iou_threshold);
}
std::vector<DetectBox> nms_class_aware(std::optional<std::uint64_t> limit, std::vector<DetectBox> boxes,
                                       float iou_threshold) {
    return greedy<true>(limit, std::move(boxes), iou_threshold);
}
std::vector<DetectBoxIndexed> nms_class_agnostic_indexed(std::optional<std::uint64_t> limit,
                                                         std::vector<DetectBoxIndexed> boxes, float iou_threshold) {
    return greedy<false>(limit, std::move(boxes), iou_threshold);
}
std::vector<DetectBoxIndexed> nms_class_aware_indexed(std::optional<std::uint64_t> limit,
                                                      std::vector<DetectBoxIndexed> boxes, float iou_threshold) {
    return greedy<true>(limit, std::move(boxes), iou_threshold);
}

// Drops negative-score records without re-sorting and applies the optional cap.
std::vector<DetectBoxIndexed> retain_unsuppressed(std::vector<DetectBoxIndexed> boxes,
                                                  std::optional<std::uint64_t> limit) {
    compact(boxes, limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    return boxes;
}

// The full pipeline: score-threshold filtering, an optional pre-suppression top-k, suppression,
// then a final score sort and a cut to `max_det`. Each stage's count is recorded on the trace
// span.
template <class T>
std::vector<DetectBoxIndexed> nms_get_boxes(const View<T>& boxes, const View<T>& scores, std::uint8_t nms,
                                            std::uint64_t pre_nms_top_k, std::uint64_t max_det,
                                            bool multi_label, float score_threshold, float iou_threshold) {
    namespace log = ::velmora::log;
    const log::Span span = VELMORA_SPAN(log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes",
                                        log::field("n_candidates", log::empty), log::field("n_after_topk", log::empty),
                                        log::field("n_after_nms", log::empty), log::field("n_detections", log::empty));
    const log::Span::Entered entered = span.enter();
    enum class Mode { Agnostic, Aware, None };
    // Values 0 and 1 select class-agnostic suppression, 2 selects class-aware, and anything higher
    // skips both top-k and suppression.
    Mode mode = nms <= 1 ? Mode::Agnostic : nms == 2 ? Mode::Aware : Mode::None;
    const CompareType<T> threshold = threshold_for<T>(score_threshold);
    std::vector<DetectBoxIndexed> list;
    {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.score_filter");
        if (multi_label) {
            list = postprocess_boxes_multi_label_float<T>(threshold, boxes, scores);
            // Multi-label candidates always use class-aware suppression, so only candidates
            // sharing a label compare.
            mode = Mode::Aware;
        } else {
            list = postprocess_boxes_index_float<T>(threshold, boxes, scores);
        }
    }
    span.record("n_candidates", std::uint64_t{list.size()});
    if (mode != Mode::None) {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.top_k",
                           ::velmora::log::field("k", pre_nms_top_k));
        // A `pre_nms_top_k` of 0 means no cap. `nth_element` leaves the k highest scores,
        // unordered, in front; `greedy` sorts them later. Ties at the boundary are kept
        // arbitrarily.
        if (pre_nms_top_k != 0 && list.size() > pre_nms_top_k) {
            const auto kth = list.begin() + static_cast<std::ptrdiff_t>(pre_nms_top_k);
            std::nth_element(list.begin(), kth - 1, list.end(),
                             [](const DetectBoxIndexed& a, const DetectBoxIndexed& b) {
                                 return total_order_key(a.box.score) > total_order_key(b.box.score);
                             });
            list.resize(pre_nms_top_k);
        }
    }
    span.record("n_after_topk", std::uint64_t{list.size()});
    {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.suppress");
        if (mode == Mode::Agnostic) {
            list = nms_class_agnostic_indexed(max_det, std::move(list), iou_threshold);
        } else if (mode == Mode::Aware) {
            list = nms_class_aware_indexed(max_det, std::move(list), iou_threshold);
        }
    }
    span.record("n_after_nms", std::uint64_t{list.size()});
    // Needed for the no-suppression mode, whose list is still unsorted; then cuts to `max_det`.
    sort_by_score(list);
    if (list.size() > max_det) list.resize(max_det);
    span.record("n_detections", std::uint64_t{list.size()});
    return list;
}

// The explicit instantiations for half, single and double precision inputs.
template std::vector<DetectBoxIndexed> nms_get_boxes<f16>(const View<f16>&, const View<f16>&, std::uint8_t,
                                                          std::uint64_t, std::uint64_t, bool, float, float);
template std::vector<DetectBoxIndexed> nms_get_boxes<float>(const View<float>&, const View<float>&, std::uint8_t,
                                                            std::uint64_t, std::uint64_t, bool, float, float);
template std::vector<DetectBoxIndexed> nms_get_boxes<double>(const View<double>&, const View<double>&,
                                                             std::uint8_t, std::uint64_t, std::uint64_t, bool, float,
                                                             float);

}  // namespace velmora::decoder
