/*
 * Runs the ONNX Runtime inference backend end to end against small models. A suite fixture runs
 * onnx_fixtures.py once to build the models and their input and reference output files, all listed
 * in index.json. Each test skips when the runtime library is missing or the script failed. Tests
 * create a backend with create_backend, write raw bytes into a slot input, run it with invoke or
 * with submit and wait, and compare the output floats with the stored ones. ORT_DYLIB_PATH is read
 * only once per process, so the library-path tests rerun this binary as a child and read back one
 * printed line.
 */
#include "velmora/vision-pipeline/inference/ort_backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

// ONNX Runtime keeps a few bytes of its process-wide environment until exit (its own allocation in
// CreateEnv); sanitizer builds should not report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace velmora::vision_pipeline::inference {
namespace {

using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

/// Builds the python3-onnx fixtures once for the whole suite.
class OrtEngine : public ::testing::Test {
protected:
    // Returning early leaves index_ null, and SetUp turns that into a skip for every test. dir_
    // exists before the script runs, and TearDownTestSuite frees it whether or not the script
    // succeeded.
    static void SetUpTestSuite() {
        if (!find_onnxruntime_library()) return;
        dir_ = new TempDir();
        int status = 0;
        const std::string script = shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/onnx_fixtures.py");
        // The script's output, stderr included, is thrown away; only its exit status decides
        // whether index.json is read.
        run_command("/usr/bin/python3 " + script + " models " + shell_quote(dir_->path().string()) + " 2>&1", &status);
        if (status != 0) return;
        std::ifstream in(dir_->path() / "index.json");
        index_ = nlohmann::json::parse(in);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (auto found = find_onnxruntime_library(); !found) {
            GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh): " << found.error().display();
        }
        if (index_.is_null()) GTEST_SKIP() << "python3-onnx could not build the fixtures (scripts/setup.sh)";
    }
    // An index entry is either a bare model path or an object whose "model" member holds the path.
    // "yolo" uses the object form because it also carries metadata and test cases.
    static std::string model(const char* key) {
        const auto& v = index_[key];
        return v.is_string() ? v.get<std::string>() : v["model"].get<std::string>();
    }
    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. On failure it returns null, so the caller's ASSERT_TRUE ends the test.
    static std::unique_ptr<InferenceBackend> load(const char* key, std::uint64_t slots = 1) {
        // Every call here has the same shape: the model path, an empty string, provider "cpu", the
        // slot count, 1, and false. The profiling test passes true as the last argument to get a
        // profile file.
        auto engine = create_backend(model(key), "", "cpu", slots, 1, false);
        EXPECT_TRUE(engine) << (engine ? "" : engine.error().format_chain());
        return engine ? std::move(*engine) : nullptr;
    }

    static inline TempDir* dir_ = nullptr;
    static inline nlohmann::json index_;
};

// Writes raw bytes into a tensor through a writable mapping, and the sizes must match exactly. An
// ASSERT failure here returns only from this helper; the calling test carries on.
void fill(ByteTensor& t, const std::vector<std::uint8_t>& bytes) {
    auto map = t.map_mut();
    ASSERT_TRUE(map);
    auto dst = map->as_mut_slice();
    ASSERT_EQ(dst.size(), bytes.size());
    std::memcpy(dst.data(), bytes.data(), bytes.size());
}

// Reads a tensor's bytes as 4-byte floats. memcpy avoids assuming alignment, and any trailing
// bytes short of a whole float are dropped.
std::vector<float> floats_of(ByteTensor& t) {
    auto map = t.map_read();
    EXPECT_TRUE(map);
    auto bytes = map->as_slice();
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!(std::fabs(got[i] - want[i]) <= tol * (1.0f + std::fabs(want[i])))) ++bad;
    }
    EXPECT_EQ(bad, 0u) << "of " << got.size() << " values";
}

TEST_F(OrtEngine, YoloModelLoadsIntrospectsAndMatchesNumpy) {
    // Collects the log messages emitted while it lives; they are checked for exact entries at the
    // end of the test.
    log::ScopedCapture capture;
    auto engine = load("yolo");
    ASSERT_TRUE(engine);
    const BackendInfo& info = engine->info();
    EXPECT_EQ(info.labels, (std::vector<std::string>{"person", "car", "bus"}));
    EXPECT_EQ(info.metadata, index_["yolo"]["metadata"].get<std::string>());
    EXPECT_EQ(info.name, "yolo_tiny");
    EXPECT_EQ(info.metadata_source, MetadataSource::Onnx);

    ASSERT_EQ(engine->num_inputs(), 1u);
    ASSERT_EQ(engine->num_outputs(), 1u);
    EXPECT_EQ(std::vector(engine->input_shape(0).begin(), engine->input_shape(0).end()),
              (std::vector<std::uint64_t>{1, 3, 8, 8}));
    EXPECT_EQ(engine->input_dtype(0), ElementType::F32);
    EXPECT_EQ(engine->input_pixel_format(0), PixelFormat::PlanarRgb);
    EXPECT_EQ(engine->input_element_count(0), 192u);
    EXPECT_EQ(engine->input(0).byte_size(), 192u * 4);
    // The output of 1 x 84 x 64 holds 5376 floats (21504 bytes), and that is what floats_of reads
    // back for each case.
    EXPECT_EQ(std::vector(engine->output_shape(0).begin(), engine->output_shape(0).end()),
              (std::vector<std::uint64_t>{1, 84, 64}));
    EXPECT_EQ(engine->output_dtype(0), ElementType::F32);
    EXPECT_FALSE(engine->output_quantization(0));
    EXPECT_EQ(std::vector<std::string>(engine->phase_names().begin(), engine->phase_names().end()),
              (std::vector<std::string>{"bind", "compute", "extract"}));
    EXPECT_EQ(engine->timing_basis(), "host-isolated");
    EXPECT_EQ(engine->trace_track(), "ort");
    EXPECT_EQ(engine->max_inference_depth(), 8u);
    EXPECT_EQ(engine->num_slots(), 1u);
    EXPECT_FALSE(engine->input_zero_copy());
    EXPECT_EQ(engine->export_output_views(0).error().display(), "engine does not support zero-copy output views");

    for (const auto& c : index_["yolo"]["cases"]) {
        fill(engine->slot_input(0, 0), read_file(dir_->path() / c["input"].get<std::string>()));
        // invoke returns one entry per phase, so there are three here, matching bind, compute and
        // extract.
        auto phases = engine->invoke();
        ASSERT_TRUE(phases) << phases.error().format_chain();
        EXPECT_EQ(phases->size(), 3u);
        expect_close(floats_of(engine->slot_output(0, 0)), floats_of(read_file(dir_->path() / c["output"].get<std::string>())));
        // Phase start times come back in phase order, so they never decrease. Once taken, they are
        // gone until the next run.
        const auto starts = engine->take_phase_starts(0);
        ASSERT_TRUE(starts);
        EXPECT_LE((*starts)[0], (*starts)[1]);
        EXPECT_LE((*starts)[1], (*starts)[2]);
        EXPECT_FALSE(engine->take_phase_starts(0));  // handed over once
    }
    // std::find needs exact equality, so each listed text must be a whole log message, not a
    // prefix of one.
    const auto messages = capture->messages();
    for (const char* m : {"ORT session thread budget", "Input tensor", "Output tensor", "Loaded class labels",
                          "Loaded velmora decoder configuration from ONNX metadata", "ORT engine loaded"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
    }
}

// Runs the script in its testdata mode into a separate directory. Fewer than three models means
// the packaged test data is absent. Outputs are compared at the looser tolerance of 1e-4, and each
// output shape must equal the stored one.
TEST_F(OrtEngine, DebianTestModelsMatchTheirStoredOutputs) {
    TempDir out;
    int status = 0;
    run_command("/usr/bin/python3 " + shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/onnx_fixtures.py") + " testdata " +
                    shell_quote(out.path().string()),
                &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(out / "index.json");
    const auto index = nlohmann::json::parse(in);
    ASSERT_GE(index["models"].size(), 3u) << "libonnx-testdata is not installed (scripts/setup.sh)";
    for (const auto& m : index["models"]) {
        SCOPED_TRACE(m["name"].get<std::string>());
        auto engine = create_backend(m["model"].get<std::string>(), "", "cpu", 1, 1, false);
        ASSERT_TRUE(engine) << engine.error().format_chain();
        fill((*engine)->slot_input(0, 0), read_file(out / m["input"].get<std::string>()));
        auto phases = (*engine)->invoke();
        ASSERT_TRUE(phases) << phases.error().format_chain();
        const auto shape = (*engine)->output_shape(0);
        EXPECT_EQ(std::vector<std::uint64_t>(shape.begin(), shape.end()), m["output_shape"].get<std::vector<std::uint64_t>>());
        expect_close(floats_of((*engine)->slot_output(0, 0)), floats_of(read_file(out / m["output"].get<std::string>())), 1e-4f);
    }
}

// Two slots run two different inputs on separate worker threads. Slot s gets case s and is
// compared with that case's own reference, which shows the runs did not mix. Both submits come
// before either wait, so the runs can overlap.
TEST_F(OrtEngine, SlotsRunIndependentlyOnNamedWorkers) {
    auto engine = load("yolo", 2);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->num_slots(), 2u);
    EXPECT_EQ(engine->preferred_buffer_sets(), 2u);
    const auto& cases = index_["yolo"]["cases"];
    for (std::size_t s = 0; s < 2; ++s) fill(engine->slot_input(s, 0), read_file(dir_->path() / cases[s]["input"].get<std::string>()));
    ASSERT_TRUE(engine->submit(0));
    ASSERT_TRUE(engine->submit(1));
    ASSERT_TRUE(engine->wait(0));
    ASSERT_TRUE(engine->wait(1));
    for (std::size_t s = 0; s < 2; ++s) {
        expect_close(floats_of(engine->slot_output(s, 0)), floats_of(read_file(dir_->path() / cases[s]["output"].get<std::string>())));
    }
    // Each thread of this process exposes its OS name in /proc/<pid>/task/<tid>/comm, and the
    // shell glob joins them all into one string.
    std::string names = run_command("cat /proc/" + std::to_string(::getpid()) + "/task/*/comm");
    EXPECT_NE(names.find("ort-slot-0"), std::string::npos) << names;
    EXPECT_NE(names.find("ort-slot-1"), std::string::npos) << names;

    // Slot indices must be below num_slots, and the error names both the call and the slot count.
    EXPECT_EQ(engine->submit(2).error().display(), "ORT submit: slot 2 out of range (slots=2)");
    EXPECT_EQ(engine->wait(2).error().display(), "ORT wait: slot 2 out of range (slots=2)");

    // Dropping the engine with runs in flight waits for them and ends every worker.
    ASSERT_TRUE(engine->submit(0));
    ASSERT_TRUE(engine->submit(1));
    engine.reset();
    names = run_command("cat /proc/" + std::to_string(::getpid()) + "/task/*/comm");
    EXPECT_EQ(names.find("ort-slot-"), std::string::npos) << names;
}

// Checks that the input shape, element types and input byte size follow each model's declarations.
// A dynamic batch dimension reads as 1, and the bool model is seen as U8 on both sides. For
// example, u8_identity has 1 x 2 x 2 x 3 = 12 one-byte elements.
TEST_F(OrtEngine, ElementTypesAndShapes) {
    struct Case {
        const char* key;
        std::vector<std::uint64_t> input_shape;
        ElementType input;
        ElementType output;
    };
    const Case cases[] = {
        {"dynamic_batch", {1, 3, 4, 4}, ElementType::F32, ElementType::F32},
        {"u8_identity", {1, 2, 2, 3}, ElementType::U8, ElementType::U8},
        {"f16_identity", {1, 1, 2, 2}, ElementType::F16, ElementType::F16},
        {"bool_scalar", {}, ElementType::U8, ElementType::U8},
        {"int64_output", {1, 1, 2, 2}, ElementType::F32, ElementType::I64},
        {"int32_input", {1, 1, 2, 2}, ElementType::I32, ElementType::F32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto engine = load(c.key);
        ASSERT_TRUE(engine);
        EXPECT_EQ(std::vector(engine->input_shape(0).begin(), engine->input_shape(0).end()), c.input_shape);
        EXPECT_EQ(engine->input_dtype(0), c.input);
        EXPECT_EQ(engine->output_dtype(0), c.output);
        EXPECT_EQ(engine->input(0).byte_size(), shape_element_count(c.input_shape) * tensor::element_size(c.input));
    }
}

// Identity models must return their input byte for byte, whatever the element type.
TEST_F(OrtEngine, IdentityRunsCopyEveryElementType) {
    for (const char* key : {"u8_identity", "f16_identity", "dynamic_batch"}) {
        SCOPED_TRACE(key);
        auto engine = load(key);
        ASSERT_TRUE(engine);
        ByteTensor& in = engine->slot_input(0, 0);
        std::vector<std::uint8_t> bytes(in.byte_size());
        // (i * 37 + 11) & 0x3f gives 11, 48, 21 for i = 0, 1, 2. Keeping every byte below 0x40
        // means no byte pair forms an f16 infinity or NaN.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0x3f);
        fill(in, bytes);
        auto phases = engine->invoke();
        ASSERT_TRUE(phases) << phases.error().format_chain();
        auto map = engine->slot_output(0, 0).map_read();
        ASSERT_TRUE(map);
        EXPECT_EQ(std::vector<std::uint8_t>(map->as_slice().begin(), map->as_slice().end()), bytes);
    }
}

// Models the backend cannot run must fail each invoke with the same error. display shows the outer
// context and root_cause the innermost one, and no phase starts are recorded.
TEST_F(OrtEngine, RunFailuresLeaveTheWorkerServing) {
    struct Case {
        const char* key;
        std::string display;
        std::string root;
    };
    const Case cases[] = {
        {"int64_output", "Failed to set up CPU-staging output IO binding", "Unsupported output dtype for bind_output: I64"},
        {"int32_input", "Unsupported input dtype for ORT: I32", "Unsupported input dtype for ORT: I32"},
        {"bool_scalar", "CPU-staging input requires a 4-D input shape; got []", "CPU-staging input requires a 4-D input shape; got []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto engine = load(c.key);
        ASSERT_TRUE(engine);
        // The second attempt shows that a failed run leaves the worker able to answer again, with
        // an identical error.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = engine->invoke();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.display);
            EXPECT_EQ(r.error().root_cause(), c.root);
            EXPECT_FALSE(engine->take_phase_starts(0));
        }
    }
}

// Covers errors create_backend returns before any run: a non-batch dynamic dimension, a provider
// whose plugin is absent, a retired provider name, and a file that is not a model. For the bad
// file, only the message prefix up to the colon is fixed.
TEST_F(OrtEngine, ConstructionErrors) {
    auto dynamic = create_backend(model("dynamic_hw"), "", "cpu", 1, 1, false);
    ASSERT_FALSE(dynamic);
    EXPECT_EQ(dynamic.error().display(),
              "Input tensor 'x' has dynamic dimension at index 2 (shape=[1, 3, -1, -1]). Only the batch dimension "
              "(index 0) may be dynamic; non-batch dims must be frozen at export time.");

    auto cuda = create_backend(model("yolo"), "", "cuda", 1, 1, false);  // no CUDA provider plugin here
    ASSERT_FALSE(cuda);
    EXPECT_TRUE(cuda.error().display().starts_with("--provider cuda requested but no `libonnxruntime_providers_cuda.so` "
                                                   "plugin was found."))
        << cuda.error().display();

    auto coreml = create_backend(model("yolo"), "", "coreml", 1, 1, false);
    ASSERT_FALSE(coreml);
    EXPECT_TRUE(coreml.error().display().starts_with("'coreml' is no longer accepted")) << coreml.error().display();

    TempDir dir;
    const auto garbage = dir / "garbage.onnx";
    testing::write_file(garbage, "this is not a protobuf");
    auto bad = create_backend(garbage, "", "cpu", 1, 1, false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("Failed to load model " + garbage.string() + ": ")) << bad.error().display();
}

TEST_F(OrtEngine, MetadataFallbacks) {
    auto engine = load("fallback_meta");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->info().metadata, R"({"from":"json key"})");  // "velmora" is empty
    EXPECT_TRUE(engine->info().labels.empty());                    // "labels" is not a JSON array
    EXPECT_FALSE(engine->info().name);
}

// Passing true as the last argument turns profiling on. end_profiling returns the profile path
// only once. The file sits in a directory with mode 0700, so only the owner can read, write or
// search it, and that directory goes away with the engine.
TEST_F(OrtEngine, ProfileGoesToAPrivateDirectoryAndIsHandedOverOnce) {
    std::filesystem::path dir;
    {
        auto engine = create_backend(model("yolo"), "", "cpu", 1, 1, true);
        ASSERT_TRUE(engine) << engine.error().format_chain();
        ASSERT_TRUE((*engine)->invoke());
        auto path = (*engine)->end_profiling();
        ASSERT_TRUE(path);
        ASSERT_FALSE(path->empty());
        dir = std::filesystem::path(*path).parent_path();
        struct stat st{};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("velmora-profiler-ort"));
        int status = 0;
        // json.load fails on malformed input and python then exits non-zero, so the status tells
        // whether the profile parses.
        run_command("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + shell_quote(*path), &status);
        EXPECT_EQ(status, 0) << "the profile is not JSON";
        EXPECT_FALSE((*engine)->end_profiling());
    }
    EXPECT_FALSE(std::filesystem::exists(dir));  // removed with the engine
}

// open_library reports which stage failed. A missing file fails at Open, a library without the
// entry symbol fails at Symbol, and VP_FAKE_OLD_ORT, whose API table is too old, fails at Version.
TEST(OrtBinding, LoadsTheLibraryAndChecksItsApiVersion) {
    auto lib = ort::open_library("libonnxruntime.so.1");
    if (!lib) GTEST_SKIP() << "ONNX Runtime is not installed: " << lib.error().detail;
    EXPECT_FALSE(lib->version.empty());
    EXPECT_NE(lib->api.RunWithBinding, nullptr);

    auto missing = ort::open_library("/nonexistent/libonnxruntime.so.1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, ort::LoadFailure::Stage::Open);

    auto not_ort = ort::open_library("libz.so.1");
    ASSERT_FALSE(not_ort);
    EXPECT_EQ(not_ort.error().stage, ort::LoadFailure::Stage::Symbol);

    auto too_old = ort::open_library(VP_FAKE_OLD_ORT);
    ASSERT_FALSE(too_old);
    EXPECT_EQ(too_old.error().stage, ort::LoadFailure::Stage::Version);
    EXPECT_EQ(too_old.error().detail, "ONNX Runtime 1.10.0 does not provide C API version 17 (GetApi returned no table)");
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference

namespace velmora::vision_pipeline::inference {
namespace {

// ORT_DYLIB_PATH is read once per process, so each case runs this test binary again as a child
// with the variable set; the child prints what `create_backend` answered.
TEST(OrtDylibPath, ChildReport) {
    // Acts only when a parent test has set VP_DYLIB_CHILD_MODEL. The model path comes from that
    // variable and the provider from VP_CHILD_PROVIDER, defaulting to cpu. It prints one RESULT:
    // line holding either ok or the error text.
    const char* role = std::getenv("VP_DYLIB_CHILD_MODEL");
    if (role == nullptr) GTEST_SKIP() << "runs only as a child of the other OrtDylibPath tests";
    const char* provider = std::getenv("VP_CHILD_PROVIDER");
    auto engine = create_backend(role, "", provider != nullptr ? provider : "cpu", 1, 1, false);
    std::printf("RESULT:%s\n", engine ? "ok" : engine.error().display().c_str());
}

/// Runs ChildReport in a fresh process with `env` set; what it printed after "RESULT:".
std::string child_report(const std::string& env, const std::filesystem::path& model) {
    // Reruns this same binary through /proc/<pid>/exe with a gtest filter for ChildReport. The
    // shell variable assignments go in front of the command, so they apply to the child only.
    // stderr is discarded.
    const std::string out = run_command(env + " VP_DYLIB_CHILD_MODEL=" + shell_quote(model.string()) + " /proc/" +
                                        std::to_string(::getpid()) +
                                        "/exe --gtest_filter=OrtDylibPath.ChildReport 2>/dev/null");
    const auto at = out.find("RESULT:");
    if (at == std::string::npos) return "no report: " + out;
    // "RESULT:" is 7 characters, so the text starts at at + 7 and runs to the next newline. If
    // there is no newline, the count exceeds what is left and substr takes the rest.
    return out.substr(at + 7, out.find('\n', at) - at - 7);
}

// Each library path must stop initialisation at a different point, which shows in the child's
// message. The empty model file only matters for the last case, where loading gets as far as
// reading the model.
TEST(OrtDylibPath, LoadFailuresStopTheInitialisation) {
    if (!find_onnxruntime_library()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh)";
    TempDir dir;
    const auto model = dir / "empty.onnx";
    testing::write_file(model, "");
    struct Case {
        std::string library;
        std::string result;
    };
    const Case cases[] = {
        {"/nonexistent/libonnxruntime.so.1", "ONNX Runtime initialization panicked: Failed to load ONNX Runtime dylib"},
        {"libz.so.1", "ONNX Runtime initialization panicked: `OrtGetApiBase` must be present in ONNX Runtime dylib"},
        {VP_FAKE_OLD_ORT, "ONNX Runtime initialization panicked: Failed to initialize ORT API"},
        // A usable library loads; the empty file then fails as a model.
        {"libonnxruntime.so.1", "Failed to load model " + model.string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const std::string result = child_report("ORT_DYLIB_PATH=" + shell_quote(c.library), model);
        EXPECT_TRUE(result.starts_with(c.result)) << result;
    }
}

// VIRTUAL_ENV points at a directory whose runtime package holds only an empty CUDA provider
// plugin. The CUDA pre-flight therefore finds the plugin and then reports the first runtime
// dependency it cannot resolve.
TEST(OrtDylibPath, CudaPreflightNamesTheFirstMissingDependency) {
    if (!find_onnxruntime_library()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh)";
    TempDir dir;
    const auto model = dir / "empty.onnx";
    testing::write_file(model, "");
    // A virtual environment whose ONNX Runtime package holds only the CUDA provider plugin.
    const auto capi = dir / "venv/lib/python3.11/site-packages/onnxruntime/capi";
    std::filesystem::create_directories(capi);
    testing::write_file(capi / "libonnxruntime_providers_cuda.so", "");
    const std::string result =
        child_report("VIRTUAL_ENV=" + shell_quote((dir / "venv").string()) + " VP_CHILD_PROVIDER=cuda", model);
    // On a host without the CUDA 12 libraries the first one probed is the one named.
    EXPECT_TRUE(result.starts_with("CUDA EP runtime dependency '")) << result;
    EXPECT_NE(result.find("' could not be resolved: "), std::string::npos) << result;

    // With stand-ins for all six the pre-flight passes; this CPU-only library then refuses the
    // provider, and the refusal is an error, not a silent CPU run.
    const std::string registered =
        child_report("VIRTUAL_ENV=" + shell_quote((dir / "venv").string()) + " LD_LIBRARY_PATH=" +
                         shell_quote(VP_CUDA_STUB_DIR) + " VP_CHILD_PROVIDER=cuda",
                     model);
    // With the libraries in VP_CUDA_STUB_DIR on LD_LIBRARY_PATH, the error moves on to provider
    // registration.
    EXPECT_TRUE(registered.starts_with("CUDA EP registration failed: ")) << registered;
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
