#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/decoder/error.hpp"
#include "velmora/decoder/records.hpp"
#include "velmora/decoder/view.hpp"

/// The floating-point YOLO decoders. Views arrive with the batch axis cut and the axes as the
/// decode routing orders them (rows first, anchors last). Every decoder empties `out` first and
/// leaves at most `limit` (or `max_det`) detections in it. Instantiated for f16, float, double.
namespace velmora::decoder {

/// The model input size (width, height) in pixels.
using InputSize = std::pair<std::uint64_t, std::uint64_t>;

/// Combined detection output [4 + C, N] (centre boxes, then class scores): best class per anchor,
/// then suppression by the code (0/1 across classes, 2 per class, else none, which keeps anchor
/// order), at most `limit` kept.
template <class T>
void decode_yolo_float_flat(const View<T>& output, std::uint8_t nms, std::uint64_t limit,
                            std::vector<DetectBox>& out, float score_threshold, float iou_threshold);
/// As `decode_yolo_float_flat` with boxes [4, N] and scores [C, N] in their own outputs.
template <class T>
void decode_yolo_float_split(const View<T>& boxes, const View<T>& scores, std::uint8_t nms, std::uint64_t limit,
                             std::vector<DetectBox>& out, float score_threshold, float iou_threshold);

/// Scales every box by (1/width, 1/height), the reciprocals formed once in f32, when `normalized`
/// is false and the input size is known and non-zero.
template <class Rec>
void normalize_boxes(std::vector<Rec>& boxes, std::optional<bool> normalized, std::optional<InputSize> input_size);

/// The settings of the segmentation decoders.
struct SegSettings {
    std::uint8_t nms = 1;
    std::uint64_t pre_nms_top_k = 300;
    std::uint64_t max_det = 300;
    std::optional<bool> normalized;
    std::optional<InputSize> input_size;
    bool multi_label = false;
    float score_threshold = 0.5f;
    float iou_threshold = 0.5f;
};

/// Combined segmentation output [4 + C + P, N] with protos [H, W, P]: candidate selection, box
/// normalisation, prototype extraction. `InvalidShape` "Output shape is too short: R <= P + 4" when
/// no class row is left.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_segdet_float(const View<T>& output, const View<T>& protos,
                                                                const SegSettings& settings,
                                                                std::vector<DetectBox>& out);
/// Boxes [4, N], scores [C, N], mask coefficients [P, N] and protos [H, W, P]; never multi-label.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_split_segdet_float(const View<T>& boxes, const View<T>& scores,
                                                                      const View<T>& mask_coefs,
                                                                      const View<T>& protos,
                                                                      const SegSettings& settings,
                                                                      std::vector<DetectBox>& out);

/// End-to-end output [R >= 6, N] (corners, score, class): the first `limit` slots scoring at least
/// the threshold, in slot order; labels by truncation.
template <class T>
std::expected<void, DecoderError> decode_yolo_end_to_end_det(const View<T>& output, std::uint64_t limit,
                                                             std::vector<DetectBox>& out, float score_threshold);
/// End-to-end output [6 + P, N] with mask coefficients, and protos [H, W, P]; labels rounded,
/// halves away from zero.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_end_to_end_segdet(const View<T>& output, const View<T>& protos,
                                                                     std::uint64_t limit,
                                                                     std::vector<DetectBox>& out,
                                                                     float score_threshold);
/// Boxes [4, N], scores [1, N], classes [1, N].
template <class T>
std::expected<void, DecoderError> decode_yolo_split_end_to_end_det(const View<T>& boxes, const View<T>& scores,
                                                                   const View<T>& classes, std::uint64_t limit,
                                                                   std::vector<DetectBox>& out,
                                                                   float score_threshold);
/// As the split detection form with mask coefficients [M, N] and protos [H, W, P].
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_split_end_to_end_segdet(
    const View<T>& boxes, const View<T>& scores, const View<T>& classes, const View<T>& mask_coeff,
    const View<T>& protos, std::uint64_t limit, std::vector<DetectBox>& out, float score_threshold);

/// Quillon boxes [N, 4] stored as corners and scores [N, C]: best class per anchor, class-agnostic
/// suppression, at most `limit`.
template <class T>
void decode_quillon_det(const View<T>& boxes, const View<T>& scores, std::uint64_t limit,
                        std::vector<DetectBox>& out, float score_threshold, float iou_threshold);

/// Quillon per-level outputs [H, W, A x (5 + C)] with each level's anchors: logistic of every value,
/// boxes against the cell grid in grid fractions, objectness x class scores, best class,
/// class-agnostic suppression, at most `max_det`.
template <class T>
void decode_quillon_split(const std::vector<View<T>>& levels, const std::vector<std::vector<std::array<float, 2>>>& anchors,
                          std::uint64_t max_det, std::vector<DetectBox>& out, float score_threshold,
                          float iou_threshold);

}  // namespace velmora::decoder
