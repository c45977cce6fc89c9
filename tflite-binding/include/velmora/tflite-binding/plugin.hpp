#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/tflite-binding/error.hpp"
#include "velmora/tflite-binding/interpreter.hpp"

namespace velmora::tflite_binding {

/// Options for a delegate plugin: (key, value) pairs in order, passed unchanged.
class DelegateOptions {
public:
    DelegateOptions& add(std::string key, std::string value) {
        pairs_.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    const std::vector<std::pair<std::string, std::string>>& pairs() const noexcept { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

/// Loads an external delegate plugin: opens the library, creates the delegate through
/// `tflite_plugin_create_delegate` with the options, binds the vendor groups the library exports,
/// and keeps the library open until the delegate is released. Errors carry no path: the library's
/// loading error, InvalidArgument "option key "{}" contains interior NUL byte" (or "option value"),
/// or NullPointer "tflite_plugin_create_delegate returned null". Every failure closes the library.
TfliteResult<LoadedDelegate> load_delegate_plugin(std::string_view path, const DelegateOptions& options);

}  // namespace velmora::tflite_binding
