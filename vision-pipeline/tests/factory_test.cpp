/*
 * Tests how the inference factory picks a back-end for a model file and the helpers that feed it.
 * Covered are the extension-then-magic choice and the TensorRT magic probe, the default CPU slot
 * count, the once-only batch warning and the parsing of ara2 layer tables. The per-platform stage
 * depth defaults, the resolution of requested stage depths and the extension parser are tested
 * too. Every create_backend call is expected to fail, and its error message identifies which route
 * it took.
 */
#include "velmora/vision-pipeline/inference/factory.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/stage_depths.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(BackendFactory, ChoosesByExtensionThenMagic) {
    TempDir dir;
    // TensorRT files reach the engine, which stops at the shim named here.
    ::setenv("TRT_SHIM_PATH", "/nonexistent", 1);
    // Any case routed to TensorRT must fail with exactly this shim message, which is how the test
    // tells it apart from an unsupported format.
    const std::string trt = "failed to load TRT shim from TRT_SHIM_PATH=/nonexistent";
    struct Case {
        const char* name;
        const char* content;
        std::string error;
    };
    // An upper-case extension is not matched (model.ONNX is refused). A .plan file counts only
    // with the "ftrt" magic, while a file with no extension but that magic still goes to TensorRT.
    // A name that is only a leading dot has no extension, and .engine goes to TensorRT whatever
    // its bytes.
    const Case cases[] = {
        {"model.ONNX", "x", "Unsupported model format: ONNX"},
        {"model.plan", "ftrtxxxx", trt},
        {"other.plan", "nope", "Unsupported model format: plan"},
        {"model", "ftrt", trt},
        {"plain", "abc", "Unsupported model format: (no extension)"},
        {".hidden", "abcd", "Unsupported model format: (no extension)"},
        {"model.hef", "x", "HailoRT back-end not built in this configuration"},
        {"model.dvm", "x", "Ara240 back-end not built in this configuration"},
        {"model.engine", "x", trt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.content);
        // Each case writes its own file first, so the probe can read the content bytes that decide
        // the magic-based cases.
        auto engine = create_backend(dir / c.name, "", "cpu", 0, 1, false);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().display(), c.error);
    }
    ::unsetenv("TRT_SHIM_PATH");
    // A path that does not exist is reported as not found before its unknown extension .xyz is
    // considered.
    auto missing = create_backend("/nonexistent/model.xyz", "", "cpu", 0, 1, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Model file not found: /nonexistent/model.xyz");
}

TEST(BackendFactory, TensorRtMagicProbe) {
    TempDir dir;
    // Three bytes are one short of the four-byte magic, so b.bin must probe false.
    write_file(dir / "a.bin", "ftrt");
    write_file(dir / "b.bin", "ftr");
    write_file(dir / "c.trt", "");
    EXPECT_TRUE(is_tensorrt_engine(dir / "a.bin"));
    EXPECT_FALSE(is_tensorrt_engine(dir / "b.bin"));
    // The .trt extension alone is enough: an empty file still counts as an engine.
    EXPECT_TRUE(is_tensorrt_engine(dir / "c.trt"));
    // A missing file probes false instead of failing.
    EXPECT_FALSE(is_tensorrt_engine(dir / "missing"));
}

TEST(BackendFactory, CpuSlotFormula) {
    // Pairs of (cores, expected slots): one slot up to 16 cores, then rising (17→2, 32→3, 64→5),
    // with 96 and 128 cores both giving 8.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},  {1, 1},  {4, 1},  {8, 1},  {14, 1},  {16, 1},
                                                             {17, 2}, {24, 2}, {32, 3}, {64, 5}, {96, 8}, {128, 8}};
    for (auto [cores, slots] : cases) EXPECT_EQ(ort_cpu_default_slots(cores), slots) << cores;
}

TEST(BackendFactory, BatchWarningOncePerProcess) {
    log::ScopedCapture capture;
    TempDir dir;
    write_file(dir / "m.xyz", "x");
    // Two calls with a requested batch of 4 both fail on the unknown .xyz format, yet the batch
    // warning must be logged only once.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(create_backend(dir / "m.xyz", "", "cpu", 1, 4, false));
    int warnings = 0;
    for (const auto& e : capture->events()) {
        if (e.message && e.message->starts_with("batch_size > 1 is disabled in this release")) {
            ++warnings;
            EXPECT_EQ(*e.message, "batch_size > 1 is disabled in this release (requires HAL batch support not yet "
                                  "available); using 1");
            // The warning carries the requested batch and the allowed maximum as structured
            // fields, not only in its text.
            EXPECT_EQ(e.field("requested")->to_string(), "4");
            EXPECT_EQ(e.field("max")->to_string(), "1");
        }
    }
    EXPECT_EQ(warnings, 1);
}

TEST(BackendFactory, Ara2ComputeLayers) {
    // Input that isn't JSON, a missing or non-object ara2 entry, and rows without a share all
    // yield an empty table rather than an error.
    EXPECT_TRUE(ara2_compute_layers("{}").empty());
    EXPECT_TRUE(ara2_compute_layers("not json").empty());
    EXPECT_TRUE(ara2_compute_layers(R"({"ara2": []})").empty());
    EXPECT_TRUE(ara2_compute_layers(R"({"ara2": {"layers": [{"name": "a"}]}})").empty());  // no share
    // Rows can be objects or positional arrays [order, stage, name, type, share], and extra keys
    // such as "extra" are ignored. The result is sorted by order, so a and a2 (order 1) come
    // before b (2) and c (3).
    const auto rows = ara2_compute_layers(R"({"ara2": {"layers": [
        {"order": 3, "name": "c", "share": 0.5},
        {"order": 1, "stage": null, "name": "a", "type": "conv", "share": 0.25},
        [2, 7, "b", null, 0.125],
        {"order": 1, "name": "a2", "share": 0.125, "extra": true}]}})");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "a");
    // A null stage becomes an empty optional rather than 0.
    EXPECT_FALSE(rows[0].stage);
    EXPECT_EQ(rows[0].type, "conv");
    EXPECT_EQ(rows[1].name, "a2");  // equal keys keep their order
    EXPECT_EQ(rows[2].name, "b");
    EXPECT_EQ(rows[2].stage, 7u);
    EXPECT_EQ(rows[3].name, "c");
    EXPECT_DOUBLE_EQ(rows[3].share, 0.5);
}

TEST(StageDepths, PlatformDefaults) {
    struct Case {
        const char* soc;
        const char* path;
        const char* provider;
        StageDepthDefaults want;
    };
    // The provider comparison is case-sensitive ("CUDA" gets no defaults while "cuda" does), but
    // the extension is not (".HEF" matches on rpi5). Paths that are only ".onnx" or "onnx" have no
    // extension and get no defaults, and imx95 with a .hef has no rule either.
    const Case cases[] = {
        {"rpi5", "/m/model.HEF", "cpu", {std::nullopt, std::nullopt, 4, std::nullopt, std::nullopt}},
        {"imx95", "model.hef", "cpu", {}},
        {"x86_64", "model.onnx", "CUDA", {}},
        {"x86_64", "model.onnx", "cuda", {std::nullopt, 1, 4, std::nullopt, std::nullopt}},
        {"x86_64", ".onnx", "cuda", {}},
        {"x86_64", "onnx", "cuda", {}},
        {"imx95", "m.tflite", "", {std::nullopt, 1, 4, std::nullopt, std::nullopt}},
        {"imx95", "m.dvm", "", {std::nullopt, std::nullopt, 8, std::nullopt, std::nullopt}},
        {"orin-nano", "m.plan", "", {2, std::nullopt, 4, 2, std::nullopt}},
        {"macos", "m.onnx", "coreml-gpu", {std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.soc) + " " + c.path + " " + c.provider);
        EXPECT_EQ(classify_model_target(c.soc, c.path, c.provider), c.want);
    }
}

// Builds a request with only the core count and maximum inference depth set, leaving every
// per-stage depth to its default.
StageDepthRequest request(std::uint64_t cores, std::uint64_t max_depth) {
    StageDepthRequest r;
    r.cpu_cores = cores;
    r.max_inference_depth = max_depth;
    return r;
}

TEST(StageDepths, ResolvedDepths) {
    // With 0 cores and maximum depth 8 every stage is automatic, giving {1, 4, 2, 1, 1} with no
    // warning.
    auto auto_all = resolve_stage_depths(request(0, 8));
    EXPECT_EQ(auto_all.depths, (std::array<std::uint8_t, 5>{1, 4, 2, 1, 1}));
    EXPECT_FALSE(auto_all.warning);
    auto eight = resolve_stage_depths(request(8, 1));
    // Eight cores change the automatic depths: with maximum depth 1 the result is {4, 4, 1, 4, 2}.
    EXPECT_EQ(eight.depths, (std::array<std::uint8_t, 5>{4, 4, 1, 4, 2}));
    auto big_request = request(8, 8);
    // Out-of-range requests are clamped rather than refused: a capture depth of 300 comes out as 8
    // and a preprocess depth of 0 as 1.
    big_request.capture = 300;
    big_request.preprocess = 0;
    auto big = resolve_stage_depths(big_request);
    EXPECT_EQ(big.depths[0], 8);
    EXPECT_EQ(big.depths[1], 1);
    auto single_request = request(8, 8);
    single_request.preprocess = 6;
    // A single-bind input forces preprocess depth to 1 whatever was asked, and says so in a
    // warning.
    single_request.single_bind_input = true;
    auto single = resolve_stage_depths(single_request);
    EXPECT_EQ(single.depths[1], 1);
    ASSERT_TRUE(single.warning);
    EXPECT_TRUE(single.warning->starts_with("Effective preprocess concurrency is 1:"));
}

TEST(StageDepths, ModelExtension) {
    // Only the final name after the last slash counts. A leading dot does not start an extension,
    // a trailing slash leaves no name, and "x." gives an empty extension, which is distinct from
    // none.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a/model.onnx", "onnx"}, {"model.tar.gz", "gz"}, {".hidden", std::nullopt}, {"..", std::nullopt},
        {"noext", std::nullopt}, {"dir.d/", std::nullopt}, {"x.", ""}, {"a/.b.onnx", "onnx"}};
    for (const auto& [path, want] : cases) EXPECT_EQ(model_extension(path), want) << path;
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
