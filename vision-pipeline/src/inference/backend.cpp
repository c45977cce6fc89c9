#include "velmora/vision-pipeline/inference/backend.hpp"

#include <algorithm>
#include <cstdlib>

namespace velmora::vision_pipeline::inference {

std::string_view metadata_source_description(MetadataSource source) noexcept {
    switch (source) {
        case MetadataSource::Onnx:
            return "ONNX `metadata_props` keys `velmora` (decoder JSON) and `labels` (JSON array)";
        case MetadataSource::Tflite: return "TFLite associated-files zip entries `velmora.json` and `labels.txt`";
        case MetadataSource::Dvm: return "the DVM zip trailer entries `velmora.json` and `labels.txt`";
        case MetadataSource::TensorRtPlan: return "embedded plan metadata (TensorRT)";
        case MetadataSource::Hef: return "embedded HEF user metadata (Hailo)";
    }
    return "";
}

PhaseDurations::PhaseDurations(std::initializer_list<std::chrono::nanoseconds> values) {
    for (auto v : values) push_back(v);
}

void PhaseDurations::push_back(std::chrono::nanoseconds d) noexcept {
    if (size_ == kCapacity) std::abort();  // more phases than any engine reports
    values_[size_++] = d;
}

bool operator==(const PhaseDurations& a, const PhaseDurations& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

PixelFormat pixel_format_for_shape(std::span<const std::uint64_t> shape) noexcept {
    return shape.size() == 4 && shape[1] == 3 ? PixelFormat::PlanarRgb : PixelFormat::Rgb;
}

std::uint64_t shape_element_count(std::span<const std::uint64_t> shape) noexcept {
    std::uint64_t n = 1;
    for (auto d : shape) {
        if (__builtin_mul_overflow(n, d, &n)) return UINT64_MAX;
    }
    return n;
}

std::size_t reserved_slots_for(std::size_t n) noexcept {
    if (n <= 2) return 0;
    if (n <= 5) return n / 2;
    return 3;
}

std::size_t resolve_inference_depth(std::size_t requested, std::size_t num_slots,
                                    std::size_t max_inference_depth) noexcept {
    const std::size_t wanted = requested != 0 ? requested : std::max<std::size_t>(num_slots, 2);
    return std::min(wanted, max_inference_depth);
}

std::string_view inference_mode_name(std::size_t depth) noexcept { return depth <= 1 ? "sequential" : "pipelined"; }

// Provided operations.

PixelFormat InferenceBackend::input_pixel_format(std::size_t index) const {
    return pixel_format_for_shape(input_shape(index));
}
std::optional<int> InferenceBackend::input_is_dmabuf(std::size_t) const { return std::nullopt; }
Result<void> InferenceBackend::sync_inputs_for_device() { return {}; }
Result<void> InferenceBackend::bind_cuda_input(const TensorDyn&) { return {}; }
Result<void> InferenceBackend::sync_outputs_for_cpu() { return {}; }
std::optional<std::string> InferenceBackend::end_profiling() { return std::nullopt; }
void InferenceBackend::enable_layer_profiling() {}
std::optional<std::string> InferenceBackend::take_delegate_report() { return std::nullopt; }
std::optional<std::string> InferenceBackend::finish_stdout_capture() { return std::nullopt; }
std::optional<CaptureHandle> InferenceBackend::take_captured_output() { return std::nullopt; }
std::vector<LayerTiming> InferenceBackend::layer_timings() { return {}; }
std::optional<std::string> InferenceBackend::profiler_report() { return std::nullopt; }
std::span<const ComputeLayer> InferenceBackend::compute_layers() const { return {}; }
std::size_t InferenceBackend::preferred_buffer_sets() const { return 2; }
std::optional<PhaseStarts> InferenceBackend::take_phase_starts(std::size_t) { return std::nullopt; }
bool InferenceBackend::output_zero_copy() const { return false; }
std::size_t InferenceBackend::reserved_slots() const { return 0; }
std::size_t InferenceBackend::batch_size() const { return 1; }
bool InferenceBackend::requires_output_binding() const { return false; }
std::size_t InferenceBackend::output_buffer_sets() const { return 0; }
Result<void> InferenceBackend::bind_output(std::size_t, std::size_t) { return {}; }
std::uint64_t InferenceBackend::input_element_count(std::size_t index) const {
    return shape_element_count(input_shape(index));
}
Result<void> InferenceBackend::submit_batch(std::span<const std::size_t>) {
    return std::unexpected(ErrorReport("backend does not support batched submission"));
}
Result<std::vector<PhaseDurations>> InferenceBackend::wait_batch(std::size_t) {
    return std::unexpected(ErrorReport("backend does not support batched submission"));
}
Result<std::vector<TensorDyn>> InferenceBackend::export_output_views(std::size_t) {
    return std::unexpected(ErrorReport("engine does not support zero-copy output views"));
}

}  // namespace velmora::vision_pipeline::inference
