#pragma once

#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/decoder/view.hpp"
#include "velmora/common/f16.hpp"

namespace velmora::decoder {

/// How the four box values of an anchor are stored.
enum class BoxForm : std::uint8_t {
    /// centre x, centre y, width, height
    Centre,
    /// xmin, ymin, xmax, ymax
    Corner,
};

/// The comparison type of an element type: f16 compares as its exact f32 value (which orders like
/// half precision), f32 and f64 as themselves.
template <class T>
using CompareType = std::conditional_t<std::is_same_v<T, double>, double, float>;

/// The f32 score threshold as an element of `T` compares: rounded to half precision for f16
/// (nearest, ties to even), widened exactly for f64.
template <class T>
CompareType<T> threshold_for(float threshold);

/// One candidate per anchor whose best class scores at least `threshold`, in anchor order. The
/// best class is a fold in ascending class order where equal maxima go to the highest class; NaN
/// scores are never the best and never pass, and a NaN threshold passes nothing. A passing anchor
/// whose score or box is not finite (Inf scores, overflowing boxes) is dropped and counted in the
/// calling thread's `NonFiniteTally`. `boxes` is
/// [N, 4], `scores` [N, C]; an anchor with no class gives no candidate. Runs on the work pool.
template <class T, BoxForm Form>
std::vector<DetectBox> postprocess_boxes_float(CompareType<T> threshold, const View<T>& boxes,
                                               const View<T>& scores);
/// As `postprocess_boxes_float` in centre form, with the anchor index.
template <class T>
std::vector<DetectBoxIndexed> postprocess_boxes_index_float(CompareType<T> threshold, const View<T>& boxes,
                                                            const View<T>& scores);
/// As `postprocess_boxes_index_float` with boxes stored as corners.
template <class T>
std::vector<DetectBoxIndexed> postprocess_end_to_end_float(CompareType<T> threshold, const View<T>& boxes,
                                                           const View<T>& scores);
/// One candidate per anchor and class scoring at least `threshold`, in anchor then class order
/// (centre form).
template <class T>
std::vector<DetectBoxIndexed> postprocess_boxes_multi_label_float(CompareType<T> threshold,
                                                                  const View<T>& boxes, const View<T>& scores);

/// The candidates of one anchor with the multi-label switch: every class scoring at least
/// `threshold` (NaN never passes), in class order. `scores` is the anchor's C scores. Returns how
/// many passing classes were dropped for an infinite score or a non-finite `box`.
template <class T>
std::uint64_t multi_label_class_scan(const BoundingBox& box, std::uint64_t index, const View<T>& scores,
                            CompareType<T> threshold, std::vector<DetectBoxIndexed>& out);

}  // namespace velmora::decoder
