#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/tensor/cuda.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::inference {

/// External-delegate options as NUL-terminated C strings, keys and values interleaved in order.
/// A key or value holding a NUL byte fails with `option key "{}" contains interior NUL byte` or
/// `option value "{}" contains interior NUL byte`, and no list is produced.
Result<std::vector<std::string>> delegate_option_cstrings(const std::vector<std::pair<std::string, std::string>>& options);

/// A NUL-terminated text returned by a shim library: none for null, else an owned copy with
/// invalid UTF-8 sequences replaced by U+FFFD.
std::optional<std::string> shim_text(const char* text);

/// `text` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

/// The three per-phase durations of one HailoRT batch frame, from the shim's microseconds.
PhaseDurations hailo_phase_durations(const std::array<double, 3>& micros);

/// The indices of the thermal sensors kept after discovery, in order: a first reading of 105000
/// (thousandths of a degree) or more is dropped when another sensor gave the same first reading.
std::vector<std::size_t> plausible_thermal_sensors(const std::vector<std::int64_t>& first_readings);

/// The queue figures of one pipeline channel.
struct ChannelFigures {
    std::string name;
    double mean_depth = 0;
    double backpressure_frac = 0;
    double empty_frac = 0;
    std::uint32_t peak_depth = 0;
    std::uint32_t second_counter = 0;
    friend bool operator==(const ChannelFigures&, const ChannelFigures&) = default;
};

/// Figures from a gauge's sample counts N and M, depth sum S, event counts F and E and peak P:
/// mean S / (N + M), backpressure F / N, empty E / M (each 0 for a zero denominator), rounded to four
/// decimal places (halves away from zero).
ChannelFigures channel_figures(std::string name, std::uint64_t n, std::uint64_t m, std::uint64_t s, std::uint64_t f,
                               std::uint64_t e, std::uint32_t peak, std::uint32_t second_counter);

/// `x` rounded to four decimal places, halves away from zero.
double round4(double x) noexcept;

/// The kinds of power rail.
enum class PowerRailKind : std::uint8_t { Total, Cpu, Gpu, Npu, Soc, Dram, Other };

/// "{name} ({kind})" with the kind "total", "cpu", "gpu", "npu", "soc", "dram" or "other".
std::string power_rail_label(std::string_view name, PowerRailKind kind);

/// The shape of each listed tensor, copied in the order of `indices`; an index past the end of
/// `shapes` is an error naming it.
Result<std::vector<std::vector<std::uint64_t>>> shape_lists(std::span<const std::vector<std::uint64_t>> shapes,
                                                            std::span<const std::size_t> indices);

/// Releases a CUDA device buffer through the process-wide CUDA runtime (looked up once, on the
/// first use anywhere in the process). Nothing is called for a null pointer or when the runtime
/// is not available.
void release_cuda_buffer(void* device_ptr);
/// As `release_cuda_buffer`, through the given runtime table (null: not available).
void release_cuda_buffer_with(const tensor::CudaRuntime* runtime, void* device_ptr);

/// The errors of the HailoRT engine's batched big buffers and staging buffers; `cause` is the
/// underlying error's message.
namespace hailo_errors {
ErrorReport map_input_staging(std::string_view cause);
ErrorReport map_output_staging(std::string_view cause);
ErrorReport alloc_input_staging(std::size_t size, std::string_view cause);
ErrorReport alloc_output_staging(std::size_t size, std::string_view cause);
ErrorReport map_big_input(std::size_t input, std::size_t batch_slot, std::string_view cause);
ErrorReport map_big_output(std::size_t output, std::string_view cause);
ErrorReport big_input_not_allocated(std::size_t batch_slot, std::size_t have);
ErrorReport big_input_plane_descriptor(std::size_t batch_slot, std::string_view cause);
ErrorReport big_input_import_image(std::size_t batch_slot, std::size_t width, std::size_t height,
                                   std::string_view cause);
ErrorReport big_input_dmabuf_clone(std::size_t batch_slot, std::string_view cause);
ErrorReport sync_inputs_map_big_input(std::size_t input, std::string_view cause);
ErrorReport big_output_not_allocated(std::size_t batch_slot, std::size_t have);
ErrorReport output_view_from_fd(std::size_t batch_slot, std::size_t output, std::string_view cause);
ErrorReport output_view_set_quantization(std::size_t batch_slot, std::size_t output, std::string_view cause);
ErrorReport output_view_dmabuf_clone(std::size_t batch_slot, std::size_t output, std::string_view cause);
ErrorReport sync_outputs_map_big_output(std::size_t output, std::string_view cause);
}  // namespace hailo_errors

}  // namespace velmora::vision_pipeline::inference
