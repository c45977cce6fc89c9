/*
 * Resolves the ground-truth file for validation from `--ground-truth`, failing with a hint when no
 * source was given and with a not-found error when the path is not a regular file.
 */
#include "studio/ground_truth.hpp"

#include <system_error>

namespace velmora::studio {

Result<std::filesystem::path> local_ground_truth(const cli::ValidateArgs& args) {
    if (!args.ground_truth) {
        return std::unexpected(ErrorReport(
            "Validation requires a ground-truth source: pass --ground-truth <file>, --session-id <id>, or "
            "--training-session <id> (validate against a Studio session's or training session's dataset)."));
    }
    std::error_code ec;
    // The error code is swallowed, so an unreadable path or a directory is reported as "not
    // found".
    if (!std::filesystem::is_regular_file(*args.ground_truth, ec)) {
        return std::unexpected(ErrorReport("--ground-truth file not found: " + args.ground_truth->string()));
    }
    return *args.ground_truth;
}

}  // namespace velmora::studio
