/*
 * Out-of-line special members and text forms for ErrorReport, whose chain_ holds the outermost
 * message first and then each cause in turn.
 */
#include "velmora/common/error.hpp"

namespace velmora {

ErrorReport::ErrorReport(const ErrorReport&) = default;
ErrorReport::ErrorReport(ErrorReport&&) noexcept = default;
ErrorReport& ErrorReport::operator=(const ErrorReport&) = default;
ErrorReport& ErrorReport::operator=(ErrorReport&&) noexcept = default;
ErrorReport::~ErrorReport() = default;

void ErrorReport::set_payload(std::shared_ptr<const void>&& payload, const std::type_info& type) noexcept {
    payload_ = std::move(payload);
    payload_type_ = &type;
}

std::string ErrorReport::format_chain() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        // Joins every entry with ": ", e.g. "a: b: c".
        if (i != 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string ErrorReport::format_for_exit() const {
    // front() is read unguarded, so chain_ must not be empty. Causes are numbered from 0: a
    // three-entry chain gives "Error: a", then "0: b" and "1: c" under "Caused by:".
    std::string out = "Error: " + chain_.front();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (size_t i = 1; i < chain_.size(); ++i) {
            out += "\n    " + std::to_string(i - 1) + ": " + chain_[i];
        }
    }
    return out;
}

}  // namespace velmora
