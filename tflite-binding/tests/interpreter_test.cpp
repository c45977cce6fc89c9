/*
 * Tests the model, interpreter, XNNPACK, telemetry-profiler, delegate-plugin and DMA-BUF wrappers
 * against libraries, models and delegates supplied by the fake_tflite helpers. Several tests use
 * ScopedTrace to capture the lines those libraries log. They compare the lines to check the order
 * of creation and deletion, and that a refused call never reaches the library. load_model and
 * build turn a model name into an interpreter with four threads in two calls. Each error case
 * checks the full display() text, so a change to any message wording must be mirrored here.
 */
#include "velmora/tflite-binding/interpreter.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/tflite-binding/dmabuf.hpp"
#include "velmora/tflite-binding/plugin.hpp"
#include "velmora/tflite-binding/profiler.hpp"

namespace velmora::tflite_binding {
namespace {

using fake_tflite::ScopedTrace;

// EXPECT rather than ASSERT records the failure and returns nullptr, leaving the caller's
// ASSERT_TRUE to stop the test.
std::shared_ptr<const Model> load_model(const std::shared_ptr<const TfliteLibrary>& lib, const std::string& name) {
    auto m = Model::from_file(lib, fake_tflite::model(name));
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().display());
    return m ? *m : nullptr;
}

// A builder error is passed through unchanged; otherwise the builder is consumed by
// set_num_threads and Interpreter::create.
TfliteResult<Interpreter> build(const std::shared_ptr<const TfliteLibrary>& lib, const std::shared_ptr<const Model>& model) {
    auto b = InterpreterBuilder::create(lib);
    if (!b) return std::unexpected(b.error());
    return Interpreter::create(std::move(*b).set_num_threads(4), model);
}

TEST(Model, ReadAndCreateErrors) {
    auto lib = testing::load_fake();
    ASSERT_TRUE(lib);
    // A missing file is reported as an invalid argument carrying the system's message and never
    // reaches TfLiteModelCreate. An unparseable file does reach it, and the null it returns is
    // what gets reported.
    auto missing = Model::from_file(lib, "/nonexistent/model.tflite");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "invalid argument: /nonexistent/model.tflite: No such file or directory");
    auto garbage = Model::from_file(lib, fake_tflite::model("not_a_model"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().display(), "null pointer from C API (TfLiteModelCreate returned null)");
}

TEST(Interpreter, RunsAFloatModel) {
    auto lib = testing::load_fake();
    auto model = load_model(lib, "add_logistic_f32");
    ASSERT_TRUE(model);
    auto interp = build(lib, model);
    ASSERT_TRUE(interp) << interp.error().display();
    auto inputs = interp->inputs_mut();
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->size(), 1u);
    const auto& in = (*inputs)[0];
    EXPECT_EQ(in.name(), "input");
    EXPECT_EQ(in.type(), kTfLiteFloat32);  // FLOAT32 is 0 in the file, 1 in the API
    EXPECT_EQ(in.shape().value(), (std::vector<std::int64_t>{1, 4}));
    // 16 bytes is the 1 × 4 shape times 4 bytes per float.
    EXPECT_EQ(in.byte_size(), 16u);
    const float x[4] = {0.0f, 1.0f, -2.0f, 3.0f};
    auto bytes = in.bytes_mut();
    ASSERT_TRUE(bytes);
    std::memcpy(bytes->data(), x, sizeof x);
    ASSERT_TRUE(interp->invoke());
    auto outputs = interp->outputs();
    ASSERT_TRUE(outputs);
    auto out = (*outputs)[0].bytes();
    ASSERT_TRUE(out);
    float y[4];
    std::memcpy(y, out->data(), sizeof y);
    // The model adds these biases and applies a logistic function. For x = 0 and bias 0.5 the
    // expected output is 1 / (1 + e^-0.5) ≈ 0.6225.
    const float bias[4] = {0.5f, -1.0f, 2.0f, 0.0f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(y[i], 1.0f / (1.0f + std::exp(-(x[i] + bias[i]))));
}

TEST(Interpreter, FailuresReleaseEverything) {
    auto lib = testing::load_fake();
    {
        ScopedTrace trace;
        auto model = load_model(lib, "alloc_fail");
        auto b = InterpreterBuilder::create(lib);
        ASSERT_TRUE(b);
        auto xnn = create_xnnpack_delegate(*lib, 4);
        ASSERT_TRUE(xnn) << xnn.error().display();
        // The XNNPACK delegate is handed to the builder as owned, so the failed create must delete
        // it too, as the trace shows.
        auto interp = Interpreter::create(std::move(*b).add_owned_delegate(std::move(*xnn)), model);
        ASSERT_FALSE(interp);
        EXPECT_EQ(interp.error().display(), "TFLite status: runtime error (TfLiteInterpreterAllocateTensors)");
        // Interpreter first, then its delegate, then the options.
        EXPECT_EQ(trace.lines(), (std::vector<std::string>{"xnnpack_create threads=4", "add_delegate",
                                                           "interpreter_create", "interpreter_delete",
                                                           "xnnpack_delete", "options_delete"}));
    }
    {
        auto interp = build(lib, load_model(lib, "invoke_fail"));
        ASSERT_TRUE(interp);
        auto r = interp->invoke();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "TFLite status: runtime error (TfLiteInterpreterInvoke)");
    }
    {
        // outputs() fails as a whole on the first null tensor, here index 0, instead of returning
        // a partial list.
        auto interp = build(lib, load_model(lib, "null_output"));
        ASSERT_TRUE(interp);
        auto outs = interp->outputs();
        ASSERT_FALSE(outs);
        EXPECT_EQ(outs.error().display(),
                  "null pointer from C API (TfLiteInterpreterGetOutputTensor returned null for index 0)");
    }
}

TEST(Interpreter, TensorViewEdges) {
    auto lib = testing::load_fake();
    {
        auto interp = build(lib, load_model(lib, "unset_dims"));
        ASSERT_TRUE(interp);
        auto in = interp->inputs();
        ASSERT_TRUE(in);
        auto shape = (*in)[0].shape();
        ASSERT_FALSE(shape);
        // An input without dimensions makes shape() fail rather than return an empty shape.
        EXPECT_EQ(shape.error().display(), "invalid argument: tensor `input` does not have dimensions set");
    }
    {
        auto interp = build(lib, load_model(lib, "bad_name"));
        ASSERT_TRUE(interp);
        // An invalid UTF-8 tensor name comes back as this placeholder, not as an error.
        EXPECT_EQ(interp->inputs().value()[0].name(), "<invalid-utf8>");
    }
    {
        auto interp = build(lib, load_model(lib, "no_inputs"));
        ASSERT_TRUE(interp);
        EXPECT_TRUE(interp->inputs().value().empty());
    }
    {
        auto interp = build(lib, load_model(lib, "types"));
        ASSERT_TRUE(interp);
        auto in = interp->inputs().value();
        ASSERT_EQ(in.size(), 5u);
        EXPECT_EQ(in[1].type(), kTfLiteInt8);
        // Input 1 is INT8 with scale 0.5 and zero point 5, as stored in the types model.
        EXPECT_EQ(in[1].quantization().scale, 0.5f);
        EXPECT_EQ(in[1].quantization().zero_point, 5);
        EXPECT_EQ(in[2].type(), kTfLiteBool);
    }
}

TEST(Interpreter, DropDeletesInterpreterBeforeDelegates) {
    auto lib = testing::load_fake();
    ScopedTrace trace;
    {
        auto b = InterpreterBuilder::create(lib);
        auto plugin = load_delegate_plugin(fake_tflite::delegate("libfake_neutron_delegate"), DelegateOptions());
        ASSERT_TRUE(plugin) << plugin.error().display();
        // The plugin is owned by the builder, so leaving the scope drops the interpreter and the
        // plugin together.
        auto interp = Interpreter::create(std::move(*b).add_owned_delegate(std::move(*plugin)),
                                          load_model(lib, "neutron_u8"));
        ASSERT_TRUE(interp) << interp.error().display();
        ASSERT_TRUE(interp->invoke());
    }
    const auto lines = trace.lines();
    // at returns lines.size() for a missing line, which is why interpreter_delete is first
    // asserted to be present.
    const auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
    ASSERT_LT(at("interpreter_delete"), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(at("interpreter_delete"), at("plugin_destroy"));
    // The delegate library logs this line if it is destroyed while still attached; it must never
    // appear.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "plugin_destroy while attached"), 0);
}

TEST(Xnnpack, CreatesOrExplainsItsAbsence) {
    auto full = testing::load_fake("full");
    ScopedTrace trace;
    auto d = create_xnnpack_delegate(*full, 4);
    ASSERT_TRUE(d);
    // An XNNPACK delegate has no DMA-BUF support, and creating it logs only the thread count.
    EXPECT_FALSE(d->has_dmabuf());
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"xnnpack_create threads=4"});

    auto noxnn = testing::load_fake("noxnnpack");
    auto none = create_xnnpack_delegate(*noxnn, 4);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "invalid argument: XNNPACK delegate symbols not found — the TFLite library may not have been compiled "
              "with XNNPACK support");
}

TEST(TelemetryProfilerSetter, InstalledOrRefused) {
    auto full = testing::load_fake("full");
    TelemetryProfiler profiler;
    // The profiler is passed to the builder, and its records are read back directly after invoke.
    auto b = InterpreterBuilder::create(full).value().set_telemetry_profiler(profiler);
    ASSERT_TRUE(b) << b.error().display();
    auto interp = Interpreter::create(std::move(*b), load_model(full, "detect_f32"));
    ASSERT_TRUE(interp);
    ASSERT_TRUE(interp->invoke());
    const auto records = profiler.take_records();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].name, "CONV_2D");
    EXPECT_EQ(records[0].op_index, 0);
    EXPECT_EQ(records[6].name, "CONCATENATION");
    // take_records drains the list, so a second call is empty.
    EXPECT_TRUE(profiler.take_records().empty());

    auto noprof = testing::load_fake("noprofiler");
    // The same profiler is offered to a library without the setter symbol and is refused by the
    // builder.
    auto refused = InterpreterBuilder::create(noprof).value().set_telemetry_profiler(profiler);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid argument: TfLiteInterpreterOptionsSetTelemetryProfiler symbol not found — the TFLite library "
              "may not support the telemetry profiler API");

    // A TfliteLibrary built with no path cannot be reopened, so installing the profiler is
    // refused.
    auto no_path = std::make_shared<TfliteLibrary>(TfliteLibrary{std::nullopt, open_tflite_library(fake_tflite::library()).value()});
    auto unnamed = InterpreterBuilder::create(no_path).value().set_telemetry_profiler(profiler);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().display(), "invalid argument: library path not available for reopen");
}

TEST(DelegatePlugin, LoadsWithOptionsAndGroups) {
    ScopedTrace trace;
    {
        auto none = load_delegate_plugin(fake_tflite::delegate("libfake_vx_delegate"), DelegateOptions());
        ASSERT_TRUE(none);
        DelegateOptions options;
        options.add("camera_adaptor", "rgba");
        auto vx = load_delegate_plugin(fake_tflite::delegate("libfake_vx_delegate"), options);
        ASSERT_TRUE(vx);
        // The VX delegate exposes both VX groups and no HAL group; the neutron delegate exposes
        // the HAL DMA-BUF group with an instance.
        EXPECT_TRUE(vx->vx_dmabuf && vx->vx_camera);
        EXPECT_FALSE(vx->hal_dmabuf || vx->hal_camera || vx->hal_instance);
        auto neutron = load_delegate_plugin(fake_tflite::delegate("libfake_neutron_delegate"), options);
        ASSERT_TRUE(neutron);
        EXPECT_TRUE(neutron->hal_dmabuf && neutron->hal_instance);
        auto null_instance = load_delegate_plugin(fake_tflite::delegate("libfake_hal_null_instance"), options);
        ASSERT_TRUE(null_instance);
        EXPECT_TRUE(null_instance->hal_dmabuf);
        // This library has the HAL DMA-BUF symbols, but its get_instance returns null, so
        // hal_instance stays empty.
        EXPECT_FALSE(null_instance->hal_instance);
    }
    const auto lines = trace.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "plugin_create 0  null-keys");  // empty options: null arrays, count 0
    EXPECT_EQ(lines[1], "plugin_create 1 camera_adaptor=rgba;");
    // Four plugins are created in the scope, and each is destroyed once on leaving it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "plugin_destroy"), 4);
}

TEST(DelegatePlugin, Refusals) {
    struct Case {
        const char* name;
        std::string path;
        DelegateOptions options;
        std::string starts_with;
    };
    DelegateOptions nul_value, nul_key;
    // The explicit lengths keep the embedded NUL in both the option and the expected text, which
    // is matched by prefix.
    nul_value.add("camera_adaptor", std::string("rg\0ba", 5));
    nul_key.add(std::string("k\0", 2), "v");
    const Case cases[] = {
        {"missing library", "/nonexistent/libdelegate.so", {}, "library loading error: dlopen failed: "},
        {"create returns null", fake_tflite::delegate("libfake_create_null"), {},
         "null pointer from C API (tflite_plugin_create_delegate returned null)"},
        {"no destroy entry", fake_tflite::delegate("libfake_no_destroy"), {}, "library loading error: dlsym failed"},
        {"NUL in a value", fake_tflite::delegate("libfake_vx_delegate"), nul_value,
         std::string("invalid argument: option value \"rg\0ba\" contains interior NUL byte", 65)},
        {"NUL in a key", fake_tflite::delegate("libfake_vx_delegate"), nul_key,
         std::string("invalid argument: option key \"k\0\" contains interior NUL byte", 59)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTrace trace;
        auto d = load_delegate_plugin(c.path, c.options);
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().display().starts_with(c.starts_with)) << d.error().display();
        // For these cases the failure happens before the create function, so nothing is logged; a
        // null from create does reach the library.
        if (std::string_view(c.name).starts_with("NUL") || std::string_view(c.name) == "no destroy entry") {
            EXPECT_TRUE(trace.lines().empty());  // the create function is never called
        }
    }
}

TEST(DelegateDmabuf, HalAndVxPaths) {
    DelegateOptions options;
    auto neutron = load_delegate_plugin(fake_tflite::delegate("libfake_neutron_delegate"), options).value();
    auto vx = load_delegate_plugin(fake_tflite::delegate("libfake_vx_delegate"), options).value();
    auto failing = load_delegate_plugin(fake_tflite::delegate("libfake_neutron_delegate_infofails"), options).value();
    auto plain = load_delegate_plugin(fake_tflite::delegate("libfake_neutron_delegate_nodmabuf"), options).value();

    // fd, word0, flag and dims are the values the neutron library reports for tensor 0 through the
    // HAL API.
    auto info = DelegateDmabuf(neutron).tensor_info(0);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_GE(info->fd, 0);
    EXPECT_EQ(info->word0, 7u);
    EXPECT_EQ(info->flag, 0xff);
    EXPECT_EQ(info->dims, (std::vector<std::uint64_t>{1, 4, 4, 3}));
    EXPECT_TRUE(DelegateDmabuf(neutron).sync_for_cpu(0));

    EXPECT_EQ(DelegateDmabuf(vx).tensor_info(0).error().display(),
              "invalid argument: tensor_info requires the HAL Delegate DMA-BUF API");
    // Each DelegateDmabuf here is a fresh temporary, and nothing has been requested for tensor 0,
    // so sync has no active buffer.
    EXPECT_EQ(DelegateDmabuf(vx).sync_for_device(0).error().display(),
              "invalid argument: no active DMA-BUF for tensor index 0");
    auto req = DelegateDmabuf(vx).request_dmabuf(0, 1, 800);
    ASSERT_TRUE(req);
    // The VX path returns a buffer of the requested size with no address mapped and a valid fd.
    EXPECT_EQ(req->size, 800u);
    EXPECT_FALSE(req->address);
    EXPECT_GE(req->fd, 0);
    EXPECT_EQ(DelegateDmabuf(neutron).request_dmabuf(0, 1, 8).error().display(),
              "invalid argument: this method requires the `VxDelegate` DMA-BUF API, which is not available");

    auto bad = DelegateDmabuf(failing).tensor_info(0);
    ASSERT_FALSE(bad);
    // The library's failure comes back as a delegate-error status that includes the call name and
    // the system error text.
    EXPECT_EQ(bad.error().display(), "TFLite status: delegate error (hal_dmabuf_get_tensor_info: Input/output error)");
    EXPECT_EQ(DelegateDmabuf(plain).sync_for_cpu(0).error().display(), "invalid argument: no DMA-BUF backend available");

    EXPECT_TRUE(DelegateCameraAdaptor(vx).is_format_supported("rgba"));
    EXPECT_FALSE(DelegateCameraAdaptor(vx).is_format_supported("nv12"));
    EXPECT_TRUE(DelegateCameraAdaptor(neutron).is_format_supported("rgba"));
    // Without any camera-adaptor group, is_format_supported answers false instead of failing;
    // set_format needs the VX group specifically.
    EXPECT_FALSE(DelegateCameraAdaptor(plain).is_format_supported("rgba"));
    EXPECT_TRUE(DelegateCameraAdaptor(vx).set_format(0, "rgba"));
    EXPECT_EQ(DelegateCameraAdaptor(neutron).set_format(0, "rgba").error().display(),
              "invalid argument: this method requires the `VxDelegate` CameraAdaptor API, which is not available");
}

}  // namespace
}  // namespace velmora::tflite_binding
