#pragma once

#include <string>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client::detail {

/// A reply body as the error log may show it: a fixed text for the sign-in methods, whose replies
/// carry a token; for every other method the body as UTF-8 (ill-formed bytes replaced) with each
/// occurrence of the bearer token replaced by "[REDACTED]", since an error page can echo the
/// request's headers.
std::string loggable_body(std::string_view method, std::string_view body, std::string_view token);

/// Logs "Invalid JSON Response: {}" at error level with the loggable body.
void log_invalid_reply(std::string_view method, std::string_view body, std::string_view token);

/// The failure of a reply whose status is outside 200-299.
HttpFailure status_failure(long status, std::string_view url);

/// "Bearer " followed by the token.
inline std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace velmora::client::detail
