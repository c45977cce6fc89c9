#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client {

namespace detail {
/// Parses `rest` as an unsigned 64-bit number in base 16 (one leading "+" allowed, leading zeros too).
std::expected<std::uint64_t, ParseIntErrorKind> parse_hex_u64(std::string_view rest) noexcept;
/// `prefix` followed by `value` in lower-case hexadecimal without leading zeros.
std::string prefixed_hex(std::string_view prefix, std::uint64_t value);
}  // namespace detail

/// A service object number of one kind, shown to people as a prefix and lower-case hexadecimal
/// ("v-1f") and sent on the wire as the bare number. `Kind` supplies the prefix and the error text.
template <class Kind>
class TypedId {
public:
    constexpr TypedId() noexcept = default;
    /// Made from the number without checks.
    constexpr explicit TypedId(std::uint64_t value) noexcept : value_(value) {}

    /// Reads the text form. A text not starting with the prefix gives `InvalidParameters` with the
    /// kind's fixed text; a bad number after it gives `ParseIntError` with its kind.
    static std::expected<TypedId, ClientError> parse(std::string_view text) {
        if (!text.starts_with(Kind::kPrefix)) {
            return std::unexpected(ClientError::InvalidParameters{std::string(Kind::kPrefixError)});
        }
        auto number = detail::parse_hex_u64(text.substr(Kind::kPrefix.size()));
        if (!number) return std::unexpected(ClientError(number.error()));
        return TypedId(*number);
    }

    constexpr std::uint64_t value() const noexcept { return value_; }
    /// The text form: prefix, then the number in lower-case hexadecimal without leading zeros.
    std::string to_string() const { return detail::prefixed_hex(Kind::kPrefix, value_); }
    constexpr bool operator==(const TypedId&) const = default;
    constexpr auto operator<=>(const TypedId&) const = default;

private:
    std::uint64_t value_ = 0;
};

struct ValidationSessionKind {
    static constexpr std::string_view kPrefix = "v-";
    static constexpr std::string_view kPrefixError = "ValidationSessionID must start with 'v-' prefix";
};
struct TrainingSessionKind {
    static constexpr std::string_view kPrefix = "t-";
    static constexpr std::string_view kPrefixError = "TrainingSessionID must start with 't-' prefix";
};
struct DatasetKind {
    static constexpr std::string_view kPrefix = "ds-";
    static constexpr std::string_view kPrefixError = "DatasetID must start with 'ds-' prefix";
};
struct AnnotationSetKind {
    static constexpr std::string_view kPrefix = "as-";
    static constexpr std::string_view kPrefixError = "AnnotationSetID must start with 'as-' prefix";
};

using ValidationSessionID = TypedId<ValidationSessionKind>;
using TrainingSessionID = TypedId<TrainingSessionKind>;
using DatasetID = TypedId<DatasetKind>;
using AnnotationSetID = TypedId<AnnotationSetKind>;

/// The id of a task (a job's "task_id"): one signed 64-bit number, shown as "task-" and the 64 bits
/// in lower-case hexadecimal. It has no text parser.
struct TaskID {
    std::int64_t value = 0;

    /// "task-ff" for 255; a negative number shows its 64 bits (sixteen digits).
    std::string to_string() const { return detail::prefixed_hex("task-", static_cast<std::uint64_t>(value)); }
    /// "TaskID(42)"; `pretty` gives "TaskID(\n    42,\n)".
    std::string debug(bool pretty = false) const;
    constexpr bool operator==(const TaskID&) const = default;
};

}  // namespace velmora::client
