#pragma once

// Obtaining sudo credentials on the plain terminal before an elevated run.

#include "tui/launch.hpp"
#include "velmora/common/error.hpp"

namespace velmora::tui {

/// A non-interactive sudo probe first (NoPassword when it passes); otherwise the prompt
/// "sudo password (elevated profiling run):" with echo off, answered on standard input.
Result<ElevationMode> prompt_sudo_password();

}  // namespace velmora::tui
