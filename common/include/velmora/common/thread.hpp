#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

/// The longest thread name Linux keeps, in bytes (the kernel's 16-byte buffer less its terminator).
inline constexpr std::size_t kMaxThreadNameBytes = 15;

/// `name` cut to what the OS keeps: at the first NUL, then to at most 15 bytes, backing off so that a
/// multi-byte UTF-8 character is never split.
std::string_view truncate_thread_name(std::string_view name) noexcept;

/// Names the calling thread (as `ps -L` and /proc/<pid>/task/<tid>/comm show it), truncated with
/// `truncate_thread_name`. Returns false when the OS refused the name.
bool set_current_thread_name(std::string_view name) noexcept;

/// The calling thread's name as the OS holds it; empty when it cannot be read.
std::string current_thread_name();

/// The calling thread's kernel thread id (cached per thread).
std::uint32_t current_thread_id() noexcept;

}  // namespace velmora
