/*
 * A description-only inference back-end for tests that inspect a model's inputs, outputs and phase
 * names without running it. Output shapes, element types and quantization come straight from the
 * public lists. The input is a fixed U8 tensor of in_shape. Every tensor accessor aborts the
 * process, so tests may query only metadata. submit, wait and invoke succeed at once with empty
 * durations.
 */
#pragma once

#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::testing {

using namespace velmora::vision_pipeline::inference;

/// An engine that keeps every provided default and describes outputs from plain lists.
class FakeEngine : public InferenceBackend {
public:
    // One output's description, returned field by field by output_shape, output_dtype and
    // output_quantization.
    struct Output {
        std::vector<std::uint64_t> shape;
        ElementType type;
        std::optional<Quantization> quantization;
    };
    std::vector<std::uint64_t> in_shape{1, 3, 640, 640};
    std::vector<Output> outputs;
    std::vector<std::string> names{"a", "b", "c"};
    BackendInfo information;

    Result<PhaseDurations> invoke() override { return PhaseDurations{}; }
    std::span<const std::string> phase_names() const override { return names; }
    std::size_t num_inputs() const override { return 1; }
    // Aborts instead of returning a tensor. Any code path that touches engine buffers cannot run
    // against this fake.
    ByteTensor& input(std::size_t) override { std::abort(); }
    std::span<const std::uint64_t> input_shape(std::size_t) const override { return in_shape; }
    ElementType input_dtype(std::size_t) const override { return ElementType::U8; }
    std::optional<Quantization> input_quantization(std::size_t) const override { return std::nullopt; }
    std::size_t num_outputs() const override { return outputs.size(); }
    ByteTensor& output(std::size_t) override { std::abort(); }
    std::span<const std::uint64_t> output_shape(std::size_t i) const override { return outputs.at(i).shape; }
    ElementType output_dtype(std::size_t i) const override { return outputs.at(i).type; }
    std::optional<Quantization> output_quantization(std::size_t i) const override { return outputs.at(i).quantization; }
    const BackendInfo& info() const override { return information; }
    bool input_zero_copy() const override { return false; }
    // Reports no zero-copy input, the same as input_zero_copy returning false.
    Result<std::optional<TensorDyn>> zero_copy_input(image::ImageProcessor&, std::uint32_t, std::uint32_t) override {
        return std::optional<TensorDyn>{};
    }
    std::size_t max_inference_depth() const override { return 8; }
    std::size_t num_slots() const override { return 1; }
    // Declares its timings opaque, unlike FakeBackend's device timings.
    std::string_view timing_basis() const override { return "opaque"; }
    std::string_view trace_track() const override { return "fake"; }
    ByteTensor& slot_input(std::size_t, std::size_t) override { std::abort(); }
    Result<std::optional<TensorDyn>> zero_copy_input_for_slot(std::size_t, image::ImageProcessor&, std::uint32_t,
                                                              std::uint32_t) override {
        return std::optional<TensorDyn>{};
    }
    // Scheduling calls succeed immediately and report empty phase durations.
    Result<void> submit(std::size_t) override { return {}; }
    Result<PhaseDurations> wait(std::size_t) override { return PhaseDurations{}; }
    ByteTensor& slot_output(std::size_t, std::size_t) override { std::abort(); }
};

}  // namespace velmora::vision_pipeline::testing
