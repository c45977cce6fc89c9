#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::inference {

/// One I/O tensor of a TensorRT engine, in binding order.
struct TrtIoTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // dynamic (negative) dimensions stored as 1
    std::uint64_t byte_size = 0;
    bool is_input = false;
    ElementType dtype = ElementType::U8;
};

/// The element type of a shim data-type code: 0 F32, 1 F16, 2 I8, 3 I32, anything else U8.
ElementType trt_element_type(std::int32_t code) noexcept;

/// The byte size of a tensor: the product of `dims` (1 for none, raised to 1 when 0) times the
/// element size. A product past 64 bits fails with "TRT tensor '{}' shape {} overflows".
Result<std::uint64_t> trt_tensor_byte_size(std::string_view name, std::span<const std::uint64_t> dims,
                                           ElementType dtype);

/// Writes `bytes` to `path` so that no reader ever sees a partial file: a fresh temporary beside
/// it (created exclusively, never through a link), flushed to disk, then renamed over `path`.
Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// The TensorRT engine over the shim libtrt_shim.so: serialized engines (".trt", ".engine" or
/// files starting with "ftrt"), or an ONNX model built once and cached beside it as ".engine".
class TensorRtBackend final : public InferenceBackend {
public:
    /// Loads the shim and the engine and sets up 1 to 4 slots (0 asks for 1); every resource made
    /// before a failure is released.
    static Result<std::unique_ptr<TensorRtBackend>> create(const std::filesystem::path& model_path,
                                                           std::uint64_t requested_slots);
    ~TensorRtBackend() override;

    Result<PhaseDurations> invoke() override;
    std::span<const std::string> phase_names() const override;
    std::size_t num_inputs() const override;
    ByteTensor& input(std::size_t index) override;
    std::span<const std::uint64_t> input_shape(std::size_t index) const override;
    ElementType input_dtype(std::size_t index) const override;
    std::optional<Quantization> input_quantization(std::size_t index) const override;
    std::size_t num_outputs() const override;
    ByteTensor& output(std::size_t index) override;
    std::span<const std::uint64_t> output_shape(std::size_t index) const override;
    ElementType output_dtype(std::size_t index) const override;
    std::optional<Quantization> output_quantization(std::size_t index) const override;
    const BackendInfo& info() const override;
    bool input_zero_copy() const override;
    Result<std::optional<TensorDyn>> zero_copy_input(image::ImageProcessor& processor, std::uint32_t width,
                                                     std::uint32_t height) override;
    Result<void> bind_cuda_input(const TensorDyn& image) override;
    void enable_layer_profiling() override;
    std::vector<LayerTiming> layer_timings() override;
    std::size_t max_inference_depth() const override;
    std::size_t preferred_buffer_sets() const override;
    std::size_t num_slots() const override;
    std::string_view timing_basis() const override;
    std::string_view trace_track() const override;
    ByteTensor& slot_input(std::size_t slot, std::size_t index) override;
    Result<std::optional<TensorDyn>> zero_copy_input_for_slot(std::size_t slot, image::ImageProcessor& processor,
                                                              std::uint32_t width, std::uint32_t height) override;
    Result<void> submit(std::size_t slot) override;
    Result<PhaseDurations> wait(std::size_t slot) override;
    ByteTensor& slot_output(std::size_t slot, std::size_t index) override;
    bool output_zero_copy() const override;
    bool requires_output_binding() const override;
    std::size_t output_buffer_sets() const override;
    Result<void> bind_output(std::size_t buffer_set, std::size_t slot) override;
    Result<std::vector<TensorDyn>> export_output_views(std::size_t buffer_set) override;

    /// The engine's I/O tensors in binding order.
    std::span<const TrtIoTensor> io_tensors() const;

    struct State;

private:
    explicit TensorRtBackend(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::vision_pipeline::inference
