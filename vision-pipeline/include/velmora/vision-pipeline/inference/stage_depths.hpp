#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::vision_pipeline::inference {

/// Default worker depths of the five pipeline stages for one platform, model type and provider;
/// absent means the platform has no default of its own.
struct StageDepthDefaults {
    std::optional<std::uint64_t> capture_depth;
    std::optional<std::uint64_t> preprocess_depth;
    std::optional<std::uint64_t> inference_depth;
    std::optional<std::uint64_t> postprocess_depth;
    std::optional<std::uint64_t> mask_depth;
    friend bool operator==(const StageDepthDefaults&, const StageDepthDefaults&) = default;
};

/// The defaults for a host SoC (given by its platform slug: "imx95", "orin-nano", "rpi5", "x86_64",
/// "macos", ...), a model file (by its lower-cased extension) and an ONNX Runtime provider name
/// (compared exactly).
StageDepthDefaults classify_model_target(std::string_view soc_slug, std::string_view model_path,
                                         std::string_view provider);

/// The requested depths of a planned run (absent = Auto) and what bounds them.
struct StageDepthRequest {
    std::optional<std::uint64_t> capture;
    std::optional<std::uint64_t> preprocess;
    std::optional<std::uint64_t> inference;
    std::optional<std::uint64_t> postprocess;
    std::optional<std::uint64_t> mask;
    std::uint64_t cpu_cores = 0;
    std::uint64_t max_inference_depth = 1;
    bool single_bind_input = false;  // the delegate binds its DMA-BUF input once
};

/// The effective depths (capture, pre-processing, inference, post-processing, masks) and the
/// warning given when the delegate forces pre-processing to one thread.
struct ResolvedStageDepths {
    std::array<std::uint8_t, 5> depths{};
    std::optional<std::string> warning;
};
ResolvedStageDepths resolve_stage_depths(const StageDepthRequest& request);

/// The extension of a path's final component after its last dot, when that dot is not the
/// component's first character and the extension is valid UTF-8; none otherwise.
std::optional<std::string> model_extension(std::string_view path);

}  // namespace velmora::vision_pipeline::inference
