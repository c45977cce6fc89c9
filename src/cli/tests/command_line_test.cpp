// The command line as a user meets it: every bad value and every cross-option check, run through
// the built program, with its exact text and exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "app/tests/run_program.hpp"

namespace velmora::cli {
namespace {

using app::testing::ProgramRun;
using app::testing::run_program;

// Variables the program reads; each case starts with none of them set.
const std::map<std::string, std::optional<std::string>> kCleanEnv = {
    {"TOKEN", std::nullopt},           {"URL", std::nullopt},
    {"VELMORA_CACHE", std::nullopt},   {"VALIDATION_SESSION_ID", std::nullopt},
    {"TRAINING_SESSION_ID", std::nullopt}, {"ARTIFACT_NAME", std::nullopt},
    {"INSTANCE_CLASS", std::nullopt},  {"VELMORA_OUTPUT_OWNER", std::nullopt},
    {"STUDIO_SERVER", std::nullopt},   {"STUDIO_USERNAME", std::nullopt},
    {"STUDIO_PASSWORD", std::nullopt},
    // Profiling runs log their start-up warnings on the console: keep standard error to the errors.
    {"VELMORA_LOG", "error"},          {"NO_COLOR", "1"},
};

// Builds the whole standard error text the parser prints for a usage error: the message, a blank
// line, the usage line, a blank line and the pointer to `--help`, so a case can compare all of
// standard error at once.
std::string usage_error(const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// One run of the program: its arguments, the exit status it must end with and the exact standard
// error it must print.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error
    // Entries here override `kCleanEnv` for this case only; a value of none leaves the variable
    // unset, as in the clean environment.
    std::map<std::string, std::optional<std::string>> env = {};
};

// Runs every case one after another as a separate program run and checks both the status and the
// full standard error, with failures reported case by case rather than stopping at the first.
void run_cases(const std::vector<Case>& cases) {
    // A validate run creates its output directory before its checks: keep it out of the tree.
    const auto cwd = std::filesystem::temp_directory_path() / ("velmora-cli-cases-" + std::to_string(::getpid()));
    // The directory name carries the process id, so two test processes running at once do not
    // share or delete each other's directory.
    std::filesystem::create_directories(cwd);
    for (const auto& c : cases) {
        // Each run starts from the clean environment and the shared working directory, in the
        // field order of `ProgramRun`.
        ProgramRun run{c.args, kCleanEnv, cwd};
        // Case variables are applied after the clean set, so a case can both set a variable and
        // replace one the clean set leaves unset.
        for (const auto& [k, v] : c.env) run.env[k] = v;
        const auto result = run_program(run);
        std::string shown;
        // The arguments are quoted one by one so a failure message shows empty and space-holding
        // arguments as they were passed.
        for (const auto& a : c.args) shown += "'" + a + "' ";
        // Standard error is appended to a status failure because it usually explains why the
        // status differs.
        EXPECT_EQ(result.status, c.status) << shown << "\n" << result.err;
        EXPECT_EQ(result.err, c.err) << shown;
    }
    // Runs after all cases because EXPECT failures do not leave the loop early.
    std::filesystem::remove_all(cwd);
}

// Usage lines as the parser prints them; the bench line names `--model` because that option is
// required there.
constexpr const char* kTop = "velmora-profiler [OPTIONS] [COMMAND]";
constexpr const char* kBench = "velmora-profiler bench-internal [OPTIONS] --model <MODEL>";
constexpr const char* kValidate = "velmora-profiler validate [OPTIONS]";

TEST(CommandLine, BadNumbersOfEveryNumericOption) {
    // Each pair is the long name and the value name, from which the test rebuilds the `--name
    // <VALUE_NAME>` form the parser uses in its messages.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"warmup", "WARMUP"},
        {"iterations", "ITERATIONS"},
        {"pre-nms-top-k", "PRE_NMS_TOP_K"},
        {"max-det", "MAX_DET"},
        {"inference-depth", "INFERENCE_DEPTH"},
        {"batch-size", "BATCH_SIZE"},
        {"capture-depth", "CAPTURE_DEPTH"},
        {"preprocess-depth", "PREPROCESS_DEPTH"},
        {"postprocess-depth", "POSTPROCESS_DEPTH"},
        {"mask-depth", "MASK_DEPTH"},
    };
    std::vector<Case> cases;
    for (const auto& [name, value_name] : options) {
        const std::string shown = "--" + name + " <" + value_name + ">";
        // The numeric options are checked on both subcommands that accept them, since each
        // subcommand reports errors with its own usage line.
        for (const char* sub : {"bench-internal", "validate"}) {
            const std::string usage = std::string(sub) == "validate" ? kValidate : kBench;
            std::vector<std::string> base{sub};
            // bench-internal is given its required `--model`, so the bad value under test is the
            // only thing wrong with the command line.
            if (std::string(sub) == "bench-internal") base = {sub, "--model", "m.onnx"};
            // Copies the base arguments and appends the option under test, leaving `base`
            // unchanged for the next case.
            auto with = [&](std::vector<std::string> extra) {
                auto args = base;
                args.insert(args.end(), extra.begin(), extra.end());
                return args;
            };
            // A value starting with a dash is not taken as the value, so the option is left
            // without one and the error speaks of a missing value rather than a negative number.
            cases.push_back({with({"--" + name, "-1"}), 2,
                             usage_error("a value is required for '" + shown + "' but none was supplied", usage)});
            cases.push_back({with({"--" + name, "1.5"}), 2,
                             usage_error("invalid value '1.5' for '" + shown + "': invalid digit found in string",
                                         usage)});
            // The `--name=` form supplies an empty value, which reaches the unsigned check instead
            // of being treated as a missing value.
            cases.push_back({with({"--" + name + "="}), 2,
                             usage_error("invalid value '' for '" + shown + "': cannot parse integer from empty string",
                                         usage)});
            // This is one more than the largest 64-bit unsigned value, so it exercises the
            // overflow message rather than the digit check. With ten options, two subcommands and
            // four cases each, the loop yields 80 cases.
            cases.push_back({with({"--" + name, "18446744073709551616"}), 2,
                             usage_error("invalid value '18446744073709551616' for '" + shown +
                                             "': number too large to fit in target type",
                                         usage)});
        }
    }
    // The batch size is also accepted before any subcommand, where errors carry the top-level
    // usage line.
    cases.push_back({{"--batch-size", "-1"}, 2,
                     usage_error("a value is required for '--batch-size <BATCH_SIZE>' but none was supplied", kTop)});
    // A leading space is not trimmed: the digit check sees the space and refuses the value.
    cases.push_back({{"--batch-size", " 4"}, 2,
                     usage_error("invalid value ' 4' for '--batch-size <BATCH_SIZE>': invalid digit found in string",
                                 kTop)});
    run_cases(cases);
}

TEST(CommandLine, BadChoicesFloatsAndShapes) {
    // Possible values follow the message on a new line, indented by two spaces, in declaration
    // order.
    const std::string providers = "\n  [possible values: cpu, coreml-cpu, coreml-gpu, coreml-ane, cuda]";
    // The cases cover: a comma decimal separator, an empty float, an unknown choice on three
    // subcommands, case-sensitive matching ('CPU'), a missing value for a short option reported
    // under its long name, a repeated option, a flag given a value, unknown arguments, an option
    // that belongs to another subcommand, an unknown subcommand, a root-only version flag used
    // under a subcommand, and a global option given both before and after the subcommand, which
    // counts as two occurrences.
    run_cases({
        {{"bench-internal", "--model", "m", "--conf-threshold", "0,5"}, 2,
         usage_error("invalid value '0,5' for '--conf-threshold <CONF_THRESHOLD>': invalid float literal", kBench)},
        {{"bench-internal", "--model", "m", "--iou-threshold="}, 2,
         usage_error("invalid value '' for '--iou-threshold <IOU_THRESHOLD>': cannot parse float from empty string",
                     kBench)},
        {{"bench-internal", "--model", "m", "--provider", "coreml"}, 2,
         usage_error("invalid value 'coreml' for '--provider <PROVIDER>'" + providers, kBench)},
        {{"validate", "--provider", "CPU"}, 2,
         usage_error("invalid value 'CPU' for '--provider <PROVIDER>'" + providers, kValidate)},
        {{"system-info", "--provider", "coreml"}, 2,
         usage_error("invalid value 'coreml' for '--provider <PROVIDER>'" + providers,
                     "velmora-profiler system-info [OPTIONS]")},
        {{"validate", "--validation", "Off"}, 2,
         usage_error("invalid value 'Off' for '--validation <VALIDATION>'\n  [possible values: off, after, during]",
                     kValidate)},
        {{"validate", "-o"}, 2, usage_error("a value is required for '--output <OUTPUT>' but none was supplied", kValidate)},
        {{"validate", "--warmup", "1", "--warmup", "2"}, 2,
         usage_error("the argument '--warmup <WARMUP>' cannot be used multiple times", kValidate)},
        {{"validate", "--sahi=yes"}, 2,
         usage_error("unexpected value 'yes' for '--sahi' found; no more were expected", kValidate)},
        {{"validate", "--nope"}, 2, usage_error("unexpected argument '--nope' found", kValidate)},
        {{"login", "--images", "d"}, 2,
         usage_error("unexpected argument '--images' found", "velmora-profiler login [OPTIONS]")},
        {{"nosuch"}, 2, usage_error("unrecognized subcommand 'nosuch'", kTop)},
        {{"validate", "-m", "a.onnx", "-V"}, 2, usage_error("unexpected argument '-V' found", kValidate)},
        {{"--config", "a.toml", "validate", "--config", "b.toml"}, 2,
         usage_error("the argument '--config <CONFIG>' cannot be used multiple times", kValidate)},
    });
}

// Conflicts, requirements and positionals, each reported as a usage error with status 2.
TEST(CommandLine, RelationsBetweenOptions) {
    const std::string report_usage = "velmora-profiler report [OPTIONS] <TRACE_FILE>";
    const std::string publish_usage = "velmora-profiler publish [OPTIONS]";
    // Missing required arguments are listed one per line, indented by two spaces. `--session` on
    // publish conflicts with `--name`, and that conflict is reported instead of the other publish
    // arguments being missing. `--reprocess` and `--list-models` each pull in one required option.
    // The last case shows that a model bound through `ARTIFACT_NAME` counts as present for a
    // conflict, as `Matches::present` describes.
    run_cases({
        {{"report"}, 2, usage_error("the following required arguments were not provided:\n  <TRACE_FILE>", report_usage)},
        {{"report", "t.pftrace", "--yaml", "--json"}, 2,
         usage_error("the argument '--yaml' cannot be used with '--json'", report_usage)},
        {{"report", "a", "b"}, 2, usage_error("unexpected argument 'b' found", report_usage)},
        {{"publish", "--session", "v-1a2b", "--name", "x"}, 2,
         usage_error("the argument '--session <ID>' cannot be used with '--name <NAME>'", publish_usage)},
        {{"publish", "--training-session", "t-1", "--artifact", "best.onnx", "--name", "run1"}, 2,
         usage_error("the following required arguments were not provided:\n  --predictions <PATH>", publish_usage)},
        {{"publish"}, 2,
         usage_error("the following required arguments were not provided:\n  --training-session <ID>\n  --artifact "
                     "<NAME>\n  --name <NAME>\n  --predictions <PATH>",
                     publish_usage)},
        {{"bench-internal"}, 2, usage_error("the following required arguments were not provided:\n  --model <MODEL>", kBench)},
        {{"validate", "--reprocess"}, 2,
         usage_error("the following required arguments were not provided:\n  --session-id <SESSION_ID>", kValidate)},
        {{"validate", "--list-models"}, 2,
         usage_error("the following required arguments were not provided:\n  --training-session <TRAINING_SESSION>",
                     kValidate)},
        {{"validate", "--predictions", "p.parquet", "-t", "t-1"}, 2,
         usage_error("the argument '--predictions <FILE>' cannot be used with '--training-session <TRAINING_SESSION>'",
                     kValidate)},
        // The conflict also holds for a model that came from the environment.
        {{"validate", "--predictions", "p.parquet"}, 2,
         usage_error("the argument '--predictions <FILE>' cannot be used with '--model <MODEL>'", kValidate),
         {{"ARTIFACT_NAME", "best.onnx"}}},
    });
}

// These checks run after parsing succeeds, so they end with status 1 and an "Error: " line instead
// of a usage report; an error with a cause adds a "Caused by" chain with numbered entries.
TEST(CommandLine, ValidateChecksEndTheCommandWithTheirMessage) {
    // Builds the standard error text of a check without a cause chain.
    const auto error = [](const std::string& m) { return "Error: " + m + "\n"; };
    // The `--url` check looks at where the URL came from: given on the command line, before or
    // after the subcommand, it needs a token, and a token from the environment satisfies it. A URL
    // from the environment alone passes, which is why the parser records each value's source.
    run_cases({
        {{"validate", "--trace", "t.pftrace", "-m", "m.onnx", "--ground-truth", "gt.arrow"}, 1,
         error("--trace is only meaningful when re-validating an existing predictions file: pass --predictions "
               "<file> alongside it (a live run writes its own trace).")},
        {{"validate", "--predictions", "p.parquet"}, 1,
         error("--predictions requires a ground-truth source: pass --ground-truth <file> or --session-id <id>.")},
        {{"validate", "--validation", "during", "-t", "t-1", "-i", "imgs"}, 1,
         error("--validation during requires a ground-truth source: pass --ground-truth <file>, --session-id <id>, "
               "or --training-session <id>.")},
        {{"validate", "--validation", "after", "-m", "m.onnx"}, 1,
         error("--validation after requires a ground-truth source: pass --ground-truth <file>, --session-id <id>, "
               "or --training-session <id>.")},
        {{"validate"}, 1,
         error("--model cannot be combined with --session-id: a validation session defines the model to run. Drop "
               "--model to validate the session's model, or pass --model <path> alone (without a session) to "
               "validate a local model."),
         {{"VALIDATION_SESSION_ID", "v-1"}, {"ARTIFACT_NAME", "best.onnx"}}},
        {{"validate", "-t", "t-1", "-m", "./best.onnx"}, 1,
         error("--model must name a Studio artifact (e.g. `best.onnx`) when used with --training-session, not a "
               "local file path (`./best.onnx`). Pass --model <path> without --training-session to validate a local "
               "model.")},
        {{"validate", "-m", "a.onnx", "--max-image-size", "1920X1080"}, 1,
         error("Invalid --max-image-size format: expected WxH (e.g. 1920x1080), got '1920X1080'")},
        {{"validate", "-m", "a.onnx", "--max-image-size", "1920x1080x3"}, 1,
         error("Invalid --max-image-size format: expected WxH (e.g. 1920x1080), got '1920x1080x3'")},
        {{"validate", "-m", "a.onnx", "--max-image-size", "0x1080"}, 1, error("--max-image-size dimensions must be > 0")},
        {{"validate", "-m", "a.onnx", "--max-image-size", "abcx1080"}, 1,
         "Error: Invalid width in --max-image-size: 'abc'\n\nCaused by:\n    0: invalid digit found in string\n"},
        {{"validate", "-m", "a.onnx", "--max-image-size", "10x"}, 1,
         "Error: Invalid height in --max-image-size: ''\n\nCaused by:\n    0: cannot parse integer from empty string\n"},
        {{"--url", "http://127.0.0.1:9", "system-info"}, 1, error("--url requires --token (Studio bearer JWT)")},
        {{"system-info", "--url", "http://127.0.0.1:9"}, 1, error("--url requires --token (Studio bearer JWT)")},
        // A token from the environment is enough, and a URL from the environment alone is not refused.
        {{"--url", "http://127.0.0.1:9", "system-info"}, 0, "", {{"TOKEN", "jwt"}}},
        {{"system-info"}, 0, "", {{"URL", "http://127.0.0.1:9"}}},
    });
}

TEST(CommandLine, HelpAndVersion) {
    // Help and version go to standard output with status 0; an empty working directory runs the
    // program in place.
    auto version = run_program({{"--version"}, kCleanEnv, {}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmora-profiler 1.12.0\n");

    auto help = run_program({{"--help"}, kCleanEnv, {}});
    EXPECT_EQ(help.status, 0);
    // bench-internal is a hidden subcommand, so root help must not name it anywhere.
    EXPECT_EQ(help.out.find("bench-internal"), std::string::npos);
    EXPECT_TRUE(help.out.starts_with("On-target profiling agent for AI vision pipelines\n"));
    EXPECT_NE(help.out.find("  help         Print this message or the help of the given subcommand(s)\n"),
              std::string::npos);

    auto bench = run_program({{"bench-internal", "--help"}, kCleanEnv, {}});
    EXPECT_EQ(bench.status, 0);
    EXPECT_TRUE(bench.out.starts_with("Internal: headless inference benchmark (used by TUI)\n"));
    const auto model = bench.out.find("--model <MODEL>");
    const auto owner = bench.out.find("--output-owner <OUTPUT_OWNER>");
    ASSERT_NE(model, std::string::npos);
    // In bench-internal's help, its own options come before the profiling options, so
    // `--output-owner` appears after `--model`.
    EXPECT_GT(owner, model);  // its own options, then the profiling options

    // Secrets bound to the environment are named but never shown.
    auto login = run_program({{"login", "--help"}, {{"STUDIO_PASSWORD", "hunter2"}, {"STUDIO_SERVER", "srv-a"}}, {}});
    EXPECT_EQ(login.status, 0);
    EXPECT_EQ(login.out.find("hunter2"), std::string::npos);
    EXPECT_NE(login.out.find("[env: STUDIO_PASSWORD]"), std::string::npos);
    EXPECT_NE(login.out.find("[env: STUDIO_SERVER=srv-a]"), std::string::npos);
    // The short help (`-h`) follows the same rule for the top-level token and URL.
    auto token = run_program({{"-h"}, {{"TOKEN", "secret-jwt"}, {"URL", "http://u"}}, {}});
    EXPECT_EQ(token.out.find("secret-jwt"), std::string::npos);
    EXPECT_NE(token.out.find("[env: TOKEN]"), std::string::npos);
    EXPECT_NE(token.out.find("[env: URL=http://u]"), std::string::npos);

    // `help <subcommand>` prints that subcommand's long help, which holds text the short about
    // line does not.
    auto sub = run_program({{"help", "publish"}, kCleanEnv, {}});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("Intended for hosts that measured elsewhere"), std::string::npos);
}

// Compares, text by text, whether the program accepts a float with whether Python 3's `float()`
// accepts it, so the float reader's accepted forms stay in step with that reference.
TEST(CommandLine, FloatOptionsAcceptWhatDecimalFloatReadingAccepts) {
    // Python's float() is the reference, minus its extras (underscores, surrounding spaces).
    const std::vector<std::string> texts = {"inf", "Infinity", "-inf", "nan", "NaN", ".5", "1e-3", "1E+3", "5.",
                                            "+0.25", "0,5", "", "e5", ".", "0x10", "nan(1)", "1e", "--1", "1.2.3"};
    std::string script = "import sys\nfor t in sys.argv[1:]:\n    try:\n        float(t); print('ok')\n    except "
                         "ValueError:\n        print('bad')\n";
    // The script prints one line, 'ok' or 'bad', per argument, in argument order.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), texts.begin(), texts.end());
    std::string cmd;
    for (const auto& a : argv) {
        std::string quoted = "'";
        // Each argument is put in single quotes for the shell, with every embedded quote written
        // as '\'', so the script and the texts reach Python unchanged.
        for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        cmd += quoted + "' ";
    }
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string verdicts;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) verdicts += buf;
    ::pclose(pipe);
    std::vector<bool> python_ok;
    // Splits the output into lines, one verdict per text, in the same order as `texts`.
    for (std::size_t pos = 0; pos < verdicts.size();) {
        const auto nl = verdicts.find('\n', pos);
        python_ok.push_back(verdicts.substr(pos, nl - pos) == "ok");
        pos = nl + 1;
    }
    // A count mismatch means Python did not run as expected, and pairing verdicts with texts would
    // be meaningless.
    ASSERT_EQ(python_ok.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A value that parses gets past the parser: to the --trace check (status 1) when it lies in
        // the threshold range, to the range's usage error otherwise.
        auto result = run_program({{"validate", "--iou-threshold=" + texts[i], "--trace", "t"}, kCleanEnv, {}});
        // NaN and the infinities parse but fall outside the threshold range, so they show up as
        // the range error rather than as status 1; both outcomes count as accepted.
        const bool accepted =
            result.status == 1 || result.err.find("': must be a finite number from 0.0 to 1.0\n") != std::string::npos;
        EXPECT_EQ(accepted, python_ok[i]) << "'" << texts[i] << "': " << result.err;
    }
}

}  // namespace
}  // namespace velmora::cli

namespace velmora::cli {
namespace {

// A configuration file is read before any subcommand runs, so a missing or malformed file ends
// every command, including login and system-info, with status 1 and the cause chain.
TEST(CommandLine, ConfigurationErrorsEndEveryCommandWithTheChain) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-cli-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto missing = (dir / "missing.toml").string();
    const auto bad = (dir / "bad.toml").string();
    std::ofstream(bad) << "[validate]\nwarmup = 2.5\n";
    const std::string read_error = "Error: Failed to read config file: " + missing +
                                   "\n\nCaused by:\n    0: No such file or directory\n";
    const std::string parse_error =
        "Error: Failed to parse config file: " + bad +
        "\n\nCaused by:\n    0: TOML parse error at line 2, column 10: invalid type for `validate.warmup`: expected a "
        "non-negative integer, found float `2.5`\n";
    // `--config` is accepted in its short form, after a subcommand and in the `--config=` form.
    run_cases({
        {{"-c", missing}, 1, read_error},
        {{"-c", missing, "login"}, 1, read_error},
        {{"system-info", "--config", missing}, 1, read_error},
        {{"-c", bad, "bench-internal", "--model", "m.onnx"}, 1, parse_error},
        {{"--config=" + bad, "report", "t.pftrace"}, 1, parse_error},
    });
    // Removes the temporary directory with both configuration files once all cases have run.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::cli
