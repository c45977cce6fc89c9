/*
 * Names and identifies the calling thread through pthreads and the Linux gettid system call.
 * set_current_thread_name passes its input through truncate_thread_name first. The name handed to
 * pthread therefore stops at any embedded NUL and fits kMaxThreadNameBytes without splitting a
 * UTF-8 character.
 */
#include "velmora/common/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

std::string_view truncate_thread_name(std::string_view name) noexcept {
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    if (name.size() <= kMaxThreadNameBytes) return name;
    // name[end] is the first byte that would be cut off. When it continues a multi-byte character,
    // the loop below moves end to that character's lead byte, so the whole character is dropped.
    std::size_t end = kMaxThreadNameBytes;
    // Back off over continuation bytes (10xxxxxx) so the cut lands on a character boundary.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0u) == 0x80u) --end;
    return name.substr(0, end);
}

bool set_current_thread_name(std::string_view name) noexcept {
    // Zero-filled and one byte longer than the limit, so the copied name is always NUL-terminated.
    char buffer[kMaxThreadNameBytes + 1] = {};
    const std::string_view cut = truncate_thread_name(name);
    cut.copy(buffer, cut.size());
    // Returns false when pthread rejects the name; nothing more is reported.
    return pthread_setname_np(pthread_self(), buffer) == 0;
}

std::string current_thread_name() {
    char buffer[64] = {};
    // On failure this returns an empty string, the same as for a thread with an empty name.
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return std::string(buffer);
}

std::uint32_t current_thread_id() noexcept {
    // Cached per thread, so the system call runs once in each thread, on its first call.
    thread_local const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return tid;
}

}  // namespace velmora
