/*
 * Takes the program from raw arguments to an exit status. run_main parses and reads the options;
 * start refuses a command-line URL without a token, exports the cache directory, token and URL,
 * and then runs the command. Parse exits print their text with the parser's status, option-read
 * errors print a usage report with status 2, and command errors print their exit text with status
 * 1.
 */
#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "app/run_command.hpp"

namespace velmora::app {

Result<void> rejects_flag_sourced_url_without_token(const cli::Cli& cli, bool url_from_command_line) {
    if (url_from_command_line && !cli.token) {
        return std::unexpected(ErrorReport("--url requires --token (Studio bearer JWT)"));
    }
    return {};
}

Result<void> start(cli::Cli cli, bool url_from_command_line) {
    if (auto refused = rejects_flag_sourced_url_without_token(cli, url_from_command_line); !refused) {
        return refused;
    }
    // Exported before any other thread exists, so every later reader (the cache root, the cloud
    // client, child processes) sees the same values.
    if (cli.cache_dir) ::setenv("VELMORA_CACHE", cli.cache_dir->c_str(), 1);
    if (cli.token) ::setenv("TOKEN", cli.token->c_str(), 1);
    if (cli.url) ::setenv("URL", cli.url->c_str(), 1);
    return run_command(std::move(cli));
}

int run_main(const std::vector<std::string>& args) {
    const cli::Command definition = cli::build_cli();
    auto parsed = cli::parse(definition, args);
    if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
        return exit->status;
    }
    const auto& matches = std::get<cli::Matches>(parsed);
    // Only a URL typed on the command line is checked for a token; a URL from any other value
    // source passes start's check.
    const bool url_from_command_line = matches.source("url") == cli::ValueSource::CommandLine;
    auto cli = cli::read_cli(matches);
    if (!cli) {
        std::vector<std::string> path;
        // The usage report names the matched subcommand, when there is one, so it shows that
        // subcommand's usage.
        if (const std::string* name = matches.subcommand_name()) path.push_back(*name);
        std::fputs(cli::format_usage_error(definition, path, cli.error().display()).c_str(), stderr);
        return 2;
    }
    auto result = start(std::move(*cli), url_from_command_line);
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().format_for_exit().c_str());
        return 1;
    }
    return 0;
}

}  // namespace velmora::app
