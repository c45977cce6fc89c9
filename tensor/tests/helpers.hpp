#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detail/log.hpp"

namespace velmora::tensor::testing {

/// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct LogLine {
    detail::LogLevel level;
    std::string target;
    std::string message;
};

/// Captures the library's log lines for one scope.
class LogCapture {
public:
    explicit LogCapture(detail::LogLevel max = detail::LogLevel::Trace) {
        lines().clear();
        detail::set_log_sink(&sink, max);
    }
    ~LogCapture() { detail::set_log_sink(nullptr, detail::LogLevel::Warn); }

    std::vector<LogLine> take() {
        std::lock_guard g(mutex());
        return std::exchange(lines(), {});
    }
    /// Lines whose message contains `needle`.
    std::size_t count(std::string_view needle) {
        std::lock_guard g(mutex());
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.message.find(needle) != std::string::npos;
        return n;
    }

private:
    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> v;
        return v;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void sink(detail::LogLevel level, std::string_view target, std::string_view message) {
        std::lock_guard g(mutex());
        lines().push_back({level, std::string(target), std::string(message)});
    }
};

}  // namespace velmora::tensor::testing
