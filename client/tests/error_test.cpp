/*
 * Checks each ClientError variant's display text, debug form, name and wrapped cause against a
 * table, then the texts of wrapped kinds and the multi-line debug layout. all_variants gives one
 * Case per variant in declaration order, so the first test compares each row's position with
 * index() and the row count with kVariantCount. Adding, removing or reordering a variant therefore
 * means editing that table in step. Variants built from a failure type or error kind carry a cause
 * whose text ends their display.
 */
#include "velmora/client/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace {

using velmora::client::ClientError;
namespace c = velmora::client;

// Expected output of one error: its display and debug strings and whether cause() returns a value.
struct Case {
    ClientError error;
    std::string display;
    std::string debug;
    bool has_cause;
};

// One row per variant, in declaration order.
std::vector<Case> all_variants() {
    // Only the InvalidFileType row appends this tail after its own text.
    const std::string tail = std::string(c::kValidFileTypesTail);
    // The ten rows starting with a failure type or kind (IoFailure, ConfigFailure, JsonFailure,
    // HttpFailure, UrlParseErrorKind, EnvFailure, JoinFailure, StripPrefixFailure,
    // ParseIntErrorKind, DataFrameFailure) convert into ClientError and have a cause; the others
    // name the variant directly. TaskNotFound{31} displays task-1f because 31 is 0x1f.
    return {
        {c::IoFailure::os(ENOENT), "I/O error: No such file or directory (os error 2)",
         "IoError(Os { code: 2, message: \"No such file or directory\" })", true},
        {c::ConfigFailure{"bad key"}, "Configuration error: bad key", "ConfigError(ConfigError(\"bad key\"))",
         true},
        {c::JsonFailure{"expected value", 1, 1}, "JSON error: expected value at line 1 column 1",
         "JsonError(Error(\"expected value\", line: 1, column: 1))", true},
        {c::HttpFailure{c::HttpFailureKind::Timeout, 28, "Timeout was reached"},
         "HTTP error: Timeout was reached",
         "HttpError(HttpFailure { kind: Timeout, code: 28, message: \"Timeout was reached\" })", true},
        {ClientError::MaxRetriesExceeded{5}, "Maximum retries (5) exceeded", "MaxRetriesExceeded(5)", false},
        {c::UrlParseErrorKind::InvalidPort, "URL parse error: invalid port number",
         "UrlParseError(InvalidPort)", true},
        {ClientError::RpcError{-32601, "Method not found"}, "RPC error -32601: Method not found",
         "RpcError(-32601, \"Method not found\")", false},
        {ClientError::InvalidRpcId{"7"}, "Invalid RPC ID: 7", "InvalidRpcId(\"7\")", false},
        {c::EnvFailure{}, "Environment variable error: environment variable not found",
         "EnvError(NotPresent)", true},
        {ClientError::SemaphoreError{}, "Semaphore error: semaphore closed", "SemaphoreError(Closed)", false},
        {c::JoinFailure{"worker ended abnormally"}, "Task join error: worker ended abnormally",
         "JoinError(JoinError(\"worker ended abnormally\"))", true},
        {ClientError::ProgressSendError{}, "Progress send error: channel closed", "ProgressSendError(Closed)",
         false},
        {ClientError::ProgressRecvError{}, "Progress receive error: channel closed",
         "ProgressRecvError(Closed)", false},
        {c::StripPrefixFailure{}, "Path prefix error: prefix not found",
         "StripPrefixError(StripPrefixError(()))", true},
        {c::ParseIntErrorKind::InvalidDigit, "Integer parse error: invalid digit found in string",
         "ParseIntError(ParseIntError { kind: InvalidDigit })", true},
        {ClientError::InvalidResponse{}, "Invalid server response", "InvalidResponse", false},
        {ClientError::NotImplemented{}, "Not implemented", "NotImplemented", false},
        {ClientError::PartTooLarge{}, "File part size exceeds maximum limit", "PartTooLarge", false},
        {ClientError::InvalidFileType{"lidar.xyz"}, "Invalid file type: lidar.xyz" + tail,
         "InvalidFileType(\"lidar.xyz\")", false},
        {ClientError::InvalidAnnotationType{"cube"}, "Invalid annotation type: cube",
         "InvalidAnnotationType(\"cube\")", false},
        {ClientError::UnsupportedFormat{"gif"}, "Unsupported format: gif", "UnsupportedFormat(\"gif\")",
         false},
        {ClientError::MissingImages{"val"}, "Missing images: val", "MissingImages(\"val\")", false},
        {ClientError::MissingAnnotations{"as-5"}, "Missing annotations: as-5", "MissingAnnotations(\"as-5\")",
         false},
        {ClientError::MissingLabel{"car"}, "Missing label: car", "MissingLabel(\"car\")", false},
        {ClientError::InvalidParameters{"ValidationSessionID must start with 'v-' prefix"},
         "Invalid parameters: ValidationSessionID must start with 'v-' prefix",
         "InvalidParameters(\"ValidationSessionID must start with 'v-' prefix\")", false},
        {ClientError::FeatureNotEnabled{"polars"}, "Feature not enabled: polars",
         "FeatureNotEnabled(\"polars\")", false},
        {ClientError::EmptyToken{}, "Authentication token is empty", "EmptyToken", false},
        {ClientError::InvalidToken{}, "Invalid authentication token", "InvalidToken", false},
        {ClientError::TokenExpired{}, "Authentication token has expired", "TokenExpired", false},
        {ClientError::Unauthorized{}, "Unauthorized access", "Unauthorized", false},
        {ClientError::InvalidEtag{"W/x"}, "Invalid ETag header: W/x", "InvalidEtag(\"W/x\")", false},
        {ClientError::StorageError{"Failed to write token: x"},
         "Token storage error: Failed to write token: x", "StorageError(\"Failed to write token: x\")",
         false},
        {c::DataFrameFailure{"column length mismatch"}, "Columnar table error: column length mismatch",
         "DataFrameError(\"column length mismatch\")", true},
        {ClientError::CocoError{"no images"}, "COCO format error: no images", "CocoError(\"no images\")",
         false},
        {ClientError::ZipError{"bad archive"}, "ZIP error: bad archive", "ZipError(\"bad archive\")", false},
        {ClientError::TaskNotFound{31}, "task not found: task-1f", "TaskNotFound(TaskID(31))", false},
        {ClientError::PermissionDenied{"val.data.upload"}, "permission denied: val.data.upload",
         "PermissionDenied(\"val.data.upload\")", false},
        {ClientError::PayloadTooLarge{"val.data.upload", std::nullopt},
         "payload too large for val.data.upload",
         "PayloadTooLarge { method: \"val.data.upload\", size_hint: None }", false},
        {ClientError::InsecureUrl{"http://example.com"},
         "refusing insecure URL 'http://example.com': Studio bearer tokens require HTTPS (loopback http is "
         "allowed for tests/dev)",
         "InsecureUrl(\"http://example.com\")", false},
    };
}

// Walks the table once, checking per row the variant index, both texts, the name prefix and the
// cause, then the totals.
TEST(ClientError, EveryVariantHasItsTextDebugFormAndCause) {
    const auto cases = all_variants();
    // The count is pinned to 39, so a new variant fails here until it gets its own row.
    ASSERT_EQ(cases.size(), ClientError::kVariantCount);
    ASSERT_EQ(ClientError::kVariantCount, 39u);
    std::set<std::string> names;
    std::size_t with_cause = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.debug);
        // index() follows declaration order, which the table mirrors row by row.
        EXPECT_EQ(c.error.index(), i);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // name() is the debug form's leading word, such as RpcError in RpcError(-32601, "Method
        // not found").
        EXPECT_TRUE(c.debug.starts_with(c.error.name()));
        names.insert(std::string(c.error.name()));
        const auto cause = c.error.cause();
        EXPECT_EQ(cause.has_value(), c.has_cause);
        if (cause) {
            // The display holds the cause's text once, after the variant's prefix.
            const auto text = velmora::client::cause_text(*cause);
            EXPECT_TRUE(c.display.ends_with(": " + text)) << text;
            ++with_cause;
        }
    }
    // 39 distinct names means no two variants share one.
    EXPECT_EQ(names.size(), 39u);
    // Matches the ten rows marked true in the table.
    EXPECT_EQ(with_cause, 10u);
}

// An I/O error's cause is the IoFailure itself, keeping its errno. An OS failure's display adds
// the system message and "(os error N)", while a custom failure shows only its own message.
TEST(ClientError, IoCauseIsTheIoErrorItself) {
    const ClientError error = c::IoFailure::os(EACCES);
    const auto cause = error.cause();
    ASSERT_TRUE(cause);
    // cause() returns a variant of failure types, so get_if picks out the IoFailure alternative.
    const auto* io = std::get_if<c::IoFailure>(&*cause);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code.value(), EACCES);
    EXPECT_EQ(error.display(), "I/O error: Permission denied (os error 13)");
    const ClientError custom =
        c::IoFailure::custom(std::errc::invalid_argument, "Token path has no parent directory");
    EXPECT_EQ(custom.display(), "I/O error: Token path has no parent directory");
}

TEST(ClientError, WrappedTextsOfTheirKinds) {
    struct Row {
        ClientError error;
        std::string display;
    };
    const std::vector<Row> rows = {
        {c::JsonFailure{"EOF while parsing a value", 0, 0}, "JSON error: EOF while parsing a value"},
        {c::EnvFailure{std::string("\xff")},
         "Environment variable error: environment variable was not valid "
         "unicode: \"\\xFF\""},
        {c::UrlParseErrorKind::EmptyHost, "URL parse error: empty host"},
        {c::UrlParseErrorKind::IdnaError, "URL parse error: invalid international domain name"},
        {c::UrlParseErrorKind::InvalidIpv4Address, "URL parse error: invalid IPv4 address"},
        {c::UrlParseErrorKind::InvalidIpv6Address, "URL parse error: invalid IPv6 address"},
        {c::UrlParseErrorKind::InvalidDomainCharacter, "URL parse error: invalid domain character"},
        {c::UrlParseErrorKind::RelativeUrlWithoutBase, "URL parse error: relative URL without a base"},
        {c::UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase,
         "URL parse error: relative URL with a cannot-be-a-base base"},
        {c::UrlParseErrorKind::SetHostOnCannotBeABaseUrl,
         "URL parse error: a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set"},
        {c::UrlParseErrorKind::Overflow, "URL parse error: URLs more than 4 GB are not supported"},
        {c::ParseIntErrorKind::Empty, "Integer parse error: cannot parse integer from empty string"},
        {c::ParseIntErrorKind::PosOverflow, "Integer parse error: number too large to fit in target type"},
        {c::ParseIntErrorKind::NegOverflow, "Integer parse error: number too small to fit in target type"},
        {c::ParseIntErrorKind::Zero, "Integer parse error: number would be zero for non-zero type"},
        {ClientError::PayloadTooLarge{"val.data.upload", 1234}, "payload too large for val.data.upload"},
        {ClientError::TaskNotFound{0}, "task not found: task-0"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.display);
}

// debug(true) puts each field on its own line, indented four spaces and followed by a comma, for
// both tuple and named-field variants. A variant without fields prints just its name either way.
TEST(ClientError, PrettyDebugPutsEachFieldOnItsOwnLine) {
    const ClientError rpc = ClientError::RpcError{-32601, "Method not found"};
    EXPECT_EQ(rpc.debug(true), "RpcError(\n    -32601,\n    \"Method not found\",\n)");
    const ClientError large = ClientError::PayloadTooLarge{"val.data.upload", 99};
    // Without the flag the same value stays on one line, and a present size hint shows as
    // Some(99).
    EXPECT_EQ(large.debug(), "PayloadTooLarge { method: \"val.data.upload\", size_hint: Some(99) }");
    EXPECT_EQ(large.debug(true),
              "PayloadTooLarge {\n    method: \"val.data.upload\",\n    size_hint: Some(99),\n}");
    const ClientError unit = ClientError::InvalidToken{};
    EXPECT_EQ(unit.debug(true), "InvalidToken");
}

}  // namespace
