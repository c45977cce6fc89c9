// A whole YOLOv8-seg frame through the per-scale route (levels 80x80, 40x40, 20x20: 8400 anchors,
// 64 DFL features, 80 classes, 32 mask coefficients, 160x160x32 prototypes), one thread, per kernel
// tier and element type, beside the numpy decode of the same tensors measured in the same run.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/per_scale.hpp"

namespace {

using namespace velmora;
using nlohmann::json;

// The path is fixed at build time through VELMORA_DECODER_TESTS_DIR.
const std::string kScript = VELMORA_DECODER_TESTS_DIR "/scripts/per_scale_reference.py";

/// The fixtures' directory, removed when the program exits.
std::filesystem::path fixture_root() {
    // A function-local static, so the directory is created on the first call and removed at
    // program exit by the destructor.
    struct Root {
        std::filesystem::path path;
        Root() {
            // mkdtemp replaces the trailing XXXXXX in place, which is why a writable std::string
            // buffer is passed; a failure aborts.
            std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-per-scale-bench-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) std::abort();
            path = tmpl;
        }
        ~Root() {
            // The error_code overload keeps a failed removal from throwing out of a destructor
            // during exit.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Root root;
    return root.path;
}

// One generated frame per element type: the decoder schema text, its tensors in meta.json order,
// and the numpy decode time in milliseconds (0 if that run failed).
struct Frame {
    std::string schema;
    std::vector<tensor::TensorDyn> tensors;
    double numpy_ms = 0.0;
};

// Reads the whole file; a missing file gives an empty vector.
std::vector<char> slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

template <class T>
tensor::TensorDyn load(const std::filesystem::path& dir, const json& t) {
    const auto bytes = slurp(dir / (t["name"].get<std::string>() + ".bin"));
    auto tensor = tensor::Tensor<T>::create(t["shape"].get<std::vector<std::uint64_t>>(), tensor::TensorMemory::Mem);
    if (!tensor) std::abort();
    {
        auto map = tensor->map_write();
        // Copies the file's bytes unchanged, so the .bin size must equal the shape's element count
        // times sizeof(T).
        std::memcpy(map->as_mut_slice().data(), bytes.data(), bytes.size());
    }
    // Integer tensors get the per-tensor scale and zero point from meta.json; f32 tensors carry
    // none.
    if constexpr (std::is_integral_v<T>) {
        if (!tensor->set_quantization(tensor::Quantization::per_tensor(t["scale"].get<float>(), t["zero_point"].get<int>()))) {
            std::abort();
        }
    }
    return tensor::TensorDyn(std::move(*tensor));
}

const Frame& frame(const std::string& dtype) {
    // A cache keyed by dtype, so each dtype's fixture is generated and timed once however many
    // benchmarks ask for it; std::map keeps the returned reference valid across later inserts.
    static std::map<std::string, Frame> frames;
    auto it = frames.find(dtype);
    if (it != frames.end()) return it->second;
    const auto dir = fixture_root() / dtype;
    // Generates the fixture files into the dtype's own subdirectory; a nonzero exit status aborts.
    if (std::system(("/usr/bin/python3 '" + kScript + "' make '" + dir.string() + "' " + dtype + " 18").c_str()) != 0) {
        std::abort();
    }
    Frame f;
    const auto s = slurp(dir / "schema.json");
    f.schema.assign(s.begin(), s.end());
    std::ifstream meta_file(dir / "meta.json");
    const json meta = json::parse(meta_file);
    for (const json& t : meta["tensors"]) {
        // Only "u8", "i8" and "f32" load tensors; any other dtype leaves the frame with no
        // tensors.
        if (dtype == "u8") f.tensors.push_back(load<std::uint8_t>(dir, t));
        if (dtype == "i8") f.tensors.push_back(load<std::int8_t>(dir, t));
        if (dtype == "f32") f.tensors.push_back(load<float>(dir, t));
    }
    // Times the numpy decode over the same files and reads back one number.
    if (FILE* p = popen(("/usr/bin/python3 '" + kScript + "' bench '" + dir.string() + "' 20").c_str(), "r")) {
        if (std::fscanf(p, "%lf", &f.numpy_ms) != 1) f.numpy_ms = 0.0;
        pclose(p);
    }
    return frames.emplace(dtype, std::move(f)).first->second;
}

void per_scale_frame(benchmark::State& state, const std::string& dtype, const char* tier) {
    const Frame& f = frame(dtype);
    if (tier != nullptr) {
        // The variable is set only around build_decoder and removed right after it, so later
        // builds are not forced; nullptr leaves it unset.
        setenv("VELMORA_DECODER_FORCE_KERNEL", tier, 1);
    } else {
        unsetenv("VELMORA_DECODER_FORCE_KERNEL");
    }
    decoder::DecoderBuilder builder;
    builder.config = decoder::ConfigSource{decoder::ConfigSource::JsonText{f.schema}};
    auto d = decoder::build_decoder(std::move(builder));
    unsetenv("VELMORA_DECODER_FORCE_KERNEL");
    if (!d) {
        // A build error ends this run as skipped, with the error's text.
        state.SkipWithError(d.error().display().c_str());
        return;
    }
    std::vector<const tensor::TensorDyn*> ptrs;
    for (const auto& t : f.tensors) ptrs.push_back(&t);
    // Declared after the build, so only the decode loop is limited to one TBB thread.
    const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    std::vector<decoder::DetectBox> dets;
    // Wall-clock time over the whole loop, divided by the iteration count, gives milliseconds per
    // decode, comparable with the numpy wall time.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto r = d->decode_proto(ptrs, dets);
        benchmark::DoNotOptimize(r);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
    state.counters["detections"] = static_cast<double>(dets.size());
    state.counters["numpy_ms"] = f.numpy_ms;
    // How many times faster than the numpy decode of the same tensors (wall clock, same run).
    state.counters["x_numpy"] = ms > 0.0 ? f.numpy_ms / ms : 0.0;
    // The label names the box and score dispatch the plan chose, which shows what the auto runs
    // selected.
    state.SetLabel(std::string(decoder::per_scale::debug_name(d->per_scale->plan.box_dispatch)) + " + " +
                   std::string(decoder::per_scale::debug_name(d->per_scale->plan.score_dispatch)));
}

void numpy_frame(benchmark::State& state, const std::string& dtype) {
    const double ms = frame(dtype).numpy_ms;
    // Reports the stored numpy time as the manual time of the single iteration.
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}

}  // namespace

// Integer types run with both the auto and the forced scalar tier, while f32 runs only with auto.
BENCHMARK_CAPTURE(per_scale_frame, u8_auto, std::string("u8"), nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(per_scale_frame, u8_scalar, std::string("u8"), "scalar")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(per_scale_frame, i8_auto, std::string("i8"), nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(per_scale_frame, i8_scalar, std::string("i8"), "scalar")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(per_scale_frame, f32_auto, std::string("f32"), nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(numpy_frame, u8, std::string("u8"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(numpy_frame, i8, std::string("i8"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(numpy_frame, f32, std::string("f32"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
