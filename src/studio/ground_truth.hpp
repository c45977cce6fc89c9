#pragma once

// Where the ground truth of a run comes from when no Studio dataset provides it.

#include <filesystem>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"

namespace velmora::studio {

/// `--ground-truth` when a regular file exists there ("--ground-truth file not found: {}"); without
/// the option, and without a Studio source, "Validation requires a ground-truth source: ...".
Result<std::filesystem::path> local_ground_truth(const cli::ValidateArgs& args);

}  // namespace velmora::studio
