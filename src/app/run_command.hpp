#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"

namespace velmora::app {

/// Loads the configuration file, installs the logging that suits the subcommand and runs it.
/// `validate` and `bench-internal` end the process themselves on their successful path.
Result<void> run_command(cli::Cli cli);

/// Gives the output tree back after a run: 0 when that worked (or nothing had to change), 1 when it
/// failed, after an ERROR log event and "error: failed to reassign output ownership: {chain}" on
/// standard error.
std::uint8_t restore_output_ownership(const std::filesystem::path& output_dir,
                                      const std::optional<std::string>& output_owner);

}  // namespace velmora::app
