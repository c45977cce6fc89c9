/*
 * Chooses per-stage depths for the pipeline: classify_model_target gives defaults from the SoC,
 * the model file extension and the provider, and resolve_stage_depths turns requested or default
 * values into five depths of 1 to 255.
 */
#include "velmora/vision-pipeline/inference/stage_depths.hpp"

#include <algorithm>
#include <filesystem>

#include "velmora/common/text.hpp"

namespace velmora::vision_pipeline::inference {

// Example: "models/net.ONNX" gives "ONNX" and "a.tar.gz" gives "gz"; ".onnx" and "model" give
// none, since a leading dot or no dot is not an extension.
std::optional<std::string> model_extension(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    const std::string name = p.filename().string();
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

StageDepthDefaults classify_model_target(std::string_view soc, std::string_view model_path, std::string_view provider) {
    const auto ext = model_extension(model_path);
    if (!ext) return {};
    // Lowercased so the extension's case never matters, while soc and provider are compared
    // exactly.
    const std::string e = ascii_lower(*ext);
    // Combinations not listed below return d with every field left at its default.
    StageDepthDefaults d;
    if (soc == "imx95" && e == "dvm") {
        d.inference_depth = 8;
    } else if (soc == "imx95" && e == "tflite") {
        d.preprocess_depth = 1;
        d.inference_depth = 4;
    } else if (soc == "orin-nano" && (e == "trt" || e == "plan" || e == "engine")) {
        d.capture_depth = 2;
        d.inference_depth = 4;
        d.postprocess_depth = 2;
    } else if (soc == "rpi5" && e == "hef") {
        d.inference_depth = 4;
    } else if (soc == "x86_64" && e == "onnx" && provider == "cuda") {
        d.preprocess_depth = 1;
        d.inference_depth = 4;
    } else if (soc == "macos" && e == "onnx" && provider == "coreml-gpu") {
        d.inference_depth = 3;
    }
    return d;
}

ResolvedStageDepths resolve_stage_depths(const StageDepthRequest& r) {
    const std::uint64_t n = r.cpu_cores;
    // Example: 6 cores gives c4 = 4 and c2 = 2; 0 cores gives 1 for both.
    const std::uint64_t c4 = n == 0 ? 1 : std::min<std::uint64_t>(n, 4);
    const std::uint64_t c2 = n == 0 ? 1 : std::min<std::uint64_t>(n, 2);
    ResolvedStageDepths out;
    std::array<std::uint64_t, 5> v{};
    // Slot order is capture, preprocess, inference, postprocess, mask.
    v[0] = r.capture.value_or(c4);
    if (r.single_bind_input) {
        v[1] = 1;
        out.warning =
            "Effective preprocess concurrency is 1: this delegate (TFLite VxDelegate / Neutron) binds its DMA-BUF input "
            "once and can't rebind per frame, so the stage can't overlap. Leave Auto or pin 1 \u2014 higher values only "
            "add threads that sit idle.";
    } else {
        v[1] = r.preprocess ? std::max<std::uint64_t>(*r.preprocess, 1) : 4;
    }
    // A requested inference depth is raised to at least 1, or defaults to 2, then capped by
    // max_inference_depth: requested 6 with a cap of 4 gives 4.
    v[2] = std::min(r.inference ? std::max<std::uint64_t>(*r.inference, 1) : 2, r.max_inference_depth);
    v[3] = r.postprocess.value_or(c4);
    v[4] = r.mask.value_or(c2);
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint64_t x = std::max<std::uint64_t>(v[i], 1);
        // Each depth is raised to at least 1, and any value above 255 becomes 8 so it fits in a
        // byte: capture 300 gives 8.
        out.depths[i] = static_cast<std::uint8_t>(x > 255 ? 8 : x);
    }
    return out;
}

}  // namespace velmora::vision_pipeline::inference
