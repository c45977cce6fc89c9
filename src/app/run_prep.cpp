/*
 * Turns the parsed options of validate and bench-internal into a vision-pipeline SessionConfig.
 * The two validate paths, prepare_local_run and prepare_session_run, check that their inputs
 * exist, pick and create the output directory, and merge each tunable with the configuration file,
 * where a command-line value at its built-in default yields to the file. Both then hand a
 * RunInputs to build_session_config, which bench also calls directly. Helpers along the way
 * normalise session ids, model names and delegate text.
 */
#include "app/run_prep.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "app/seams.hpp"
#include "cli/checks.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::app {

namespace {

/// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes) {
    // Valid input is returned as one copy, without the per-byte scan.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The sequence length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx
        // gives 2, 1110xxxx gives 3, 11110xxx gives 4, and anything else, such as a stray
        // continuation byte, gives 0. For example, 0xC3 >> 5 is 0x6, so 0xC3 starts a 2-byte
        // sequence.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (len != 0 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so each leftover byte of a bad or truncated sequence
            // becomes its own U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

/// Whether two paths name the same components ("./results/" and ".//results" equal "./results").
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto strip = [](const std::filesystem::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p) {
            const auto s = c.string();
            if (s.empty()) continue;  // a trailing separator
            // A "." is dropped only after the first component, so "./a/./b" matches "./a/b". A
            // leading "." is kept, so "./results" still differs from "results".
            if (s == "." && !parts.empty()) continue;
            parts.push_back(s);
        }
        return parts;
    };
    return strip(a) == strip(b);
}

bool differs_from(float value, float default_value) {
    // The tolerance is the absolute float epsilon (about 1.2e-7). A value that close to the
    // default counts as the default and lets the file's value apply.
    return std::fabs(value - default_value) > std::numeric_limits<float>::epsilon();
}

Result<void> create_output_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ErrorReport::from_io(ec).context("Cannot create output directory: " + dir.string()));
    return {};
}

// This flag is process-wide, so the batch-size warning is logged once per process, however many
// configurations are built.
std::once_flag g_batch_warning;

}  // namespace

std::optional<std::string> canonical_session_id(std::string_view text) {
    if (!text.starts_with("v-")) return std::nullopt;
    std::string_view hex = text.substr(2);
    // One "+" is accepted after the prefix. Leading zeros vanish in the output, so "v-+00A" gives
    // "v-a".
    if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
    if (hex.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : hex) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // The check runs before the shift: once value exceeds max >> 4, multiplying by 16 would
        // overflow. So 17 significant hex digits return nullopt, while extra leading zeros stay
        // harmless.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return fmt::format("v-{:x}", value);
}

std::filesystem::path prepare_output_dir(const cli::ValidateArgs& args, const config::ProfilerConfig& config,
                                         const std::optional<std::string>& session_id) {
    const std::filesystem::path default_output = "./results";
    // Any --output whose components differ from ./results wins outright. Spelling the default as
    // "./results/" still lets the file and the session id choose, while "results" does not.
    if (!same_components(args.profile.output, default_output)) return args.profile.output;
    if (config.validate && config.validate->output) return *config.validate->output;
    if (session_id) {
        const std::string trimmed(trim_unicode_whitespace(*session_id));
        if (!trimmed.empty()) {
            // A trimmed id that is not canonical is passed on as typed.
            const std::string id = canonical_session_id(trimmed).value_or(trimmed);
            // The cache helper reduces the id to one safe file name, so an odd id never leaves the
            // cache's validation directory.
            if (auto dir = seams::validation_cache_dir(id)) return *dir;
            // When the cache helper yields no directory, the run falls back to ./results instead
            // of failing.
            return default_output;
        }
    }
    return default_output;
}

std::string resolve_delegate(const cli::ProfileArgs& args, const config::ProfilerConfig& config) {
    if (args.delegate) return lossy(args.delegate->native());
    if (config.validate && config.validate->delegate) return lossy(config.validate->delegate->native());
    return {};
}

std::uint64_t effective_warmup(const cli::ProfileArgs& args, const config::ProfilerConfig& config) {
    // 5 is the built-in default of --warmup, so an explicit --warmup 5 cannot be told apart from
    // no option and yields to the file.
    if (args.warmup != 5) return args.warmup;
    if (config.validate && config.validate->warmup) return *config.validate->warmup;
    return 5;
}

float effective_conf_threshold(const cli::ProfileArgs& args, const config::ProfilerConfig& config) {
    if (differs_from(args.conf_threshold, 0.001F)) return args.conf_threshold;
    if (config.validate && config.validate->conf_threshold) return *config.validate->conf_threshold;
    // With no file value, the option's own value is kept, which here is within epsilon of the
    // default.
    return args.conf_threshold;
}

float effective_iou_threshold(const cli::ProfileArgs& args, const config::ProfilerConfig& config) {
    if (differs_from(args.iou_threshold, 0.7F)) return args.iou_threshold;
    if (config.validate && config.validate->iou_threshold) return *config.validate->iou_threshold;
    return args.iou_threshold;
}

std::string model_name_of(const std::filesystem::path& path) {
    const auto name = path.filename();
    const auto text = name.native();
    // filename() is empty for a path ending in a separator, and "." or ".." for those components;
    // none of these names a model.
    if (text.empty() || text == "." || text == "..") return "unknown";
    return lossy(text);
}

Result<vision_pipeline::SessionConfig> prepare_local_run(const cli::ValidateArgs& args,
                                                         const config::ProfilerConfig& config,
                                                         const std::filesystem::path& model_path,
                                                         const std::optional<std::filesystem::path>& images_dir,
                                                         const std::string& model_name) {
    std::error_code ec;
    // The error_code overloads keep these checks from throwing; a failure during the check counts
    // as not found.
    if (!std::filesystem::exists(model_path, ec)) {
        return std::unexpected(ErrorReport("Model not found: " + model_path.string()));
    }
    if (images_dir && !std::filesystem::is_directory(*images_dir, ec)) {
        return std::unexpected(ErrorReport("Images directory not found: " + images_dir->string()));
    }
    // The output directory is chosen and created only after both inputs are confirmed, so a
    // missing model never creates an output tree.
    const auto output_dir = prepare_output_dir(args, config, args.session_id);
    if (auto made = create_output_dir(output_dir); !made) return std::unexpected(std::move(made.error()));
    RunInputs inputs;
    inputs.model_path = model_path;
    inputs.output_dir = output_dir;
    inputs.model_name = model_name;
    inputs.delegate = resolve_delegate(args.profile, config);
    inputs.images_dir = images_dir;
    inputs.warmup = effective_warmup(args.profile, config);
    inputs.conf_threshold = effective_conf_threshold(args.profile, config);
    inputs.iou_threshold = effective_iou_threshold(args.profile, config);
    auto size = cli::parse_max_image_size(args);
    if (!size) return std::unexpected(std::move(size.error()));
    inputs.max_image_size = *size;
    inputs.serialize_core = args.serialize_core;
    return build_session_config(args.profile, std::move(inputs));
}

Result<vision_pipeline::SessionConfig> prepare_session_run(const cli::ValidateArgs& args,
                                                           const config::ProfilerConfig& config,
                                                           const SessionAssets& assets) {
    std::error_code ec;
    if (!std::filesystem::exists(assets.model_path, ec)) {
        return std::unexpected(ErrorReport("Downloaded model not found: " + assets.model_path.string()));
    }
    if (!std::filesystem::is_directory(assets.images_dir, ec)) {
        return std::unexpected(ErrorReport("Downloaded images directory not found: " + assets.images_dir.string()));
    }
    // The numeric id gets the same form canonical_session_id produces (26 becomes "v-1a"), so it
    // selects the same cache directory a typed id would.
    const std::string session_text = fmt::format("v-{:x}", assets.session_id);
    const auto output_dir = prepare_output_dir(args, config, session_text);
    if (auto made = create_output_dir(output_dir); !made) return std::unexpected(std::move(made.error()));
    RunInputs inputs;
    inputs.model_path = assets.model_path;
    inputs.output_dir = output_dir;
    inputs.model_name = assets.model_name;
    inputs.delegate = resolve_delegate(args.profile, config);
    inputs.images_dir = assets.images_dir;
    inputs.session_id = session_text;
    // Dataset ids get the same lower-case hexadecimal form under a "ds-" prefix.
    inputs.dataset_id = fmt::format("ds-{:x}", assets.dataset_id);
    inputs.warmup = effective_warmup(args.profile, config);
    inputs.conf_threshold = effective_conf_threshold(args.profile, config);
    inputs.iou_threshold = effective_iou_threshold(args.profile, config);
    auto size = cli::parse_max_image_size(args);
    if (!size) return std::unexpected(std::move(size.error()));
    inputs.max_image_size = *size;
    inputs.serialize_core = args.serialize_core;
    return build_session_config(args.profile, std::move(inputs));
}

ValidationInputs copy_validation_inputs(const cli::ValidateArgs& args) {
    return {args.ground_truth, args.predictions, args.annotation_set, args.validation};
}

vision_pipeline::SessionConfig build_session_config(const cli::ProfileArgs& profile, RunInputs inputs) {
    vision_pipeline::SessionConfig c;
    c.max_image_size = inputs.max_image_size;
    c.model_path = inputs.model_path.string();
    c.output_dir = inputs.output_dir.string();
    c.model_name = std::move(inputs.model_name);
    c.delegate = std::move(inputs.delegate);
    c.provider = profile.provider;
    if (inputs.images_dir) c.images_dir = inputs.images_dir->string();
    if (profile.neutron_statistics) c.neutron_statistics = profile.neutron_statistics->string();
    c.session_id = std::move(inputs.session_id);
    c.dataset_id = std::move(inputs.dataset_id);
    c.warmup = inputs.warmup;
    c.iterations = profile.iterations;
    c.pre_nms_top_k = profile.pre_nms_top_k;
    c.max_det = profile.max_det;
    c.conf_threshold = inputs.conf_threshold;
    c.iou_threshold = inputs.iou_threshold;

    // Serialize-core turns an automatic depth (0) or 1 into 1 and leaves larger depths alone: 0
    // gives 1, and 4 stays 4.
    const auto serialized = [&](std::uint64_t depth) { return inputs.serialize_core && depth < 2 ? 1 : depth; };
    // Inference is changed only when it is automatic, so 0 becomes 1 and any explicit depth passes
    // through.
    c.inference_depth = inputs.serialize_core && profile.inference_depth == 0 ? 1 : profile.inference_depth;
    // Capture depth is never forced by serialize-core.
    c.capture_depth = profile.capture_depth;
    c.preprocess_depth = serialized(profile.preprocess_depth);
    c.postprocess_depth = serialized(profile.postprocess_depth);
    c.mask_depth = serialized(profile.mask_depth);

    constexpr std::uint64_t kMaxBatch = 1;
    // With kMaxBatch at 1, a request of 8 yields a batch size of 1 and triggers the one-time
    // warning, while 0 stays 0.
    c.batch_size = std::min(profile.batch_size, kMaxBatch);
    if (profile.batch_size > kMaxBatch) {
        std::call_once(g_batch_warning, [&] {
            VELMORA_WARN("velmora_vision_pipeline::inference",
                         "batch_size > {} is disabled in this release (requires HAL batch support not yet "
                         "available); using {}",
                         kMaxBatch, kMaxBatch)
                .field("requested", profile.batch_size)
                .field("max", kMaxBatch);
        });
    }
    // The SAHI overlap and the mask stage switch are fixed here, with no option to change them.
    c.sahi_overlap = 0.2F;
    c.layer_profile = profile.layer_profile;
    c.sahi = profile.sahi;
    c.mask_stage_switch = false;
    return c;
}

}  // namespace velmora::app
