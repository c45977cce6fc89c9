#include <cstdio>
#include <string_view>

#include "app/version.hpp"

// Program entry. The command line grows with the subcommands as they land.
int main(int argc, char** argv) {
    const auto version = velmora::app::version();
    if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
        std::printf("velmora-profiler %.*s\n", static_cast<int>(version.size()), version.data());
        return 0;
    }
    std::printf(
        "velmora-profiler %.*s: on-target profiling agent for AI vision pipelines\n"
        "\n"
        "Usage: velmora-profiler [--version]\n",
        static_cast<int>(version.size()), version.data());
    return 0;
}
