#pragma once

// From the parsed options of `validate` and `bench-internal` to a run configuration: the output
// directory, the precedence of the command line over the configuration file, and `SessionConfig`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/options.hpp"
#include "config/profiler_config.hpp"
#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::app {

/// What a run preparation resolved before the run configuration is filled.
struct RunInputs {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> max_image_size;
    std::filesystem::path model_path;
    std::filesystem::path output_dir;
    std::string model_name;
    std::string delegate;  // empty: none
    std::optional<std::filesystem::path> images_dir;
    std::optional<std::string> session_id;
    std::optional<std::string> dataset_id;
    std::uint64_t warmup = 5;
    float conf_threshold = 0.001F;
    float iou_threshold = 0.7F;
    bool serialize_core = false;
};

/// The four `validate` options the Studio workflow reads back.
struct ValidationInputs {
    std::optional<std::filesystem::path> ground_truth;
    std::optional<std::filesystem::path> predictions;
    std::optional<std::string> annotation_set;
    std::optional<cli::ValidationMode> validation;
};

/// The downloaded assets of a Studio validation session that a session run uses.
struct SessionAssets {
    std::filesystem::path model_path;
    std::filesystem::path images_dir;
    std::string model_name;
    std::uint64_t session_id = 0;
    std::uint64_t dataset_id = 0;
};

/// "v-" and the number in lower-case hexadecimal, when `text` is a validation session id ("v-" and a
/// hexadecimal number of at most 64 bits, an optional "+" before it).
std::optional<std::string> canonical_session_id(std::string_view text);

/// The output directory of a `validate` run: a `--output` other than ./results; else the file's
/// `validate.output`; else the session's directory under the cache root; else ./results. Never fails.
std::filesystem::path prepare_output_dir(const cli::ValidateArgs& args, const config::ProfilerConfig& config,
                                         const std::optional<std::string>& session_id);

/// `--delegate`, else the file's delegate, else empty; invalid UTF-8 replaced by U+FFFD.
std::string resolve_delegate(const cli::ProfileArgs& args, const config::ProfilerConfig& config);

/// Warm-up and thresholds after the precedence rule: an option at its built-in default yields to the
/// file's value.
std::uint64_t effective_warmup(const cli::ProfileArgs& args, const config::ProfilerConfig& config);
float effective_conf_threshold(const cli::ProfileArgs& args, const config::ProfilerConfig& config);
float effective_iou_threshold(const cli::ProfileArgs& args, const config::ProfilerConfig& config);

/// A run of a model on local disk. Errors: "Model not found: {}", "Images directory not found: {}",
/// "Cannot create output directory: {}" and those of `--max-image-size`.
Result<vision_pipeline::SessionConfig> prepare_local_run(const cli::ValidateArgs& args,
                                                         const config::ProfilerConfig& config,
                                                         const std::filesystem::path& model_path,
                                                         const std::optional<std::filesystem::path>& images_dir,
                                                         const std::string& model_name);

/// A run on a downloaded Studio session. Errors: "Downloaded model not found: {}", "Downloaded images
/// directory not found: {}", "Cannot create output directory: {}" and those of `--max-image-size`.
Result<vision_pipeline::SessionConfig> prepare_session_run(const cli::ValidateArgs& args,
                                                           const config::ProfilerConfig& config,
                                                           const SessionAssets& assets);

ValidationInputs copy_validation_inputs(const cli::ValidateArgs& args);

/// Fills the run configuration. Device batching is off: the batch size is min(`--batch-size`, 1), and
/// the first request above 1 in the process logs one warning. Serialize-core forces the core stages
/// to one worker where they were automatic or 1.
vision_pipeline::SessionConfig build_session_config(const cli::ProfileArgs& profile, RunInputs inputs);

/// The last component of `path` as text (invalid UTF-8 replaced), or "unknown" when it is not an
/// ordinary name.
std::string model_name_of(const std::filesystem::path& path);

}  // namespace velmora::app
