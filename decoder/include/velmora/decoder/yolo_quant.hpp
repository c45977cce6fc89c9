#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "velmora/decoder/quant.hpp"
#include "velmora/decoder/records.hpp"
#include "velmora/decoder/yolo.hpp"

/// The YOLO and Quillon decoders of integer outputs: the score threshold is quantized once per
/// call, candidates are chosen and suppressed on raw scores, and only the kept detections are
/// dequantized (score = scale x q - scale x zero_point). Views arrive with the batch axis cut, rows
/// first and anchors last, as the decode routing orders them. Every decoder empties `out` first.
/// Instantiated for int8, uint8, int32, uint32, int16 and uint16 (pairs: all 36).
namespace velmora::decoder {

/// Combined detection output [4 + C, N] (centre boxes, then class scores, one quantization):
/// suppression by the code (0/1 across classes, 2 per class, else none, which keeps anchor order),
/// at most `limit` kept.
template <class T>
void decode_yolo_quant_flat(const QuantizedView<T>& output, std::uint8_t nms, std::uint64_t limit,
                            std::vector<DetectBox>& out, float score_threshold, float iou_threshold);
/// As `decode_yolo_quant_flat` with boxes [4, N] and scores [C, N] of their own types, the
/// threshold quantized with the scores' quantization.
template <class B, class S>
void decode_yolo_quant_split(const QuantizedView<B>& boxes, const QuantizedView<S>& scores, std::uint8_t nms,
                             std::uint64_t limit, std::vector<DetectBox>& out, float score_threshold,
                             float iou_threshold);

/// Quillon boxes [N, 4] stored as corners and scores [N, C]: best class per anchor,
/// class-agnostic suppression whatever the decoder's mode, at most `limit`.
template <class B, class S>
void decode_quillon_det_quant(const QuantizedView<B>& boxes, const QuantizedView<S>& scores, std::uint64_t limit,
                              std::vector<DetectBox>& out, float score_threshold, float iou_threshold);

/// Combined segmentation output [4 + C + P, N] of type O (boxes, scores and mask coefficients
/// share its quantization) with protos [H, W, P] of type P: integer candidate selection, box
/// normalisation, quantized prototype extraction. `InvalidShape` "Output shape is too short: R <=
/// P + 4" when no class row is left. The multi-label switch does not apply.
template <class O, class P>
std::expected<ProtoData, DecoderError> decode_yolo_segdet_quant(const QuantizedView<O>& output,
                                                                const QuantizedView<P>& protos,
                                                                const SegSettings& settings,
                                                                std::vector<DetectBox>& out);

}  // namespace velmora::decoder
