/*
 * Small helpers used by the inference backends: flattening delegate options into C strings,
 * turning raw bytes into UTF-8, converting timings and counters into reported figures, selecting
 * tensor shapes, releasing CUDA buffers and building error reports. Each function is independent
 * and keeps no state between calls.
 */
#include "velmora/vision-pipeline/inference/support.hpp"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <map>

namespace velmora::vision_pipeline::inference {

// Output alternates key, value in option order; a NUL inside either would cut its C string short,
// so the whole call fails on the first one found.
Result<std::vector<std::string>> delegate_option_cstrings(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<std::string> out;
    out.reserve(options.size() * 2);
    for (const auto& [key, value] : options) {
        if (key.find('\0') != std::string::npos) {
            return std::unexpected(ErrorReport("option key \"" + key + "\" contains interior NUL byte"));
        }
        if (value.find('\0') != std::string::npos) {
            return std::unexpected(ErrorReport("option value \"" + value + "\" contains interior NUL byte"));
        }
        out.push_back(key);  // std::string keeps a terminating NUL: c_str() is the C string
        out.push_back(value);
    }
    return out;
}

// Copies well-formed UTF-8 unchanged and replaces each ill-formed piece with U+FFFD.
std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        // lo and hi bound only the second byte; the tighter ranges for E0, ED, F0 and F4 leads
        // exclude overlong forms, surrogates and code points above U+10FFFF as UTF-8 defines. Lead
        // bytes 80 to C1 and F5 to FF keep len 0 and each become one replacement.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // The longest valid prefix of a sequence is replaced by one U+FFFD when it is cut short.
        std::size_t k = 1;
        if (len != 0) {
            for (; k < len && i + k < n; ++k) {
                const unsigned char b = p[i + k];
                if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) break;
            }
        }
        if (len != 0 && k == len) {
            out.append(text.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // Example: bytes E2 82 41 — 41 breaks the sequence at k = 2, so E2 82 becomes one U+FFFD,
        // i advances by 2, and 41 is then copied as 'A'.
        i += len != 0 && k == len ? len : k;
    }
    return out;
}

std::optional<std::string> shim_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    // A null pointer gives none; otherwise the text up to its first NUL is converted lossily.
    return utf8_lossy(std::string_view(text, std::strlen(text)));
}

// One entry per input, in input order: 1.5 microseconds gives 1500 ns and 0.0004 rounds to 0 ns.
PhaseDurations hailo_phase_durations(const std::array<double, 3>& micros) {
    PhaseDurations out;
    for (double us : micros) {
        // Not a valid duration when negative or not finite: counted as zero.
        const double ns = std::isfinite(us) && us > 0 ? std::round(us * 1000.0) : 0.0;
        out.push_back(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
    }
    return out;
}

// Returns kept indices in input order. A first reading at or above 105000 is dropped only when
// another sensor gave the identical reading: {40000, 105000, 105000} keeps index 0 only, while a
// lone 105000 is kept.
std::vector<std::size_t> plausible_thermal_sensors(const std::vector<std::int64_t>& first_readings) {
    std::map<std::int64_t, std::size_t> counts;
    for (auto r : first_readings) ++counts[r];
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < first_readings.size(); ++i) {
        const auto r = first_readings[i];
        if (r >= 105000 && counts[r] > 1) continue;
        kept.push_back(i);
    }
    return kept;
}

// Rounds to four decimal places: 0.123456 gives 0.1235.
double round4(double x) noexcept { return std::round(x * 10000.0) / 10000.0; }

ChannelFigures channel_figures(std::string name, std::uint64_t n, std::uint64_t m, std::uint64_t s, std::uint64_t f,
                               std::uint64_t e, std::uint32_t peak, std::uint32_t second_counter) {
    ChannelFigures out;
    out.name = std::move(name);
    // Each ratio is 0 when its divisor is 0 and is rounded with round4: s = 10 with n = 3, m = 1
    // gives 2.5, and f = 1 with n = 3 gives 0.3333.
    out.mean_depth = n + m == 0 ? 0.0 : round4(static_cast<double>(s) / static_cast<double>(n + m));
    out.backpressure_frac = n == 0 ? 0.0 : round4(static_cast<double>(f) / static_cast<double>(n));
    out.empty_frac = m == 0 ? 0.0 : round4(static_cast<double>(e) / static_cast<double>(m));
    out.peak_depth = peak;
    out.second_counter = second_counter;
    return out;
}

std::string power_rail_label(std::string_view name, PowerRailKind kind) {
    static constexpr const char* kKinds[] = {"total", "cpu", "gpu", "npu", "soc", "dram", "other"};
    // The kind's numeric value indexes kKinds, so the seven strings must follow PowerRailKind's
    // order: "in" with the total kind gives "in (total)".
    return std::string(name) + " (" + kKinds[static_cast<std::size_t>(kind)] + ")";
}

// Copies the shapes named by indices in that order, repeats allowed; a single out-of-range index
// fails the whole call, e.g. index 2 with two shapes.
Result<std::vector<std::vector<std::uint64_t>>> shape_lists(std::span<const std::vector<std::uint64_t>> shapes,
                                                            std::span<const std::size_t> indices) {
    std::vector<std::vector<std::uint64_t>> out;
    out.reserve(indices.size());
    for (std::size_t index : indices) {
        if (index >= shapes.size()) {
            return std::unexpected(ErrorReport(fmt::format("tensor index {} out of range ({} tensors)", index, shapes.size())));
        }
        out.push_back(shapes[index]);
    }
    return out;
}

void release_cuda_buffer_with(const tensor::CudaRuntime* runtime, void* device_ptr) {
    // Does nothing when the runtime, its free function or the device pointer is null.
    if (runtime == nullptr || runtime->free == nullptr || device_ptr == nullptr) return;
    // Release never fails: a runtime error code here has nothing left to undo.
    static_cast<void>(runtime->free(device_ptr));
}

void release_cuda_buffer(void* device_ptr) {
    if (device_ptr == nullptr) return;
    // Uses the process's CUDA runtime from tensor::cuda_runtime().
    release_cuda_buffer_with(tensor::cuda_runtime(), device_ptr);
}

namespace hailo_errors {
// Each helper formats a fixed context prefix, its indices or sizes and the cause into an
// ErrorReport; map_big_input(1, 0, "busy") gives "map big input 1[0]: busy", and "d=" in some
// messages holds the batch slot.
ErrorReport map_input_staging(std::string_view cause) { return ErrorReport(fmt::format("map input staging: {}", cause)); }
ErrorReport map_output_staging(std::string_view cause) {
    return ErrorReport(fmt::format("map output staging: {}", cause));
}
ErrorReport alloc_input_staging(std::size_t size, std::string_view cause) {
    return ErrorReport(fmt::format("alloc input staging ({}): {}", size, cause));
}
ErrorReport alloc_output_staging(std::size_t size, std::string_view cause) {
    return ErrorReport(fmt::format("alloc output staging ({}): {}", size, cause));
}
ErrorReport map_big_input(std::size_t input, std::size_t batch_slot, std::string_view cause) {
    return ErrorReport(fmt::format("map big input {}[{}]: {}", input, batch_slot, cause));
}
ErrorReport map_big_output(std::size_t output, std::string_view cause) {
    return ErrorReport(fmt::format("map big output {}: {}", output, cause));
}
ErrorReport big_input_not_allocated(std::size_t batch_slot, std::size_t have) {
    return ErrorReport(fmt::format("Hailo big input batch_slot {} not allocated (have {})", batch_slot, have));
}
ErrorReport big_input_plane_descriptor(std::size_t batch_slot, std::string_view cause) {
    return ErrorReport(fmt::format("PlaneDescriptor::new Hailo big input (d={}): {}", batch_slot, cause));
}
ErrorReport big_input_import_image(std::size_t batch_slot, std::size_t width, std::size_t height,
                                   std::string_view cause) {
    return ErrorReport(fmt::format("Hailo import_image big input (d={}, {}x{}): {}", batch_slot, width, height, cause));
}
ErrorReport big_input_dmabuf_clone(std::size_t batch_slot, std::string_view cause) {
    return ErrorReport(fmt::format("Hailo big input dmabuf_clone (d={}): {}", batch_slot, cause));
}
ErrorReport sync_inputs_map_big_input(std::size_t input, std::string_view cause) {
    return ErrorReport(fmt::format("sync_inputs_for_device map big input {}: {}", input, cause));
}
ErrorReport big_output_not_allocated(std::size_t batch_slot, std::size_t have) {
    return ErrorReport(fmt::format("Hailo big output {} not allocated (have {})", batch_slot, have));
}
ErrorReport output_view_from_fd(std::size_t batch_slot, std::size_t output, std::string_view cause) {
    return ErrorReport(fmt::format("from_fd Hailo output view (batch_slot {}, out {}): {}", batch_slot, output, cause));
}
ErrorReport output_view_set_quantization(std::size_t batch_slot, std::size_t output, std::string_view cause) {
    return ErrorReport(
        fmt::format("set_quantization Hailo output view (batch_slot {}, out {}): {}", batch_slot, output, cause));
}
ErrorReport output_view_dmabuf_clone(std::size_t batch_slot, std::size_t output, std::string_view cause) {
    return ErrorReport(fmt::format("Hailo output dmabuf_clone (batch_slot {}, out {}): {}", batch_slot, output, cause));
}
ErrorReport sync_outputs_map_big_output(std::size_t output, std::string_view cause) {
    return ErrorReport(fmt::format("sync_outputs_for_cpu map big output {}: {}", output, cause));
}
}  // namespace hailo_errors

}  // namespace velmora::vision_pipeline::inference
