#pragma once

#include <string_view>

namespace velmora::app {

// The program's version, as `--version` prints it.
std::string_view version();

}  // namespace velmora::app
