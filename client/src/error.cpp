/*
 * Renders ClientError values and the failure types they wrap as text, in two forms: a display
 * message, and a debug form that prints the variant name with its fields in tuple or record style.
 * Each form is a std::visit over ClientError::Value with an Overload of lambdas. The name comes
 * from kNames by variant index, and debug_fields supplies the pieces that debug_tuple joins. Enum
 * payloads (URL and integer parse kinds, HTTP failure kinds) become text by indexing fixed tables
 * with the enum value. cause() returns the wrapped failure, if any, as an ErrorCause that
 * cause_text renders.
 */
#include "velmora/client/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/common/text.hpp"

namespace velmora::client {
namespace {

// Overload inherits from every lambda and merges their call operators into one overload set.
// std::visit then picks the lambda whose parameter matches the active alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// This guide lets Overload{lambda, ...} deduce F... from the lambdas passed in.
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 does not deduce aggregate bases by itself

// Indexed by ClientError::Value::index(). The order must therefore match the variant's
// alternatives one for one, and the size is kVariantCount; if the variant is reordered, the wrong
// names print.
constexpr std::array<std::string_view, ClientError::kVariantCount> kNames = {
    "IoError",
    "ConfigError",
    "JsonError",
    "HttpError",
    "MaxRetriesExceeded",
    "UrlParseError",
    "RpcError",
    "InvalidRpcId",
    "EnvError",
    "SemaphoreError",
    "JoinError",
    "ProgressSendError",
    "ProgressRecvError",
    "StripPrefixError",
    "ParseIntError",
    "InvalidResponse",
    "NotImplemented",
    "PartTooLarge",
    "InvalidFileType",
    "InvalidAnnotationType",
    "UnsupportedFormat",
    "MissingImages",
    "MissingAnnotations",
    "MissingLabel",
    "InvalidParameters",
    "FeatureNotEnabled",
    "EmptyToken",
    "InvalidToken",
    "TokenExpired",
    "Unauthorized",
    "InvalidEtag",
    "StorageError",
    "DataFrameError",
    "CocoError",
    "ZipError",
    "TaskNotFound",
    "PermissionDenied",
    "PayloadTooLarge",
    "InsecureUrl",
};

// Indexed by the UrlParseErrorKind value. This table and kUrlErrorNames follow the enum's order:
// the first gives display text, the second debug names.
constexpr std::array<std::string_view, 10> kUrlErrorTexts = {
    "empty host",
    "invalid international domain name",
    "invalid port number",
    "invalid IPv4 address",
    "invalid IPv6 address",
    "invalid domain character",
    "relative URL without a base",
    "relative URL with a cannot-be-a-base base",
    "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set",
    "URLs more than 4 GB are not supported",
};
constexpr std::array<std::string_view, 10> kUrlErrorNames = {
    "EmptyHost",
    "IdnaError",
    "InvalidPort",
    "InvalidIpv4Address",
    "InvalidIpv6Address",
    "InvalidDomainCharacter",
    "RelativeUrlWithoutBase",
    "RelativeUrlWithCannotBeABaseBase",
    "SetHostOnCannotBeABaseUrl",
    "Overflow",
};

// Indexed by ParseIntErrorKind, in the same order as kParseIntNames.
constexpr std::array<std::string_view, 5> kParseIntTexts = {
    "cannot parse integer from empty string", "invalid digit found in string",
    "number too large to fit in target type", "number too small to fit in target type",
    "number would be zero for non-zero type",
};
constexpr std::array<std::string_view, 5> kParseIntNames = {"Empty", "InvalidDigit", "PosOverflow",
                                                            "NegOverflow", "Zero"};

// Indexed by HttpFailureKind in HttpFailure::debug.
constexpr std::string_view kHttpKindNames[] = {"Connect", "Timeout", "Other"};

// Tuple-like debug form: `Name(a, b)`, or with `pretty` each field on its own indented line.
std::string debug_tuple(std::string_view name, const std::vector<std::string>& fields, bool pretty) {
    std::string out(name);
    // A variant with no fields prints as its bare name, such as "EmptyToken", with no parentheses.
    if (fields.empty()) return out;
    out += '(';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // RpcError with code 5 and message "x" gives RpcError(5, "x") in plain form. In pretty
        // form each field goes on its own line, indented four spaces and followed by a comma, with
        // the closing parenthesis on a line of its own.
        if (pretty) {
            out += "\n    " + fields[i] + ",";
        } else {
            if (i > 0) out += ", ";
            out += fields[i];
        }
    }
    if (pretty) out += '\n';
    out += ')';
    return out;
}

// Record-like debug form: `Name { a: x, b: y }`, or pretty with one field per line.
std::string debug_record(std::string_view name,
                         const std::vector<std::pair<std::string_view, std::string>>& fields, bool pretty) {
    std::string out(name);
    out += " {";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [key, value] = fields[i];
        if (pretty) {
            out += fmt::format("\n    {}: {},", key, value);
        } else {
            // The first field gets an empty prefix and each later one a comma. So two fields give
            // PayloadTooLarge { method: "m", size_hint: None }.
            out += fmt::format("{} {}: {}", i > 0 ? "," : "", key, value);
        }
    }
    out += pretty ? "\n}" : " }";
    return out;
}

// Quoted as `debug_quote` does for ASCII, with every byte above 0x7F (the value is not valid UTF-8)
// written as "\xNN".
std::string quoted_bytes(std::string_view raw) {
    std::string out = "\"";
    for (unsigned char ch : raw) {
        if (ch >= 0x80) {
            out += fmt::format("\\x{:02X}", ch);
        } else {
            // Each byte below 0x80 is quoted alone by debug_quote, with the first and last
            // characters of the result cut off, so ASCII escapes match other debug output. The
            // byte 'a' followed by 0xFF gives "a\xFF" inside quotes.
            std::string one = debug_quote(std::string_view(reinterpret_cast<const char*>(&ch), 1));
            out += one.substr(1, one.size() - 2);
        }
    }
    out += '"';
    return out;
}

// The id is read as unsigned and printed in lowercase hex: 255 gives "task-ff", and -1 gives
// "task-ffffffffffffffff".
std::string task_text(std::int64_t id) { return fmt::format("task-{:x}", static_cast<std::uint64_t>(id)); }

std::string display_of(const ClientError::Value& value) {
    // This Overload has no generic lambda. Every alternative of ClientError::Value therefore needs
    // its own case here, or std::visit does not compile.
    return std::visit(
        Overload{
            [](const ClientError::IoError& e) { return "I/O error: " + e.error.display(); },
            [](const ClientError::ConfigError& e) { return "Configuration error: " + e.error.display(); },
            [](const ClientError::JsonError& e) { return "JSON error: " + e.error.display(); },
            [](const ClientError::HttpError& e) { return "HTTP error: " + e.error.display(); },
            [](const ClientError::MaxRetriesExceeded& e) {
                return fmt::format("Maximum retries ({}) exceeded", e.count);
            },
            [](const ClientError::UrlParseError& e) {
                return "URL parse error: " + std::string(url_parse_error_text(e.error));
            },
            [](const ClientError::RpcError& e) { return fmt::format("RPC error {}: {}", e.code, e.message); },
            [](const ClientError::InvalidRpcId& e) { return "Invalid RPC ID: " + e.text; },
            [](const ClientError::EnvError& e) { return "Environment variable error: " + e.error.display(); },
            [](const ClientError::SemaphoreError& e) { return "Semaphore error: " + e.error.display(); },
            [](const ClientError::JoinError& e) { return "Task join error: " + e.error.display(); },
            [](const ClientError::ProgressSendError& e) {
                return "Progress send error: " + e.error.display();
            },
            [](const ClientError::ProgressRecvError& e) {
                return "Progress receive error: " + e.error.display();
            },
            [](const ClientError::StripPrefixError& e) { return "Path prefix error: " + e.error.display(); },
            [](const ClientError::ParseIntError& e) {
                return "Integer parse error: " + std::string(parse_int_error_text(e.error));
            },
            [](const ClientError::InvalidResponse&) { return std::string("Invalid server response"); },
            [](const ClientError::NotImplemented&) { return std::string("Not implemented"); },
            [](const ClientError::PartTooLarge&) {
                return std::string("File part size exceeds maximum limit");
            },
            [](const ClientError::InvalidFileType& e) {
                // kValidFileTypesTail follows the rejected type text directly, with no separator
                // added here.
                return "Invalid file type: " + e.text + std::string(kValidFileTypesTail);
            },
            [](const ClientError::InvalidAnnotationType& e) { return "Invalid annotation type: " + e.text; },
            [](const ClientError::UnsupportedFormat& e) { return "Unsupported format: " + e.text; },
            [](const ClientError::MissingImages& e) { return "Missing images: " + e.text; },
            [](const ClientError::MissingAnnotations& e) { return "Missing annotations: " + e.text; },
            [](const ClientError::MissingLabel& e) { return "Missing label: " + e.text; },
            [](const ClientError::InvalidParameters& e) { return "Invalid parameters: " + e.text; },
            [](const ClientError::FeatureNotEnabled& e) { return "Feature not enabled: " + e.text; },
            [](const ClientError::EmptyToken&) { return std::string("Authentication token is empty"); },
            [](const ClientError::InvalidToken&) { return std::string("Invalid authentication token"); },
            [](const ClientError::TokenExpired&) { return std::string("Authentication token has expired"); },
            [](const ClientError::Unauthorized&) { return std::string("Unauthorized access"); },
            [](const ClientError::InvalidEtag& e) { return "Invalid ETag header: " + e.text; },
            [](const ClientError::StorageError& e) { return "Token storage error: " + e.text; },
            [](const ClientError::DataFrameError& e) { return "Columnar table error: " + e.error.display(); },
            [](const ClientError::CocoError& e) { return "COCO format error: " + e.text; },
            [](const ClientError::ZipError& e) { return "ZIP error: " + e.text; },
            [](const ClientError::TaskNotFound& e) { return "task not found: " + task_text(e.task_id); },
            [](const ClientError::PermissionDenied& e) { return "permission denied: " + e.text; },
            [](const ClientError::PayloadTooLarge& e) { return "payload too large for " + e.method; },
            [](const ClientError::InsecureUrl& e) {
                return "refusing insecure URL '" + e.text +
                       "': Studio bearer tokens require HTTPS (loopback http is allowed for tests/dev)";
            },
        },
        value);
}

std::string quoted(std::string_view text) { return debug_quote(text); }

// The debug forms of the payload fields, in order; empty for unit variants.
std::vector<std::string> debug_fields(const ClientError::Value& value) {
    using Fields = std::vector<std::string>;
    // Unlike display_of, this visit has a generic fallback for alternatives not listed.
    // SemaphoreError and both progress errors always print the fixed payload "Closed", whatever
    // they hold.
    return std::visit(
        Overload{
            [](const ClientError::IoError& e) { return Fields{e.error.debug()}; },
            [](const ClientError::ConfigError& e) {
                return Fields{"ConfigError(" + quoted(e.error.message) + ")"};
            },
            [](const ClientError::JsonError& e) { return Fields{e.error.debug()}; },
            [](const ClientError::HttpError& e) { return Fields{e.error.debug()}; },
            [](const ClientError::MaxRetriesExceeded& e) { return Fields{std::to_string(e.count)}; },
            [](const ClientError::UrlParseError& e) {
                // Debug shows the enum's name, such as "EmptyHost", where display shows its
                // message text.
                return Fields{std::string(kUrlErrorNames[static_cast<std::size_t>(e.error)])};
            },
            [](const ClientError::RpcError& e) {
                return Fields{std::to_string(e.code), quoted(e.message)};
            },
            [](const ClientError::EnvError& e) { return Fields{e.error.debug()}; },
            [](const ClientError::SemaphoreError&) { return Fields{"Closed"}; },
            [](const ClientError::JoinError& e) {
                return Fields{"JoinError(" + quoted(e.error.message) + ")"};
            },
            [](const ClientError::ProgressSendError&) { return Fields{"Closed"}; },
            [](const ClientError::ProgressRecvError&) { return Fields{"Closed"}; },
            [](const ClientError::StripPrefixError&) { return Fields{"StripPrefixError(())"}; },
            [](const ClientError::ParseIntError& e) {
                return Fields{"ParseIntError { kind: " +
                              std::string(kParseIntNames[static_cast<std::size_t>(e.error)]) + " }"};
            },
            [](const ClientError::DataFrameError& e) { return Fields{quoted(e.error.message)}; },
            [](const ClientError::TaskNotFound& e) {
                // Debug prints the task id in decimal, while display_of prints it in hex.
                return Fields{"TaskID(" + std::to_string(e.task_id) + ")"};
            },
            [](const auto& e) {
                // Alternatives with a `text` member, such as InvalidRpcId or ZipError, print it
                // quoted. Those without one give no fields and print as the bare name.
                if constexpr (requires { e.text; }) {
                    return Fields{quoted(e.text)};
                } else {
                    return Fields{};
                }
            },
        },
        value);
}

}  // namespace

IoFailure IoFailure::os(int error_number) {
    // OS failures keep the error number in the system category and leave message empty. display
    // and debug use that empty message to tell them from custom failures.
    return IoFailure{std::error_code(error_number, std::system_category()), {}};
}

IoFailure IoFailure::custom(std::errc kind, std::string text) {
    // Custom failures carry their own text. The errc kind becomes a generic-category code, and
    // debug prints its number as the kind.
    return IoFailure{std::make_error_code(kind), std::move(text)};
}

std::string IoFailure::display() const {
    if (!message.empty()) return message;
    // A code of 2 displays as the system's message for it, followed by "(os error 2)".
    return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string IoFailure::debug() const {
    if (!message.empty()) {
        return fmt::format("Custom {{ kind: {}, error: {} }}", code.value(), debug_quote(message));
    }
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quote(code.message()));
}

std::string JsonFailure::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonFailure::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

std::string HttpFailure::debug() const {
    return fmt::format("HttpFailure {{ kind: {}, code: {}, message: {} }}",
                       kHttpKindNames[static_cast<std::size_t>(kind)], code, debug_quote(message));
}

std::string EnvFailure::display() const {
    // An empty not_unicode_value means the variable was absent. A present one holds the raw bytes,
    // printed with each byte above 0x7F escaped.
    if (!not_unicode_value) return "environment variable not found";
    return "environment variable was not valid unicode: " + quoted_bytes(*not_unicode_value);
}

std::string EnvFailure::debug() const {
    if (!not_unicode_value) return "NotPresent";
    return "NotUnicode(" + quoted_bytes(*not_unicode_value) + ")";
}

std::string_view url_parse_error_text(UrlParseErrorKind kind) noexcept {
    return kUrlErrorTexts[static_cast<std::size_t>(kind)];
}

std::string_view parse_int_error_text(ParseIntErrorKind kind) noexcept {
    return kParseIntTexts[static_cast<std::size_t>(kind)];
}

std::string cause_text(const ErrorCause& cause) {
    // Parse-error kinds are plain enums with no display(), so they go through the text tables.
    // Every other alternative uses its own display().
    return std::visit(Overload{
                          [](UrlParseErrorKind k) { return std::string(url_parse_error_text(k)); },
                          [](ParseIntErrorKind k) { return std::string(parse_int_error_text(k)); },
                          [](const auto& e) { return std::string(e.display()); },
                      },
                      cause);
}

std::string_view ClientError::name() const noexcept { return kNames[value_.index()]; }

std::string ClientError::display() const { return display_of(value_); }

std::string ClientError::debug(bool pretty) const {
    // PayloadTooLarge is the only variant printed in record form, with size_hint as Some(n) or
    // None. Every other variant uses the tuple form.
    if (const auto* e = get_if<PayloadTooLarge>()) {
        const std::string hint = e->size_hint ? fmt::format("Some({})", *e->size_hint) : std::string("None");
        return debug_record(name(), {{"method", quoted(e->method)}, {"size_hint", hint}}, pretty);
    }
    return debug_tuple(name(), debug_fields(value_), pretty);
}

std::optional<ErrorCause> ClientError::cause() const {
    // Only the ten listed variants wrap another failure or kind. The generic lambda gives nullopt
    // for the rest, such as RpcError or MaxRetriesExceeded.
    return std::visit(Overload{
                          [](const IoError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const ConfigError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const JsonError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const HttpError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const UrlParseError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const EnvError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const JoinError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const StripPrefixError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const ParseIntError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const DataFrameError& e) -> std::optional<ErrorCause> { return e.error; },
                          [](const auto&) -> std::optional<ErrorCause> { return std::nullopt; },
                      },
                      value_);
}

}  // namespace velmora::client
