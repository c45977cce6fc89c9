// Odd inputs as a user meets them through the built program: option values outside their range,
// a configuration file that holds them, an owner that does not exist, and traces that are empty or
// not files at all. Each case gives its exit status, its exact standard error and what it wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/run_program.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

// Each child process gets this environment. Variables that could steer a run (token, URL, cache,
// session ids, artifact, owner) are given no value, logging is held to errors and colour is off,
// so standard error holds only the text the cases compare exactly.
const std::map<std::string, std::optional<std::string>> kCleanEnv = {
    {"TOKEN", std::nullopt},         {"URL", std::nullopt},
    {"VELMORA_CACHE", std::nullopt}, {"VALIDATION_SESSION_ID", std::nullopt},
    {"TRAINING_SESSION_ID", std::nullopt}, {"ARTIFACT_NAME", std::nullopt},
    {"VELMORA_OUTPUT_OWNER", std::nullopt}, {"VELMORA_LOG", "error"},
    {"NO_COLOR", "1"},
};

// The usage lines the parser prints under a usage error for each subcommand.
constexpr const char* kBench = "velmora-profiler bench-internal [OPTIONS] --model <MODEL>";
constexpr const char* kValidate = "velmora-profiler validate [OPTIONS]";

// Builds a usage error's full text. For example, message "m" with kValidate gives "error: m", a
// blank line, "Usage: velmora-profiler validate [OPTIONS]", a blank line, then the --help hint.
std::string usage_error(const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// mkdtemp replaces the six X's with a unique suffix and creates the directory. The destructor
// removes it together with everything the cases wrote.
struct ScratchDir {
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-cli-inputs-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() { fs::remove_all(path); }
    fs::path path;
};

// out defaults to empty, so a case that names no standard output expects nothing to be printed
// there.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out = {};
};

// Each case runs as its own process in cwd with kCleanEnv. SCOPED_TRACE labels any failure with
// the quoted arguments.
void run_cases(const std::vector<Case>& cases, const fs::path& cwd) {
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        const auto result = run_program({c.args, kCleanEnv, cwd});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
        // Nothing of a run was started: no output directory appeared.
        EXPECT_FALSE(fs::exists(cwd / "results"));
    }
}

TEST(CliInputs, ThresholdsOutsideZeroToOneAreUsageErrors) {
    ScratchDir dir;
    std::vector<Case> cases;
    // Six values per option: above 1, not a number, both infinities, below 0 and just over 1.
    // Across both options and both subcommands this gives 24 cases, each with status 2.
    for (const std::string value : {"2", "nan", "inf", "-1", "1.0001", "-inf"}) {
        for (const auto& [option, value_name] : {std::pair{"--conf-threshold", "CONF_THRESHOLD"},
                                                 std::pair{"--iou-threshold", "IOU_THRESHOLD"}}) {
            // For "2" and --conf-threshold this reads "invalid value '2' for '--conf-threshold
            // <CONF_THRESHOLD>': must be a finite number from 0.0 to 1.0".
            const std::string message = "invalid value '" + value + "' for '" + option + " <" + value_name +
                                        ">': must be a finite number from 0.0 to 1.0";
            // A negative value follows an "=": on its own it reads as an option.
            const std::vector<std::string> given =
                value.starts_with("-") ? std::vector<std::string>{std::string(option) + "=" + value}
                                       : std::vector<std::string>{option, value};
            std::vector<std::string> bench{"bench-internal", "--model", "m.onnx"};
            bench.insert(bench.end(), given.begin(), given.end());
            // bench-internal takes the value as a separate argument unless it starts with "-".
            // validate always gets the "=" form.
            cases.push_back({bench, 2, usage_error(message, kBench)});
            cases.push_back({{"validate", "-m", "m.onnx", std::string(option) + "=" + value}, 2,
                             usage_error(message, kValidate)});
        }
    }
    run_cases(cases, dir.path);
}

TEST(CliInputs, ConfigurationThresholdsOutsideZeroToOneNameTheFileAndKey) {
    ScratchDir dir;
    std::vector<Case> cases;
    // Each pair is a TOML line and how the parser names the value it found: 2 is an integer, 5.0
    // is shown as float `5`.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"conf_threshold = 2", "integer `2`"}, {"conf_threshold = nan", "float `nan`"},
        {"iou_threshold = 5.0", "float `5`"},  {"iou_threshold = -inf", "float `-inf`"},
    };
    int n = 0;
    for (const auto& [line, found] : values) {
        const fs::path file = dir.path / ("run" + std::to_string(n++) + ".toml");
        std::ofstream(file) << "[validate]\n" << line << "\n";
        const std::string key = line.substr(0, line.find(' '));
        const std::string err = "Error: Failed to parse config file: " + file.string() +
                                "\n\nCaused by:\n    0: TOML parse error at line 2, column " +
                                std::to_string(key.size() + 4) + ": invalid value for `validate." + key +
                                "`: expected a finite number from 0.0 to 1.0, found " + found + "\n";
        // A bad configuration file ends with status 1, not the usage status 2, and both
        // subcommands give the same message.
        cases.push_back({{"-c", file.string(), "validate", "-m", "m.onnx"}, 1, err});
        cases.push_back({{"-c", file.string(), "bench-internal", "--model", "m.onnx"}, 1, err});
    }
    run_cases(cases, dir.path);
}

TEST(CliInputs, AnUnknownOutputOwnerEndsTheRunBeforeItWritesAnything) {
    ScratchDir dir;
    const std::string user = "velmora-no-such-user";
    const std::string err = "Error: unknown user '" + user + "' for output-owner\n";
    run_cases(
        {
            {{"bench-internal", "--model", "m.onnx", "--output-owner", user}, 1, err},
            {{"validate", "-m", "m.onnx", "--output-owner", user}, 1, err},
            {{"bench-internal", "--model", "m.onnx", "--output-owner", "abc:1"}, 1,
             "Error: invalid uid in output-owner 'abc:1'\n\nCaused by:\n    0: invalid digit in number\n"},
        },
        dir.path);
    // Through the environment too, and with an output directory of its own that is never made.
    const auto result = run_program({{"bench-internal", "--model", "m.onnx", "-o", (dir.path / "out").string()},
                                     [&] {
                                         auto env = kCleanEnv;
                                         env["VELMORA_OUTPUT_OWNER"] = user;
                                         return env;
                                     }(),
                                     dir.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, err);
    // The run stops at the owner check, so the -o directory is never created.
    EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(CliInputs, ReportRefusesEmptyTracesAndWhatIsNotAFile) {
    ScratchDir dir;
    const fs::path empty = dir.path / "empty.pftrace";
    // Closing the temporary stream at once leaves a zero-byte file.
    std::ofstream(empty).close();
    const auto refused = [](const std::string& path, const std::string& cause) {
        return "Error: Reading trace: " + path + "\n\nCaused by:\n    0: " + cause + "\n";
    };
    std::vector<Case> cases;
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {empty.string(), "trace file is empty: " + empty.string()},
        {"/dev/null", "trace file is not a regular file: /dev/null"},
        {"/dev/zero", "trace file is not a regular file: /dev/zero"},
        {dir.path.string(), "trace file is not a regular file: " + dir.path.string()},
    };
    for (const auto& [path, cause] : inputs) {
        // Each input is refused with the same message under --json, --yaml and the default text
        // format, which makes 12 cases.
        for (const char* format : {"--json", "--yaml"}) cases.push_back({{"report", format, path}, 1, refused(path, cause)});
        cases.push_back({{"report", path}, 1, refused(path, cause)});
    }
    run_cases(cases, dir.path);

    auto help = run_program({{"report", "--help"}, kCleanEnv, dir.path});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("a regular file of at most 4 GiB"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace velmora::app
