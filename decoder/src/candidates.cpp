// Floating-point candidate extraction: per-anchor best class, threshold, corner boxes.

#include "velmora/decoder/candidates.hpp"

#include <algorithm>

#include "elements.hpp"
#include "parallel.hpp"

namespace velmora::decoder {
namespace {

using detail::load;
using detail::to_f32;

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

template <class Rec>
Rec make_record(const BoundingBox& box, float score, std::uint64_t label, std::uint64_t index) {
    if constexpr (std::is_same_v<Rec, DetectBox>) {
        (void)index;
        return DetectBox{box, score, label};
    } else {
        return DetectBoxIndexed{DetectBox{box, score, label}, index};
    }
}

/// The single-label kernel over anchors [begin, end): a block of anchors at a time, one pass per
/// class row, so that class-major outputs (anchor step 1) are read sequentially.
template <class T, BoxForm Form, class Rec>
void scan_single(CompareType<T> threshold, const View<T>& boxes, const View<T>& scores, std::uint64_t begin,
                 std::uint64_t end, std::vector<Rec>& out) {
    using C = CompareType<T>;
    const std::uint64_t classes = scores.shape[1];
    if (classes == 0) return;
    constexpr std::uint64_t kBlock = 256;
    C best[kBlock];
    std::uint32_t label[kBlock];
    const std::int64_t sa = scores.strides[0];
    const std::int64_t sc = scores.strides[1];
    for (std::uint64_t a0 = begin; a0 < end; a0 += kBlock) {
        const std::uint64_t nb = std::min(kBlock, end - a0);
        const T* base = scores.data + static_cast<std::int64_t>(a0) * sa;
        for (std::uint64_t k = 0; k < nb; ++k) {
            best[k] = load(base[static_cast<std::int64_t>(k) * sa]);
            label[k] = 0;
        }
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
        for (std::uint64_t k = 0; k < nb; ++k) {
            if (best[k] >= threshold) {
                const std::uint64_t a = a0 + k;
                out.push_back(make_record<Rec>(read_box<T, Form>(boxes, a), static_cast<float>(best[k]),
                                               label[k], a));
            }
        }
    }
}

template <class T, BoxForm Form, class Rec>
std::vector<Rec> single_label(CompareType<T> threshold, const View<T>& boxes, const View<T>& scores) {
    assert(boxes.shape[0] == scores.shape[0] && boxes.shape[1] == 4);
    return detail::parallel_collect<Rec>(boxes.shape[0], [&](std::uint64_t b, std::uint64_t e, std::vector<Rec>& out) {
        scan_single<T, Form, Rec>(threshold, boxes, scores, b, e, out);
    });
}

}  // namespace

template <class T>
CompareType<T> threshold_for(float threshold) {
    if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(threshold).to_f32();
    } else {
        return threshold;
    }
}

template <class T, BoxForm Form>
std::vector<DetectBox> postprocess_boxes_float(CompareType<T> threshold, const View<T>& boxes,
                                               const View<T>& scores) {
    return single_label<T, Form, DetectBox>(threshold, boxes, scores);
}

template <class T>
std::vector<DetectBoxIndexed> postprocess_boxes_index_float(CompareType<T> threshold, const View<T>& boxes,
                                                            const View<T>& scores) {
    return single_label<T, BoxForm::Centre, DetectBoxIndexed>(threshold, boxes, scores);
}

template <class T>
std::vector<DetectBoxIndexed> postprocess_end_to_end_float(CompareType<T> threshold, const View<T>& boxes,
                                                           const View<T>& scores) {
    return single_label<T, BoxForm::Corner, DetectBoxIndexed>(threshold, boxes, scores);
}

template <class T>
void multi_label_class_scan(const BoundingBox& box, std::uint64_t index, const View<T>& scores,
                            CompareType<T> threshold, std::vector<DetectBoxIndexed>& out) {
    const T* p = scores.data;
    const std::int64_t step = scores.strides[0];
    for (std::uint64_t c = 0; c < scores.shape[0]; ++c, p += step) {
        const CompareType<T> s = load(*p);
        if (s >= threshold) {
            out.push_back(DetectBoxIndexed{DetectBox{box, static_cast<float>(s), c}, index});
        }
    }
}

template <class T>
std::vector<DetectBoxIndexed> postprocess_boxes_multi_label_float(CompareType<T> threshold,
                                                                  const View<T>& boxes, const View<T>& scores) {
    assert(boxes.shape[0] == scores.shape[0] && boxes.shape[1] == 4);
    return detail::parallel_collect<DetectBoxIndexed>(
        boxes.shape[0], [&](std::uint64_t b, std::uint64_t e, std::vector<DetectBoxIndexed>& out) {
            for (std::uint64_t a = b; a < e; ++a) {
                const BoundingBox box = read_box<T, BoxForm::Centre>(boxes, a);
                multi_label_class_scan<T>(box, a, scores.index(0, a), threshold, out);
            }
        });
}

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
    template void multi_label_class_scan<T>(const BoundingBox&, std::uint64_t, const View<T>&, CompareType<T>, \
                                            std::vector<DetectBoxIndexed>&);
VELMORA_CANDIDATES(f16)
VELMORA_CANDIDATES(float)
VELMORA_CANDIDATES(double)
#undef VELMORA_CANDIDATES

}  // namespace velmora::decoder
