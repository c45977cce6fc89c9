#pragma once

// The privilege context of a profiling run: a log record of the process's identity, the sudo probe
// and password prompt of the terminal interface, and handing the output tree back to the invoking
// user after an elevated run.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/common/error.hpp"

namespace velmora::privilege {

/// A file owner.
struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool operator==(const Owner&) const = default;
};

/// Logs WARN "Process privilege context at profiling start" {uid, euid, gid, egid,
/// identity_elevated, via_sudo} and, when the limit can be read, WARN "RLIMIT_RTPRIO (real-time
/// priority ceiling for this process)" {rtprio_soft, rtprio_hard}, target
/// `velmora_profiler::privilege`. Never fails.
void log_privilege_context();

/// Runs "sudo -n true" (standard streams on the null device). When it exits 0, returns none: no
/// password is needed. Otherwise prompts "sudo password (elevated profiling run):" on the terminal
/// without echo and returns the typed text (possibly empty); the caller holds it only as long as
/// it feeds the elevated child and never logs or passes it on a command line. Fails with
/// "Failed to read sudo password" when the terminal cannot be read.
Result<std::optional<std::string>> prompt_sudo_password();

/// The owner an explicit owner text names ("uid:gid" or a user name looked up in the password
/// database), or none when it is absent or blank (the owner is then detected after the run). Fails
/// with the owner-text errors of `apply_output_owner`; a run calls it before writing anything.
Result<std::optional<Owner>> resolve_output_owner(const std::optional<std::string>& owner_text);

/// Hands `output_dir` back after an elevated run. `owner_text` is "uid:gid" (decimal, optional "+") or a
/// user name; absent or blank means detection: when the process is elevated, the owner of the
/// nearest of the directory and its ancestors not owned by root. Errors: "invalid uid in
/// output-owner '{}'", "invalid gid in output-owner '{}'", "invalid output-owner username",
/// "getpwnam_r failed for user '{}'", "unknown user '{}' for output-owner", and those of
/// `reassign_output_ownership`.
Result<void> apply_output_owner(const std::filesystem::path& output_dir, const std::optional<std::string>& owner_text);

/// Gives the tree at `dir` to `owner` (nothing when the process is not root and already is that
/// user) and logs WARN "Reassigned output directory ownership after elevated run" {uid, gid, path},
/// target `velmora_profiler::ownership`. Fails with "Failed to reassign ownership of {} to {}:{}".
Result<void> reassign_output_ownership(const std::filesystem::path& dir, Owner owner);

/// Changes the owner of `path` and, for a directory, of everything below it, in pre-order. Symbolic
/// links are never followed: a link gets its own owner changed. Directories are walked by
/// descriptor (each entry opened relative to its parent, refusing links), so an entry swapped for a
/// link during the walk cannot redirect it outside the tree. Errors: "cannot stat {} for chown",
/// "invalid path for chown: {}", "chown failed for {}", or the bare I/O error of a listing.
Result<void> chown_tree(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid);

}  // namespace velmora::privilege
