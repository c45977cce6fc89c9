/*
 * Turns server replies into text for error reports. loggable_body hides credentials before
 * log_invalid_reply logs a body, and status_failure turns a status outside 2xx into an
 * HttpFailure.
 */
#include "detail/reply.hpp"

#include <fmt/format.h>

#include "detail/text.hpp"
#include "velmora/common/log.hpp"

namespace velmora::client::detail {

std::string loggable_body(std::string_view method, std::string_view body, std::string_view token) {
    if (method == "auth.login" || method == "auth.refresh") return "[REDACTED - contains credentials]";
    std::string text(body);
    if (!token.empty()) {
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
            text.replace(at, token.size(), "[REDACTED]");
            // This skips past the 10-character "[REDACTED]" just inserted, so the next search
            // starts after the replacement and never scans it.
            at += 10;
        }
    }
    return utf8_lossy(text);
}

void log_invalid_reply(std::string_view method, std::string_view body, std::string_view token) {
    VELMORA_ERROR("velmora_client::client", "Invalid JSON Response: {}", loggable_body(method, body, token));
}

HttpFailure status_failure(long status, std::string_view url) {
    const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "unexpected status";
    // A status of 503 gives "HTTP status server error (503) for url (...)". The kind is always
    // Other and the code is always 0.
    return HttpFailure{HttpFailureKind::Other, 0, fmt::format("HTTP status {} ({}) for url ({})", kind, status, url)};
}

}  // namespace velmora::client::detail
