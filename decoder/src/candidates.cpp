// Floating-point candidate extraction: per-anchor best class, threshold, corner boxes.

#include "velmora/decoder/candidates.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "elements.hpp"
#include "parallel.hpp"
#include "velmora/decoder/non_finite.hpp"

namespace velmora::decoder {
namespace {

using detail::load;
using detail::to_f32;

// Reads anchor a's four box values as float. Corner form takes them as the two corners; Centre
// form takes them as centre and size, so cx 10, cy 20, w 4, h 6 gives corners (8, 17) and (12,
// 23).
template <class T, BoxForm Form>
BoundingBox read_box(const View<T>& boxes, std::uint64_t a) {
    const float v0 = to_f32(boxes.at(a, 0));
    const float v1 = to_f32(boxes.at(a, 1));
    const float v2 = to_f32(boxes.at(a, 2));
    const float v3 = to_f32(boxes.at(a, 3));
    if constexpr (Form == BoxForm::Corner) {
        return BoundingBox{v0, v1, v2, v3};
    } else {
        const float half_w = v2 * 0.5f;
        const float half_h = v3 * 0.5f;
        return BoundingBox{v0 - half_w, v1 - half_h, v0 + half_w, v1 + half_h};
    }
}

// NaN scores never get as far as the finiteness test (no NaN passes the threshold); an infinite
// score or an overflowing box does, and is dropped there.
using detail::finite_candidate;

/// Appends the record of a passing anchor, or counts it in `dropped` when it is not finite.
template <class T, BoxForm Form, class Rec, class C>
void keep_candidate(C best, std::uint32_t label, const View<T>& boxes, std::uint64_t a, std::vector<Rec>& out,
                    std::uint64_t& dropped);

// DetectBox discards the anchor index; DetectBoxIndexed keeps it beside the same box, score and
// label, so a result can be traced back to its anchor.
template <class Rec>
Rec make_record(const BoundingBox& box, float score, std::uint64_t label, std::uint64_t index) {
    if constexpr (std::is_same_v<Rec, DetectBox>) {
        (void)index;
        return DetectBox{box, score, label};
    } else {
        return DetectBoxIndexed{DetectBox{box, score, label}, index};
    }
}

// Called only for anchors whose best score passed, so boxes are read only for those. The float
// score and box go to finite_candidate, and a failing pair adds one to dropped instead of a
// record.
template <class T, BoxForm Form, class Rec, class C>
void keep_candidate(C best, std::uint32_t label, const View<T>& boxes, std::uint64_t a, std::vector<Rec>& out,
                    std::uint64_t& dropped) {
    const BoundingBox box = read_box<T, Form>(boxes, a);
    const auto score = static_cast<float>(best);
    if (finite_candidate(score, box)) {
        out.push_back(make_record<Rec>(box, score, label, a));
    } else {
        ++dropped;
    }
}

// ---- the pass test: does any score of a run reach the threshold? ----

template <class T>
bool any_at_least_portable(const T* p, std::size_t n, CompareType<T> threshold) {
    // Folds every element with no early exit, so the loop has no branch on the data; with n of 0
    // the result is false. It also serves as the scalar tail of the vector versions.
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= load(p[i]) >= threshold;
    return any;
}

#if defined(__x86_64__)
// Ordered compares: a NaN score or threshold never passes, as in the scalar fold.
__attribute__((target("avx2"))) bool any_at_least_avx2(const float* p, std::size_t n, float threshold) {
    // Each main step compares 32 floats in four 8-lane registers and ORs the masks; then come
    // single 8-lane steps, then the scalar fold for the rest. For n 45 that is one 32 step, one 8
    // step and 5 scalar compares. The scan returns at the first step holding a passing score.
    const __m256 t = _mm256_set1_ps(threshold);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = _mm256_cmp_ps(_mm256_loadu_ps(p + i), t, _CMP_GE_OQ);
        const __m256 b = _mm256_cmp_ps(_mm256_loadu_ps(p + i + 8), t, _CMP_GE_OQ);
        const __m256 c = _mm256_cmp_ps(_mm256_loadu_ps(p + i + 16), t, _CMP_GE_OQ);
        const __m256 d = _mm256_cmp_ps(_mm256_loadu_ps(p + i + 24), t, _CMP_GE_OQ);
        if (_mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(a, b), _mm256_or_ps(c, d))) != 0) return true;
    }
    for (; i + 8 <= n; i += 8) {
        if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p + i), t, _CMP_GE_OQ)) != 0) return true;
    }
    return any_at_least_portable(p + i, n - i, threshold);
}

// Half-precision values widen exactly (F16C), so the f32 compare is the scalar one.
__attribute__((target("avx2,f16c"))) bool any_at_least_avx2(const f16* p, std::size_t n, float threshold) {
    // Converts 8 half values per 128-bit load, two loads per step, so each test covers 16 scores;
    // a tail of fewer than 16 goes through the scalar fold.
    static_assert(sizeof(f16) == 2);
    const __m256 t = _mm256_set1_ps(threshold);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)));
        const __m256 m = _mm256_or_ps(_mm256_cmp_ps(a, t, _CMP_GE_OQ), _mm256_cmp_ps(b, t, _CMP_GE_OQ));
        if (_mm256_movemask_ps(m) != 0) return true;
    }
    return any_at_least_portable(p + i, n - i, threshold);
}

// A double register holds 4 lanes, so each step tests 8 scores from two loads; the remaining fewer
// than 8 go through the scalar fold.
__attribute__((target("avx2"))) bool any_at_least_avx2(const double* p, std::size_t n, double threshold) {
    const __m256d t = _mm256_set1_pd(threshold);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d a = _mm256_cmp_pd(_mm256_loadu_pd(p + i), t, _CMP_GE_OQ);
        const __m256d b = _mm256_cmp_pd(_mm256_loadu_pd(p + i + 4), t, _CMP_GE_OQ);
        if (_mm256_movemask_pd(_mm256_or_pd(a, b)) != 0) return true;
    }
    return any_at_least_portable(p + i, n - i, threshold);
}

// The CPU query runs once, on the first call, and the cached answer is reused; a function-local
// static is initialised once even when threads reach it together.
bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The f16 path needs both features, because the conversion instruction is F16C and the compares
// are AVX2.
bool has_avx2_f16c() {
    static const bool f16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return f16c;
}
#endif

/// Whether any of the `n` contiguous scores at `p` is at least `threshold`.
template <class T>
bool any_at_least(const T* p, std::size_t n, CompareType<T> threshold) {
#if defined(__x86_64__)
    // The kernel is chosen at run time, so one build also runs on CPUs without AVX2 through the
    // portable fold; f16 needs its own feature test.
    if constexpr (std::is_same_v<T, f16>) {
        if (has_avx2_f16c()) return any_at_least_avx2(p, n, threshold);
    } else {
        if (has_avx2()) return any_at_least_avx2(p, n, threshold);
    }
#endif
    return any_at_least_portable(p, n, threshold);
}

/// Whether some anchor of [a0, a0 + nb) has a class score at least `threshold`, which is exactly
/// when its best class passes (the best is the largest non-NaN score). True, to be safe, for
/// layouts where neither axis is contiguous.
template <class T>
bool block_may_pass(CompareType<T> threshold, const View<T>& scores, std::uint64_t a0, std::uint64_t nb) {
    const std::uint64_t classes = scores.shape[1];
    const std::int64_t sa = scores.strides[0];
    const std::int64_t sc = scores.strides[1];
    const T* base = scores.data + static_cast<std::int64_t>(a0) * sa;
    // With class step 1 and an anchor step equal to the class count, the block's rows touch end to
    // end, so one run covers it: 64 anchors of 80 classes is a single test of 5120 scores. When
    // rows have gaps, each anchor's run is tested on its own.
    if (sc == 1) {
        if (sa == static_cast<std::int64_t>(classes)) return any_at_least(base, nb * classes, threshold);
        for (std::uint64_t k = 0; k < nb; ++k) {
            if (any_at_least(base + static_cast<std::int64_t>(k) * sa, classes, threshold)) return true;
        }
        return false;
    }
    // With anchor step 1, each class holds nb anchors side by side, so one run is tested per
    // class, stopping at the first class that passes.
    if (sa == 1) {
        for (std::uint64_t c = 0; c < classes; ++c) {
            if (any_at_least(base + static_cast<std::int64_t>(c) * sc, nb, threshold)) return true;
        }
        return false;
    }
    // Neither step is 1, so there is no contiguous run to test and the block is always scanned in
    // full.
    return true;
}

/// Anchors per pass test: small enough that a detection costs the full scan of few neighbours.
constexpr std::uint64_t kTestBlock = 64;

/// The single-label kernel over anchors [a0, a0 + nb), nb at most kTestBlock: one pass per class
/// row, so that class-major outputs (anchor step 1) are read sequentially.
template <class T, BoxForm Form, class Rec>
void scan_block(CompareType<T> threshold, const View<T>& boxes, const View<T>& scores, std::uint64_t a0,
                std::uint64_t nb, std::vector<Rec>& out, std::uint64_t& dropped) {
    using C = CompareType<T>;
    // The running best and label for each anchor of the block live in fixed stack arrays, which is
    // why nb must not exceed kTestBlock.
    const std::uint64_t classes = scores.shape[1];
    C best[kTestBlock];
    std::uint32_t label[kTestBlock];
    const std::int64_t sa = scores.strides[0];
    const std::int64_t sc = scores.strides[1];
    const T* base = scores.data + static_cast<std::int64_t>(a0) * sa;
    // Class 0 seeds each anchor's best, even when it is NaN. A NaN seed is replaced by the first
    // non-NaN score, because NaN > s is false: scores NaN, 0.1 give best 0.1 with label 1.
    for (std::uint64_t k = 0; k < nb; ++k) {
        best[k] = load(base[static_cast<std::int64_t>(k) * sa]);
        label[k] = 0;
    }
    // Classes form the outer loop, so each class row is read once across the block; anchor step 1
    // gets its own inner loop so a contiguous row is indexed directly.
    for (std::uint64_t c = 1; c < classes; ++c) {
        const T* row = base + static_cast<std::int64_t>(c) * sc;
        const auto cl = static_cast<std::uint32_t>(c);
        if (sa == 1) {
            for (std::uint64_t k = 0; k < nb; ++k) {
                const C s = load(row[k]);
                // Equal maxima go to the later class; a NaN never becomes the best.
                const bool take = !(best[k] > s) && s == s;
                best[k] = take ? s : best[k];
                label[k] = take ? cl : label[k];
            }
        } else {
            for (std::uint64_t k = 0; k < nb; ++k) {
                const C s = load(row[static_cast<std::int64_t>(k) * sa]);
                const bool take = !(best[k] > s) && s == s;
                best[k] = take ? s : best[k];
                label[k] = take ? cl : label[k];
            }
        }
    }
    // Only anchors whose best reaches the threshold produce records, in anchor order within the
    // block; an anchor whose scores are all NaN keeps a NaN best and fails here.
    for (std::uint64_t k = 0; k < nb; ++k) {
        if (best[k] >= threshold) keep_candidate<T, Form>(best[k], label[k], boxes, a0 + k, out, dropped);
    }
}

/// Anchors-first scores (class step 1): each anchor's classes are one contiguous run, so only the
/// anchors with a passing score take the class fold, in the same order as `scan_block`.
template <class T, BoxForm Form, class Rec>
void scan_anchor_rows(CompareType<T> threshold, const View<T>& boxes, const View<T>& scores, std::uint64_t a0,
                      std::uint64_t nb, std::vector<Rec>& out, std::uint64_t& dropped) {
    using C = CompareType<T>;
    const std::uint64_t classes = scores.shape[1];
    const std::int64_t sa = scores.strides[0];
    for (std::uint64_t k = 0; k < nb; ++k) {
        const std::uint64_t a = a0 + k;
        const T* row = scores.data + static_cast<std::int64_t>(a) * sa;
        // The run test skips anchors with no passing class; when it succeeds the full fold still
        // runs, because the test does not say which class is best.
        if (!any_at_least(row, classes, threshold)) continue;
        // Uses the same tie and NaN rule as scan_block, so both kernels pick the same label:
        // scores 0.2, 0.7, 0.7 give label 2.
        C best = load(row[0]);
        std::uint32_t label = 0;
        for (std::uint64_t c = 1; c < classes; ++c) {
            const C s = load(row[c]);
            const bool take = !(best > s) && s == s;
            best = take ? s : best;
            label = take ? static_cast<std::uint32_t>(c) : label;
        }
        if (best >= threshold) keep_candidate<T, Form>(best, label, boxes, a, out, dropped);
    }
}

/// The single-label scan over anchors [begin, end): blocks in which no score reaches the threshold
/// (most of a frame) are passed over after one vectorised compare.
template <class T, BoxForm Form, class Rec>
std::uint64_t scan_single(CompareType<T> threshold, const View<T>& boxes, const View<T>& scores,
                          std::uint64_t begin, std::uint64_t end, std::vector<Rec>& out) {
    std::uint64_t dropped = 0;
    // With no classes there is no best score, so nothing is produced or dropped, and the kernels
    // never read class 0 of an empty axis.
    if (scores.shape[1] == 0) return dropped;
    // The anchor-rows kernel is used only when classes are contiguous and anchors are not; when
    // both steps are 1 the block kernel is taken.
    const bool anchor_rows = scores.strides[1] == 1 && scores.strides[0] != 1;
    // Works in blocks of kTestBlock anchors with a short last block: [0, 150) is scanned as 64, 64
    // and 22 anchors.
    for (std::uint64_t a0 = begin; a0 < end; a0 += kTestBlock) {
        const std::uint64_t nb = std::min(kTestBlock, end - a0);
        // A block that fails the pass test never has its boxes read or its classes folded.
        if (!block_may_pass<T>(threshold, scores, a0, nb)) continue;
        if (anchor_rows) {
            scan_anchor_rows<T, Form, Rec>(threshold, boxes, scores, a0, nb, out, dropped);
        } else {
            scan_block<T, Form, Rec>(threshold, boxes, scores, a0, nb, out, dropped);
        }
    }
    return dropped;
}

// Requires as many box rows as score rows, with 4 values per box. parallel_collect calls the
// lambda with anchor ranges [b, e) and an output vector to fill. Each range adds its count of
// non-finite candidates to the shared sink.
template <class T, BoxForm Form, class Rec>
std::vector<Rec> single_label(CompareType<T> threshold, const View<T>& boxes, const View<T>& scores) {
    assert(boxes.shape[0] == scores.shape[0] && boxes.shape[1] == 4);
    std::atomic<std::uint64_t>* const sink = detail::non_finite_sink();
    return detail::parallel_collect<Rec>(boxes.shape[0], [&](std::uint64_t b, std::uint64_t e, std::vector<Rec>& out) {
        detail::add_non_finite(sink, scan_single<T, Form, Rec>(threshold, boxes, scores, b, e, out));
    });
}

}  // namespace

// For f16 the threshold is converted to f16 and widened back, so f16 scores are compared against a
// value of their own precision; other types use the float unchanged.
template <class T>
CompareType<T> threshold_for(float threshold) {
    if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(threshold).to_f32();
    } else {
        return threshold;
    }
}

// The caller picks the box form; plain DetectBox records carry no anchor index.
template <class T, BoxForm Form>
std::vector<DetectBox> postprocess_boxes_float(CompareType<T> threshold, const View<T>& boxes,
                                               const View<T>& scores) {
    return single_label<T, Form, DetectBox>(threshold, boxes, scores);
}

// Always reads boxes as centre and size, and keeps each record's anchor index.
template <class T>
std::vector<DetectBoxIndexed> postprocess_boxes_index_float(CompareType<T> threshold, const View<T>& boxes,
                                                            const View<T>& scores) {
    return single_label<T, BoxForm::Centre, DetectBoxIndexed>(threshold, boxes, scores);
}

// Always reads boxes as corners, and keeps each record's anchor index.
template <class T>
std::vector<DetectBoxIndexed> postprocess_end_to_end_float(CompareType<T> threshold, const View<T>& boxes,
                                                           const View<T>& scores) {
    return single_label<T, BoxForm::Corner, DetectBoxIndexed>(threshold, boxes, scores);
}

// Emits one record for each class whose score reaches the threshold, so an anchor can yield
// several records sharing its box and index, or none. Class c becomes the label. Returns how many
// passing scores were dropped as non-finite.
template <class T>
std::uint64_t multi_label_class_scan(const BoundingBox& box, std::uint64_t index, const View<T>& scores,
                                     CompareType<T> threshold, std::vector<DetectBoxIndexed>& out) {
    std::uint64_t dropped = 0;
    const T* p = scores.data;
    const std::int64_t step = scores.strides[0];
    // The view is walked by its stride along its first axis, so class scores need not be
    // contiguous; a NaN score fails the >= test and is neither kept nor counted.
    for (std::uint64_t c = 0; c < scores.shape[0]; ++c, p += step) {
        const CompareType<T> s = load(*p);
        if (s >= threshold) {
            const auto score = static_cast<float>(s);
            if (finite_candidate(score, box)) {
                out.push_back(DetectBoxIndexed{DetectBox{box, score, c}, index});
            } else {
                ++dropped;
            }
        }
    }
    return dropped;
}

template <class T>
std::vector<DetectBoxIndexed> postprocess_boxes_multi_label_float(CompareType<T> threshold,
                                                                  const View<T>& boxes, const View<T>& scores) {
    assert(boxes.shape[0] == scores.shape[0] && boxes.shape[1] == 4);
    std::atomic<std::uint64_t>* const sink = detail::non_finite_sink();
    // Unlike the single-label path there is no block skip: every anchor's box is read and every
    // class is tested. Each range totals its drops and adds them to the sink once.
    return detail::parallel_collect<DetectBoxIndexed>(
        boxes.shape[0], [&](std::uint64_t b, std::uint64_t e, std::vector<DetectBoxIndexed>& out) {
            std::uint64_t dropped = 0;
            for (std::uint64_t a = b; a < e; ++a) {
                // Boxes on this path are always centre and size.
                const BoundingBox box = read_box<T, BoxForm::Centre>(boxes, a);
                dropped += multi_label_class_scan<T>(box, a, scores.index(0, a), threshold, out);
            }
            detail::add_non_finite(sink, dropped);
        });
}

// Explicit instantiations for f16, float and double, so the templates defined here can be linked
// from other files; postprocess_boxes_float is instantiated in both box forms.
#define VELMORA_CANDIDATES(T)                                                                              \
    template CompareType<T> threshold_for<T>(float);                                                       \
    template std::vector<DetectBox> postprocess_boxes_float<T, BoxForm::Centre>(CompareType<T>, const View<T>&, \
                                                                                const View<T>&);           \
    template std::vector<DetectBox> postprocess_boxes_float<T, BoxForm::Corner>(CompareType<T>, const View<T>&, \
                                                                                const View<T>&);           \
    template std::vector<DetectBoxIndexed> postprocess_boxes_index_float<T>(CompareType<T>, const View<T>&,   \
                                                                            const View<T>&);               \
    template std::vector<DetectBoxIndexed> postprocess_end_to_end_float<T>(CompareType<T>, const View<T>&,    \
                                                                           const View<T>&);                \
    template std::vector<DetectBoxIndexed> postprocess_boxes_multi_label_float<T>(                          \
        CompareType<T>, const View<T>&, const View<T>&);                                                   \
    template std::uint64_t multi_label_class_scan<T>(const BoundingBox&, std::uint64_t, const View<T>&,        \
                                                     CompareType<T>, std::vector<DetectBoxIndexed>&);
VELMORA_CANDIDATES(f16)
VELMORA_CANDIDATES(float)
VELMORA_CANDIDATES(double)
#undef VELMORA_CANDIDATES

}  // namespace velmora::decoder
