/*
 * Tests the TFLite backend against library variants and models supplied by the fake_tflite
 * helpers, comparing numbers with ArmNN's TFLite parser when that is installed. ScopedLibrary
 * points TFLITE_LIBRARY_PATH at a variant for one scope, make creates a backend and records
 * failures, and fill, contents and bytes_of move raw bytes in and out of tensors. Tests cover the
 * factory path with its reported shapes, types, quantization and phases, slot submit and wait,
 * layer profiling, delegate selection and the NeutronGraph scan, exact construction error chains,
 * and labels and metadata read from a zip appended to the model.
 */
#include "velmora/vision-pipeline/inference/tflite_backend.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fake_tflite_env.hpp"
#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

namespace fake = velmora::fake_tflite;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

/// Points discovery at a stand-in variant for the scope.
class ScopedLibrary {
public:
    // The destructor unsets the variable rather than restoring a previous value, so a nested scope
    // ends with it unset.
    explicit ScopedLibrary(const std::string& variant = "full") { ::setenv("TFLITE_LIBRARY_PATH", fake::library(variant).c_str(), 1); }
    ~ScopedLibrary() { ::unsetenv("TFLITE_LIBRARY_PATH"); }
};

// A failed creation is recorded as a non-fatal expectation with its error chain and yields
// nullptr, so callers follow with ASSERT_TRUE.
std::unique_ptr<TfliteBackend> make(const std::string& model, const std::string& delegate = "cpu", std::uint64_t slots = 1,
                                    const TfliteDelegatePaths& paths = {}) {
    auto e = TfliteBackend::create(fake::model(model), delegate, slots, paths);
    EXPECT_TRUE(e) << model << ": " << (e ? "" : e.error().format_chain());
    return e ? std::move(*e) : nullptr;
}

// The byte count must match the tensor exactly; on a mismatch the assertion returns from this
// function before copying.
void fill(ByteTensor& t, const std::vector<std::uint8_t>& bytes) {
    auto map = t.map_mut();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->as_mut_slice().size(), bytes.size());
    std::memcpy(map->as_mut_slice().data(), bytes.data(), bytes.size());
}

std::vector<std::uint8_t> contents(ByteTensor& t) {
    auto map = t.map_read();
    EXPECT_TRUE(map);
    auto s = map->as_slice();
    return {s.begin(), s.end()};
}

// Copies elements as raw host-order bytes, for example four floats become 16 bytes.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
    std::vector<std::uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

TEST(TfliteBackend, DetectionModelMatchesArmnnThroughTheFactory) {
    ScopedLibrary lib;
    log::ScopedCapture capture;
    // Goes through create_backend, so the checks below run on the generic InferenceBackend
    // interface.
    auto created = create_backend(fake::model("detect_f32"), "cpu", "", 1, 1, false);
    ASSERT_TRUE(created) << created.error().format_chain();
    InferenceBackend& e = **created;
    EXPECT_EQ(e.num_inputs(), 1u);
    EXPECT_EQ(std::vector<std::uint64_t>(e.input_shape(0).begin(), e.input_shape(0).end()),
              (std::vector<std::uint64_t>{1, 8, 8, 3}));
    EXPECT_EQ(e.input_dtype(0), ElementType::F32);
    EXPECT_EQ(e.input_pixel_format(0), PixelFormat::Rgb);
    ASSERT_EQ(e.num_outputs(), 2u);
    EXPECT_EQ(std::vector<std::uint64_t>(e.output_shape(0).begin(), e.output_shape(0).end()),
              (std::vector<std::uint64_t>{1, 16, 6}));
    EXPECT_EQ(std::vector<std::string>(e.phase_names().begin(), e.phase_names().end()),
              (std::vector<std::string>{"input_copy", "compute", "cache_outputs"}));
    EXPECT_EQ(e.info().metadata_source, MetadataSource::Tflite);
    EXPECT_TRUE(e.info().labels.empty());
    EXPECT_FALSE(e.info().metadata);
    EXPECT_EQ(e.num_slots(), 1u);
    EXPECT_EQ(e.max_inference_depth(), 2u);
    EXPECT_EQ(e.preferred_buffer_sets(), 2u);
    EXPECT_EQ(e.timing_basis(), "host-isolated");
    EXPECT_EQ(e.trace_track(), "device");
    EXPECT_FALSE(e.input_zero_copy());

    // 192 floats fill the 1x8x8x3 input; sine values give varied signs and magnitudes.
    std::vector<float> x(192);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
    fill(e.slot_input(0, 0), bytes_of(x));
    ASSERT_TRUE(e.submit(0));
    auto d = e.wait(0);
    ASSERT_TRUE(d) << d.error().format_chain();
    EXPECT_EQ(d->size(), 3u);

    const auto events = capture->events();
    std::size_t tensor_events = 0;
    for (const auto& ev : events) {
        // One input and two outputs are logged once each, giving three tensor events.
        if (ev.message == "TFLite input tensor" || ev.message == "TFLite output tensor") ++tensor_events;
        if (ev.message == "TFLite engine loaded") {
            EXPECT_EQ(ev.field("inputs")->u, 1u);
        }
    }
    EXPECT_EQ(tensor_events, 3u);

    // The checks above run without ArmNN; only the reference comparison is skipped.
    if (!fake::armnn_available()) GTEST_SKIP() << "ArmNN's TFLite parser is not installed";
    auto ref = fake::armnn_outputs(fake::model("detect_f32"), {bytes_of(x)}, 2);
    ASSERT_TRUE(ref);
    for (std::size_t o = 0; o < 2; ++o) {
        const auto ours = contents(e.slot_output(0, o));
        ASSERT_EQ(ours.size(), (*ref)[o].size());
        const auto* a = reinterpret_cast<const float*>(ours.data());
        const auto* b = reinterpret_cast<const float*>((*ref)[o].data());
        for (std::size_t i = 0; i < ours.size() / 4; ++i) {
            // Relative tolerance of 1e-5 times the reference magnitude, floored at an absolute
            // 1e-5 when |b| is below 1.
            EXPECT_NEAR(a[i], b[i], 1e-5f * std::max(1.0f, std::fabs(b[i]))) << "output " << o << " element " << i;
        }
    }
}

TEST(TfliteBackend, QuantizedModelMatchesArmnnWithinOneStep) {
    ScopedLibrary lib;
    auto e = make("quant_i8");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->input_dtype(0), ElementType::I8);
    // Input and output quantization parameters are read per tensor from the model.
    EXPECT_EQ(e->input_quantization(0), (Quantization{0.05f, -3}));
    EXPECT_EQ(e->output_quantization(0), (Quantization{0.1f, 2}));
    std::vector<std::int8_t> x(48);
    // Values i*7 mod 200 minus 100 stay in -100..99, varied but clear of the int8 limits.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int8_t>(static_cast<int>(i * 7 % 200) - 100);
    fill(e->input(0), bytes_of(x));
    ASSERT_TRUE(e->invoke());
    if (!fake::armnn_available()) GTEST_SKIP() << "ArmNN's TFLite parser is not installed";
    auto ref = fake::armnn_outputs(fake::model("quant_i8"), {bytes_of(x)}, 1);
    ASSERT_TRUE(ref);
    const auto ours = contents(e->output(0));
    ASSERT_EQ(ours.size(), (*ref)[0].size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // The int8 outputs may differ from the reference by at most one quantization step.
        EXPECT_LE(std::abs(static_cast<int>(static_cast<std::int8_t>(ours[i])) -
                           static_cast<int>(static_cast<std::int8_t>((*ref)[0][i]))),
                  1)
            << i;
    }
}

TEST(TfliteBackend, EveryInputReachesTheInterpreter) {
    ScopedLibrary lib;
    auto e = make("two_inputs_f32");
    ASSERT_TRUE(e);
    ASSERT_EQ(e->num_inputs(), 2u);
    fill(e->input(0), bytes_of(std::vector<float>{1, 2, 3, 4}));
    fill(e->input(1), bytes_of(std::vector<float>{10, 20, 30, 40}));
    ASSERT_TRUE(e->invoke());
    // The test expects an elementwise sum, 1+10 giving 11, so a second input that never reached
    // the interpreter would show.
    EXPECT_EQ(contents(e->output(0)), bytes_of(std::vector<float>{11, 22, 33, 44}));
}

TEST(TfliteBackend, SmallFloatModelsMatchArmnn) {
    ScopedLibrary lib;
    struct Case {
        const char* model;
        std::vector<std::vector<float>> inputs;
    };
    const Case cases[] = {
        {"add_logistic_f32", {{-3.0f, 0.25f, 1.5f, 7.0f}}},
        {"two_inputs_f32", {{1.5f, -2.0f, 0.0f, 3.25f}, {0.5f, 0.5f, -1.0f, 100.0f}}},
    };
    // This whole test needs the reference, so it skips before creating any backend.
    if (!fake::armnn_available()) GTEST_SKIP() << "ArmNN's TFLite parser is not installed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto e = make(c.model);
        ASSERT_TRUE(e);
        std::vector<std::vector<std::uint8_t>> in;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            in.push_back(bytes_of(c.inputs[i]));
            fill(e->input(i), in.back());
        }
        ASSERT_TRUE(e->invoke());
        auto ref = fake::armnn_outputs(fake::model(c.model), in, 1);
        ASSERT_TRUE(ref);
        const auto ours = contents(e->output(0));
        ASSERT_EQ(ours.size(), (*ref)[0].size());
        const auto* a = reinterpret_cast<const float*>(ours.data());
        const auto* b = reinterpret_cast<const float*>((*ref)[0].data());
        for (std::size_t i = 0; i < ours.size() / 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f * std::max(1.0f, std::fabs(b[i]))) << i;
    }
}

TEST(TfliteBackend, TypesAndQuantizationFromTheLibrary) {
    ScopedLibrary lib;
    auto e = make("types");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->input_dtype(1), ElementType::I8);
    EXPECT_EQ(e->input_dtype(2), ElementType::U8);  // Bool travels as bytes
    EXPECT_EQ(e->output_dtype(0), ElementType::F32);
    EXPECT_EQ(e->input_quantization(0), std::nullopt);
    EXPECT_EQ(e->input_quantization(1), (Quantization{0.5f, 5}));
    EXPECT_EQ(e->input_quantization(3), (Quantization{0.0f, 5}));  // zero scale, zero point 5
    EXPECT_EQ(e->input_quantization(4), std::nullopt);              // zero scale, zero point 0
    // Input 1 is int8, so a byte size of 4 means four elements.
    EXPECT_EQ(e->input(1).byte_size(), 4u);
}

TEST(TfliteBackend, LayerTimingsOncePerInvoke) {
    ScopedLibrary lib;
    auto e = make("detect_f32");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_profiler());
    e->enable_layer_profiling();
    ASSERT_TRUE(e->invoke());
    const auto timings = e->layer_timings();
    // The detect model runs seven operators, reported in execution order with index equal to
    // position.
    ASSERT_EQ(timings.size(), 7u);
    const char* names[] = {"CONV_2D", "CONV_2D", "RESHAPE", "LOGISTIC", "RESHAPE", "MUL", "CONCATENATION"};
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].name, names[i]);
        EXPECT_EQ(timings[i].index, static_cast<std::int64_t>(i));
    }
    // Reading the timings drains them, so a second call returns nothing until the next invoke.
    EXPECT_TRUE(e->layer_timings().empty());
    EXPECT_FALSE(e->take_delegate_report());  // no Neutron delegate, no capture
    EXPECT_FALSE(e->finish_stdout_capture());
    EXPECT_FALSE(e->take_captured_output());
}

TEST(TfliteBackend, LibraryVariants) {
    {
        ScopedLibrary lib("noprofiler");
        // The noprofiler variant still runs but gives no timings, and the profiling warning must
        // appear exactly once across creation and invoke.
        log::ScopedCapture capture;
        auto e = make("add_logistic_f32");
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->has_profiler());
        ASSERT_TRUE(e->invoke());
        EXPECT_TRUE(e->layer_timings().empty());
        std::size_t warnings = 0;
        for (const auto& m : capture->messages()) warnings += m.starts_with("TFLite profiling not available: ");
        EXPECT_EQ(warnings, 1u);
    }
    {
        ScopedLibrary lib("noxnnpack");
        // Asking for XNNPACK from a library without its symbols fails creation rather than falling
        // back to CPU.
        auto e = TfliteBackend::create(fake::model("add_logistic_f32"), "xnnpack", 1);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().format_chain(),
                  "Failed to create XNNPACK delegate: invalid argument: XNNPACK delegate symbols not found — the TFLite "
                  "library may not have been compiled with XNNPACK support");
    }
    {
        ScopedLibrary lib("full");
        auto e = make("add_logistic_f32", "xnnpack");
        ASSERT_TRUE(e);
        // With the full library XNNPACK runs as a builtin delegate and the middle phase keeps the
        // name compute.
        EXPECT_TRUE(e->builtin());
        EXPECT_EQ(e->phase_names()[1], "compute");
        ASSERT_TRUE(e->invoke());
    }
}

TEST(TfliteBackend, ConstructionErrors) {
    TempDir dir;
    const std::string nothing = (dir / "missing.tflite").string();
    struct Case {
        const char* name;
        std::string library;  // a stand-in variant, or a path that does not open
        std::string model;
        std::string delegate;
        std::string error;  // the whole chain, or its start when it ends in "..."
    };
    // The Neutron and VX paths name files that never exist, so every case runs as if neither
    // delegate were installed; missing_neutron appears in the expected messages.
    const std::string missing_neutron = (dir / "no_neutron.so").string();
    // Delegate strings: " auto " with spaces is expected to act as auto, while "Auto" with a
    // capital is taken as a library path and fails to open.
    const Case cases[] = {
        {"library not found", "/nope/libtensorflowlite_c.so", fake::model("add_logistic_f32"), "cpu",
         "Failed to load TFLite library: library loading error: dlopen failed: /nope/libtensorflowlite_c.so: cannot "
         "open shared object file: No such file or directory. The profiler needs the TensorFlow Lite runtime library "
         "with its C API at run time: libtensorflowlite_c.so, or a libtensorflow-lite.so build that exports the C "
         "API..."},
        {"unreadable model", "full", nothing, "cpu",
         "Failed to load TFLite model: invalid argument: " + nothing + ": No such file or directory"},
        {"not a model", "full", fake::model("not_a_model"), "cpu",
         "Failed to load TFLite model: null pointer from C API (TfLiteModelCreate returned null)"},
        {"allocation fails", "full", fake::model("alloc_fail"), "cpu",
         "Failed to build interpreter: TFLite status: runtime error (TfLiteInterpreterAllocateTensors)"},
        {"no inputs", "full", fake::model("no_inputs"), "cpu", "Model has no inputs"},
        {"unset dimensions", "full", fake::model("unset_dims"), "cpu",
         "Failed to get input 0 shape: invalid argument: tensor `input` does not have dimensions set"},
        {"null output", "full", fake::model("null_output"), "cpu",
         "Failed to get output tensors: null pointer from C API (TfLiteInterpreterGetOutputTensor returned null for "
         "index 0)"},
        {"NeutronGraph with cpu", "full", fake::model("neutron_u8"), "cpu",
         "model contains a `NeutronGraph` custom op which only the Neutron delegate can execute, but `--delegate cpu` "
         "was selected. Use `--delegate auto` (default) so the profiler can pick " + missing_neutron +
             ", or pass that path explicitly."},
        {"NeutronGraph without the Neutron library", "full", fake::model("neutron_u8"), " auto ",
         "model contains a `NeutronGraph` custom op but " + missing_neutron +
             " is not present. The Neutron delegate is required to run this model — install it (NXP imx-nxp-libs / "
             "neutron-delegate package) or pick a different model."},
        {"Auto is a path", "full", fake::model("add_logistic_f32"), "Auto",
         "Failed to load delegate 'Auto': library loading error: dlopen failed: Auto: cannot open shared object file: "
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries starting with / are used as library paths verbatim; others name variants.
        const std::string lib = c.library.starts_with("/") ? c.library : fake::library(c.library);
        ::setenv("TFLITE_LIBRARY_PATH", lib.c_str(), 1);
        TfliteDelegatePaths paths;
        paths.neutron = missing_neutron;
        paths.vx = (dir / "no_vx.so").string();
        auto e = TfliteBackend::create(c.model, c.delegate, 1, paths);
        ASSERT_FALSE(e);
        const std::string chain = e.error().format_chain();
        // For the library-not-found case only the start and the fixed closing sentence are
        // compared, skipping the middle of the message.
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(chain.starts_with(c.error.substr(0, c.error.size() - 3))) << chain;
            EXPECT_TRUE(chain.ends_with("The prebuilt container images already bundle it.")) << chain;
        } else {
            EXPECT_EQ(chain, c.error);
        }
    }
    ::unsetenv("TFLITE_LIBRARY_PATH");
}

TEST(TfliteDelegateSelection, Table) {
    TempDir dir;
    std::filesystem::create_directories(dir / "vxdir");
    write_file(dir / "neutron.so", "x");
    write_file(dir / "vx.so", "x");
    struct Case {
        std::string delegate;
        bool neutron_graph;
        std::string vx;
        TfliteDelegateKind kind;
        std::string label;
    };
    const std::string vx_file = (dir / "vx.so").string(), vx_dir = (dir / "vxdir").string();
    // An empty delegate acts as auto. auto picks the VX plugin when its path is a regular file,
    // falls back to XNNPACK when that path is a directory, and reports neutron-required when the
    // model has a NeutronGraph op; a bare "neutron" or an absolute path gives a path: label.
    const Case cases[] = {
        {"", false, vx_file, TfliteDelegateKind::Plugin, "auto:libvx_delegate.so"},
        {"auto", false, vx_dir, TfliteDelegateKind::Xnnpack, "auto:xnnpack"},
        {"auto", true, vx_dir, TfliteDelegateKind::Plugin, "auto:neutron-required"},
        {"cpu", false, vx_file, TfliteDelegateKind::None, "none"},
        {"none", false, vx_file, TfliteDelegateKind::None, "none"},
        {"xnnpack", false, vx_file, TfliteDelegateKind::Xnnpack, "xnnpack"},
        {"neutron", false, vx_file, TfliteDelegateKind::Plugin, "path:neutron"},
        {"/opt/my_neutron.so", true, vx_file, TfliteDelegateKind::Plugin, "path:/opt/my_neutron.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delegate);
        // Aggregate order is the Neutron path first, then the VX path.
        TfliteDelegatePaths paths{(dir / "neutron.so").string(), c.vx};
        auto choice = select_tflite_delegate(c.delegate, c.neutron_graph, paths);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->kind, c.kind);
        EXPECT_EQ(choice->label, c.label);
    }
    // The marker holds NeutronGraph between zero bytes. The 13-byte subspan keeps the leading zero
    // and the twelve letters but drops the trailing zero, and must not match.
    const std::uint8_t marker[] = {'x', 0, 'N', 'e', 'u', 't', 'r', 'o', 'n', 'G', 'r', 'a', 'p', 'h', 0, 'y'};
    EXPECT_TRUE(has_neutron_graph(marker));
    EXPECT_FALSE(has_neutron_graph(std::span(marker).subspan(1, 13)));
    // Whole model files are scanned too: only the Neutron model contains the op.
    EXPECT_TRUE(has_neutron_graph(fake::read_bytes(fake::model("neutron_u8"))));
    EXPECT_FALSE(has_neutron_graph(fake::read_bytes(fake::model("detect_f32"))));
}

TEST(TfliteBackend, MetadataTrailer) {
    ScopedLibrary lib;
    TempDir dir;
    std::filesystem::create_directories(dir / "meta");
    write_file(dir / "meta" / "velmora.json", R"({"decoder_version":"yolov8"})");
    write_file(dir / "meta" / "labels.txt", "person\r\n  car \n\nbus");
    const auto model = dir / "m.tflite";
    int status = 0;
    // Zips the side files, appends the archive to a copy of the model, then zip -A adjusts the
    // archive's offsets for the model bytes now in front of it; -X leaves out extra file
    // attributes.
    run_command("cd " + shell_quote((dir / "meta").string()) + " && zip -q -X ../meta.zip velmora.json labels.txt && cat " +
                    shell_quote(fake::model("add_logistic_f32")) + " ../meta.zip > " + shell_quote(model.string()) +
                    " && zip -q -A " + shell_quote(model.string()),
                &status);
    ASSERT_EQ(status, 0);
    auto e = TfliteBackend::create(model, "cpu", 1);
    ASSERT_TRUE(e) << e.error().format_chain();
    EXPECT_EQ((*e)->info().metadata, R"({"decoder_version":"yolov8"})");
    // Label rules differ from the TensorRT side files: CRLF and trailing spaces are removed,
    // leading spaces kept, and the empty line dropped.
    EXPECT_EQ((*e)->info().labels, (std::vector<std::string>{"person", "  car", "bus"}));
    // The appended archive must not stop the model from running.
    ASSERT_TRUE((*e)->invoke());
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
