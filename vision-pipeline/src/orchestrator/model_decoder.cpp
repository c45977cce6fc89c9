/*
 * Builds the detection decoder from the model's embedded JSON metadata and the session settings,
 * and reports whether masks can be produced. build_model_decoder runs in a fixed order: parse the
 * metadata, rewrite the decoder_version when model.end2end is explicitly false, re-parse, read the
 * schema, then pass it to the builder with the input size and thresholds. mask_capability combines
 * the built decoder's model kind with the task the metadata declares. The remaining functions only
 * produce user-facing messages.
 */
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velmora/common/log.hpp"
#include "velmora/decoder/config_reader.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator";

// Case-insensitive ASCII prefix test: "Segment" and "SEG" match, while "se" is too short and
// fails.
bool starts_with_seg(std::string_view s) {
    if (s.size() < 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(s[0]) == 's' && lower(s[1]) == 'e' && lower(s[2]) == 'g';
}

// Lists the model kinds that carry masks; every other kind, including PerScale, returns false
// here.
bool is_segmentation_kind(decoder::ModelType::Kind k) {
    using K = decoder::ModelType::Kind;
    switch (k) {
        case K::QuillonDetSegmentation:
        case K::QuillonSplitDetSegmentation:
        case K::QuillonSegmentation:
        case K::YoloSegDet:
        case K::YoloSplitSegDet:
        case K::YoloSegDet2Way:
        case K::YoloEndToEndSegDet:
        case K::YoloSplitEndToEndSegDet:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Returns (width, height) from a rank-4 shape. When dimension 1 is 3, the shape is read as
// channels-first, so [1,3,480,640] gives (640,480). Otherwise it is read as channels-last, so
// [1,480,640,3] also gives (640,480). Any other rank falls back to 640×640.
std::pair<std::uint64_t, std::uint64_t> model_input_size(std::span<const std::uint64_t> shape) {
    if (shape.size() != 4) return {640, 640};
    if (shape[1] == 3) return {shape[3], shape[2]};
    return {shape[2], shape[1]};
}

ModelDecoderResult build_model_decoder(const inference::InferenceBackend& engine, const SessionConfig& config) {
    const auto& metadata = engine.info().metadata;
    // Without embedded metadata no decoder can be built, so this is an error.
    if (!metadata) return std::unexpected(ErrorReport("Model does not contain embedded decoder configuration"));

    // Copied so the bridge below can replace the text before the real parse.
    std::string text = *metadata;
    {
        auto parsed = decoder::parse_json_value(text);
        if (!parsed) {
            return std::unexpected(ErrorReport(parsed.error().display())
                                       .context("decoder_config is not valid JSON")
                                       .context("Failed to apply yolo26 decoder bridge"));
        }
        decoder::Json& doc = *parsed;
        // For a non-object document both lookups are end(), so the rewrite is skipped.
        const auto version = doc.is_object() ? doc.find("decoder_version") : doc.end();
        const auto model = doc.is_object() ? doc.find("model") : doc.end();
        if (version != doc.end() && version->is_string() && *version == "yolo26" && model != doc.end() &&
            model->is_object()) {
            const auto e2e = model->find("end2end");
            // Only an explicit false triggers the rewrite; a missing or non-boolean end2end leaves
            // the text untouched.
            if (e2e != model->end() && e2e->is_boolean() && !e2e->get<bool>()) {
                *version = "yolov8";
                VELMORA_INFO(kTarget,
                             "Bridge: yolo26 + end2end=false declared as yolov8 for HAL parse (HAL 0.23 has no "
                             "explicit end2end field; remove once upstream lands one)");
                // Invalid UTF-8 in a string is replaced rather than thrown on, so this cannot fail.
                text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            }
        }
    }
    // The schema is always read from a fresh parse of `text`, whether or not it was rewritten.
    auto json = decoder::parse_json_value(text);
    if (!json) {
        return std::unexpected(ErrorReport(json.error().display()).context("Failed to parse velmora.json (schema v2)"));
    }
    auto schema = decoder::parse_decoder_config(*json);
    if (!schema) {
        return std::unexpected(ErrorReport(schema.error().display()).context("Failed to parse velmora.json (schema v2)"));
    }
    const auto [width, height] = model_input_size(engine.input_shape(0));
    decoder::DecoderBuilder builder;
    builder.config = decoder::ConfigSource{std::move(*schema)};
    builder.input_size = decoder::InputSize{width, height};
    builder.pre_nms_top_k = config.pre_nms_top_k;
    builder.max_det = config.max_det;
    builder.iou_threshold = config.iou_threshold;
    builder.score_threshold = config.conf_threshold;
    // Multi-label decoding is on only when an images directory is configured.
    builder.multi_label = config.images_dir.has_value();
    auto built = decoder::build_decoder(std::move(builder));
    if (!built) return std::unexpected(ErrorReport(built.error().display()).context("Failed to build decoder"));
    return std::move(*built);
}

bool model_declares_segmentation(const std::optional<std::string>& metadata) {
    if (!metadata) return false;
    // Parsing with exceptions disabled turns invalid JSON into a discarded value, which returns
    // false.
    const auto doc = nlohmann::json::parse(*metadata, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto model = doc.find("model");
    if (model == doc.end() || !model->is_object()) return false;
    const auto task = model->find("task");
    if (task != model->end() && task->is_string()) {
        const std::string& t = task->get_ref<const std::string&>();
        if (starts_with_seg(t)) return true;
        // Also tests the last word after a separator: "instance_segmentation" ends in
        // "segmentation" and matches, while "detect" does not.
        const auto cut = t.find_last_of("_-. ");
        if (cut != std::string::npos && starts_with_seg(std::string_view(t).substr(cut + 1))) return true;
    }
    const auto seg = model->find("segmentation");
    // Otherwise falls back to an explicit boolean model.segmentation flag.
    return seg != model->end() && seg->is_boolean() && seg->get<bool>();
}

// A null decoder gives NoDecoder and segmentation kinds give Masks. PerScale depends on the
// metadata's declared task, and all other kinds give NoMasks.
MaskCapability mask_capability(const decoder::Decoder* decoder, const std::optional<std::string>& metadata) {
    if (decoder == nullptr) return MaskCapability::NoDecoder;
    if (is_segmentation_kind(decoder->model_type.kind)) return MaskCapability::Masks;
    if (decoder->model_type.kind == decoder::ModelType::Kind::PerScale) {
        return model_declares_segmentation(metadata) ? MaskCapability::Masks : MaskCapability::NoMasks;
    }
    return MaskCapability::NoMasks;
}

std::string_view segmentation_unavailable_message() noexcept {
    return "Model metadata declares a segmentation task (velmora.json model.task=segmentation or "
           "model.segmentation=true) but the built decoder produces no masks (no proto output) — segmentation was "
           "declared but cannot be produced, so the predictions' mask column will be all-null. Detection and latency "
           "metrics are still valid; only segmentation masks are unavailable.";
}

// Builds a multi-line notice whose fix hint depends on the engine's metadata format; a source kind
// not listed leaves the hint empty.
std::string timing_only_report(const ErrorReport& reason, inference::MetadataSource engine_kind) {
    std::string_view hint;
    switch (engine_kind) {
        case inference::MetadataSource::Onnx:
            hint = "ONNX `metadata_props` keys `velmora` (decoder JSON) and `labels` (JSON array)";
            break;
        case inference::MetadataSource::Tflite:
            hint = "TFLite associated-files zip entries `velmora.json` and `labels.txt`";
            break;
        case inference::MetadataSource::Dvm:
            hint = "the DVM zip trailer entries `velmora.json` and `labels.txt`";
            break;
        case inference::MetadataSource::TensorRtPlan:
            hint = "embedded plan metadata (TensorRT)";
            break;
        case inference::MetadataSource::Hef:
            hint = "embedded HEF user metadata (Hailo)";
            break;
    }
    std::string out;
    out += "\n";
    out += "\u26a0  Decoder configuration not available \u2014 running in timing-only mode.\n";
    out += fmt::format("   Reason: {}\n", reason.format_chain());
    out += "\n";
    out += "   What still works:\n";
    out += "     \u2022 Per-stage timing (decode / preprocess / inference / postprocess)\n";
    out += "     \u2022 Per-frame end-to-end latency, FPS, coverage, system metrics\n";
    out += "     \u2022 The pftrace file (HAL spans + ORT/TFLite/Neutron per-op events)\n";
    out += "\n";
    out += "   What is skipped:\n";
    out += "     \u2022 Detection decode + NMS (no detections in predictions.parquet)\n";
    out += "     \u2022 Mask materialization (segmentation models)\n";
    out += "\n";
    out += "   How to fix:\n";
    out += fmt::format("     Embed {}.\n", hint);
    out += "     See EMBEDDING_METADATA.md for per-format conventions.\n";
    out += "\n";
    return out;
}

}  // namespace velmora::vision_pipeline
