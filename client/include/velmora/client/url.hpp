#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client {

/// The parts of a URL the client looks at, as the WHATWG URL rules parse it (a subset: special
/// schemes with an ASCII host; other schemes are recognised only far enough to be refused).
struct ParsedUrl {
    enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque };

    std::string scheme;  // lower case, without ":"
    HostKind host_kind = HostKind::None;
    std::string host;                   // serialised: lower-case domain, dotted IPv4, "[...]" IPv6
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // with dot segments resolved; "/" at least for special schemes
    bool has_user_info = false;         // any "@" in the authority, even with empty user name and password

    bool special() const noexcept;
    /// The port that is connected to: the explicit one, else the scheme's default (0 when none).
    std::uint16_t effective_port() const noexcept;
};

/// Parses `text` by the WHATWG URL rules (the subset above).
std::expected<ParsedUrl, UrlParseErrorKind> parse_url(std::string_view text);

/// Whether the host is a loopback host: "localhost" or a name ending in ".localhost" (any ASCII
/// case), an IPv4 address in 127.0.0.0/8, or the IPv6 address ::1.
bool is_loopback_host(const ParsedUrl& url) noexcept;

/// Whether `name` is one or more labels of ASCII letters, digits and "-" joined by ".": the only
/// server names that are put in front of the service host.
bool is_valid_server_name(std::string_view name) noexcept;

/// Checks `url` as a service URL: https always, http only for a loopback host; the libcurl URL
/// parser must agree with the WHATWG parse on scheme, host and port, and neither may see user
/// information. `UrlParseError` when it does not parse, else `InsecureUrl` holding `url` as given.
std::expected<ParsedUrl, ClientError> check_service_url(std::string_view url);

}  // namespace velmora::client
