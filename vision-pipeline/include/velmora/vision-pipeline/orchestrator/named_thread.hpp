#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/vision-pipeline/error.hpp"

namespace velmora::vision_pipeline {

/// Names the calling thread: the OS keeps at most 15 bytes (cut on a UTF-8 boundary), our registry
/// keeps `name` in full for trace thread descriptors and messages.
void set_thread_full_name(std::string_view name);

/// The full name the calling thread registered; empty when it never did.
std::string thread_full_name();

/// The full name registered by the thread with kernel id `tid`; nothing when none is registered.
std::optional<std::string> registered_thread_name(std::uint32_t tid);

/// Names the calling thread for its lifetime (`set_thread_full_name`) and drops the registry entry
/// on destruction, since the kernel reuses the id of a thread that ended. For threads the program
/// starts without `NamedThread`.
class ScopedThreadName {
public:
    explicit ScopedThreadName(std::string_view name);
    ~ScopedThreadName();
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;
};

/// A joinable thread with a full name and an optional stack size. The body runs under the name;
/// an exception escaping it is caught and reported by `join` as the thread's panic text. The
/// destructor joins a thread that was not joined.
class NamedThread {
public:
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    /// Starts `body` on a new thread named `name`. stack_bytes: 0 for the system default. Fails with
    /// "failed to spawn thread" and the system error when the thread cannot be created.
    static std::expected<NamedThread, Error> spawn(std::string name, std::size_t stack_bytes,
                                                   std::function<void()> body);

    /// Waits for the thread; returns the panic text when its body threw, nothing when it returned.
    std::optional<std::string> join();

    bool joinable() const noexcept { return state_ != nullptr; }
    const std::string& name() const noexcept;

    struct State;  // opaque; shared with the thread's entry function

private:
    explicit NamedThread(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora::vision_pipeline
