/*
 * Tests library discovery by running the discovery probe as a child shell command with a
 * controlled LD_LIBRARY_PATH and TFLITE_LIBRARY_PATH. The tests then compare its exit status and
 * printed lines. probe writes the child's stdout to a per-process temporary file and reads it
 * back. One test checks, for each directory layout, which library name wins and what is logged.
 * The other uses strace to list the versioned names the loader is asked to open and checks their
 * order.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_tflite_env.hpp"

namespace velmora::tflite_binding {
namespace {

// Shell exit status of the probe command and everything the probe printed to stdout.
struct ProbeResult {
    int status;
    std::string output;
};

/// Runs the discovery probe with LD_LIBRARY_PATH (and TFLITE_LIBRARY_PATH when given) from "/".
ProbeResult probe(const std::string& ld_path, const std::optional<std::string>& tflite_path = std::nullopt,
                  const std::string& prefix = "") {
    // The file is named by process id, so test processes running in parallel do not overwrite each
    // other's output.
    const auto out = std::filesystem::temp_directory_path() / ("velmora-probe-" + std::to_string(::getpid()));
    // env -u drops any inherited TFLITE_LIBRARY_PATH, so only a case that sets one sees it.
    std::string cmd = "cd / && env -u TFLITE_LIBRARY_PATH LD_LIBRARY_PATH=" + ld_path;
    if (tflite_path) cmd += " TFLITE_LIBRARY_PATH=" + *tflite_path;
    // prefix goes in front of the probe path so a caller can wrap the command; stderr is
    // discarded, leaving only the printed lines to compare.
    cmd += " " + prefix + TFLITE_DISCOVERY_PROBE + " > " + out.string() + " 2>/dev/null";
    const int status = fake_tflite::run(cmd);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(out);
    return {status, ss.str()};
}

TEST(Discovery, SearchOrderAndEvents) {
    const auto dir = fake_tflite::build_dir();
    struct Case {
        const char* name;
        std::string ld_path;
        std::optional<std::string> tflite_path;
        int status;
        std::string output;
    };
    const std::string full = fake_tflite::library("full");
    // In the first case both directories are searched and a versioned name still wins. In the last
    // case an unopenable TFLITE_LIBRARY_PATH ends discovery with its error, even though the full
    // directory is on LD_LIBRARY_PATH.
    const Case cases[] = {
        {"versioned names first, highest version", (dir / "versioned").string() + ":" + (dir / "full").string(),
         std::nullopt, 0, "log: Found TFLite library: libtensorflow-lite.so.2.14.0\npath: libtensorflow-lite.so.2.14.0\n"},
        {"C API name", (dir / "full").string(), std::nullopt, 0,
         "log: Found TFLite library: libtensorflowlite_c.so\npath: libtensorflowlite_c.so\n"},
        {"fallback name, no found event", (dir / "fallback").string(), std::nullopt, 0,
         "log: Trying fallback: libtensorflow-lite.so\npath: libtensorflow-lite.so\n"},
        {"versions outside the range are never tried", (dir / "untried").string(), std::nullopt, 1,
         "log: Trying fallback: libtensorflow-lite.so\nerror: library loading error: dlopen failed: "
         "libtensorflow-lite.so: cannot open shared object file: No such file or directory\n"},
        {"TFLITE_LIBRARY_PATH alone", (dir / "versioned").string(), full, 0,
         "log: TFLITE_LIBRARY_PATH=" + full + "\npath: " + std::filesystem::canonical(full).string() + "\n"},
        {"TFLITE_LIBRARY_PATH that does not open", (dir / "full").string(), std::string("/nope/libx.so"), 1,
         "log: TFLITE_LIBRARY_PATH=/nope/libx.so\nerror: library loading error: dlopen failed: /nope/libx.so: cannot "
         "open shared object file: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = probe(c.ld_path, c.tflite_path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST(Discovery, LoaderSeesNamesInOrder) {
    // The test is skipped, not failed, when strace cannot trace even a trivial command.
    if (fake_tflite::run("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
    const auto trace = std::filesystem::temp_directory_path() / ("velmora-strace-" + std::to_string(::getpid()));
    const auto dir = fake_tflite::build_dir() / "versioned";
    // LeakSanitizer cannot run under ptrace; the traced probe of a sanitizer build runs without it.
    const auto r = probe(dir.string(), std::nullopt,
                         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -e trace=openat -o " +
                             trace.string() + " ");
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(trace);
    std::vector<std::string> tried;
    for (std::string line; std::getline(in, line);) {
        // Each openat line naming a versioned file in dir yields the file name between the
        // directory prefix and the closing quote.
        const auto at = line.find(dir.string() + "/libtensorflow-lite.so.");
        if (at == std::string::npos) continue;
        const auto end = line.find('"', at);
        tried.push_back(line.substr(at + dir.string().size() + 1, end - at - dir.string().size() - 1));
    }
    std::filesystem::remove(trace);
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried.front(), "libtensorflow-lite.so.2.49.9");
    EXPECT_EQ(tried.back(), "libtensorflow-lite.so.2.14.0");
    // Everything from 2.49.9 down to 2.14.0 was asked for, in order, and nothing after it.
    EXPECT_EQ(tried.size(), (49u - 14u) * 10u + 10u);
    EXPECT_EQ(tried[1], "libtensorflow-lite.so.2.49.8");
}

}  // namespace
}  // namespace velmora::tflite_binding
