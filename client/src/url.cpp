/*
 * Parses URL text into a ParsedUrl by a subset of the WHATWG URL rules, and decides whether a URL
 * may be used to send requests. Text is trimmed and its scheme split off and lower-cased; http,
 * https, ws, wss and ftp then get a full authority, host, port and path parse, while any other
 * scheme, file included, gets at most its host recognised. Hosts become a domain, a canonical
 * dotted IPv4, a bracketed compressed IPv6, or opaque text. The sending check accepts only https,
 * or http to a loopback host, with a real host and no user information, and requires libcurl to
 * read the same text to the same scheme, host and port.
 */
#include "velmora/client/url.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "detail/curl_url.hpp"

namespace velmora::client {
namespace {

using Kind = UrlParseErrorKind;
using HostKind = ParsedUrl::HostKind;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The schemes with a default port are exactly the ones parse_url parses in full.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// file counts as special but has no default port, so parse_url still routes it to parse_other.
bool is_special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Leading and trailing C0 controls and spaces go; tabs and line breaks go from everywhere.
std::string preprocess(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    for (char c : text.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The scheme, lower-cased, and the rest after ":"; none when the text has no scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':') {
            std::string scheme;
            for (char ch : s.substr(0, i)) scheme += lower(ch);
            return std::pair{scheme, s.substr(i + 1)};
        }
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// Value of one hex digit in either case, or -1 for anything else.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A percent sign not followed by two hex digits is kept as written: "%41" becomes "A",
        // while "%4g" and a trailing "%4" stay unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host_code_point(unsigned char c) {
    // The length is given explicitly because the list starts with a NUL, which would otherwise end
    // the view at once.
    constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool forbidden_domain_code_point(unsigned char c) {
    // Domains also refuse every C0 control, DEL and '%'; since this runs after decoding, "%25" in
    // the input is refused too.
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading "0", or hexadecimal with "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // A bare prefix such as "0x" counts as zero, and a lone "0" is decimal because the prefix
    // checks need two characters. Example: "010" is octal 8, while "09" fails because 9 is not an
    // octal digit.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // The check keeps the next multiply-and-add within 64 bits for any radix up to 16;
        // parse_ipv4 refuses the saturated value as too large.
        if (value > (UINT64_MAX >> 4)) return UINT64_MAX;  // far beyond any address: saturate
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Always returns at least one part and keeps empty ones: "a..b" gives "a", "", "b", and a trailing
// dot gives a final empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a special host must be read as IPv4. One trailing dot is ignored; the last label
// counts if it is all decimal digits, or if it starts with 0x and is otherwise valid hex. Example:
// "example.com" and "a.0x1g" give false, "a.1" and "a.0x1F" give true.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, Kind> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(Kind::InvalidIpv4Address);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::unexpected(Kind::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(Kind::InvalidIpv4Address);
    }
    // The number of bytes the last number covers: 1 with four numbers, 4 with one.
    const std::size_t rest = 5 - numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::unexpected(Kind::InvalidIpv4Address);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The WHATWG IPv6 parser, then its serialisation (longest run of zero pieces compressed).
std::expected<std::string, Kind> parse_ipv6(std::string_view in) {
    // pieces holds the eight 16-bit groups, piece is the next group to fill, and compress is where
    // "::" occurred, or -1.
    std::array<std::uint16_t, 8> pieces{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto fail = std::unexpected(Kind::InvalidIpv6Address);
    // A leading colon must be part of "::"; it counts as one group and marks the compression
    // point.
    if (p < in.size() && in[p] == ':') {
        if (p + 1 >= in.size() || in[p + 1] != ':') return fail;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        // A ninth group is refused.
        if (piece == 8) return fail;
        // A colon here follows the colon already consumed after the previous group, so it forms
        // "::"; only one is allowed.
        if (in[p] == ':') {
            if (compress != -1) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits per group; a fifth leaves p on a character that is neither ':'
        // nor '.', and the address fails below.
        while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        // A dot means the digits just read begin an embedded IPv4 tail, so p backs up to reparse
        // them as decimal; the tail needs two free groups, hence piece at most 6.
        if (p < in.size() && in[p] == '.') {
            if (length == 0) return fail;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return fail;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (p >= in.size() || !is_digit(in[p])) return fail;
                while (p < in.size() && is_digit(in[p])) {
                    const int number = in[p] - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return fail;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return fail;
                    ++p;
                }
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail;
            break;
        }
        // A group ends at a colon that must be followed by more input, or at the end of input;
        // "1:" and "1g" both fail.
        if (p < in.size() && in[p] == ':') {
            ++p;
            if (p >= in.size()) return fail;
        } else if (p < in.size()) {
            return fail;
        }
        pieces[piece++] = static_cast<std::uint16_t>(value);
    }
    // The groups written after "::" move to the end of the array, leaving zeros in the gap.
    // Example: "::1" stops with compress 1 and piece 2, so the 1 moves from group 1 to group 7.
    // Without "::", exactly eight groups are required.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1;
    // Example: 1:0:0:2:0:0:0:3 compresses the three-zero run rather than the earlier two-zero one,
    // giving [1:0:0:2::3].
    int best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The previous group already wrote its colon, so only one more is added unless the run
            // starts at group 0; a run reaching group 7 leaves the text ending in "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        // to_chars writes lowercase hex without leading zeros; four digits always fit the buffer.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, pieces[i], 16);
        out.append(buffer, end);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::expected<std::pair<HostKind, std::string>, Kind> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::unexpected(Kind::InvalidIpv6Address);
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::unexpected(v6.error());
        return std::pair{HostKind::Ipv6, *v6};
    }
    if (!special) {
        for (unsigned char c : input) {
            if (forbidden_host_code_point(c)) return std::unexpected(Kind::InvalidDomainCharacter);
        }
        return std::pair{HostKind::Opaque, std::string(input)};
    }
    const std::string decoded = percent_decode(input);
    std::string domain;
    for (unsigned char c : decoded) {
        // Internationalised names need the full IDNA mapping, which this subset does not do.
        if (c >= 0x80) return std::unexpected(Kind::IdnaError);
        if (forbidden_domain_code_point(c)) return std::unexpected(Kind::InvalidDomainCharacter);
        domain += lower(static_cast<char>(c));
    }
    if (domain.empty()) return std::unexpected(Kind::EmptyHost);
    if (ends_in_a_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return std::unexpected(v4.error());
        return std::pair{HostKind::Ipv4, *v4};
    }
    return std::pair{HostKind::Domain, domain};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    // The length bounds skip the lowering for anything that cannot be a double dot;
    // percent-encoded dots match in either case.
    if (s.size() < 2 || s.size() > 6) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// One leading slash is dropped, then ".." removes the previous segment without going above the
// root, "." is dropped, empty segments stay, and a dot segment at the end leaves an empty segment
// so the path keeps its trailing slash. Example: "/a/b/../c/." becomes "/a/c/"; an empty path
// gives "/".
std::string normalise_path(std::string_view raw) {
    std::vector<std::string> segments;
    std::string_view rest = raw;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(seg);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto& seg : segments) out += "/" + seg;
    return out.empty() ? "/" : out;
}

// The authority and what follows it, for a special scheme other than "file".
std::expected<ParsedUrl, Kind> parse_special(std::string scheme, std::string_view rest) {
    ParsedUrl url;
    url.scheme = std::move(scheme);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    const std::string_view after = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Everything up to the last '@' is user information; it is dropped and only its presence is
    // kept.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_user_info = true;
        authority.remove_prefix(at + 1);
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // The port colon is the first one outside brackets, so the colons of an IPv6 literal are not
    // taken for it.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::unexpected(Kind::EmptyHost);
    if (colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        std::uint32_t port = 0;
        // Digits only, checked against 65535 after each digit so the value never wraps; an empty
        // port after a colon means no port.
        for (char c : port_text) {
            if (!is_digit(c)) return std::unexpected(Kind::InvalidPort);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::unexpected(Kind::InvalidPort);
        }
        if (!port_text.empty() && port != *default_port(url.scheme))
            url.port = static_cast<std::uint16_t>(port);
    }
    auto host = parse_host(host_text, true);
    if (!host) return std::unexpected(host.error());
    url.host_kind = host->first;
    url.host = std::move(host->second);
    // The query and fragment are cut off and not stored; backslashes act as path separators.
    std::string path(after.substr(0, after.find_first_of("?#")));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    url.path = normalise_path(path);
    return url;
}

// Other schemes are only recognised: their URLs are refused whatever they hold.
std::expected<ParsedUrl, Kind> parse_other(std::string scheme, std::string_view rest) {
    ParsedUrl url;
    url.scheme = std::move(scheme);
    // file URLs and URLs without "//" are returned with no host.
    if (url.scheme == "file" || !rest.starts_with("//")) return url;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_user_info = true;
        authority.remove_prefix(at + 1);
    }
    // The port is the text after the last colon unless a ']' follows it, so a bracketed IPv6
    // literal keeps its colons; it must be digits but is not stored.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        for (char c : authority.substr(colon + 1)) {
            if (!is_digit(c)) return std::unexpected(Kind::InvalidPort);
        }
        authority = authority.substr(0, colon);
    }
    if (!authority.empty()) {
        auto host = parse_host(authority, false);
        if (!host) return std::unexpected(host.error());
        url.host_kind = host->first;
        url.host = std::move(host->second);
    }
    return url;
}

}  // namespace

// True for file as well, although parse_url parses file URLs like any other scheme.
bool ParsedUrl::special() const noexcept { return is_special_scheme(scheme); }

// An explicit port, else the scheme's default, else 0.
std::uint16_t ParsedUrl::effective_port() const noexcept {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

std::expected<ParsedUrl, UrlParseErrorKind> parse_url(std::string_view text) {
    // Text longer than a 32-bit count can hold is refused as Overflow before any copying.
    if (text.size() > UINT32_MAX) return std::unexpected(Kind::Overflow);
    const std::string input = preprocess(text);
    auto split = split_scheme(input);
    if (!split) return std::unexpected(Kind::RelativeUrlWithoutBase);
    auto& [scheme, rest] = *split;
    if (default_port(scheme)) return parse_special(std::move(scheme), rest);
    return parse_other(std::move(scheme), rest);
}

bool is_loopback_host(const ParsedUrl& url) noexcept {
    switch (url.host_kind) {
        case HostKind::Domain:
            return url.host == "localhost" || url.host.ends_with(".localhost");
        case HostKind::Ipv4:
            return url.host.starts_with("127.");
        case HostKind::Ipv6:
            return url.host == "[::1]";
        default:
            return false;
    }
}

// ASCII letters, digits and '-' in dot-separated labels, none empty: "a.b" passes, while "", ".a",
// "a..b" and "a." fail.
bool is_valid_server_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    bool label_empty = true;
    for (char c : name) {
        if (c == '.') {
            if (label_empty) return false;
            label_empty = true;
        } else if (is_alpha(c) || is_digit(c) || c == '-') {
            label_empty = false;
        } else {
            return false;
        }
    }
    return !label_empty;
}

namespace detail {
namespace {

std::optional<std::string> curl_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    // Any error code or a null result gives none; otherwise the text is copied and libcurl's
    // string released with curl_free.
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// Whether libcurl, reading the same text, would connect to the same place without user information.
bool curl_agrees(const ParsedUrl& ours, CURLU* handle) {
    // Any user, password or login options found by libcurl mean disagreement, even when our parse
    // found no user information.
    if (curl_part(handle, CURLUPART_USER) || curl_part(handle, CURLUPART_PASSWORD) ||
        curl_part(handle, CURLUPART_OPTIONS)) {
        return false;
    }
    const auto scheme = curl_part(handle, CURLUPART_SCHEME);
    const auto host = curl_part(handle, CURLUPART_HOST);
    // CURLU_DEFAULT_PORT fills in the scheme's default when no port is written, matching
    // effective_port.
    const auto port = curl_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return false;
    std::string scheme_lower;
    for (char c : *scheme) scheme_lower += lower(c);
    if (scheme_lower != ours.scheme) return false;
    // libcurl keeps the host as written; read it by our rules so that equal hosts compare equal.
    const auto their_host = parse_host(*host, true);
    if (!their_host || their_host->second != ours.host) return false;
    return *port == std::to_string(ours.effective_port());
}

}  // namespace

// A URL passes only with a domain or IP host, https or http to a loopback host, no user
// information, and a libcurl parse that succeeds and agrees; the libcurl handle is returned with
// the parsed URL. Every refusal after parsing is reported as InsecureUrl with the original text.
std::expected<CheckedUrl, ClientError> check_url_for_sending(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(ClientError(parsed.error()));
    const auto insecure = [&] {
        return std::unexpected(ClientError(ClientError::InsecureUrl{std::string(url)}));
    };
    const bool has_host = parsed->host_kind == HostKind::Domain || parsed->host_kind == HostKind::Ipv4 ||
                          parsed->host_kind == HostKind::Ipv6;
    const bool allowed = parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(*parsed));
    if (!has_host || !allowed || parsed->has_user_info) return insecure();
    CurlUrl handle(curl_url());
    if (!handle) return insecure();
    // libcurl takes a NUL-terminated string, so the view is copied first.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return insecure();
    if (!curl_agrees(*parsed, handle.get())) return insecure();
    return CheckedUrl{std::move(*parsed), std::move(handle)};
}

}  // namespace detail

// Runs the same checks as sending and keeps only the parsed URL, dropping the libcurl handle.
std::expected<ParsedUrl, ClientError> check_service_url(std::string_view url) {
    auto checked = detail::check_url_for_sending(url);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::move(checked->parsed);
}

}  // namespace velmora::client
