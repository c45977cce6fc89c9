#pragma once

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"

namespace velmora::app {

/// The program: parses `args` (without the program name), runs the command and returns the exit
/// status. Usage errors print the parser's report (status 2); help and version print their text
/// (status 0); an error of the command prints "Error: " with its chain (status 1).
int run_main(const std::vector<std::string>& args);

/// The start-up steps after the parse: refuses a command-line `--url` without a token, exports the
/// cache directory, token and URL into the process environment, then runs the command.
Result<void> start(cli::Cli cli, bool url_from_command_line);

/// The refusal of a Studio URL typed on the command line while no token was supplied.
Result<void> rejects_flag_sourced_url_without_token(const cli::Cli& cli, bool url_from_command_line);

}  // namespace velmora::app
