#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/tensor/element.hpp"
#include "velmora/tensor/fd.hpp"
#include "velmora/tensor/format.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image {
class ImageProcessor;
}

namespace velmora::vision_pipeline::inference {

using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
/// The engines' host buffers: raw element bytes.
using ByteTensor = tensor::Tensor<std::uint8_t>;

/// Where a model file keeps its metadata (one byte; values fixed).
enum class MetadataSource : std::uint8_t { Onnx = 0, Tflite = 1, Dvm = 2, TensorRtPlan = 3, Hef = 4 };

/// The text the session prints for a model without decoder metadata, naming the convention.
std::string_view metadata_source_description(MetadataSource source) noexcept;

/// What an engine tells about its loaded model.
struct BackendInfo {
    std::vector<std::string> labels;      // class labels; empty when the model carries none
    std::optional<std::string> name;      // model name (the ONNX graph name), when known
    std::optional<std::string> metadata;  // the model's metadata JSON, unparsed
    MetadataSource metadata_source = MetadataSource::Onnx;
};

/// Per-tensor quantization of an engine input or output.
struct Quantization {
    float scale = 0;
    std::int32_t zero_point = 0;
    friend bool operator==(const Quantization&, const Quantization&) = default;
};

/// The durations of the timed phases of one inference, in the order of `phase_names`. Fixed
/// capacity: returning it allocates nothing.
class PhaseDurations {
public:
    static constexpr std::size_t kCapacity = 4;
    PhaseDurations() = default;
    PhaseDurations(std::initializer_list<std::chrono::nanoseconds> values);
    void push_back(std::chrono::nanoseconds d) noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::chrono::nanoseconds operator[](std::size_t i) const noexcept { return values_[i]; }
    const std::chrono::nanoseconds* begin() const noexcept { return values_.data(); }
    const std::chrono::nanoseconds* end() const noexcept { return values_.data() + size_; }
    friend bool operator==(const PhaseDurations& a, const PhaseDurations& b) noexcept;

private:
    std::array<std::chrono::nanoseconds, kCapacity> values_{};
    std::size_t size_ = 0;
};

/// Monotonic-clock instants at which the three phases of a slot's last inference began.
using PhaseStarts = std::array<std::chrono::steady_clock::time_point, 3>;

/// One profiled layer or operator, in execution order.
struct LayerTiming {
    std::string name;
    std::int64_t index = 0;
    std::int64_t subgraph = 0;  // TFLite: the operator's subgraph; 0 elsewhere
    std::uint64_t duration_us = 0;
};

/// One row of an Ara240 model's per-layer compute shares.
struct ComputeLayer {
    std::uint32_t order = 0;
    std::optional<std::uint32_t> stage;
    std::string name;
    std::optional<std::string> type;
    double share = 0;
};

/// An active standard-output capture handed over by an engine: the capture file, the saved
/// standard-output descriptor to restore, and the capture descriptor. Dropping it restores
/// standard output (C streams flushed, the saved descriptor put back on 1) and closes both.
struct CaptureHandle {
    std::string path;
    tensor::UniqueFd saved_stdout;
    tensor::UniqueFd capture;

    CaptureHandle(std::string path, tensor::UniqueFd saved_stdout, tensor::UniqueFd capture) noexcept
        : path(std::move(path)), saved_stdout(std::move(saved_stdout)), capture(std::move(capture)) {}
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    ~CaptureHandle();
    /// Restores standard output now; later drops do nothing.
    void restore() noexcept;
};

/// The operation table through which the program drives an inference engine, in its fixed slot
/// order (0 `invoke` .. 48 `export_output_views`). Operations with a body here are the provided
/// defaults an engine may keep. Property operations are cheap field reads.
///
/// Calling rules: one thread at a time; every `submit(slot)` is followed by exactly one
/// `wait(slot)` before the slot is submitted again, slots awaited in submission order; indices
/// past `num_inputs`, `num_outputs` or `num_slots` are programming errors and stop the program.
/// Once-only values (`take_delegate_report`, `take_captured_output`, `take_phase_starts`,
/// `end_profiling`, `profiler_report`, `layer_timings`) are emptied by the call that returns them.
class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;

    /*  0 */ virtual Result<PhaseDurations> invoke() = 0;
    /*  1 */ virtual std::span<const std::string> phase_names() const = 0;
    /*  2 */ virtual std::size_t num_inputs() const = 0;
    /*  3 */ virtual ByteTensor& input(std::size_t index) = 0;
    /*  4 */ virtual std::span<const std::uint64_t> input_shape(std::size_t index) const = 0;
    /*  5 */ virtual PixelFormat input_pixel_format(std::size_t index) const;
    /*  6 */ virtual ElementType input_dtype(std::size_t index) const = 0;
    /*  7 */ virtual std::optional<Quantization> input_quantization(std::size_t index) const = 0;
    /*  8 */ virtual std::size_t num_outputs() const = 0;
    /*  9 */ virtual ByteTensor& output(std::size_t index) = 0;
    /* 10 */ virtual std::span<const std::uint64_t> output_shape(std::size_t index) const = 0;
    /* 11 */ virtual ElementType output_dtype(std::size_t index) const = 0;
    /* 12 */ virtual std::optional<Quantization> output_quantization(std::size_t index) const = 0;
    /* 13 */ virtual const BackendInfo& info() const = 0;
    /* 14 */ virtual bool input_zero_copy() const = 0;
    /* 15 */ virtual std::optional<int> input_is_dmabuf(std::size_t index) const;
    /* 16 */ virtual Result<std::optional<TensorDyn>> zero_copy_input(image::ImageProcessor& processor,
                                                                     std::uint32_t width, std::uint32_t height) = 0;
    /* 17 */ virtual Result<void> sync_inputs_for_device();
    /* 18 */ virtual Result<void> bind_cuda_input(const TensorDyn& image);
    /* 19 */ virtual Result<void> sync_outputs_for_cpu();
    /* 20 */ virtual std::optional<std::string> end_profiling();
    /* 21 */ virtual void enable_layer_profiling();
    /* 22 */ virtual std::optional<std::string> take_delegate_report();
    /* 23 */ virtual std::optional<std::string> finish_stdout_capture();
    /* 24 */ virtual std::optional<CaptureHandle> take_captured_output();
    /* 25 */ virtual std::vector<LayerTiming> layer_timings();
    /* 26 */ virtual std::optional<std::string> profiler_report();
    /* 27 */ virtual std::span<const ComputeLayer> compute_layers() const;
    /* 28 */ virtual std::size_t max_inference_depth() const = 0;
    /* 29 */ virtual std::size_t preferred_buffer_sets() const;
    /* 30 */ virtual std::size_t num_slots() const = 0;
    /* 31 */ virtual std::string_view timing_basis() const = 0;
    /* 32 */ virtual std::string_view trace_track() const = 0;
    /* 33 */ virtual ByteTensor& slot_input(std::size_t slot, std::size_t index) = 0;
    /* 34 */ virtual Result<std::optional<TensorDyn>> zero_copy_input_for_slot(std::size_t slot,
                                                                              image::ImageProcessor& processor,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height) = 0;
    /* 35 */ virtual Result<void> submit(std::size_t slot) = 0;
    /* 36 */ virtual Result<PhaseDurations> wait(std::size_t slot) = 0;
    /* 37 */ virtual std::optional<PhaseStarts> take_phase_starts(std::size_t slot);
    /* 38 */ virtual ByteTensor& slot_output(std::size_t slot, std::size_t index) = 0;
    /* 39 */ virtual bool output_zero_copy() const;
    /* 40 */ virtual std::size_t reserved_slots() const;
    /* 41 */ virtual std::size_t batch_size() const;
    /* 42 */ virtual bool requires_output_binding() const;
    /* 43 */ virtual std::size_t output_buffer_sets() const;
    /* 44 */ virtual Result<void> bind_output(std::size_t buffer_set, std::size_t slot);
    /* 45 */ virtual std::uint64_t input_element_count(std::size_t index) const;
    /* 46 */ virtual Result<void> submit_batch(std::span<const std::size_t> slots);
    /* 47 */ virtual Result<std::vector<PhaseDurations>> wait_batch(std::size_t count);
    /* 48 */ virtual Result<std::vector<TensorDyn>> export_output_views(std::size_t slot_or_set);
};

/// The pixel layout rule of `input_pixel_format`: PlanarRgb for a 4-D shape whose second
/// dimension is 3 (NCHW), Rgb otherwise.
PixelFormat pixel_format_for_shape(std::span<const std::uint64_t> shape) noexcept;

/// Product of the dimensions; 1 for an empty shape (saturates at UINT64_MAX).
std::uint64_t shape_element_count(std::span<const std::uint64_t> shape) noexcept;

/// Slots withheld while output views are outstanding: 0 for n <= 2, n / 2 for 3..5, 3 from 6 on.
std::size_t reserved_slots_for(std::size_t num_slots) noexcept;

/// The inference depth a session runs with: the request, or max(num_slots, 2) for 0, capped by
/// `max_inference_depth`.
std::size_t resolve_inference_depth(std::size_t requested, std::size_t num_slots,
                                    std::size_t max_inference_depth) noexcept;

/// "sequential" for depth 1, "pipelined" for more.
std::string_view inference_mode_name(std::size_t depth) noexcept;

}  // namespace velmora::vision_pipeline::inference
