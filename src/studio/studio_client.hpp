#pragma once

// The Studio client of a run (from TOKEN and URL, which start-up exports from --token and --url),
// the metrics document as the service's parameter value, and skipping artifacts that are missing.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/client/api_parameter.hpp"
#include "velmora/client/client.hpp"
#include "velmora/common/error.hpp"

namespace velmora::studio {

/// `build_studio_client` over TOKEN and URL (unset or not UTF-8: absent); URL alone gives the
/// default client.
Result<client::Client> studio_client_from_env();

/// Token and URL both: a client with that token, kept in memory only, and that base URL (trailing
/// "/" and one "/api" removed). Neither: the default client. Errors: "--token requires --url (Studio
/// base URL)", "--url requires --token (Studio bearer JWT)", "Failed to create Studio client",
/// "Failed to set Studio token from TOKEN", "Failed to set Studio URL from URL".
Result<client::Client> build_studio_client(const std::optional<std::string>& token,
                                           const std::optional<std::string>& url);

/// The base URL as the client takes it: trailing "/" removed, then one final "/api".
std::string normalize_studio_url(std::string url);

/// The parameter value of a JSON document; `path` names the value ("$" for the root). A null fails
/// with "metrics payload contains a null value at {path}, which Studio's Parameter type cannot
/// represent"; unsigned integers above the signed range become reals.
Result<client::Parameter> json_value_to_parameter(nlohmann::ordered_json value, const std::string& path);

/// The path when its file can be examined (links followed), else none.
std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path);

}  // namespace velmora::studio
