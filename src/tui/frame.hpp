#pragma once

// One frame of the interface: the active screen, the key bar and the open dialogs.

#include "tui/widgets/buffer.hpp"

namespace velmora::tui {

class App;

/// Draws the whole frame into `buf` (its area is the terminal size). Changes nothing in `app`.
void draw_app(const App& app, Buffer& buf);

/// The address of the profiler's documentation, shown in the privilege dialog.
inline constexpr const char* kDocumentationUrl = "https://docs.velmora.dev/profiler/";

}  // namespace velmora::tui
