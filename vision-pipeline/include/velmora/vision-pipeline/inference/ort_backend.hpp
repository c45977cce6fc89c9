#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::inference {

/// The ONNX Runtime execution provider choice (one byte; values fixed).
enum class OrtProvider : std::uint8_t { Cpu = 0, CoreMlCpu = 1, CoreMlGpu = 2, CoreMlAne = 3, Cuda = 4 };

/// The provider's command-line name ("cpu", "coreml-cpu", "coreml-gpu", "coreml-ane", "cuda").
std::string_view ort_provider_name(OrtProvider provider) noexcept;

/// Parses a provider name exactly (case-sensitive). "coreml" is refused with a message asking for
/// one of the three CoreML compute units; other texts with "Unknown ORT execution provider '{}'.
/// Supported: cpu, coreml-cpu, coreml-gpu, coreml-ane, cuda.".
Result<OrtProvider> parse_ort_provider(std::string_view text);

/// An unsigned count from the environment: trimmed of Unicode white space, an optional "+", then
/// decimal digits. Unset, non-UTF-8 or unparsable gives none.
std::optional<std::uint64_t> ort_env_usize(const char* name);

/// A model's dimensions made concrete: a first dimension below 2 (dynamic, 0 or 1) becomes 1; any
/// later dimension below 1 fails with "{kind} tensor '{name}' has dynamic dimension at index {i}
/// (shape=[..]). Only the batch dimension (index 0) may be dynamic; non-batch dims must be frozen
/// at export time."
Result<std::vector<std::uint64_t>> ort_concrete_shape(std::span<const std::int64_t> dims, std::string_view kind,
                                                      std::string_view name);

/// The default intra-op thread count for CPU slots: max(1, (cpus - cpus / 6) / slots).
std::uint64_t ort_default_intra_threads(std::uint64_t cpus, std::uint64_t slots) noexcept;

/// The number of CPUs available to the process (1 when unknown).
std::uint64_t available_cpus() noexcept;

/// The engine for ONNX models: ONNX Runtime through its C API, one session and one worker thread
/// ("ort-slot-N") per execution slot. Host input and output buffers are allocated once; a run
/// binds the slot's input in place and copies each output once into the slot's host buffer.
class OrtBackend final : public InferenceBackend {
public:
    /// Builds the engine: finds and loads ONNX Runtime (once per process), parses the provider,
    /// sizes slots (0 gives 1; at most 4 with CUDA, 8 otherwise) and threads, builds slot 0's
    /// session here and the others on their workers, describes inputs and outputs, and reads the
    /// model's custom metadata ("velmora", "velmora.json", "labels"). With `profile`, slot 0's
    /// session writes an ONNX Runtime profile into a private directory that lives as long as the
    /// engine.
    static Result<std::unique_ptr<OrtBackend>> create(const std::filesystem::path& model_path,
                                                      std::string_view provider, std::uint64_t requested_slots,
                                                      bool profile);
    ~OrtBackend() override;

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
    std::optional<std::string> end_profiling() override;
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
    std::optional<PhaseStarts> take_phase_starts(std::size_t slot) override;
    ByteTensor& slot_output(std::size_t slot, std::size_t index) override;

    /// The provider in effect (`Cpu` or `Cuda`).
    OrtProvider provider() const noexcept;
    /// Intra-op and inter-op thread counts given to every session (0 = ONNX Runtime's default).
    std::uint64_t intra_threads() const noexcept;
    std::uint64_t inter_threads() const noexcept;

    struct State;

private:
    explicit OrtBackend(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::vision_pipeline::inference
