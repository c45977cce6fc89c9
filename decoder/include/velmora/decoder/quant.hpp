#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/decoder/view.hpp"

/// The integer-domain kernels of quantized outputs: the score threshold carried into the score
/// type, candidate extraction on raw scores with boxes dequantized for the kept anchors only, and
/// greedy suppression ordered by raw scores. Every kernel is instantiated for the element types
/// int8, uint8, int32, uint32, int16 and uint16 (both box and score type for the extraction
/// kernels: 36 pairs each).
namespace velmora::decoder {

/// A candidate whose score is still the raw value of the score type `S`.
template <class S>
struct DetectBoxQuant {
    BoundingBox bbox;
    std::uint64_t label = 0;
    S score{};

    bool operator==(const DetectBoxQuant&) const = default;
};

/// A candidate with the anchor row it came from.
template <class S>
struct DetectBoxIndexedQuant {
    BoundingBox bbox;
    std::uint64_t label = 0;
    S score{};
    std::uint64_t index = 0;

    bool operator==(const DetectBoxIndexedQuant&) const = default;
};

/// One integer output as the quantized decoders take it: a strided view and its per-tensor
/// quantization; a stored q stands for scale x (q - zero_point).
template <class T>
struct QuantizedView {
    View<T> view;
    float scale = 1.0f;
    std::int32_t zero_point = 0;
};

/// The suppression mark of a score type: its smallest value.
template <class S>
inline constexpr S kSuppressed = std::numeric_limits<S>::min();

/// The f32 score threshold as a value of `S`: ceil(threshold / scale + zero_point) in f32,
/// saturated to the range of `S`; a scale of 0 gives the largest value, NaN gives 0.
template <class S>
S quantize_score_threshold(float score_threshold, float scale, std::int32_t zero_point);

/// scale x q - scale x zero_point in f32 (each product rounded on its own).
template <class S>
float dequantize_score(S q, float scale, std::int32_t zero_point);

/// How a quantized box row is stored.
enum class BoxRowForm : std::uint8_t {
    /// centre x, centre y, width, height
    CenterSize,
    /// x1, y1, x2, y2
    Corners,
};

/// One candidate per anchor whose best raw class score (equal maxima go to the highest class) is at
/// least `threshold`, in anchor order, with its box dequantized by `scale` and `zero_point`.
/// `boxes` is [N, 4] of B, `scores` [N, C] of S, any strides. Class-major scores (anchor step 1,
/// 2 to 255 classes) are scanned one class row at a time on the calling thread; other layouts per
/// anchor on the work pool; both give the same list. Inputs whose anchor counts differ, whose box
/// rows are not 4 wide or that have anchors but no class give an empty list.
template <BoxRowForm Form, class B, class S>
std::vector<DetectBoxQuant<S>> postprocess_boxes_quant(S threshold, const View<B>& boxes, const View<S>& scores,
                                                       float scale, std::int32_t zero_point);
/// As `postprocess_boxes_quant` in centre form, with each candidate's anchor row.
template <class B, class S>
std::vector<DetectBoxIndexedQuant<S>> postprocess_boxes_index_quant(S threshold, const View<B>& boxes,
                                                                    const View<S>& scores, float scale,
                                                                    std::int32_t zero_point);

/// Greedy suppression on raw scores. The list is sorted stably by score, highest first; a
/// threshold of 1.0 or more only cuts it to `limit`. Otherwise each kept candidate marks every
/// later one whose intersection exceeds `iou_threshold` x union with the type's smallest value;
/// box extents are clamped at zero, so an inverted box has area 0. A candidate arriving with the
/// smallest value counts as suppressed. Returns the unmarked candidates, at most `limit`.
template <class S>
std::vector<DetectBoxQuant<S>> nms_class_agnostic_int(std::optional<std::uint64_t> limit,
                                                      std::vector<DetectBoxQuant<S>> boxes, float iou_threshold);
/// As `nms_class_agnostic_int`, comparing only boxes of equal label.
template <class S>
std::vector<DetectBoxQuant<S>> nms_class_aware_int(std::optional<std::uint64_t> limit,
                                                   std::vector<DetectBoxQuant<S>> boxes, float iou_threshold);
template <class S>
std::vector<DetectBoxIndexedQuant<S>> nms_class_agnostic_indexed_int(std::optional<std::uint64_t> limit,
                                                                     std::vector<DetectBoxIndexedQuant<S>> boxes,
                                                                     float iou_threshold);
template <class S>
std::vector<DetectBoxIndexedQuant<S>> nms_class_aware_indexed_int(std::optional<std::uint64_t> limit,
                                                                  std::vector<DetectBoxIndexedQuant<S>> boxes,
                                                                  float iou_threshold);

/// Keeps, in order, the candidates scoring above the type's smallest value, stopping after
/// `limit`; 0 gives an empty list.
template <class Rec>
std::vector<Rec> retain_unsuppressed_int(std::vector<Rec> boxes, std::optional<std::uint64_t> limit);

/// Candidate selection on integer outputs: boxes [N, 4] in centre form, scores [N, C]. The raw
/// threshold, a top-k cap of `pre_nms_top_k` on raw scores (0 = none; skipped without
/// suppression), suppression by `nms` (0/1 across classes, 2 per class, else none), the best
/// `max_det` by raw score, then scores dequantized. Never fails.
template <class B, class S>
std::vector<DetectBoxIndexed> nms_get_boxes(const QuantizedView<B>& boxes, const QuantizedView<S>& scores,
                                            std::uint8_t nms, std::uint64_t pre_nms_top_k, std::uint64_t max_det,
                                            float score_threshold, float iou_threshold);

}  // namespace velmora::decoder
