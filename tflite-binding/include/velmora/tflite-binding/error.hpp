#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/tflite-binding/loader.hpp"

namespace velmora::tflite_binding {

/// A failure status of the C API (codes 1..9).
enum class TfliteStatus : std::uint8_t {
    RuntimeError = 1,
    DelegateError = 2,
    ApplicationError = 3,
    DelegateDataNotFound = 4,
    DelegateDataWriteError = 5,
    DelegateDataReadError = 6,
    UnresolvedOps = 7,
    Cancelled = 8,
    OutputShapeNotKnown = 9,
};

/// "runtime error", "delegate error", ... "output shape not known".
std::string_view tflite_status_message(TfliteStatus status) noexcept;

/// A C status converted: none for 0, the same code for 2..9, RuntimeError for anything else.
std::optional<TfliteStatus> convert_status(int status) noexcept;

/// The error of the TFLite binding: a kind and an optional context naming the failed call.
class TfliteError {
public:
    struct NullPointer {};
    struct InvalidArgument {
        std::string message;
    };
    using Kind = std::variant<TfliteStatus, NullPointer, DynamicLoadError, InvalidArgument>;

    explicit TfliteError(Kind kind, std::optional<std::string> context = std::nullopt)
        : kind_(std::move(kind)), context_(std::move(context)) {}

    static TfliteError status(TfliteStatus s, std::optional<std::string> context = std::nullopt) {
        return TfliteError(s, std::move(context));
    }
    static TfliteError null_pointer(std::string context) { return TfliteError(NullPointer{}, std::move(context)); }
    static TfliteError invalid_argument(std::string message) {
        return TfliteError(InvalidArgument{std::move(message)});
    }
    static TfliteError library(DynamicLoadError error) { return TfliteError(std::move(error)); }

    const Kind& kind() const noexcept { return kind_; }
    const std::optional<std::string>& context() const noexcept { return context_; }

    /// The kind's text ("TFLite status: {}", "null pointer from C API", "library loading error: {}",
    /// "invalid argument: {}"), then " (context)" when a context is present.
    std::string display() const;

private:
    Kind kind_;
    std::optional<std::string> context_;
};

template <class T>
using TfliteResult = std::expected<T, TfliteError>;

/// A converted C status as a result: success for 0, else Status with the context.
TfliteResult<void> check_status(int status, std::optional<std::string> context = std::nullopt);

}  // namespace velmora::tflite_binding
