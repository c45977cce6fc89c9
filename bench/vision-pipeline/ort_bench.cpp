// Per-inference cost of the ONNX Runtime engine against calling ONNX Runtime directly on the same
// model, with the same session options, in the same run. The direct reference binds its input and
// output once and per inference only runs the bound session and copies the output out, which is
// the least any caller does; the difference is the engine's overhead (worker hand-off and reply,
// input and output maps, wrapping the input in place, the output copy bookkeeping).
//
// Model: VP_BENCH_MODEL, else a small model of Debian's libonnx-testdata.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "velmora/common/env.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/ort_backend.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

namespace {

using namespace velmora::vision_pipeline::inference;

std::string model_path() {
    if (auto m = velmora::env_text("VP_BENCH_MODEL")) return *m;
    return "/usr/share/libonnx-testdata/data/pytorch-converted/test_MaxPool2d/model.onnx";
}

void check(const ort::Api& api, ort::Status* s) {
    if (auto e = take_status(api, s)) {
        std::fprintf(stderr, "ONNX Runtime: %s\n", e->c_str());
        std::abort();
    }
}

std::unique_ptr<InferenceBackend> make_engine() {
    auto engine = create_backend(model_path(), "", "cpu", 1, 1, false);
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().format_chain().c_str());
        std::abort();
    }
    return std::move(*engine);
}

void BM_EngineInvoke(benchmark::State& state) {
    auto engine = make_engine();
    {
        auto map = engine->slot_input(0, 0).map_mut();
        std::memset(map->as_mut_slice().data(), 0x3c, map->as_mut_slice().size());
    }
    std::array<double, 3> phase_ns{};
    for (auto _ : state) {
        auto r = engine->invoke();
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        for (std::size_t i = 0; i < 3 && i < r->size(); ++i) phase_ns[i] += static_cast<double>((*r)[i].count());
    }
    // The engine's own phase timings; the rest of the wall time is the hand-off to the worker and back.
    const double n = static_cast<double>(state.iterations()) * 1000.0;
    state.counters["bind_us"] = phase_ns[0] / n;
    state.counters["compute_us"] = phase_ns[1] / n;
    state.counters["extract_us"] = phase_ns[2] / n;
}

/// ONNX Runtime called directly through the same function table, on one thread.
void BM_DirectRunWithBinding(benchmark::State& state) {
    auto probe = make_engine();  // the same shapes and thread budget as the engine's
    auto* ortb = dynamic_cast<OrtBackend*>(probe.get());
    auto runtime = ort_runtime();
    const OrtRuntime& rt = **runtime;
    const ort::Api& api = rt.api();

    ort::SessionOptions* options = nullptr;
    check(api, api.CreateSessionOptions(&options));
    check(api, api.SetSessionGraphOptimizationLevel(options, ort::kOptEnableAll));
    check(api, api.SetIntraOpNumThreads(options, static_cast<int>(ortb->intra_threads())));
    check(api, api.AddSessionConfigEntry(options, "mlas.enable_gemm_fastmath_arm64_bfloat16", "1"));
    ort::Session* session = nullptr;
    check(api, api.CreateSession(rt.env, model_path().c_str(), options, &session));
    api.ReleaseSessionOptions(options);

    ort::Allocator* alloc = nullptr;
    check(api, api.GetAllocatorWithDefaultOptions(&alloc));
    char* in_name = nullptr;
    char* out_name = nullptr;
    check(api, api.SessionGetInputName(session, 0, alloc, &in_name));
    check(api, api.SessionGetOutputName(session, 0, alloc, &out_name));

    ort::IoBinding* binding = nullptr;
    check(api, api.CreateIoBinding(session, &binding));
    ort::MemoryInfo* out_info = nullptr;
    check(api, api.CreateMemoryInfo("Cpu", ort::kDeviceAllocator, 0, ort::kMemCpuOutput, &out_info));
    ort::Allocator* out_alloc = nullptr;
    check(api, api.CreateAllocator(session, out_info, &out_alloc));

    const auto out_shape_u = probe->output_shape(0);
    std::vector<std::int64_t> out_shape(out_shape_u.begin(), out_shape_u.end());
    ort::Value* out = nullptr;
    check(api, api.CreateTensorAsOrtValue(out_alloc, out_shape.data(), out_shape.size(), ort::kElemFloat, &out));
    check(api, api.BindOutput(binding, out_name, out));
    void* out_data = nullptr;
    check(api, api.GetTensorMutableData(out, &out_data));
    const std::size_t out_bytes = shape_element_count(out_shape_u) * 4;

    const auto in_shape_u = probe->input_shape(0);
    std::vector<std::int64_t> in_shape(in_shape_u.begin(), in_shape_u.end());
    std::vector<float> input(shape_element_count(in_shape_u), 0.5f);
    std::vector<std::uint8_t> host_out(out_bytes);
    ort::MemoryInfo* in_info = nullptr;
    check(api, api.CreateCpuMemoryInfo(ort::kDeviceAllocator, ort::kMemDefault, &in_info));
    ort::Value* in = nullptr;
    check(api, api.CreateTensorWithDataAsOrtValue(in_info, input.data(), input.size() * 4, in_shape.data(),
                                                  in_shape.size(), ort::kElemFloat, &in));
    check(api, api.BindInput(binding, in_name, in));
    probe.reset();

    for (auto _ : state) {
        check(api, api.RunWithBinding(session, nullptr, binding));
        std::memcpy(host_out.data(), out_data, out_bytes);
        benchmark::DoNotOptimize(host_out.data());
    }

    api.ReleaseValue(in);
    api.ReleaseValue(out);
    api.ReleaseMemoryInfo(in_info);
    api.ReleaseIoBinding(binding);
    api.ReleaseAllocator(out_alloc);
    api.ReleaseMemoryInfo(out_info);
    check(api, api.AllocatorFree(alloc, in_name));
    check(api, api.AllocatorFree(alloc, out_name));
    api.ReleaseSession(session);
}

BENCHMARK(BM_DirectRunWithBinding)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_EngineInvoke)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace


