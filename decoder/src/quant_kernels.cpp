// Integer-domain candidate extraction and suppression for quantized outputs. Every member of the
// families is instantiated here, once.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "elements.hpp"
#include "parallel.hpp"
#include "velmora/common/log.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/quant.hpp"

namespace velmora::decoder {
namespace {

using detail::max_num;
using detail::min_num;

template <class S>
constexpr S kMin = std::numeric_limits<S>::min();
template <class S>
constexpr S kMax = std::numeric_limits<S>::max();

template <BoxRowForm Form, class B>
BoundingBox decode_box(const View<B>& boxes, std::uint64_t a, float scale, float zp) {
    // Each value converts to f32 before the zero point is subtracted; every step rounds on its own.
    const float u0 = static_cast<float>(boxes.at(a, 0)) - zp;
    const float u1 = static_cast<float>(boxes.at(a, 1)) - zp;
    const float u2 = static_cast<float>(boxes.at(a, 2)) - zp;
    const float u3 = static_cast<float>(boxes.at(a, 3)) - zp;
    if constexpr (Form == BoxRowForm::Corners) {
        return BoundingBox{u0 * scale, u1 * scale, u2 * scale, u3 * scale};
    } else {
        const float half = scale * 0.5f;
        const float cx = scale * u0;
        const float cy = scale * u1;
        const float hw = half * u2;
        const float hh = half * u3;
        return BoundingBox{cx - hw, cy - hh, cx + hw, cy + hh};
    }
}

template <class Rec, class S>
Rec make_record(const BoundingBox& box, std::uint64_t label, S score, std::uint64_t index) {
    if constexpr (std::is_same_v<Rec, DetectBoxQuant<S>>) {
        (void)index;
        return Rec{box, label, score};
    } else {
        return Rec{box, label, score, index};
    }
}

/// An anchor whose best class passed the threshold.
template <class S>
struct Hit {
    std::uint64_t anchor;
    std::uint64_t label;
    S score;
};

/// The best score of one anchor's row and the highest class holding it.
template <class S>
std::pair<S, std::uint64_t> argmax_class_score(const S* row, std::int64_t step, std::uint64_t classes) {
    if constexpr (std::is_same_v<S, std::int8_t>) {
        if (step == 1 && classes >= 16) {
            // A plain maximum (vectorised), then the last class holding it.
            S m = row[0];
            for (std::uint64_t c = 1; c < classes; ++c) m = row[c] > m ? row[c] : m;
            std::uint64_t c = classes - 1;
            while (row[c] != m) --c;
            return {m, c};
        }
    }
    S best = row[0];
    std::uint64_t label = 0;
    const S* p = row + step;
    for (std::uint64_t c = 1; c < classes; ++c, p += step) {
        if (*p >= best) {
            best = *p;
            label = c;
        }
    }
    return {best, label};
}

/// The running best and its class over class rows `step` apart, for anchors [begin, end).
template <class S>
[[gnu::always_inline]] inline void column_scan(const S* scores, std::int64_t step, std::uint64_t begin,
                                               std::uint64_t end, std::uint64_t classes, S* best,
                                               std::uint8_t* label) {
    for (std::uint64_t j = begin; j < end; ++j) {
        best[j] = scores[j];
        label[j] = 0;
    }
    for (std::uint64_t c = 1; c < classes; ++c) {
        const S* row = scores + static_cast<std::int64_t>(c) * step;
        const auto cl = static_cast<std::uint8_t>(c);
        for (std::uint64_t j = begin; j < end; ++j) {
            const S s = row[j];
            const bool take = !(best[j] > s);
            best[j] = take ? s : best[j];
            label[j] = take ? cl : label[j];
        }
    }
}

/// 8-bit scores: every anchor's best score alone, in blocks of 128 anchors held in vector
/// registers over all the class rows, so each row is read once with one vector maximum per 16 or
/// 32 scores; the labels of the few passing anchors are found afterwards.
template <class S>
[[gnu::always_inline]] inline void column_max_blocked(const S* scores, std::int64_t step, std::uint64_t n,
                                                      std::uint64_t classes, S* best) {
    constexpr std::uint64_t kBlock = 128;
    std::uint64_t j0 = 0;
    for (; j0 + kBlock <= n; j0 += kBlock) {
        S b[kBlock];
        std::memcpy(b, scores + j0, sizeof b);
        const S* row = scores + j0;
        for (std::uint64_t c = 1; c < classes; ++c) {
            row += step;
            // The next block's part of this row: 80-odd rows are more streams than the hardware
            // prefetcher follows.
            __builtin_prefetch(row + kBlock);
            __builtin_prefetch(row + kBlock + 64);
            for (std::uint64_t k = 0; k < kBlock; ++k) b[k] = row[k] > b[k] ? row[k] : b[k];
        }
        std::memcpy(best + j0, b, sizeof b);
    }
    for (std::uint64_t j = j0; j < n; ++j) best[j] = scores[j];
    for (std::uint64_t c = 1; c < classes; ++c) {
        const S* row = scores + static_cast<std::int64_t>(c) * step;
        for (std::uint64_t j = j0; j < n; ++j) best[j] = row[j] > best[j] ? row[j] : best[j];
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_DECODER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELMORA_DECODER_CLONES
#endif

VELMORA_DECODER_CLONES void column_max_i8(const std::int8_t* scores, std::int64_t step, std::uint64_t n,
                                          std::uint64_t classes, std::int8_t* best) {
    column_max_blocked<std::int8_t>(scores, step, n, classes, best);
}
VELMORA_DECODER_CLONES void column_max_u8(const std::uint8_t* scores, std::int64_t step, std::uint64_t n,
                                          std::uint64_t classes, std::uint8_t* best) {
    column_max_blocked<std::uint8_t>(scores, step, n, classes, best);
}

/// The anchors of [N, C] scores whose best class reaches the threshold, in anchor order. Depends
/// only on the score type, so the box types share it.
template <class S>
std::vector<Hit<S>> scan_scores(S threshold, const View<S>& scores) {
    const std::uint64_t n = scores.shape[0];
    const std::uint64_t classes = scores.shape[1];
    const std::int64_t sa = scores.strides[0];
    const std::int64_t sc = scores.strides[1];
    if (sa == 1 && classes >= 2 && classes <= 255 && !(sc == 1 && n == 1) && n <= 0xFFFFFFFFu) {
        // Class-major scores: every anchor's running best over the class rows, read in sequence.
        // Scratch left uninitialised: every element is written before it is read.
        const std::unique_ptr<S[]> best(new S[n]);
        S* const bp = best.get();
        std::vector<std::uint8_t> label;
        constexpr bool kEightBit = std::is_same_v<S, std::int8_t> || std::is_same_v<S, std::uint8_t>;
        if constexpr (std::is_same_v<S, std::int8_t>) {
            column_max_i8(scores.data, sc, n, classes, bp);
        } else if constexpr (std::is_same_v<S, std::uint8_t>) {
            column_max_u8(scores.data, sc, n, classes, bp);
        } else {
            // Wider scores carry the label in one byte through the pass; later classes win ties,
            // as in the per-anchor fold.
            label.resize(n);
            column_scan<S>(scores.data, sc, 0, n, classes, bp, label.data());
        }
        // The passing anchors, a few percent at random positions: groups of 16 without one are
        // skipped with one vector test, the others compacted without branches.
        const std::unique_ptr<std::uint32_t[]> passing(new std::uint32_t[n]);
        std::uint64_t m = 0;
        for (std::uint64_t j0 = 0; j0 < n; j0 += 16) {
            const std::uint64_t e = std::min<std::uint64_t>(j0 + 16, n);
            if (e == j0 + 16) {
                unsigned any = 0;
                for (std::uint64_t k = 0; k < 16; ++k) any |= bp[j0 + k] >= threshold ? 1u : 0u;
                if (any == 0) continue;
            }
            for (std::uint64_t j = j0; j < e; ++j) {
                passing[m] = static_cast<std::uint32_t>(j);
                m += bp[j] >= threshold ? 1 : 0;
            }
        }
        std::vector<Hit<S>> hits(m);
        for (std::uint64_t k = 0; k < m; ++k) {
            const std::uint32_t j = passing[k];
            std::uint64_t c = 0;
            if constexpr (kEightBit) {
                // The highest class holding the best score: the last one, scanning down.
                c = classes - 1;
                const S* p = scores.data + static_cast<std::int64_t>(c) * sc + j;
                while (*p != bp[j]) {
                    p -= sc;
                    --c;
                }
            } else {
                c = label[j];
            }
            hits[k] = Hit<S>{j, c, bp[j]};
        }
        return hits;
    }
    return detail::parallel_collect<Hit<S>>(n, [&](std::uint64_t b, std::uint64_t e, std::vector<Hit<S>>& out) {
        for (std::uint64_t a = b; a < e; ++a) {
            const auto [best, label] =
                argmax_class_score<S>(scores.data + static_cast<std::int64_t>(a) * sa, sc, classes);
            if (best >= threshold) out.push_back(Hit<S>{a, label, best});
        }
    });
}

template <BoxRowForm Form, class B, class S, class Rec>
std::vector<Rec> extract(S threshold, const View<B>& boxes, const View<S>& scores, float scale,
                         std::int32_t zero_point) {
    const std::uint64_t n = scores.shape[0];
    if (boxes.rank != 2 || scores.rank != 2 || boxes.shape[0] != n || boxes.shape[1] != 4) return {};
    if (n == 0 || scores.shape[1] == 0) return {};
    const std::vector<Hit<S>> hits = scan_scores<S>(threshold, scores);
    const float zp = static_cast<float>(zero_point);
    std::vector<Rec> out(hits.size());
    for (std::size_t k = 0; k < hits.size(); ++k) {
        const Hit<S>& h = hits[k];
        out[k] = make_record<Rec, S>(decode_box<Form, B>(boxes, h.anchor, scale, zp), h.label, h.score, h.anchor);
    }
    return out;
}

/// Stable, highest raw score first. 8-bit scores are sorted by counting.
template <class Rec>
void sort_by_raw_score(std::vector<Rec>& list) {
    using S = decltype(Rec::score);
    if constexpr (sizeof(S) == 1) {
        if (list.size() > 64) {
            // Bucket k holds the scores whose order key (the value shifted to unsigned) is 255 - k.
            auto bucket = [](S s) {
                const auto key = static_cast<std::uint8_t>(static_cast<std::uint8_t>(s) ^
                                                           (std::is_signed_v<S> ? 0x80u : 0x00u));
                return static_cast<std::size_t>(255u - key);
            };
            std::array<std::size_t, 257> start{};
            for (const Rec& r : list) ++start[bucket(r.score) + 1];
            for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
            std::vector<Rec> sorted(list.size());
            for (const Rec& r : list) sorted[start[bucket(r.score)]++] = r;
            list.swap(sorted);
            return;
        }
    }
    std::stable_sort(list.begin(), list.end(), [](const Rec& a, const Rec& b) { return a.score > b.score; });
}

/// The greedy pass over candidates sorted by score: `dead` arrives with the already suppressed
/// ones set and leaves with every suppressed one set. With `labels`, only equal labels suppress
/// each other. Areas are clamped at zero.
void suppress_sorted(const std::vector<BoundingBox>& boxes, const std::uint64_t* labels, std::vector<std::int32_t>& dead,
                     float iou_threshold, std::uint64_t max_keep) {
    const std::size_t n = boxes.size();
    std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n);
    bool finite = true;
    for (std::size_t k = 0; k < n; ++k) {
        x1[k] = boxes[k].xmin;
        y1[k] = boxes[k].ymin;
        x2[k] = boxes[k].xmax;
        y2[k] = boxes[k].ymax;
        // Extents clamped at zero; a NaN extent stays NaN, so such a box neither suppresses nor is
        // suppressed.
        const float w = x2[k] - x1[k];
        const float h = y2[k] - y1[k];
        area[k] = (w < 0.0f ? 0.0f : w) * (h < 0.0f ? 0.0f : h);
        finite = finite && std::isfinite(x1[k]) && std::isfinite(y1[k]) && std::isfinite(x2[k]) && std::isfinite(y2[k]);
    }
    // Class-aware: each candidate links to the next one of its label, so a kept box visits only
    // its own class.
    std::vector<std::size_t> next;
    if (labels != nullptr) {
        next.assign(n, n);
        std::vector<std::pair<std::uint64_t, std::size_t>> by_label(n);
        for (std::size_t k = 0; k < n; ++k) by_label[k] = {labels[k], k};
        std::sort(by_label.begin(), by_label.end());
        for (std::size_t k = 0; k + 1 < n; ++k) {
            if (by_label[k].first == by_label[k + 1].first) next[by_label[k].second] = by_label[k + 1].second;
        }
    }
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (dead[i] != 0) continue;
        ++kept;
        const float ax1 = x1[i], ay1 = y1[i], ax2 = x2[i], ay2 = y2[i], aa = area[i];
        auto test = [&](std::size_t j) {
            const float w = max_num(min_num(ax2, x2[j]) - max_num(ax1, x1[j]), 0.0f);
            const float h = max_num(min_num(ay2, y2[j]) - max_num(ay1, y1[j]), 0.0f);
            const float inter = w * h;
            const float uni = (area[j] + aa) - inter;
            if (inter > iou_threshold * uni) dead[j] = 1;
        };
        if (labels != nullptr) {
            for (std::size_t j = next[i]; j < n; j = next[j]) test(j);
        } else if (finite) {
            // With every corner finite, plain min and max equal minNum and maxNum, so the sweep
            // runs branch-free.
            std::int32_t* const dp = dead.data();
            const float* const px1 = x1.data();
            const float* const py1 = y1.data();
            const float* const px2 = x2.data();
            const float* const py2 = y2.data();
            const float* const par = area.data();
            for (std::size_t j = i + 1; j < n; ++j) {
                float w = (ax2 < px2[j] ? ax2 : px2[j]) - (ax1 > px1[j] ? ax1 : px1[j]);
                float h = (ay2 < py2[j] ? ay2 : py2[j]) - (ay1 > py1[j] ? ay1 : py1[j]);
                w = w > 0.0f ? w : 0.0f;
                h = h > 0.0f ? h : 0.0f;
                const float inter = w * h;
                const float uni = (par[j] + aa) - inter;
                dp[j] |= inter > iou_threshold * uni ? 1 : 0;
            }
        } else {
            for (std::size_t j = i + 1; j < n; ++j) test(j);
        }
        if (kept >= max_keep) break;
    }
}

template <bool Aware, class Rec>
std::vector<Rec> greedy_int(std::optional<std::uint64_t> limit, std::vector<Rec> list, float iou_threshold) {
    using S = decltype(Rec::score);
    sort_by_raw_score(list);
    if (iou_threshold >= 1.0f) {
        if (limit && list.size() > *limit) list.resize(*limit);
        return list;
    }
    const std::uint64_t lim = limit.value_or(std::numeric_limits<std::uint64_t>::max());
    const std::size_t n = list.size();
    std::vector<BoundingBox> boxes(n);
    std::vector<std::int32_t> dead(n);
    std::vector<std::uint64_t> labels(Aware ? n : 0);
    for (std::size_t k = 0; k < n; ++k) {
        boxes[k] = list[k].bbox;
        dead[k] = list[k].score == kMin<S> ? 1 : 0;
        if constexpr (Aware) labels[k] = list[k].label;
    }
    suppress_sorted(boxes, Aware ? labels.data() : nullptr, dead, iou_threshold, std::max<std::uint64_t>(lim, 1));
    for (std::size_t k = 0; k < n; ++k) {
        if (dead[k] != 0) list[k].score = kMin<S>;
    }
    return retain_unsuppressed_int(std::move(list), lim);
}

}  // namespace

template <class S>
S quantize_score_threshold(float score_threshold, float scale, std::int32_t zero_point) {
    if (scale == 0.0f) return kMax<S>;
    float v = score_threshold / scale;
    v = v + static_cast<float>(zero_point);
    v = std::ceil(v);
    if (v != v) return S{0};
    // The bounds as f32 (2^31 and 2^32 for the 32-bit types): at or beyond them the conversion
    // saturates.
    if (v >= static_cast<float>(kMax<S>)) return kMax<S>;
    if (v <= static_cast<float>(kMin<S>)) return kMin<S>;
    return static_cast<S>(v);
}

template <class S>
float dequantize_score(S q, float scale, std::int32_t zero_point) {
    const float sz = scale * static_cast<float>(zero_point);
    return scale * static_cast<float>(q) - sz;
}

template <BoxRowForm Form, class B, class S>
std::vector<DetectBoxQuant<S>> postprocess_boxes_quant(S threshold, const View<B>& boxes, const View<S>& scores,
                                                       float scale, std::int32_t zero_point) {
    return extract<Form, B, S, DetectBoxQuant<S>>(threshold, boxes, scores, scale, zero_point);
}

template <class B, class S>
std::vector<DetectBoxIndexedQuant<S>> postprocess_boxes_index_quant(S threshold, const View<B>& boxes,
                                                                    const View<S>& scores, float scale,
                                                                    std::int32_t zero_point) {
    return extract<BoxRowForm::CenterSize, B, S, DetectBoxIndexedQuant<S>>(threshold, boxes, scores, scale,
                                                                           zero_point);
}

template <class S>
std::vector<DetectBoxQuant<S>> nms_class_agnostic_int(std::optional<std::uint64_t> limit,
                                                      std::vector<DetectBoxQuant<S>> boxes, float iou_threshold) {
    return greedy_int<false>(limit, std::move(boxes), iou_threshold);
}
template <class S>
std::vector<DetectBoxQuant<S>> nms_class_aware_int(std::optional<std::uint64_t> limit,
                                                   std::vector<DetectBoxQuant<S>> boxes, float iou_threshold) {
    return greedy_int<true>(limit, std::move(boxes), iou_threshold);
}
template <class S>
std::vector<DetectBoxIndexedQuant<S>> nms_class_agnostic_indexed_int(std::optional<std::uint64_t> limit,
                                                                     std::vector<DetectBoxIndexedQuant<S>> boxes,
                                                                     float iou_threshold) {
    return greedy_int<false>(limit, std::move(boxes), iou_threshold);
}
template <class S>
std::vector<DetectBoxIndexedQuant<S>> nms_class_aware_indexed_int(std::optional<std::uint64_t> limit,
                                                                  std::vector<DetectBoxIndexedQuant<S>> boxes,
                                                                  float iou_threshold) {
    return greedy_int<true>(limit, std::move(boxes), iou_threshold);
}

template <class Rec>
std::vector<Rec> retain_unsuppressed_int(std::vector<Rec> boxes, std::optional<std::uint64_t> limit) {
    using S = decltype(Rec::score);
    const std::uint64_t lim = limit.value_or(std::numeric_limits<std::uint64_t>::max());
    std::size_t kept = 0;
    for (std::size_t k = 0; k < boxes.size() && kept < lim; ++k) {
        if (boxes[k].score > kMin<S>) boxes[kept++] = boxes[k];
    }
    boxes.resize(kept);
    return boxes;
}

namespace {

/// The steps of the integer candidate selection after the score filter; depends only on the score
/// type.
template <class S>
std::vector<DetectBoxIndexed> select_candidates(const ::velmora::log::Span& span,
                                                std::vector<DetectBoxIndexedQuant<S>> list, std::uint8_t nms,
                                                std::uint64_t pre_nms_top_k, std::uint64_t max_det,
                                                float iou_threshold, float scale, std::int32_t zero_point) {
    enum class Mode { Agnostic, Aware, None };
    const Mode mode = nms <= 1 ? Mode::Agnostic : nms == 2 ? Mode::Aware : Mode::None;
    using Rec = DetectBoxIndexedQuant<S>;
    if (mode != Mode::None) {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.top_k",
                           ::velmora::log::field("k", pre_nms_top_k));
        if (pre_nms_top_k != 0 && list.size() > pre_nms_top_k) {
            const auto kth = list.begin() + static_cast<std::ptrdiff_t>(pre_nms_top_k);
            std::nth_element(list.begin(), kth - 1, list.end(),
                             [](const Rec& a, const Rec& b) { return a.score > b.score; });
            list.resize(pre_nms_top_k);
        }
    }
    span.record("n_after_topk", std::uint64_t{list.size()});
    {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.suppress");
        if (mode == Mode::Agnostic) {
            list = nms_class_agnostic_indexed_int<S>(max_det, std::move(list), iou_threshold);
        } else if (mode == Mode::Aware) {
            list = nms_class_aware_indexed_int<S>(max_det, std::move(list), iou_threshold);
        }
    }
    span.record("n_after_nms", std::uint64_t{list.size()});
    const auto by_score = [](const Rec& a, const Rec& b) { return a.score > b.score; };
    if (!std::is_sorted(list.begin(), list.end(), by_score)) std::stable_sort(list.begin(), list.end(), by_score);
    if (list.size() > max_det) list.resize(max_det);
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.dequant_boxes",
                       ::velmora::log::field("n", static_cast<std::uint64_t>(list.size())));
    std::vector<DetectBoxIndexed> result;
    result.reserve(list.size());
    const float sz = scale * static_cast<float>(zero_point);
    for (const Rec& r : list) {
        result.push_back(
            DetectBoxIndexed{DetectBox{r.bbox, scale * static_cast<float>(r.score) - sz, r.label}, r.index});
    }
    span.record("n_detections", std::uint64_t{result.size()});
    return result;
}

}  // namespace

template <class B, class S>
std::vector<DetectBoxIndexed> nms_get_boxes(const QuantizedView<B>& boxes, const QuantizedView<S>& scores,
                                            std::uint8_t nms, std::uint64_t pre_nms_top_k, std::uint64_t max_det,
                                            float score_threshold, float iou_threshold) {
    namespace log = ::velmora::log;
    const log::Span span = VELMORA_SPAN(log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes",
                                        log::field("n_candidates", log::empty), log::field("n_after_topk", log::empty),
                                        log::field("n_after_nms", log::empty), log::field("n_detections", log::empty));
    const log::Span::Entered entered = span.enter();
    std::vector<DetectBoxIndexedQuant<S>> list;
    {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes.score_filter");
        const S t = quantize_score_threshold<S>(score_threshold, scores.scale, scores.zero_point);
        list = postprocess_boxes_index_quant<B, S>(t, boxes.view, scores.view, boxes.scale, boxes.zero_point);
    }
    span.record("n_candidates", std::uint64_t{list.size()});
    return select_candidates<S>(span, std::move(list), nms, pre_nms_top_k, max_det, iou_threshold, scores.scale,
                                scores.zero_point);
}

#define VELMORA_QUANT_SCORE(S)                                                                                    \
    template S quantize_score_threshold<S>(float, float, std::int32_t);                                          \
    template float dequantize_score<S>(S, float, std::int32_t);                                                  \
    template std::vector<DetectBoxQuant<S>> nms_class_agnostic_int<S>(std::optional<std::uint64_t>,              \
                                                                      std::vector<DetectBoxQuant<S>>, float);    \
    template std::vector<DetectBoxQuant<S>> nms_class_aware_int<S>(std::optional<std::uint64_t>,                 \
                                                                   std::vector<DetectBoxQuant<S>>, float);       \
    template std::vector<DetectBoxIndexedQuant<S>> nms_class_agnostic_indexed_int<S>(                            \
        std::optional<std::uint64_t>, std::vector<DetectBoxIndexedQuant<S>>, float);                             \
    template std::vector<DetectBoxIndexedQuant<S>> nms_class_aware_indexed_int<S>(                               \
        std::optional<std::uint64_t>, std::vector<DetectBoxIndexedQuant<S>>, float);                             \
    template std::vector<DetectBoxQuant<S>> retain_unsuppressed_int<DetectBoxQuant<S>>(                          \
        std::vector<DetectBoxQuant<S>>, std::optional<std::uint64_t>);                                           \
    template std::vector<DetectBoxIndexedQuant<S>> retain_unsuppressed_int<DetectBoxIndexedQuant<S>>(            \
        std::vector<DetectBoxIndexedQuant<S>>, std::optional<std::uint64_t>);
VELMORA_QUANT_SCORE(std::int8_t)
VELMORA_QUANT_SCORE(std::uint8_t)
VELMORA_QUANT_SCORE(std::int32_t)
VELMORA_QUANT_SCORE(std::uint32_t)
VELMORA_QUANT_SCORE(std::int16_t)
VELMORA_QUANT_SCORE(std::uint16_t)
#undef VELMORA_QUANT_SCORE

#define VELMORA_QUANT_PAIR(B, S)                                                                                  \
    template std::vector<DetectBoxQuant<S>> postprocess_boxes_quant<BoxRowForm::CenterSize, B, S>(              \
        S, const View<B>&, const View<S>&, float, std::int32_t);                                                 \
    template std::vector<DetectBoxQuant<S>> postprocess_boxes_quant<BoxRowForm::Corners, B, S>(                 \
        S, const View<B>&, const View<S>&, float, std::int32_t);                                                 \
    template std::vector<DetectBoxIndexedQuant<S>> postprocess_boxes_index_quant<B, S>(                          \
        S, const View<B>&, const View<S>&, float, std::int32_t);                                                 \
    template std::vector<DetectBoxIndexed> nms_get_boxes<B, S>(const QuantizedView<B>&, const QuantizedView<S>&, \
                                                               std::uint8_t, std::uint64_t, std::uint64_t, float, \
                                                               float);
#define VELMORA_QUANT_PAIRS(B)                \
    VELMORA_QUANT_PAIR(B, std::int8_t)        \
    VELMORA_QUANT_PAIR(B, std::uint8_t)       \
    VELMORA_QUANT_PAIR(B, std::int32_t)       \
    VELMORA_QUANT_PAIR(B, std::uint32_t)      \
    VELMORA_QUANT_PAIR(B, std::int16_t)       \
    VELMORA_QUANT_PAIR(B, std::uint16_t)
VELMORA_QUANT_PAIRS(std::int8_t)
VELMORA_QUANT_PAIRS(std::uint8_t)
VELMORA_QUANT_PAIRS(std::int32_t)
VELMORA_QUANT_PAIRS(std::uint32_t)
VELMORA_QUANT_PAIRS(std::int16_t)
VELMORA_QUANT_PAIRS(std::uint16_t)
#undef VELMORA_QUANT_PAIRS
#undef VELMORA_QUANT_PAIR

}  // namespace velmora::decoder
