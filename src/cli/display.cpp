/*
 * Text helpers for the terminal: decimal byte sizes, an accelerator label read from a model file's
 * suffix, and a prefix of UTF-8 text bounded by a character count.
 */
#include "cli/display.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "velmora/common/text.hpp"

namespace velmora::cli {

std::string format_decimal_size(std::uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1000) return fmt::format("{} B", bytes);
    if (bytes < 1000000) return fmt::format("{:.1f} KB", b / 1000.0);
    if (bytes < 1000000000) return fmt::format("{:.1f} MB", b / 1000000.0);
    return fmt::format("{:.2f} GB", b / 1000000000.0);
}

std::string_view model_target_label(std::string_view name) {
    // Suffixes are tried in order and the first match wins, so each compound suffix sits before
    // the shorter one it ends with: "m.hailo8l.hef" matches ".hailo8l.hef" before ".hef" is tried,
    // and "m.imx95.tflite" matches before ".tflite".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kSuffixes{{
        {".hailo8l.hef", "Hailo-8L"},
        {".hailo10.hef", "Hailo-10"},
        {".hef", "Hailo-8"},
        {".imx95.tflite", "NXP i.MX 95 Neutron"},
        {".imx93.tflite", "NXP i.MX 93 Ethos"},
        {".dvm", "NXP Ara240"},
        {".onnx", "Generic ONNX"},
        {".tflite", "Generic TFLite"},
        {".engine", "TensorRT"},
        {".plan", "TensorRT"},
        {".trt", "TensorRT"},
    }};
    for (const auto& [suffix, label] : kSuffixes) {
        if (name.size() >= suffix.size() && equals_ignore_ascii_case(name.substr(name.size() - suffix.size()), suffix)) {
            return label;
        }
    }
    return "Unknown";
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < n) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The sequence length comes from the lead byte's high bits: 0xC3 (110xxxxx) gives 2, 0xE2
        // gives 3 and 0xF0 gives 4. A continuation byte or 0xF8 and above counts as 1.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text falls back to one byte, so the walk never
        // reads past the view.
        if (pos + len > text.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k) {
            // Any following byte that is not 10xxxxxx also drops the length to 1, so a broken
            // sequence costs one character per byte and the loop always advances.
            if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        pos += len;
        ++count;
    }
    return text.substr(0, pos);
}

}  // namespace velmora::cli
