#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace velmora::client {

// Lower-level errors that `ClientError` wraps whole. Each has a `display()` giving its own text.

/// A platform I/O error: an operating-system error number, or a kind with a message of our own
/// (such as "Token path has no parent directory" with the invalid-argument kind).
struct IoFailure {
    std::error_code code;
    std::string message;  // empty for an operating-system error: the system's text is used

    /// An operating-system error from `errno`.
    static IoFailure os(int error_number);
    /// An error of the given kind with a fixed text.
    static IoFailure custom(std::errc kind, std::string text);
    /// "<system text> (os error N)" for an operating-system error, else the message.
    std::string display() const;
    std::string debug() const;
};

/// A configuration-loading error: the loader's own text.
struct ConfigFailure {
    std::string message;
    std::string display() const { return message; }
};

/// A JSON reader or writer error: the message and, when `line` > 0, where reading stopped.
struct JsonFailure {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    /// The message, then " at line L column C" when the error has a position.
    std::string display() const;
    std::string debug() const;
};

/// How a transfer failed, as the retry loops need to tell: no connection could be set up (a failed
/// name lookup, refused connection or TLS set-up included), the time-out struck, or anything else.
enum class HttpFailureKind : std::uint8_t { Connect, Timeout, Other };

/// An HTTP client error: the transport's own text, passed through.
struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Other;
    int code = 0;  // the transport's result code (0 for failures detected by our own checks)
    std::string message;
    std::string display() const { return message; }
    std::string debug() const;
};

/// Why a URL did not parse.
enum class UrlParseErrorKind : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
};
/// The kind's text ("empty host", "invalid port number", ...).
std::string_view url_parse_error_text(UrlParseErrorKind kind) noexcept;

/// An environment-variable lookup error: the variable is absent, or its raw value is not Unicode.
struct EnvFailure {
    std::optional<std::string> not_unicode_value;
    std::string display() const;
    std::string debug() const;
};

/// A semaphore acquire error: the semaphore was closed.
struct SemaphoreClosed {
    std::string display() const { return "semaphore closed"; }
};

/// A progress-channel send or receive error: the other side is gone.
struct ChannelClosed {
    std::string display() const { return "channel closed"; }
};

/// A worker task that ended abnormally: the text it ended with.
struct JoinFailure {
    std::string message;
    std::string display() const { return message; }
};

/// A path was not below the prefix it was expected under.
struct StripPrefixFailure {
    std::string display() const { return "prefix not found"; }
};

/// Why an integer did not parse.
enum class ParseIntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
/// The kind's text ("cannot parse integer from empty string", ...).
std::string_view parse_int_error_text(ParseIntErrorKind kind) noexcept;

/// An error of the columnar table code: its own text.
struct DataFrameFailure {
    std::string message;
    std::string display() const { return message; }
};

/// The wrapped value of the variants that expose a cause.
using ErrorCause =
    std::variant<IoFailure, ConfigFailure, JsonFailure, HttpFailure, UrlParseErrorKind, EnvFailure,
                 JoinFailure, StripPrefixFailure, ParseIntErrorKind, DataFrameFailure>;
/// The cause's own text.
std::string cause_text(const ErrorCause& cause);

/// The one error type of the cloud client: 39 variants in a fixed order, each with one display text.
class ClientError {
  public:
    // The variants, in declaration order. Unit variants are empty structs; text variants hold `text`.
    // clang-format off
    struct IoError { IoFailure error; };
    struct ConfigError { ConfigFailure error; };
    struct JsonError { JsonFailure error; };
    struct HttpError { HttpFailure error; };
    struct MaxRetriesExceeded { std::uint32_t count = 0; };
    struct UrlParseError { UrlParseErrorKind error = UrlParseErrorKind::EmptyHost; };
    struct RpcError { std::int32_t code = 0; std::string message; };
    struct InvalidRpcId { std::string text; };
    struct EnvError { EnvFailure error; };
    struct SemaphoreError { SemaphoreClosed error; };
    struct JoinError { JoinFailure error; };
    struct ProgressSendError { ChannelClosed error; };
    struct ProgressRecvError { ChannelClosed error; };
    struct StripPrefixError { StripPrefixFailure error; };
    struct ParseIntError { ParseIntErrorKind error = ParseIntErrorKind::Empty; };
    struct InvalidResponse {};
    struct NotImplemented {};
    struct PartTooLarge {};
    struct InvalidFileType { std::string text; };
    struct InvalidAnnotationType { std::string text; };
    struct UnsupportedFormat { std::string text; };
    struct MissingImages { std::string text; };
    struct MissingAnnotations { std::string text; };
    struct MissingLabel { std::string text; };
    struct InvalidParameters { std::string text; };
    struct FeatureNotEnabled { std::string text; };
    struct EmptyToken {};
    struct InvalidToken {};
    struct TokenExpired {};
    struct Unauthorized {};
    struct InvalidEtag { std::string text; };
    struct StorageError { std::string text; };
    struct DataFrameError { DataFrameFailure error; };
    struct CocoError { std::string text; };
    struct ZipError { std::string text; };
    struct TaskNotFound { std::int64_t task_id = 0; };
    struct PermissionDenied { std::string text; };
    struct PayloadTooLarge { std::string method; std::optional<std::uint64_t> size_hint; };
    struct InsecureUrl { std::string text; };
    // clang-format on

    using Value =
        std::variant<IoError, ConfigError, JsonError, HttpError, MaxRetriesExceeded, UrlParseError, RpcError,
                     InvalidRpcId, EnvError, SemaphoreError, JoinError, ProgressSendError, ProgressRecvError,
                     StripPrefixError, ParseIntError, InvalidResponse, NotImplemented, PartTooLarge,
                     InvalidFileType, InvalidAnnotationType, UnsupportedFormat, MissingImages,
                     MissingAnnotations, MissingLabel, InvalidParameters, FeatureNotEnabled, EmptyToken,
                     InvalidToken, TokenExpired, Unauthorized, InvalidEtag, StorageError, DataFrameError,
                     CocoError, ZipError, TaskNotFound, PermissionDenied, PayloadTooLarge, InsecureUrl>;
    static constexpr std::size_t kVariantCount = std::variant_size_v<Value>;

    /// Built from any variant.
    template <class V>
    requires std::is_constructible_v<Value, V&&> ClientError(V&& variant)
        : value_(std::forward<V>(variant)) {}  // NOLINT: implicit by design
    // The ten variants with a cause convert implicitly from their library error.
    ClientError(IoFailure error) : value_(IoError{std::move(error)}) {}
    ClientError(ConfigFailure error) : value_(ConfigError{std::move(error)}) {}
    ClientError(JsonFailure error) : value_(JsonError{std::move(error)}) {}
    ClientError(HttpFailure error) : value_(HttpError{std::move(error)}) {}
    ClientError(UrlParseErrorKind error) : value_(UrlParseError{error}) {}
    ClientError(EnvFailure error) : value_(EnvError{std::move(error)}) {}
    ClientError(JoinFailure error) : value_(JoinError{std::move(error)}) {}
    ClientError(StripPrefixFailure error) : value_(StripPrefixError{error}) {}
    ClientError(ParseIntErrorKind error) : value_(ParseIntError{error}) {}
    ClientError(DataFrameFailure error) : value_(DataFrameError{std::move(error)}) {}

    /// The variant's place in the declaration order (0 for `IoError` ... 38 for `InsecureUrl`).
    std::size_t index() const noexcept { return value_.index(); }
    /// The variant's name, as the debug form starts.
    std::string_view name() const noexcept;
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    const Value& value() const noexcept { return value_; }

    /// The user-visible text of the variant.
    std::string display() const;
    /// The debug form: the variant name, then its payload in parentheses (a record in braces for
    /// `PayloadTooLarge`); `pretty` puts each field on its own indented line.
    std::string debug(bool pretty = false) const;
    /// The wrapped lower-level error of the ten variants that expose one; none for the others.
    std::optional<ErrorCause> cause() const;

  private:
    Value value_;
};

/// The fixed end of the `InvalidFileType` display text: the valid file types.
inline constexpr std::string_view kValidFileTypesTail =
    ". Valid types: image, lidar.pcd, lidar.png, lidar.jpg, radar.pcd, radar.png, all (aliases also "
    "accepted: "
    "lidar.depth, depth.png, depthmap, lidar.jpeg, lidar.reflect, pcd, cube)";

}  // namespace velmora::client
