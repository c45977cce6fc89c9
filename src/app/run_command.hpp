#pragma once

#include "cli/options.hpp"
#include "velmora/common/error.hpp"

namespace velmora::app {

/// Loads the configuration file, installs the logging that suits the subcommand and runs it.
/// `validate` and `bench-internal` end the process themselves on their successful path.
Result<void> run_command(cli::Cli cli);

}  // namespace velmora::app
