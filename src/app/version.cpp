/*
 * Returns the fixed version string that `--version` prints.
 */
#include "app/version.hpp"

namespace velmora::app {

std::string_view version() { return "0.1.0"; }

}  // namespace velmora::app
