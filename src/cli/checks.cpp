/*
 * Validates command-line combinations for validation runs before any work starts. The ground-truth
 * checks return an error or warning text, or none when the arguments are acceptable. The model
 * check and the image-size parser return Result, so their messages can carry context. Each
 * function reads only the arguments it is given and keeps no state.
 */
#include "cli/checks.hpp"

#include <vector>

namespace velmora::cli {

namespace {

std::string_view mode_name(ValidationMode mode) {
    switch (mode) {
        case ValidationMode::Off: return "off";
        case ValidationMode::After: return "after";
        case ValidationMode::During: return "during";
    }
    // Reached only for a value outside the listed enumerators.
    return "off";
}

/// Whether the path has a non-empty parent: everything before the last component, once trailing
/// separators are dropped. A bare name has an empty parent; the root alone has none.
bool has_nonempty_parent(const std::string& text) {
    std::string_view s = text;
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s == "/") return false;
    const auto slash = s.rfind('/');
    return slash != std::string_view::npos;
}

}  // namespace

std::optional<std::string> check_ground_truth_requirement(const ValidateArgs& args) {
    // Checked first, so --trace without --predictions is reported even when a ground-truth source
    // is present.
    if (args.trace && !args.predictions) {
        return "--trace is only meaningful when re-validating an existing predictions file: pass --predictions "
               "<file> alongside it (a live run writes its own trace).";
    }
    // A training session counts as a source only when --images is absent.
    const bool source = args.ground_truth || args.session_id || (args.training_session && !args.images);
    if (source) return std::nullopt;
    if (args.predictions) {
        return "--predictions requires a ground-truth source: pass --ground-truth <file> or --session-id <id>.";
    }
    // An unset mode needs no source. For example, --validation during with no source gives
    // '--validation during requires a ground-truth source...'.
    if (args.validation && *args.validation != ValidationMode::Off) {
        return "--validation " + std::string(mode_name(*args.validation)) +
               " requires a ground-truth source: pass --ground-truth <file>, --session-id <id>, or "
               "--training-session <id>.";
    }
    return std::nullopt;
}

std::optional<std::string> ground_truth_ignored_warning(const ValidateArgs& args) {
    // Compares the optional with Off, so an unset mode never warns.
    if (args.validation == ValidationMode::Off && args.ground_truth) {
        return "--ground-truth is ignored because --validation off disables validation.";
    }
    return std::nullopt;
}

Result<void> check_model_source(bool has_session_id, bool has_training_session,
                                const std::optional<std::filesystem::path>& model) {
    if (!model) return {};
    if (has_session_id) {
        return std::unexpected(ErrorReport(
            "--model cannot be combined with --session-id: a validation session defines the model to run. Drop "
            "--model to validate the session's model, or pass --model <path> alone (without a session) to validate "
            "a local model."));
    }
    if (!has_training_session) return {};
    // With a training session, a bare name such as 'best.onnx' is accepted as an artifact, while
    // 'runs/best.onnx' is treated as a local path and rejected.
    if (!has_nonempty_parent(model->string())) return {};
    return std::unexpected(ErrorReport(
        "--model must name a Studio artifact (e.g. `best.onnx`) when used with --training-session, not a local file "
        "path (`" +
        model->string() + "`). Pass --model <path> without --training-session to validate a local model."));
}

Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> parse_max_image_size(const ValidateArgs& args) {
    if (!args.max_image_size) return std::optional<std::pair<std::uint64_t, std::uint64_t>>{};
    const std::string& text = *args.max_image_size;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        // Splits on every lowercase 'x': '1920x1080' gives two pieces, '1920' one and '1x2x3'
        // three, and only two pass; an uppercase 'X' leaves one piece.
        const auto x = text.find('x', start);
        pieces.push_back(text.substr(start, x == std::string::npos ? std::string::npos : x - start));
        if (x == std::string::npos) break;
        start = x + 1;
    }
    if (pieces.size() != 2) {
        return std::unexpected(
            ErrorReport("Invalid --max-image-size format: expected WxH (e.g. 1920x1080), got '" + text + "'"));
    }
    std::uint64_t dims[2] = {0, 0};
    constexpr const char* kWhat[2] = {"width", "height"};
    for (int i = 0; i < 2; ++i) {
        // check_unsigned returns a reason when the piece is not acceptable, and to_unsigned is
        // reached only after it passes.
        if (auto reason = check_unsigned(pieces[i])) {
            return std::unexpected(ErrorReport(*reason).context(std::string("Invalid ") + kWhat[i] +
                                                                " in --max-image-size: '" + pieces[i] + "'"));
        }
        dims[i] = to_unsigned(pieces[i]);
    }
    // Zero is checked after both pieces parse, so '0x10' fails here with the dimension message
    // rather than a parse error.
    if (dims[0] == 0 || dims[1] == 0) return std::unexpected(ErrorReport("--max-image-size dimensions must be > 0"));
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>{std::pair{dims[0], dims[1]}};
}

}  // namespace velmora::cli
