/*
 * Tests the TensorRT inference path against shim libraries built under FAKE_TRT_DIR: the shim
 * loader and its symbol checks, tensor type codes and overflow-checked byte sizes, the atomic
 * cache writer, and a backend built from ONNX fixtures. ScopedEnv points TRT_SHIM_PATH at a chosen
 * shim variant for one scope and restores the old value afterwards. The TrtEngine fixture runs a
 * python script that generates ONNX models into a fresh temporary directory, and skips when ONNX
 * Runtime or the script is unavailable. Each test creates backends from model.onnx; the first
 * creation writes model.engine beside it, which later creations and the side-file test reuse.
 */
#include "velmora/vision-pipeline/inference/tensorrt_backend.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"
#include "velmora/vision-pipeline/inference/trt_shim.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

/// Sets an environment variable for one scope (unset: null value).
class ScopedEnv {
public:
    // Saves the prior value, if any, before changing the variable, so the destructor can put it
    // back.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable when it did not exist at construction.
    // name_ is kept only as a pointer, so the name string must outlive this object.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Reports whether any captured message contains text as a substring, so callers can match a fixed
// prefix followed by a path.
bool logged(log::ScopedCapture& capture, const std::string& text) {
    for (const auto& m : capture->messages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// Builds a shim variant's library path, for example shim("full") gives FAKE_TRT_DIR +
// "/full/libtrt_shim.so".
std::string shim(const char* variant) { return std::string(FAKE_TRT_DIR) + "/" + variant + "/libtrt_shim.so"; }

TEST(TrtShim, LoadsByPathAndChecksTheTable) {
    struct Case {
        const char* path;
        std::string error;  // empty: loads
    };
    // Absolute paths are used verbatim and other entries name shim variants. noreset must fail on
    // its absent profiler-reset symbol, while nohost still loads and only lacks host allocation.
    const Case cases[] = {
        {"/nonexistent", "failed to load TRT shim from TRT_SHIM_PATH=/nonexistent"},
        {"noreset", "missing symbol: trt_profiler_reset"},
        {"nohost", ""},
        {"full", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = c.path[0] == '/' ? std::string(c.path) : shim(c.path);
        ScopedEnv env("TRT_SHIM_PATH", path.c_str());
        auto loaded = load_trt_shim();
        if (!c.error.empty()) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().format_chain();
        // Only the full variant exposes host allocation, so has_host_alloc is expected true for it
        // and false for nohost.
        EXPECT_EQ(loaded->has_host_alloc(), std::string(c.path) == "full");
    }
}

TEST(TrtTensors, ElementTypesAndCheckedByteSizes) {
    // Codes 0 to 4 map to distinct types; the unrecognised code 9 is expected to fall back to U8.
    const std::pair<std::int32_t, ElementType> codes[] = {
        {0, ElementType::F32}, {1, ElementType::F16}, {2, ElementType::I8},
        {3, ElementType::I32}, {4, ElementType::U8},  {9, ElementType::U8}};
    for (auto [code, type] : codes) EXPECT_EQ(trt_element_type(code), type) << code;
    struct Case {
        std::vector<std::uint64_t> dims;
        ElementType type;
        std::uint64_t bytes;  // 0: overflows
    };
    // Worked sizes: 1*3*640*640 F32 elements at 4 bytes is 4915200; an empty shape is one F16
    // scalar of 2 bytes; a shape holding a zero dimension is expected to size as one I32, 4 bytes.
    // 2^32*2^32 elements exceed 64 bits, and 2^62 elements fit but times 4 bytes do not.
    const Case cases[] = {
        {{1, 3, 640, 640}, ElementType::F32, 4915200},
        {{}, ElementType::F16, 2},
        {{4, 0}, ElementType::I32, 4},
        {{1ULL << 32, 1ULL << 32}, ElementType::U8, 0},
        {{1ULL << 62}, ElementType::F32, 0},
    };
    for (const auto& c : cases) {
        auto size = trt_tensor_byte_size("t", c.dims, c.type);
        if (c.bytes != 0) {
            ASSERT_TRUE(size);
            EXPECT_EQ(*size, c.bytes);
        } else {
            ASSERT_FALSE(size);
            // Overflow errors must name the tensor and print its shape, ending in "] overflows".
            EXPECT_NE(size.error().display().find("TRT tensor 't' shape ["), std::string::npos);
            EXPECT_TRUE(size.error().display().ends_with("] overflows")) << size.error().display();
        }
    }
}

// model.engine starts as a symlink to target. The write must replace the link itself, leave
// target's bytes untouched, and leave exactly two directory entries, so no temporary file
// survives.
TEST(TrtCache, AtomicWriteReplacesALinkAndLeavesNoTemporary) {
    TempDir dir;
    write_file(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", dir / "model.engine");
    const std::vector<std::uint8_t> bytes{'f', 't', 'r', 't'};
    ASSERT_TRUE(write_file_atomically(dir / "model.engine", bytes));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "model.engine"));
    EXPECT_EQ(read_file(dir / "model.engine"), bytes);
    EXPECT_EQ(read_file(dir / "target"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

/// The engine on the fake shim with ONNX fixtures built by python3-onnx.
class TrtEngine : public ::testing::Test {
protected:
    // Skips rather than fails when ONNX Runtime or the python onnx package is missing. The
    // dynamic-batch model is copied to model.onnx so the backend's cache file becomes model.engine
    // in the same directory.
    void SetUp() override {
        if (!find_onnxruntime_library()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh)";
        int status = 0;
        run_command("/usr/bin/python3 " + shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/onnx_fixtures.py") +
                        " models " + shell_quote(dir_.path().string()) + " 2>&1",
                    &status);
        if (status != 0) GTEST_SKIP() << "python3-onnx could not build the fixtures";
        std::filesystem::copy_file(dir_ / "dynamic_batch.onnx", dir_ / "model.onnx");
    }
    static std::string fake_log() {
        // RTLD_NOLOAD only returns a handle when the full shim is already loaded by the backend,
        // so this never loads it, and dlclose drops the reference dlopen added. An empty string
        // comes back when the shim or its fake_trt_log symbol is absent.
        void* h = ::dlopen(shim("full").c_str(), RTLD_LAZY | RTLD_NOLOAD);
        auto fn = h != nullptr ? reinterpret_cast<const char* (*)()>(::dlsym(h, "fake_trt_log")) : nullptr;
        std::string log = fn != nullptr ? fn() : "";
        if (h != nullptr) ::dlclose(h);
        return log;
    }
    TempDir dir_;
    // Every TrtEngine test loads the full shim variant through this variable.
    ScopedEnv env_{"TRT_SHIM_PATH", shim("full").c_str()};
};

TEST_F(TrtEngine, BuildsCachesAndReusesAnOnnxEngine) {
    {
        log::ScopedCapture capture;
        // A slot count of 0 is expected to yield one slot.
        auto engine = TensorRtBackend::create(dir_ / "model.onnx", 0);
        ASSERT_TRUE(engine) << engine.error().format_chain();
        EXPECT_TRUE(logged(capture, "Building TensorRT engine from: " + (dir_ / "model.onnx").string()));
        // The build must hand fp16 and this pool0 setting to the shim, as recorded in its log.
        EXPECT_NE(fake_log().find("fp16;pool0=4294967296;"), std::string::npos) << fake_log();
        EXPECT_EQ((*engine)->num_slots(), 1u);
        EXPECT_EQ((*engine)->input_shape(0)[0], 1u);  // the dynamic batch is taken as 1
    }
    ASSERT_TRUE(std::filesystem::exists(dir_ / "model.engine"));
    log::ScopedCapture capture;
    // The second creation finds model.engine and loads it instead of building; a request for 9
    // slots is expected to yield 4.
    auto again = TensorRtBackend::create(dir_ / "model.onnx", 9);
    ASSERT_TRUE(again) << again.error().format_chain();
    EXPECT_TRUE(logged(capture, "Using cached TensorRT engine: " + (dir_ / "model.engine").string()));
    EXPECT_EQ((*again)->num_slots(), 4u);
}

TEST_F(TrtEngine, AnUnwritableDirectoryWarnsAndRunsOn) {
    // Root ignores directory permission bits, so the cache write would succeed and the test would
    // prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    ::chmod(dir_.path().c_str(), 0555);
    log::ScopedCapture capture;
    // Write permission is restored straight after creation so TempDir can delete the directory
    // even if an assertion below fails.
    auto engine = TensorRtBackend::create(dir_ / "model.onnx", 1);
    ::chmod(dir_.path().c_str(), 0755);
    ASSERT_TRUE(engine) << engine.error().format_chain();
    // A failed cache write only logs a warning; the engine is still returned and no file is left.
    EXPECT_TRUE(logged(capture, "Failed to cache engine to " + (dir_ / "model.engine").string()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "model.engine"));
}

TEST_F(TrtEngine, RunsSlotsOnStagingAndPinnedOutputs) {
    // Runs once with staged outputs copied back per slot, and once with outputs written straight
    // into bound buffer sets.
    for (const bool staging : {true, false}) {
        SCOPED_TRACE(staging ? "staging" : "zero-copy");
        // The test expects the variable set even to "0" to force staging, while unsetting it
        // allows zero-copy when a CUDA runtime is present.
        ScopedEnv off("VELMORA_DISABLE_TRT_ZEROCOPY_OUTPUT", staging ? "0" : nullptr);
        auto engine = TensorRtBackend::create(dir_ / "model.onnx", 2);
        ASSERT_TRUE(engine) << engine.error().format_chain();
        auto& e = **engine;
        EXPECT_EQ(e.info().name, "model");
        if (staging) {
            EXPECT_FALSE(e.output_zero_copy());
            EXPECT_FALSE(e.bind_output(0, 0));
            EXPECT_FALSE(e.export_output_views(0));
        } else if (!e.output_zero_copy()) {
            continue;  // no CUDA runtime in this process
        }
        // Zero-copy mode exposes four output buffer sets; staging exposes none.
        EXPECT_EQ(e.output_buffer_sets(), staging ? 0u : 4u);
        for (std::size_t slot = 0; slot < 2; ++slot) {
            auto in = e.slot_input(slot, 0).map_mut();
            ASSERT_TRUE(in);
            auto bytes = in->as_mut_slice();
            // Each byte is its index plus the slot number, so the two slots hold different data
            // and a mix-up between them fails the comparison.
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + slot);
            if (!staging) {
                // Binds buffer set slot+2 to the slot's outputs, so slot 0 writes set 2 and slot 1
                // writes set 3; these sets are exported below.
                ASSERT_TRUE(e.bind_output(slot + 2, slot));
            }
        }
        // Both slots are submitted before either is waited on, so two inferences are in flight at
        // once.
        ASSERT_TRUE(e.submit(0));
        ASSERT_TRUE(e.submit(1));
        for (std::size_t slot = 0; slot < 2; ++slot) {
            auto phases = e.wait(slot);
            ASSERT_TRUE(phases) << phases.error().format_chain();
            ASSERT_EQ(phases->size(), 3u);
            auto in = e.slot_input(slot, 0).map_read();
            ASSERT_TRUE(in);
            std::vector<std::uint8_t> got;
            if (staging) {
                auto out = e.slot_output(slot, 0).map_read();
                ASSERT_TRUE(out);
                got.assign(out->as_slice().begin(), out->as_slice().end());
            } else {
                // With zero-copy there is no output copy, so the third phase is expected to take
                // zero time.
                EXPECT_EQ((*phases)[2].count(), 0);
                auto views = e.export_output_views(slot + 2);
                ASSERT_TRUE(views && views->size() == 1u);
                auto* p = static_cast<const std::uint8_t*>(views->front().core().map_with(tensor::CpuAccess::Read)->data());
                // The test expects the output to equal the input, so it reads the output for the
                // input's byte length and compares byte for byte.
                got.assign(p, p + in->as_slice().size());
            }
            EXPECT_TRUE(std::ranges::equal(in->as_slice(), got)) << slot;
        }
        // A wait consumes its submission: waiting on slot 0 again without a new submit is an
        // error, and slot 2 lies past the two slots created.
        auto unsubmitted = e.wait(0);
        ASSERT_FALSE(unsubmitted);
        EXPECT_EQ(unsubmitted.error().display(), "TRT wait: slot 0 was not submitted");
        auto far = e.submit(2);
        ASSERT_FALSE(far);
        EXPECT_EQ(far.error().display(), "TRT submit: slot 2 out of range (slots=2)");
    }
}

TEST_F(TrtEngine, SideFilesGiveMetadataAndLabels) {
    // Creating from model.onnx writes model.engine, which the loop then loads directly.
    ASSERT_TRUE(TensorRtBackend::create(dir_ / "model.onnx", 1));
    struct Case {
        const char* labels;
        std::vector<std::string> want;
    };
    // CRLF endings are stripped and a last line needs no newline; an empty line between labels is
    // kept as an empty label.
    const Case cases[] = {
        {"person\r\ncar\r\n", {"person", "car"}},
        {"a\n\nb", {"a", "", "b"}},
    };
    write_file(dir_ / "velmora.json", R"({"decoder_version":"yolov8"})");
    for (const auto& c : cases) {
        write_file(dir_ / "labels.txt", c.labels);
        auto engine = TensorRtBackend::create(dir_ / "model.engine", 1);
        ASSERT_TRUE(engine) << engine.error().format_chain();
        EXPECT_EQ((*engine)->info().labels, c.want);
        EXPECT_EQ((*engine)->info().metadata, R"({"decoder_version":"yolov8"})");
        // Metadata read from velmora.json beside an engine file is reported with the TensorRtPlan
        // source.
        EXPECT_EQ((*engine)->info().metadata_source, MetadataSource::TensorRtPlan);
    }
}

TEST_F(TrtEngine, LayerTimingsComeFromSlotZero) {
    auto engine = TensorRtBackend::create(dir_ / "model.onnx", 1);
    ASSERT_TRUE(engine) << engine.error().format_chain();
    // No timings exist until profiling is enabled and a run happens.
    EXPECT_TRUE((*engine)->layer_timings().empty());
    (*engine)->enable_layer_profiling();
    ASSERT_TRUE((*engine)->invoke());
    ASSERT_TRUE((*engine)->invoke());  // reset before each run: one event per node, not two
    EXPECT_EQ((*engine)->layer_timings().size(), 1u);
}

TEST_F(TrtEngine, BrokenFilesAndParserErrors) {
    auto engine = read_file(dir_ / "model.onnx");
    write_file(dir_ / "garbage.onnx", "not a model");
    struct Case {
        const char* file;
        std::string content;  // empty: left as is
        std::string prefix;
    };
    // The cut engine is the ftrt magic, a 4-byte header length in host byte order, the JSON tensor
    // header, then only half the ONNX bytes, so the header parses but deserialization fails.
    const std::string onnx(engine.begin(), engine.end());
    const std::string header = R"({"io":[{"name":"input","dims":[1,3,4,4],"dtype":0,"mode":1}]})";
    std::string ftrt = "ftrt";
    const auto len = static_cast<std::uint32_t>(header.size());
    ftrt.append(reinterpret_cast<const char*>(&len), 4);
    ftrt += header + onnx.substr(0, onnx.size() / 2);
    // garbage.onnx keeps the text written above; model.TRT holds neither ONNX nor the ftrt layout.
    const Case cases[] = {
        {"garbage.onnx", "", "ONNX parse failed:\nONNX Runtime could not load the model\nfile: "},
        {"cut.engine", ftrt, "TRT deserializeCudaEngine failed: "},
        {"model.TRT", "nope", "Unrecognized TensorRT model format: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.content.empty()) write_file(dir_ / c.file, c.content);
        auto e = TensorRtBackend::create(dir_ / c.file, 1);
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().display().starts_with(c.prefix)) << e.error().display();
        // A failed ONNX parse must not leave a cache file behind.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "garbage.engine"));
    }
    // The ONNX parse error spans four lines, three newlines, continuing past the prefix checked
    // above.
    const auto lines = std::ranges::count(TensorRtBackend::create(dir_ / "garbage.onnx", 1).error().display(), '\n');
    EXPECT_EQ(lines, 3);
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
