/*
 * Turns integer status codes from the TFLite C API into TfliteStatus values and renders
 * TfliteError as text. convert_status decides which codes are failures, check_status wraps that
 * decision into a TfliteResult, and display joins the error kind's message with an optional
 * context in parentheses.
 */
#include "velmora/tflite-binding/error.hpp"

namespace velmora::tflite_binding {

std::string_view tflite_status_message(TfliteStatus status) noexcept {
    switch (status) {
        case TfliteStatus::RuntimeError: return "runtime error";
        case TfliteStatus::DelegateError: return "delegate error";
        case TfliteStatus::ApplicationError: return "application error";
        case TfliteStatus::DelegateDataNotFound: return "delegate data not found";
        case TfliteStatus::DelegateDataWriteError: return "delegate data write error";
        case TfliteStatus::DelegateDataReadError: return "delegate data read error";
        case TfliteStatus::UnresolvedOps: return "unresolved ops";
        case TfliteStatus::Cancelled: return "cancelled";
        case TfliteStatus::OutputShapeNotKnown: return "output shape not known";
    }
    // Reached only for a value outside the listed cases, which falls back to the runtime error
    // text.
    return "runtime error";
}

std::optional<TfliteStatus> convert_status(int status) noexcept {
    if (status == 0) return std::nullopt;
    // Zero is success. Codes 2 through 9 keep their number in the cast, so 7 becomes the
    // TfliteStatus whose value is 7; any other code, such as 1 or -1, is reported as RuntimeError.
    if (status >= 2 && status <= 9) return static_cast<TfliteStatus>(status);
    return TfliteStatus::RuntimeError;
}

std::string TfliteError::display() const {
    std::string text;
    if (const auto* s = std::get_if<TfliteStatus>(&kind_)) {
        text = "TFLite status: " + std::string(tflite_status_message(*s));
    } else if (std::holds_alternative<NullPointer>(kind_)) {
        text = "null pointer from C API";
    } else if (const auto* l = std::get_if<DynamicLoadError>(&kind_)) {
        text = "library loading error: " + l->full_text();
    } else {
        text = "invalid argument: " + std::get<InvalidArgument>(kind_).message;
    }
    if (context_) text += " (" + *context_ + ")";
    return text;
}

TfliteResult<void> check_status(int status, std::optional<std::string> context) {
    if (auto s = convert_status(status)) return std::unexpected(TfliteError::status(*s, std::move(context)));
    return {};
}

}  // namespace velmora::tflite_binding
