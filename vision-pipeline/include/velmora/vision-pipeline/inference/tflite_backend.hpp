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

/// How a TFLite engine runs its model, as the delegate option and the model decide.
enum class TfliteDelegateKind : std::uint8_t { None, Xnnpack, Plugin };

/// The choice of `select_tflite_delegate`.
struct TfliteDelegateChoice {
    TfliteDelegateKind kind = TfliteDelegateKind::None;
    std::string path;   // Plugin only
    std::string label;  // "none", "xnnpack", "auto:xnnpack", "auto:libvx_delegate.so", "auto:neutron-required", "path:..."
};

/// Where the engine looks for the NPU delegates; the tests point them at stand-ins.
struct TfliteDelegatePaths {
    std::string neutron = "/usr/lib/libneutron_delegate.so";
    std::string vx = "/usr/lib/libvx_delegate.so";
};

/// Chooses the delegate from the (trimmed) option text and whether the model holds the
/// `NeutronGraph` custom operator. Exact, case-sensitive: "" or "auto", "cpu" or "none",
/// "xnnpack", anything else a plugin path.
Result<TfliteDelegateChoice> select_tflite_delegate(std::string_view delegate, bool has_neutron_graph,
                                                    const TfliteDelegatePaths& paths = {});

/// Whether model bytes hold the custom operator name `NeutronGraph` as the file stores it (a zero
/// byte, the name, a zero byte).
bool has_neutron_graph(std::span<const std::uint8_t> model) noexcept;

/// The engine for TFLite models through the run-time loaded TFLite C library and its delegates:
/// CPU reference kernels, XNNPACK, or a delegate plugin (VX, Neutron, any named library). With the
/// Neutron delegate it captures the process's standard output for the delegate's report; with the
/// Neutron delegate on CPU staging and two or more slots it runs one worker thread per slot
/// ("npu-slot-N"), each with its own delegate and interpreter.
class TfliteBackend final : public InferenceBackend {
public:
    /// Builds the engine (library discovery, model, profiler, delegate, capture, interpreter,
    /// zero-copy check, tensors, metadata, slots). `slots` 0 counts as 1, at most 8.
    static Result<std::unique_ptr<TfliteBackend>> create(const std::filesystem::path& model_path,
                                                         std::string_view delegate, std::uint64_t slots,
                                                         const TfliteDelegatePaths& paths = {});
    ~TfliteBackend() override;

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
    std::optional<int> input_is_dmabuf(std::size_t index) const override;
    Result<std::optional<TensorDyn>> zero_copy_input(image::ImageProcessor& processor, std::uint32_t width,
                                                     std::uint32_t height) override;
    Result<void> sync_inputs_for_device() override;
    Result<void> sync_outputs_for_cpu() override;
    void enable_layer_profiling() override;
    std::optional<std::string> take_delegate_report() override;
    std::optional<std::string> finish_stdout_capture() override;
    std::optional<CaptureHandle> take_captured_output() override;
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

    /// The delegate's label ("none", "auto:xnnpack", "path:...").
    std::string_view delegate_label() const noexcept;
    /// Whether the engine uses the VX delegate, the Neutron delegate, or built-in kernels.
    bool is_vx() const noexcept;
    bool is_neutron() const noexcept;
    bool builtin() const noexcept;
    /// Whether the per-operator profiler is attached.
    bool has_profiler() const noexcept;
    /// "rgba" when the delegate's camera adaptor takes that format.
    std::optional<std::string_view> camera_format() const noexcept;

    struct State;

private:
    explicit TfliteBackend(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::vision_pipeline::inference
