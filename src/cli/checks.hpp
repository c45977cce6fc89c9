#pragma once

// Rules across the options of `validate` that the parser cannot express; each is a pure function
// of the parsed record and runs before any download or model loading.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"

namespace velmora::cli {

/// The message of the violated ground-truth rule, or none when the combination is acceptable.
std::optional<std::string> check_ground_truth_requirement(const ValidateArgs& args);

/// A warning when `--ground-truth` is given but `--validation off` disables validation.
std::optional<std::string> ground_truth_ignored_warning(const ValidateArgs& args);

/// Where the model comes from: a session defines its own; with a training session `model` must be a
/// bare artifact name; alone it is a local file.
Result<void> check_model_source(bool has_session_id, bool has_training_session,
                                const std::optional<std::filesystem::path>& model);

/// The decode buffer size of `--max-image-size` ("WxH"): none when the option is absent.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> parse_max_image_size(const ValidateArgs& args);

}  // namespace velmora::cli
