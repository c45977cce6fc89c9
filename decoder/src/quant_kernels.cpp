// Integer-domain candidate extraction and suppression for quantized outputs. Every member of the
// families is instantiated here, once.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "elements.hpp"
#include "parallel.hpp"
#include "velmora/common/log.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/non_finite.hpp"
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

/// Fills a record field by field: building it whole and copying it in goes through a stack
/// temporary whose overlapping partial stores stall the copy's loads.
template <class Rec, class S>
[[gnu::always_inline]] inline void set_record(Rec& r, const BoundingBox& box, std::uint64_t label, S score,
                                              std::uint64_t index) {
    r.bbox = box;
    r.label = label;
    r.score = score;
    if constexpr (std::is_same_v<Rec, DetectBoxIndexedQuant<S>>) {
        r.index = index;
    } else {
        (void)index;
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

/// Appends `base + k` for every set bit k of `mask` to `out` at `m`; returns the new count. The
/// first two are written unconditionally (`out` has room for two past the last anchor), so a
/// mask of zero, one or two bits costs no branch.
[[gnu::always_inline]] inline std::uint64_t append_bits(std::uint32_t* out, std::uint64_t m, std::uint64_t base,
                                                        std::uint64_t mask) {
    const auto count = static_cast<std::uint64_t>(std::popcount(mask));
    out[m] = static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(std::countr_zero(mask)));
    mask &= mask - 1;
    out[m + 1] = static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(std::countr_zero(mask)));
    if (count > 2) [[unlikely]] {
        mask &= mask - 1;
        for (std::uint64_t k = m + 2; mask != 0; ++k, mask &= mask - 1) {
            out[k] = static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(std::countr_zero(mask)));
        }
    }
    return m + count;
}

/// The anchors whose maximum in `best` reaches the threshold, in anchor order, 64 at a time.
template <class S>
std::uint64_t passing_from_best(const S* best, std::uint64_t n, S threshold, std::uint32_t* out) {
    std::uint64_t m = 0;
    for (std::uint64_t j0 = 0; j0 < n; j0 += 64) {
        const std::uint64_t e = std::min<std::uint64_t>(64, n - j0);
        std::uint64_t mask = 0;
        for (std::uint64_t k = 0; k < e; ++k) mask |= static_cast<std::uint64_t>(best[j0 + k] >= threshold) << k;
        m = append_bits(out, m, j0, mask);
    }
    return m;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_DECODER_AVX2 1
#define VELMORA_AVX2_TARGET gnu::target("avx2,bmi,popcnt")

template <class S>
[[VELMORA_AVX2_TARGET, gnu::always_inline]] inline __m256i max8(__m256i a, __m256i b) {
    if constexpr (std::is_signed_v<S>) {
        return _mm256_max_epi8(a, b);
    } else {
        return _mm256_max_epu8(a, b);
    }
}

/// One bit per lane: the lane reaches the threshold (max(x, t) == x holds at both extremes).
template <class S>
[[VELMORA_AVX2_TARGET, gnu::always_inline]] inline std::uint32_t reaches(__m256i x, __m256i t) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(max8<S>(x, t), x)));
}

[[VELMORA_AVX2_TARGET, gnu::always_inline]] inline __m256i load32(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

/// Classes per group of the per-block group maxima that narrow the label search.
constexpr std::uint64_t kGroup = 8;
constexpr std::uint64_t kMaxGroups = (255 + kGroup - 1) / kGroup;

/// The label of `lane` of a block: the highest group, then the highest row in it, holding the
/// lane's best score. Both searches run their full (short) length with conditional moves, free of
/// mispredicted exits.
template <class S, std::size_t kLanes>
[[gnu::always_inline]] inline std::uint8_t label_in_block(const S* p, std::int64_t step, std::uint64_t classes,
                                                          std::uint64_t groups, const S (*group_max)[kLanes],
                                                          const S* best, std::uint64_t lane) {
    const S b = best[lane];
    std::uint64_t g = 0;
    for (std::uint64_t i = 1; i < groups; ++i) g = group_max[i][lane] == b ? i : g;
    const std::uint64_t c0 = g * kGroup;
    const std::uint64_t rows = std::min(kGroup, classes - c0);
    const S* q = p + static_cast<std::int64_t>(c0) * step + static_cast<std::int64_t>(lane);
    std::uint64_t c = c0;
    for (std::uint64_t r = 1; r < rows; ++r) c = q[static_cast<std::int64_t>(r) * step] == b ? c0 + r : c;
    return static_cast<std::uint8_t>(c);
}

/// One block of V x 32 anchors from `p` (anchor `base`) over every class row: each anchor's
/// best score into `best`, the anchors from lane `first` on that reach `t` appended to `out` at
/// `m` (room for two past the last anchor), and their labels (the highest class holding the best
/// score) into `labels` at the same positions. Returns the new count.
///
/// The rows are folded in groups of eight, in two chains so several loads are in flight; each
/// group's maximum is kept, so the label of a passing anchor is searched among the eight rows of
/// the highest group holding its best score, while the block is still in L1.
template <class S, std::size_t V>
[[VELMORA_AVX2_TARGET, gnu::always_inline]] inline std::uint64_t block_pass8(
    const S* p, std::int64_t step, std::uint64_t classes, __m256i t, std::uint64_t base, std::uint64_t first,
    S* best, std::uint32_t* out, std::uint8_t* labels, std::uint64_t m) {
    constexpr std::size_t kLanes = 32 * V;
    alignas(32) S group_max[kMaxGroups][kLanes];
    __m256i total[V];
    for (std::size_t v = 0; v < V; ++v) total[v] = _mm256_set1_epi8(static_cast<char>(kMin<S>));
    std::uint64_t groups = 0;
    for (std::uint64_t c0 = 0; c0 < classes; c0 += kGroup, ++groups) {
        const std::uint64_t rows = std::min(kGroup, classes - c0);
        const S* row = p + static_cast<std::int64_t>(c0) * step;
        __m256i x[V], y[V];
        for (std::size_t v = 0; v < V; ++v) x[v] = load32(row + 32 * v);
        if (rows == kGroup) {
            // The next block's new line of each row: 80-odd rows far apart are more streams than
            // the hardware prefetchers follow. A prefetch past the end is dropped, never faults.
            for (std::int64_t r = 0; r < 8; ++r) {
                _mm_prefetch(reinterpret_cast<const char*>(row + r * step + 128), _MM_HINT_T0);
            }
            for (std::size_t v = 0; v < V; ++v) {
                y[v] = load32(row + step + 32 * v);
                x[v] = max8<S>(x[v], load32(row + 2 * step + 32 * v));
                y[v] = max8<S>(y[v], load32(row + 3 * step + 32 * v));
                x[v] = max8<S>(x[v], load32(row + 4 * step + 32 * v));
                y[v] = max8<S>(y[v], load32(row + 5 * step + 32 * v));
                x[v] = max8<S>(x[v], load32(row + 6 * step + 32 * v));
                y[v] = max8<S>(y[v], load32(row + 7 * step + 32 * v));
                x[v] = max8<S>(x[v], y[v]);
            }
        } else {
            for (std::uint64_t r = 1; r < rows; ++r) {
                for (std::size_t v = 0; v < V; ++v) {
                    x[v] = max8<S>(x[v], load32(row + static_cast<std::int64_t>(r) * step + 32 * v));
                }
            }
        }
        for (std::size_t v = 0; v < V; ++v) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(group_max[groups] + 32 * v), x[v]);
            total[v] = max8<S>(total[v], x[v]);
        }
    }
    std::uint64_t mask = 0;
    for (std::size_t v = 0; v < V; ++v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(best + 32 * v), total[v]);
        mask |= static_cast<std::uint64_t>(reaches<S>(total[v], t)) << (32 * v);
    }
    if (first != 0) mask &= ~std::uint64_t{0} << first;
    const std::uint64_t end = append_bits(out, m, base, mask);
    for (std::uint64_t k = m; k < end; ++k) {
        labels[k] = label_in_block<S, kLanes>(p, step, classes, groups, group_max, best, out[k] - base);
    }
    return end;
}

/// 8-bit class-major scores (n >= 32): each anchor's best score into `best`, the anchors reaching
/// the threshold into `out` (room for n + 2) in anchor order with their labels into `labels`;
/// returns their count.
template <class S>
[[VELMORA_AVX2_TARGET]] std::uint64_t column_pass8_avx2(const S* scores, std::int64_t step, std::uint64_t n,
                                                        std::uint64_t classes, S threshold, S* best,
                                                        std::uint32_t* out, std::uint8_t* labels) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    std::uint64_t m = 0;
    std::uint64_t j0 = 0;
    for (; j0 + 64 <= n; j0 += 64) {
        m = block_pass8<S, 2>(scores + j0, step, classes, t, j0, 0, best + j0, out, labels, m);
    }
    if (j0 + 32 <= n) {
        m = block_pass8<S, 1>(scores + j0, step, classes, t, j0, 0, best + j0, out, labels, m);
        j0 += 32;
    }
    if (j0 < n) {
        // The last 32 anchors again, overlapping the ones done: only the new lanes count.
        const std::uint64_t s = n - 32;
        m = block_pass8<S, 1>(scores + s, step, classes, t, s, j0 - s, best + s, out, labels, m);
    }
    return m;
}

bool has_avx2() {
    static const bool has =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    return has;
}
#endif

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
        // Anchor indices of the passing ones, with room for two past the last.
        const std::unique_ptr<std::uint32_t[]> passing(new std::uint32_t[n + 2]);
        // Labels by anchor (wider scores) or by passing position (8-bit route); written before read.
        std::unique_ptr<std::uint8_t[]> label;
        // Whether `label` holds the passing anchors' labels by position rather than by anchor.
        bool labelled = false;
        std::uint64_t m = 0;
        constexpr bool kEightBit = std::is_same_v<S, std::int8_t> || std::is_same_v<S, std::uint8_t>;
        if constexpr (kEightBit) {
#ifdef VELMORA_DECODER_AVX2
            if (n >= 32 && has_avx2()) {
                label.reset(new std::uint8_t[n + 2]);
                m = column_pass8_avx2<S>(scores.data, sc, n, classes, threshold, bp, passing.get(), label.get());
                labelled = true;
            } else
#endif
            {
                if constexpr (std::is_same_v<S, std::int8_t>) {
                    column_max_i8(scores.data, sc, n, classes, bp);
                } else {
                    column_max_u8(scores.data, sc, n, classes, bp);
                }
                m = passing_from_best<S>(bp, n, threshold, passing.get());
            }
        } else {
            // Wider scores carry the label in one byte through the pass; later classes win ties,
            // as in the per-anchor fold.
            label.reset(new std::uint8_t[n]);
            column_scan<S>(scores.data, sc, 0, n, classes, bp, label.get());
            m = passing_from_best<S>(bp, n, threshold, passing.get());
        }
        std::vector<Hit<S>> hits(m);
        for (std::uint64_t k = 0; k < m; ++k) {
            const std::uint32_t j = passing[k];
            std::uint64_t c = 0;
            if (labelled) {
                c = label[k];
            } else if constexpr (kEightBit) {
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

template <class B>
[[gnu::always_inline]] inline void prefetch_box(const View<B>& boxes, std::uint64_t a) {
    for (std::uint64_t i = 0; i < 4; ++i) __builtin_prefetch(&boxes.at(a, i));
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
    // The passing anchors' box values are scattered over four rows when the boxes are class-major:
    // their loads are requested a few anchors ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < std::min(kAhead, hits.size()); ++k) prefetch_box(boxes, hits[k].anchor);
    for (std::size_t k = 0; k < hits.size(); ++k) {
        if (k + kAhead < hits.size()) prefetch_box(boxes, hits[k + kAhead].anchor);
        const Hit<S>& h = hits[k];
        set_record<Rec, S>(out[k], decode_box<Form, B>(boxes, h.anchor, scale, zp), h.label, h.score, h.anchor);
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
    std::uint64_t dropped = 0;
    for (const Rec& r : list) {
        // Dequantized values are finite unless the configured scale is not (or overflows).
        const float score = scale * static_cast<float>(r.score) - sz;
        if (detail::finite_candidate(score, r.bbox)) {
            result.push_back(DetectBoxIndexed{DetectBox{r.bbox, score, r.label}, r.index});
        } else {
            ++dropped;
        }
    }
    detail::add_non_finite(detail::non_finite_sink(), dropped);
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
