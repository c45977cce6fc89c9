/*
 * Unit-tests the pure helpers behind loading ONNX Runtime: file-name filters, the order in which
 * candidate libraries are probed, provider-name parsing, default thread counts and environment
 * parsing, and turning declared shapes into concrete ones. The probe is passed in as a function,
 * so no library is ever opened here.
 */
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_util.hpp"
#include "velmora/vision-pipeline/inference/ort_backend.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

using testing::TempDir;
using testing::write_file;

// A venv file counts when it is libonnxruntime.so, with or without a dot-suffix. A versioned name
// needs that suffix, and the provider plugin names shown do not match either filter.
TEST(OrtDiscovery, NameFilters) {
    EXPECT_TRUE(is_venv_onnxruntime_name("libonnxruntime.so.1.19.0"));
    EXPECT_TRUE(is_venv_onnxruntime_name("libonnxruntime.so"));
    EXPECT_FALSE(is_venv_onnxruntime_name("libonnxruntime_providers_cuda.so"));
    EXPECT_FALSE(is_venv_onnxruntime_name("libonnxruntime.so_providers_x"));
    EXPECT_TRUE(is_versioned_onnxruntime_name("libonnxruntime.so.1.19.0"));
    EXPECT_FALSE(is_versioned_onnxruntime_name("libonnxruntime.so"));
    EXPECT_FALSE(is_versioned_onnxruntime_name("libonnxruntime_providers_cuda.so"));
}

// Candidates are probed in three groups. First come runtime files from the venv's onnxruntime/capi
// directory, sorted by name, so 1.20.0 precedes 1.20.1 even though it was written last. Then come
// the listed library names, then versioned files in each system directory. The missing directory
// and the unversioned libonnxruntime.so add no candidate.
TEST(OrtDiscovery, SearchOrderAndSearchedLines) {
    TempDir root;
    const auto capi = root / "venv/lib/python3.11/site-packages/onnxruntime/capi";
    std::filesystem::create_directories(capi);
    for (const char* f : {"libonnxruntime.so.1.20.1", "libonnxruntime_providers_shared.so", "libonnxruntime.so.1.20.0"}) {
        write_file(capi / f, "");
    }
    std::filesystem::create_directories(root / "venv/lib/py");  // too short a name: not a python dir
    const auto sys1 = root / "sys1";
    std::filesystem::create_directories(sys1);
    write_file(sys1 / "libonnxruntime.so.1.17.1", "");
    write_file(sys1 / "libonnxruntime.so", "");

    OrtSearchPaths paths{root / "venv", {"libonnxruntime.so.1", "libonnxruntime.so"}, {root / "missing", sys1}};
    std::vector<std::string> probed;
    // Builds a probe that records every candidate and succeeds only on good. An empty good never
    // matches, so every probe fails.
    auto fail_all_but = [&](std::string good) {
        return [&probed, good](const std::string& c) -> std::optional<std::string> {
            probed.push_back(c);
            if (c == good) return std::nullopt;
            return std::string("cannot open");
        };
    };
    auto found = search_onnxruntime_candidates(paths, fail_all_but((sys1 / "libonnxruntime.so.1.17.1").string()));
    ASSERT_TRUE(found.chosen);
    EXPECT_EQ(*found.chosen, (sys1 / "libonnxruntime.so.1.17.1").string());
    EXPECT_EQ(probed, (std::vector<std::string>{(capi / "libonnxruntime.so.1.20.0").string(),
                                                (capi / "libonnxruntime.so.1.20.1").string(), "libonnxruntime.so.1",
                                                "libonnxruntime.so", (sys1 / "libonnxruntime.so.1.17.1").string()}));
    // Searching stops at the first success, so four failed probes give four searched lines, each
    // indented two spaces and ending with the probe's reason.
    ASSERT_EQ(found.searched.size(), 4u);
    EXPECT_EQ(found.searched[2], "  libonnxruntime.so.1: cannot open");

    probed.clear();
    auto none = search_onnxruntime_candidates(paths, fail_all_but(""));
    EXPECT_FALSE(none.chosen);
    // With every probe failing, all five candidates get a line.
    EXPECT_EQ(none.searched.size(), 5u);
    EXPECT_EQ(ort_library_not_found_message({"  a: x", "  b: y"}),
              "ONNX Runtime library not found. Searched:\n  a: x\n  b: y\nInstall libonnxruntime or set ORT_DYLIB_PATH "
              "to the library path.");
}

// Names match exactly and only in lower case. Bare coreml gets its own refusal, while any other
// unknown name gets a message listing the supported ones.
TEST(OrtConstruction, ProviderNames) {
    const std::pair<const char*, OrtProvider> ok[] = {{"cpu", OrtProvider::Cpu},
                                                      {"coreml-cpu", OrtProvider::CoreMlCpu},
                                                      {"coreml-gpu", OrtProvider::CoreMlGpu},
                                                      {"coreml-ane", OrtProvider::CoreMlAne},
                                                      {"cuda", OrtProvider::Cuda}};
    for (auto [text, p] : ok) EXPECT_EQ(parse_ort_provider(text).value(), p) << text;
    EXPECT_TRUE(parse_ort_provider("coreml").error().display().starts_with("'coreml' is no longer accepted \u2014 pick"));
    for (const char* bad : {"CPU", "Cuda", "", "tensorrt"}) {
        EXPECT_EQ(parse_ort_provider(bad).error().display(),
                  "Unknown ORT execution provider '" + std::string(bad) +
                      "'. Supported: cpu, coreml-cpu, coreml-gpu, coreml-ane, cuda.");
    }
}

// The default intra-op count shrinks as slots grow: 8 cores give 7 threads for one slot and 3 for
// two, and a single core still gets one thread.
TEST(OrtConstruction, ThreadCounts) {
    EXPECT_EQ(ort_default_intra_threads(8, 1), 7u);
    EXPECT_EQ(ort_default_intra_threads(8, 2), 3u);
    EXPECT_EQ(ort_default_intra_threads(1, 1), 1u);
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {" 4 ", 4}, {"+4", 4}, {"0", 0}, {"-1", std::nullopt}, {"4x", std::nullopt}, {"", std::nullopt}};
    // ort_env_usize trims spaces, takes a leading +, and accepts 0. It answers nullopt for a
    // negative value, trailing junk, an empty value or an unset variable.
    for (auto [value, want] : cases) {
        ::setenv("VP_TEST_ORT_THREADS", value, 1);
        EXPECT_EQ(ort_env_usize("VP_TEST_ORT_THREADS"), want) << '"' << value << '"';
    }
    ::unsetenv("VP_TEST_ORT_THREADS");
    EXPECT_EQ(ort_env_usize("VP_TEST_ORT_THREADS"), std::nullopt);
}

// Only index 0 may be dynamic, and -1 or 0 there becomes 1. A rank-0 shape stays empty. A dynamic
// later dimension gives an error naming the tensor kind, its name, the index and the declared
// shape.
TEST(OrtConstruction, ConcreteShapes) {
    EXPECT_EQ(ort_concrete_shape(std::vector<std::int64_t>{-1, 3, 640, 640}, "Input", "x").value(),
              (std::vector<std::uint64_t>{1, 3, 640, 640}));
    EXPECT_EQ(ort_concrete_shape(std::vector<std::int64_t>{0, 3, 640, 640}, "Input", "x").value(),
              (std::vector<std::uint64_t>{1, 3, 640, 640}));
    EXPECT_EQ(ort_concrete_shape(std::vector<std::int64_t>{4, 2}, "Input", "x").value(), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_TRUE(ort_concrete_shape(std::vector<std::int64_t>{}, "Input", "x").value().empty());
    EXPECT_EQ(ort_concrete_shape(std::vector<std::int64_t>{1, 3, -1, -1}, "Output", "y").error().display(),
              "Output tensor 'y' has dynamic dimension at index 2 (shape=[1, 3, -1, -1]). Only the batch dimension (index "
              "0) may be dynamic; non-batch dims must be frozen at export time.");
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
