// `validate` without a Studio session, run as the program: a local model scored after the run and
// while it runs, then its predictions re-scored from the files it left, all three giving the same
// accuracy sections; the refused combinations with their exact texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using app::testing::read_all;
using app::testing::run_program;

// A top-level section of a YAML document: its key line and every indented line after it.
std::string yaml_section(const std::string& text, const std::string& key) {
    // A non-empty line starting with neither a space nor '-' is a top-level key and switches the
    // section on or off. Indented lines, list items at column 0 and empty lines keep the current
    // state. Example: for "detection" in "detection:\n  a: 1\ndeployment:\n" the result is
    // "detection:\n  a: 1\n".
    std::istringstream in(text);
    std::string out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ' && line[0] != '-') inside = line == key + ":";
        if (inside) out += line + "\n";
    }
    return out;
}

// Trailing newlines are skipped first, so "a\nb\n\n" gives "b"; text that is empty or only
// newlines gives "".
std::string last_line(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class ValidateLocal : public app::testing::SampleSuite<"velmora-validate-local-", 3> {
  protected:
    static fs::path sample() { return *dir_ / "sample"; }
    // Prepends the subcommand, turns colour off so texts compare exactly, and removes
    // VELMORA_OUTPUT_OWNER from the environment.
    static app::testing::ProgramResult validate(std::vector<std::string> args) {
        args.insert(args.begin(), "validate");
        return run_program({args, {{"NO_COLOR", "1"}, {"VELMORA_OUTPUT_OWNER", std::nullopt}}, *dir_});
    }
    // The arguments of a local model run over the sample's images and ground truth, writing to the
    // given output directory.
    static std::vector<std::string> model_args(const fs::path& out) {
        return {"-m", (sample() / "model.onnx").string(), "--images", (sample() / "images").string(),
                "--ground-truth", (sample() / "ground_truth.parquet").string(), "-o", out.string()};
    }
};

// The rescored run reads the predictions and trace left by the "after" run, so the runs must stay
// in this order.
TEST_F(ValidateLocal, AfterDuringAndRescoredPredictionsGiveTheSameAccuracySections) {
    const auto after = *dir_ / "after";
    const auto during = *dir_ / "during";
    const auto rescored = *dir_ / "rescored";
    auto during_args = model_args(during);
    during_args.insert(during_args.end(), {"--validation", "during"});
    const std::vector<std::pair<fs::path, std::vector<std::string>>> runs{
        {after, model_args(after)},
        {during, during_args},
        {rescored,
         {"--predictions", (after / "predictions.parquet").string(), "--ground-truth",
          (sample() / "ground_truth.parquet").string(), "--trace", (after / "trace.pftrace").string(), "-o",
          rescored.string()}},
    };
    std::vector<std::string> documents;
    for (const auto& [out, args] : runs) {
        SCOPED_TRACE(out.filename().string());
        const auto result = validate(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("Validation metrics written to " + (out / "metrics.yaml").string() + "\n"),
                  std::string::npos);
        // The sample holds 22 images, and each run must report all of them.
        EXPECT_NE(result.out.find("  Validation Summary (22 images)\n"), std::string::npos) << result.out;
        EXPECT_EQ(last_line(result.out), "Finalizing trace file...");
        EXPECT_TRUE(fs::is_regular_file(out / "trace.pftrace"));
        documents.push_back(read_all(out / "metrics.yaml"));
    }
    EXPECT_TRUE(fs::is_regular_file(after / "predictions.parquet"));
    EXPECT_TRUE(fs::is_regular_file(during / "predictions.parquet"));
    // Only the detection and deployment sections are compared; documents[0] is the "after" run and
    // serves as the reference.
    for (const char* key : {"detection", "deployment"}) {
        SCOPED_TRACE(key);
        const auto reference = yaml_section(documents[0], key);
        // Fails for an empty section, where both sides are npos, and for a bare key line, whose
        // only newline is its last character.
        EXPECT_NE(reference.find('\n'), reference.size() - 1) << "section missing or empty";
        EXPECT_EQ(yaml_section(documents[1], key), reference);
        EXPECT_EQ(yaml_section(documents[2], key), reference);
    }
}

// The trace path is spelled with "/./", so it is refused as the output trace even though its text
// differs; the existing trace must stay byte-for-byte unchanged.
TEST_F(ValidateLocal, AnInputTraceThatIsTheOutputTraceIsRefusedAndKept) {
    const auto out = *dir_ / "own-trace";
    ASSERT_EQ(validate(model_args(out)).status, 0);
    const auto before = read_all(out / "trace.pftrace");
    // A real trace of some size, so the unchanged comparison below proves something.
    ASSERT_GT(before.size(), 1000U);
    const auto trace = (out / "." / "trace.pftrace").string();
    const auto result = validate({"--predictions", (out / "predictions.parquet").string(), "--ground-truth",
                                  (sample() / "ground_truth.parquet").string(), "--trace", trace, "-o",
                                  out.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: --trace " + trace +
                              " is the trace this run writes into its output directory and would be overwritten "
                              "before it is read: copy it elsewhere, or pass another --output directory\n");
    EXPECT_EQ(read_all(out / "trace.pftrace"), before);
}

// Each refused combination must end stderr with its exact text and leave no predictions file in
// the output directory.
TEST_F(ValidateLocal, RefusedCombinationsEndWithTheirTexts) {
    const auto model = (sample() / "model.onnx").string();
    const auto images = (sample() / "images").string();
    const auto truth = (sample() / "ground_truth.parquet").string();
    const auto out = (*dir_ / "refused").string();
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--session-id", "v-1f", "--model", "m.onnx"},
         "--model cannot be combined with --session-id: a validation session defines the model to run. Drop "
         "--model to validate the session's model, or pass --model <path> alone (without a session) to validate a "
         "local model."},
        {{}, "Provide one of: --session-id, --training-session, or --model"},
        {{"-m", model, "--images", images, "--validation", "after"},
         "--validation after requires a ground-truth source: pass --ground-truth <file>, --session-id <id>, or "
         "--training-session <id>."},
        {{"-m", model, "--images", images, "--ground-truth", out + "/none.parquet"},
         "--ground-truth file not found: " + out + "/none.parquet"},
        {{"--predictions", out + "/none.parquet", "--ground-truth", truth},
         "--predictions file not found: " + out + "/none.parquet"},
        {{"--predictions", truth, "--ground-truth", truth, "--trace", out + "/none.pftrace"},
         "--trace file not found: " + out + "/none.pftrace"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"-o", out});
        // Labels the case by its first two arguments, or as "no source" when only "-o" and the
        // directory were added.
        SCOPED_TRACE(args.size() > 2 ? args[0] + " " + args[1] : std::string("no source"));
        const auto result = validate(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(last_line(result.err), "Error: " + c.error) << result.err;
        EXPECT_FALSE(fs::exists(fs::path(out) / "predictions.parquet"));
    }
}

}  // namespace
}  // namespace velmora::studio
