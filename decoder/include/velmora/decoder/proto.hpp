#pragma once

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
