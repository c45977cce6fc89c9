#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client {

/// Decodes standard Base64 (A-Z, a-z, 0-9, "+", "/") without padding, strictly: a "=", any other
/// character, a length leaving one character over, or non-zero unused bits in the last character
/// give none.
std::optional<std::string> decode_base64_no_pad(std::string_view text);

/// The claims of a JSON Web Token: three "."-separated parts (else `InvalidToken`), the middle one
/// strict Base64 (else `InvalidToken`) of a JSON object (else `JsonError`).
std::expected<nlohmann::ordered_json, ClientError> token_claims(std::string_view token);

/// The token's "server" claim: `InvalidToken` when it is missing, not a string, or not a server
/// name (labels of ASCII letters, digits and "-" joined by ".").
std::expected<std::string, ClientError> server_from_token(std::string_view token);

}  // namespace velmora::client
