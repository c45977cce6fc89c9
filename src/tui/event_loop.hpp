#pragma once

// The interface's loop over the terminal, the message channel and a 33 ms redraw timer, and the
// entry that runs the whole interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tui/app.hpp"
#include "velmora/common/error.hpp"

namespace velmora::tui {

/// Messages applied per wake-up at most: the one that woke the loop and 1023 queued after it.
inline constexpr std::size_t kMessagesPerWake = 1024;

/// Applies the next message and up to 1023 more that are queued; returns how many.
std::size_t apply_message_batch(App& app);

/// Runs the interface on the process's terminal until the user quits (success) or the terminal
/// fails or goes away (the error). The terminal is restored before it returns, and console log
/// lines kept meanwhile are printed.
Result<void> run_tui(AppOptions options);

}  // namespace velmora::tui
