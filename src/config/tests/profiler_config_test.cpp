/*
 * Tests the configuration reader through both entry points: parse_profiler_config on inline text,
 * and load_profiler_config on files written to a per-process temporary directory. The cases cover
 * accepted values, refused types and ranges with their exact messages, and the context chains the
 * loader adds. They also check that syntax matches Python's tomllib, which runs as a subprocess
 * over fixture files. Each test that writes files removes its directory at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/profiler_config.hpp"

namespace velmora::config {
namespace {

// The process id in the directory name keeps concurrent runs apart; callers remove the directory
// through the returned path's parent.
std::filesystem::path write_temp(const std::string& name, const std::string& text) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(ProfilerConfig, NoPathIsTheEmptyConfiguration) {
    auto c = load_profiler_config(std::nullopt);
    ASSERT_TRUE(c);
    // No path means no sections at all, not empty ones.
    EXPECT_FALSE(c->validate || c->studio || c->output);
}

TEST(ProfilerConfig, ReadsTheValidateTable) {
    // Also shows that unknown keys and tables (unlisted, [extra]) are accepted and ignored while
    // the studio and output tables are still read.
    auto c = parse_profiler_config(
        "# run settings\n[validate]\nwarmup = 10\nconf_threshold = 0.25\niou_threshold = 1\noutput = \"/data/results\"\n"
        "delegate = \"/usr/lib/libvx_delegate.so\"\nunlisted = [1, 2]\n[studio]\nserver = \"any\"\n[output]\n"
        "format = \"yaml\"\n[extra]\nkey = { nested = true }\n",
        "run.toml");
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_TRUE(c->validate);
    EXPECT_EQ(c->validate->warmup, 10U);
    EXPECT_EQ(c->validate->conf_threshold, 0.25F);
    EXPECT_EQ(c->validate->iou_threshold, 1.0F);
    EXPECT_EQ(c->validate->output, "/data/results");
    EXPECT_EQ(c->validate->delegate, "/usr/lib/libvx_delegate.so");
    EXPECT_EQ(c->studio->server, "any");
    EXPECT_EQ(c->output->format, "yaml");

    // Empty text and a comment-only file both give no sections.
    for (const char* empty : {"", "# only a comment\n"}) {
        auto e = parse_profiler_config(empty, "e.toml");
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->validate || e->studio || e->output);
    }
}

TEST(ProfilerConfig, RefusesWrongTypesDuplicatesAndBadSyntax) {
    // Every refusal, whether from the reader or from the type checks, must carry a "line "
    // position. The oversized warmup is beyond TOML's 64-bit integer range.
    const char* bad[] = {
        "[validate]\nwarmup = 2.5\n",
        "[validate]\nwarmup = -1\n",
        "[validate]\nwarmup = 99999999999999999999\n",
        "[validate]\nconf_threshold = \"0.5\"\n",
        "[validate]\noutput = 3\n",
        "[studio]\nserver = 5\n",
        "[output]\nformat = true\n",
        "validate = 1\n",
        "[validate]\nwarmup = 1\nwarmup = 2\n",
        "[validate]\nwarmup = \n",
        "[extra]\nx = [1,\n",
    };
    for (const char* text : bad) {
        auto c = parse_profiler_config(text, "bad.toml");
        ASSERT_FALSE(c) << text;
        EXPECT_NE(c.error().display().find("line "), std::string::npos) << c.error().display();
    }
}

TEST(ProfilerConfig, ThresholdsMustBeFiniteAndWithinZeroToOne) {
    struct Case {
        std::string value;
        std::string found;  // empty: accepted
    };
    // In-range values are accepted, including the integers 0 and 1. The found text is how describe
    // prints the value, so 1e300 appears as 1e+300.
    const std::vector<Case> cases = {
        {"0", ""},          {"1", ""},           {"0.0", ""},         {"1.0", ""},          {"0.45", ""},
        {"2", "integer `2`"}, {"-1", "integer `-1`"}, {"1.5", "float `1.5`"}, {"-0.01", "float `-0.01`"},
        {"nan", "float `nan`"}, {"inf", "float `inf`"}, {"-inf", "float `-inf`"}, {"1e300", "float `1e+300`"},
    };
    for (const char* key : {"conf_threshold", "iou_threshold"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " = " + c.value);
            auto r = parse_profiler_config("[validate]\n" + std::string(key) + " = " + c.value + "\n", "run.toml");
            if (c.found.empty()) {
                EXPECT_TRUE(r) << r.error().display();
                continue;
            }
            ASSERT_FALSE(r);
            // The column is the key length plus 4, the value's one-based start after " = ".
            // "conf_threshold" has 14 characters, so its value is at column 18.
            EXPECT_EQ(r.error().display(),
                      "TOML parse error at line 2, column " + std::to_string(std::string(key).size() + 4) +
                          ": invalid value for `validate." + key + "`: expected a finite number from 0.0 to 1.0, found " +
                          c.found);
        }
    }
    // Through the loader the error names the file, its cause the key.
    const auto bad = write_temp("range.toml", "[validate]\nconf_threshold = 2\n");
    // Through the loader, the outer message names only the file, and the key appears in the root
    // cause.
    auto r = load_profiler_config(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to parse config file: " + bad.string());
    EXPECT_NE(r.error().root_cause().find("`validate.conf_threshold`"), std::string::npos) << r.error().root_cause();
    std::filesystem::remove_all(bad.parent_path());
}

TEST(ProfilerConfig, LoadErrorsNameTheFile) {
    // Relies on nothing existing at this name in the temporary directory.
    const auto missing = std::filesystem::temp_directory_path() / "velmora-no-such-config.toml";
    auto r = load_profiler_config(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to read config file: " + missing.string());
    // Two entries: the file context and the I/O error beneath it.
    EXPECT_EQ(r.error().chain().size(), 2U);

    // The lone non-ASCII byte makes the text invalid UTF-8, which the loader reports as a read
    // error rather than a parse error.
    const auto latin1 = write_temp("latin1.toml", "[studio]\nserver = \"caf\xe9\"\n");
    r = load_profiler_config(latin1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to read config file: " + latin1.string());

    const auto bad = write_temp("bad.toml", "[validate]\nwarmup = 2.5\n");
    r = load_profiler_config(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to parse config file: " + bad.string());
    // The cause keeps the reader's position.
    EXPECT_NE(r.error().root_cause().find("line 2"), std::string::npos) << r.error().root_cause();
    std::filesystem::remove_all(bad.parent_path());
}

}  // namespace
}  // namespace velmora::config

namespace velmora::config {
namespace {

// Python's tomllib is the reference for what is well-formed TOML; our reader must agree on syntax and
// on duplicate keys (types are checked on top, so every fixture here uses accepted types).
TEST(ProfilerConfig, SyntaxAgreesWithTomllib) {
    // Each fixture is judged both by tomllib and by this reader. They cover duplicate keys,
    // redefined tables, quoting styles, a broken header, dotted keys, a date, number forms,
    // trailing commas and a line without a key.
    const std::vector<std::string> fixtures = {
        "[validate]\nwarmup = 3\n",
        "[validate]\nwarmup = 3\nwarmup = 4\n",
        "[validate]\n[validate]\n",
        "[validate]\noutput = 'single quoted'\n",
        "[validate]\noutput = \"\"\"multi\nline\"\"\"\n",
        "[validate]\noutput = \"unterminated\n",
        "[validate\nwarmup = 1\n",
        "[extra]\na.b = 1\na.b = 2\n",
        "[extra]\nx = 1979-05-27T07:32:00Z\n",
        "[extra]\nx = 0x1F\ny = 1_000\nz = inf\n",
        "[extra]\nx = 01\n",
        "[extra]\nx = [1, 2,]\n",
        "[extra]\nx = {a = 1,}\n",
        "# comment only\n",
        "key = \"value\" # trailing comment\n[studio]\nserver = \"s\"\n",
        "= 1\n",
    };
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-toml-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The inline script prints one line per path, "ok" or "bad", in argument order, so output line
    // i answers fixture i.
    std::string cmd =
        "/usr/bin/python3 -c 'import sys,tomllib\nfor p in sys.argv[1:]:\n    try:\n        "
        "tomllib.load(open(p,\"rb\")); print(\"ok\")\n    except tomllib.TOMLDecodeError:\n        print(\"bad\")'";
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        const auto path = dir / (std::to_string(i) + ".toml");
        // Each file is closed at the end of this statement, before the script reads it.
        std::ofstream(path, std::ios::binary) << fixtures[i];
        cmd += " " + path.string();
    }
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<bool> python_ok;
    // A line equal to "ok\n" counts as accepted; any other line counts as refused, including one
    // split by the 63-character read limit.
    char buf[64];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) python_ok.push_back(std::string(buf) == "ok\n");
    // A non-zero status means the script itself failed, for example on an exception other than
    // TOMLDecodeError.
    ASSERT_EQ(::pclose(pipe), 0);
    // Guards the index pairing below by requiring one answer per fixture.
    ASSERT_EQ(python_ok.size(), fixtures.size());
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        EXPECT_EQ(parse_profiler_config(fixtures[i], "f.toml").has_value(), python_ok[i]) << fixtures[i];
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::config
