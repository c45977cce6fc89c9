#include <cstdio>
#include <string_view>

// Program entry. The command line grows with the subcommands as they land.
int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
        std::printf("velmora-profiler 0.1.0\n");
        return 0;
    }
    std::printf(
        "velmora-profiler 0.1.0: on-target profiling agent for AI vision pipelines\n"
        "\n"
        "Usage: velmora-profiler [--version]\n");
    return 0;
}
