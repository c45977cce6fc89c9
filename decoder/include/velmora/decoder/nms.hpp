#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/decoder/view.hpp"

namespace velmora::decoder {

/// The suppression codes of the decoder: 0 and 1 suppress across classes, 2 within a class, any
/// other value does not suppress.
inline constexpr std::uint8_t kNmsClassAgnostic = 1;
inline constexpr std::uint8_t kNmsClassAware = 2;

/// Greedy suppression. The list is sorted by score, descending under the IEEE 754 total order and
/// stably; a later candidate is suppressed when its intersection with a kept one exceeds
/// `iou_threshold` x union, whatever its class. Box extents are clamped at zero, so an inverted box
/// has area 0 and never makes a union negative. A threshold of 1.0 or more only sorts and cuts. At
/// most `limit` candidates are returned (unbounded when absent); candidates scoring below 0 are
/// treated as already suppressed.
std::vector<DetectBox> nms_class_agnostic(std::optional<std::uint64_t> limit, std::vector<DetectBox> boxes,
                                          float iou_threshold);
/// As `nms_class_agnostic`, comparing only boxes of equal label.
std::vector<DetectBox> nms_class_aware(std::optional<std::uint64_t> limit, std::vector<DetectBox> boxes,
                                       float iou_threshold);
std::vector<DetectBoxIndexed> nms_class_agnostic_indexed(std::optional<std::uint64_t> limit,
                                                         std::vector<DetectBoxIndexed> boxes, float iou_threshold);
std::vector<DetectBoxIndexed> nms_class_aware_indexed(std::optional<std::uint64_t> limit,
                                                      std::vector<DetectBoxIndexed> boxes, float iou_threshold);

/// Moves the candidates scoring 0 or more to the front, keeping their order, and stops after
/// `limit` of them; 0 gives an empty list.
std::vector<DetectBoxIndexed> retain_unsuppressed(std::vector<DetectBoxIndexed> boxes,
                                                  std::optional<std::uint64_t> limit);

/// Candidate selection: score filter (single-label, or every passing class with `multi_label`,
/// which also makes suppression class-aware), a top-k cap of `pre_nms_top_k` (0 = none; skipped
/// without suppression), suppression by `nms`, then the best `max_det` by score. `boxes` is
/// [anchors, 4] in centre form, `scores` [anchors, classes]. Instantiated for f16, float, double.
template <class T>
std::vector<DetectBoxIndexed> nms_get_boxes(const View<T>& boxes, const View<T>& scores, std::uint8_t nms,
                                            std::uint64_t pre_nms_top_k, std::uint64_t max_det,
                                            bool multi_label, float score_threshold, float iou_threshold);

}  // namespace velmora::decoder
