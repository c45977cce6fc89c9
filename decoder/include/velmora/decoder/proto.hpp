#pragma once

#include <cstdint>
#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/decoder/view.hpp"

namespace velmora::decoder {

/// Writes the kept candidates as detections into `out` (emptied first, in candidate order) and
/// builds the segmentation inputs: row k of `mask_coefficients` is candidate k's anchor row of
/// `mask_coefs` ([anchors, P]); `protos` is a row-major copy of the [H, W, P] view (layout Nhwc).
/// f16 and f32 give tensors of their own type, f64 gives f32. An anchor index outside
/// `mask_coefs` ends the process (it is never read). Instantiated for f16, float, double.
template <class T>
ProtoData extract_proto_data(std::vector<DetectBoxIndexed> candidates, const View<T>& mask_coefs,
                             const View<T>& protos, std::vector<DetectBox>& out);

}  // namespace velmora::decoder

namespace velmora::decoder {

/// The quantized form: writes the candidates into `out` as `extract_proto_data` does and gathers
/// their coefficient rows of `mask_coefs` ([anchors, P] of C). int8 and int16 rows stay integers
/// carrying (`mask_scale`, `mask_zero_point`) as per-tensor quantization; uint8, uint16, int32 and
/// uint32 rows become f32 (q - zero_point) x scale without quantization; with no candidate the
/// coefficients are an empty int8 [0, P] tensor with that quantization. The prototypes ([H, W, P]
/// view of Q) become an int8 tensor: int8 prototypes are copied unchanged with (`protos_scale`,
/// `protos_zero_point`), as [P, H, W] with layout Nchw when the view lies channel-major in memory;
/// other types are requantized into int8 with a scale and zero point of their own that keep every
/// value's real value (exactly when the values span at most 256 codes). With no candidate the
/// prototypes are zeros. Instantiated for the 36 pairs of integer types.
template <class C, class Q>
ProtoData extract_proto_data_quant(std::vector<DetectBoxIndexed> candidates, const View<C>& mask_coefs,
                                   std::int32_t mask_zero_point, const View<Q>& protos,
                                   std::int32_t protos_zero_point, std::vector<DetectBox>& out, float mask_scale,
                                   float protos_scale);

}  // namespace velmora::decoder
