#pragma once

// Text routines for what the terminal interface shows.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::cli {

/// A byte count with a decimal unit: "999 B", "1.0 KB", "12.3 MB", "1.50 GB". The unit is chosen
/// from the exact count before rounding, so 999999 bytes is "1000.0 KB".
std::string format_decimal_size(std::uint64_t bytes);

/// The target accelerator of a model file judged by the end of its name (ASCII case ignored):
/// "Hailo-8L", "Hailo-10", "Hailo-8", "NXP i.MX 95 Neutron", "NXP i.MX 93 Ethos", "NXP Ara240",
/// "Generic ONNX", "Generic TFLite", "TensorRT" or "Unknown".
std::string_view model_target_label(std::string_view name);

/// The longest prefix of `text` with at most `n` characters (Unicode scalar values, never split);
/// a view into `text`. Invalid UTF-8 bytes count as one character each.
std::string_view truncate_chars(std::string_view text, std::size_t n);

}  // namespace velmora::cli
