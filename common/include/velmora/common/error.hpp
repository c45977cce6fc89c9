#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <memory>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace velmora {

/// A library error: anything with a `display()` giving its one-line message.
template <class E>
concept DisplayableError = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
};

/// An error with the chain of context messages wrapped around it, outermost first.
/// Libraries return their own error types; callers that add context ("Failed to ...")
/// turn them into an `ErrorReport`, and the program entry prints the chain.
class ErrorReport {
public:
    /// A report whose root cause is `message`.
    explicit ErrorReport(std::string message) { chain_.push_back(std::move(message)); }
    // Out of line: the attachment's reference count stays in one translation unit.
    ErrorReport(const ErrorReport&);
    ErrorReport(ErrorReport&&) noexcept;
    ErrorReport& operator=(const ErrorReport&);
    ErrorReport& operator=(ErrorReport&&) noexcept;
    ~ErrorReport();

    /// A report whose root cause is a library error's display text.
    template <DisplayableError E>
    static ErrorReport from(const E& error) {
        return ErrorReport(std::string(error.display()));
    }

    /// A report whose root cause is a system I/O error: its text, with the error attached.
    static ErrorReport from_io(std::error_code code) {
        ErrorReport report(code.message());
        report.attach(code);
        return report;
    }

    /// Attaches a typed value (the original error the report was made from, for callers that
    /// recover it); it replaces any earlier one and survives added context and copies.
    template <class T>
    ErrorReport& attach(T value) & {
        set_payload(std::make_shared<const T>(std::move(value)), typeid(T));
        return *this;
    }
    template <class T>
    ErrorReport&& attach(T value) && {
        attach(std::move(value));
        return std::move(*this);
    }
    /// The attached value when it is a `T`, else null.
    template <class T>
    const T* attached() const noexcept {
        if (payload_type_ == nullptr || *payload_type_ != typeid(T)) return nullptr;
        return static_cast<const T*>(payload_.get());
    }

    /// Wraps the report in one more context message (the new outermost message).
    ErrorReport& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    ErrorReport&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }

    /// The outermost message.
    const std::string& display() const { return chain_.front(); }
    /// The innermost message: the original cause.
    const std::string& root_cause() const { return chain_.back(); }
    /// Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    /// The messages joined with ": ", outermost first, as one line.
    std::string format_chain() const;
    /// The program's exit text: "Error: " and the outermost message; when there are causes, a blank
    /// line, "Caused by:" and one indented, numbered line per cause.
    std::string format_for_exit() const;

private:
    void set_payload(std::shared_ptr<const void>&& payload, const std::type_info& type) noexcept;

    std::vector<std::string> chain_;
    std::shared_ptr<const void> payload_;
    const std::type_info* payload_type_ = nullptr;
};

template <class T>
using Result = std::expected<T, ErrorReport>;

namespace detail {
template <class E>
ErrorReport to_report(E&& error) {
    using D = std::remove_cvref_t<E>;
    if constexpr (std::same_as<D, ErrorReport>) {
        return std::forward<E>(error);
    } else if constexpr (std::convertible_to<D, std::string>) {
        return ErrorReport(std::string(std::forward<E>(error)));
    } else {
        return ErrorReport::from(error);
    }
}
}  // namespace detail

/// Adds a context message to a failed result; a success passes through unchanged.
template <class T, class E>
Result<T> with_context(std::expected<T, E>&& result, std::string message) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }
    return std::unexpected(detail::to_report(std::move(result).error()).context(std::move(message)));
}

/// As `with_context`, with the message built only on failure.
template <class T, class E, std::invocable F>
Result<T> with_context_lazy(std::expected<T, E>&& result, F&& make_message) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }
    return std::unexpected(
        detail::to_report(std::move(result).error()).context(std::string(make_message())));
}

}  // namespace velmora
