#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/common/error.hpp"

namespace velmora::vision_pipeline {

/// The part of the pipeline that failed. The values are fixed (0 to 10).
enum class ErrorKind : std::uint8_t {
    InvalidConfig,
    ModelLoad,
    EngineInit,
    Source,
    Preprocess,
    Inference,
    Decode,
    Sink,
    Trace,
    Io,
    Internal,
};

/// The kind's name as its debug form shows it ("InvalidConfig", ..., "Internal").
std::string_view error_kind_name(ErrorKind kind) noexcept;

/// The cause attached to an `Error`: any error with a display form, a debug form and its own cause.
/// Immutable once built, so it may be shared between threads.
class ErrorCause {
public:
    virtual ~ErrorCause() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    /// The next cause in the chain, or null.
    virtual const ErrorCause* source() const noexcept = 0;
};

/// The failure value of the pipeline's own operations (configuration checks, frame source,
/// prediction sinks, the end of a run, session entry points). One owning pointer to an immutable
/// record {kind, message, source}; movable between threads. The inference engines do not use it:
/// they fail with `ErrorReport`, which `from_general` turns into an `Error` at the session boundary.
class Error {
public:
    /// An error without a cause.
    Error(ErrorKind kind, std::string message);

    /// An error caused by a system I/O error.
    static Error with_source(ErrorKind kind, std::string message, std::error_code io_error);
    /// An error whose message is the outermost message of `err` and whose cause is `err` itself.
    static Error wrap(ErrorKind kind, ErrorReport err);
    /// Converts a general error without naming a kind: the `Error` it was made from (through
    /// `to_general`, context added since or not) unchanged; else `wrap(Io, err)` when it carries a
    /// system I/O error (`ErrorReport::from_io`); else `wrap(Internal, err)`.
    static Error from_general(ErrorReport err);

    ErrorKind kind() const noexcept;
    const std::string& message() const noexcept;
    /// The cause, or null.
    const ErrorCause* source() const noexcept;

    /// The message alone, without kind or cause.
    const std::string& display() const noexcept { return message(); }
    /// `Error { kind: Sink, message: "...", source: ... }`; the pretty variant puts one entry per
    /// line, indented by four spaces and ended by a comma.
    std::string debug(bool pretty = false) const;

    /// The general error that shows this record's message and continues with its causes; it
    /// carries this record, so `from_general` gives it back.
    ErrorReport to_general() const;

private:
    struct Record;
    std::shared_ptr<const Record> record_;
};

namespace detail {
/// `text` in double quotes with `"` and `\` escaped and control characters written as \n, \t, \r
/// or \u{..}.
std::string quote_debug(std::string_view text);
}  // namespace detail

}  // namespace velmora::vision_pipeline
