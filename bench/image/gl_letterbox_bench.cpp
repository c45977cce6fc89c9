// 1080p -> 640x640 letterbox on the GPU (Mesa llvmpipe here): GLConverter::convert into memory and
// into a pixel buffer, the same GL calls made bare on this thread (the driver floor), the CPU
// back-end and OpenCV (resize INTER_LINEAR + copyMakeBorder), all in one run; then the ratios and
// the upload / draw / readback split of the bare calls. Also a FeedStats round trip through the
// worker against a condition-variable ping-pong between two threads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>

#include "gl/processor.hpp"
#include "gl/shaders.hpp"
#include "velmora/image/cpu_converter.hpp"
#include "velmora/image/gl_converter.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace {

using namespace velmora;
using image::Crop;
using image::Flip;
using image::Rotation;
using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;

// The letterbox geometry: a 1920x1080 frame scaled to 640 wide is 1080 x 640 / 1920 = 360 rows
// tall, and centring it leaves (640 - 360) / 2 = 140 grey rows above and below, which the bare GL
// and OpenCV runs hard-code.
constexpr int kW = 1920, kH = 1080, kOut = 640, kTop = 140, kPicH = 360;
// Given to the converters, which work out the letterbox placement themselves; the 114 grey, opaque
// for RGBA, is the fill the bare GL and OpenCV runs reproduce by hand.
const Crop kLetterbox{std::nullopt, image::Rgba8{114, 114, 114, 255}};

// Deterministic content from each byte's index by a multiply and shift, so every back-end and
// every run sees the same bytes; `c` is channels per pixel, giving 1920 x 1080 x 3 = 6,220,800
// bytes for RGB.
std::vector<std::uint8_t> frame_bytes(int c) {
    std::vector<std::uint8_t> v(std::size_t{kW} * kH * c);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    return v;
}

// The memcpy fills the mapping from its start with kW x kH x channels bytes, so the tensor's
// storage is taken as rows without padding.
TensorDyn frame(PixelFormat f) {
    auto t = TensorDyn::image(kW, kH, f, ElementType::U8, TensorMemory::Mem);
    auto bytes = frame_bytes(static_cast<int>(tensor::pixel_channels(f)));
    auto m = t->core().map_with(tensor::CpuAccess::ReadWrite);
    std::memcpy(m->mutable_data(), bytes.data(), bytes.size());
    return std::move(*t);
}

// One converter shared by every benchmark and built on first call; if it cannot be created the
// whole program exits, since the GL runs and the FeedStats run all depend on it.
image::GLConverter& converter() {
    static auto c = [] {
        auto r = image::GLConverter::create(std::nullopt);
        if (!r) {
            std::fprintf(stderr, "GL converter: %s\n", r.error().debug().c_str());
            std::exit(1);
        }
        return std::move(*r);
    }();
    return *c;
}

// Benchmark argument 3 selects RGB and any other value RGBA; only 3 and 4 are registered.
PixelFormat format_of(const benchmark::State& s) {
    return s.range(0) == 3 ? PixelFormat::Rgb : PixelFormat::Rgba;
}

// The convert before the loop runs once untimed, so one-off work on first use is kept out of the
// measured iterations.
void BM_GlConvertMem(benchmark::State& state) {
    PixelFormat f = format_of(state);
    TensorDyn src = frame(f);
    auto dst = TensorDyn::image(kOut, kOut, f, ElementType::U8, TensorMemory::Mem);
    if (!converter().convert(src, *dst, Rotation::None, Flip::None, kLetterbox))
        state.SkipWithError("warm-up");
    for (auto _ : state) {
        if (!converter().convert(src, *dst, Rotation::None, Flip::None, kLetterbox))
            state.SkipWithError("convert");
    }
}
// Real time rather than this thread's CPU time, because the conversion work is not all done on the
// calling thread.
BENCHMARK(BM_GlConvertMem)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Same as the memory run except that the destination comes from create_pbo_image.
void BM_GlConvertPbo(benchmark::State& state) {
    PixelFormat f = format_of(state);
    TensorDyn src = frame(f);
    auto dst = converter().create_pbo_image(kOut, kOut, f, ElementType::U8);
    if (!converter().convert(src, *dst, Rotation::None, Flip::None, kLetterbox))
        state.SkipWithError("warm-up");
    for (auto _ : state) {
        if (!converter().convert(src, *dst, Rotation::None, Flip::None, kLetterbox))
            state.SkipWithError("convert");
    }
}
BENCHMARK(BM_GlConvertPbo)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The calls a Mem-to-Mem letterbox needs, made directly on an engine's context on this thread.
void BM_BareGl(benchmark::State& state) {
    using namespace velmora::gl;
    // Static, so the engine and its context are created once and reused by both argument values.
    static auto engine = image::gl::GLProcessorST::create(std::nullopt);
    if (!engine) {
        state.SkipWithError("engine");
        return;
    }
    int c = static_cast<int>(state.range(0));
    GLenum fmt = c == 3 ? GL_RGB : GL_RGBA;
    auto src = frame_bytes(c);
    // `rgba` receives the readback at four bytes per pixel in every case; `out` holds the packed
    // result at `c` bytes per pixel.
    std::vector<std::uint8_t> rgba(std::size_t{kOut} * kOut * 4), out(std::size_t{kOut} * kOut * c);
    auto program = image::gl::GlProgram::create(image::gl::sources::kCopy2d);
    // tex[0] is the 1920x1080 source and tex[1] the 640x640 render target attached to `fbo`;
    // vbo[0] holds vertex positions and vbo[1] texture coordinates.
    GLuint tex[2], fbo = 0, vbo[2];
    glGenTextures(2, tex);
    glGenFramebuffers(1, &fbo);
    glGenBuffers(2, vbo);
    glBindTexture(GL_TEXTURE_2D, tex[0]);
    image::gl::set_texture_sampling(GL_TEXTURE_2D, GL_LINEAR);
    // Storage is allocated here with no data so that each iteration's glTexSubImage2D only uploads
    // and allocation stays out of the timings.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(fmt), kW, kH, 0, fmt, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, tex[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(fmt), kOut, kOut, 0, fmt, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[1], 0);
    // Picture rows 140..500 mapped to clip space: y0 = 2 x 140 / 640 - 1 = -0.5625 and y1 = 2 x
    // 500 / 640 - 1 = 0.5625, while x spans the full -1..1 width.
    const float y0 = 2.0f * kTop / kOut - 1.0f, y1 = 2.0f * (kTop + kPicH) / kOut - 1.0f;
    // Four corners drawn as a triangle fan, each paired in order with the texture coordinate in
    // `tc` so the whole source texture lands on the picture band.
    const float pos[] = {-1, y1, 0, 1, y1, 0, 1, y0, 0, -1, y0, 0};
    const float tc[] = {0, 1, 1, 1, 1, 0, 0, 0};
    glBindBuffer(GL_ARRAY_BUFFER, vbo[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof pos, pos, GL_STATIC_DRAW);
    // Attribute 0 takes three floats per vertex for position, attribute 1 two floats for texture
    // coordinates.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, vbo[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof tc, tc, GL_STATIC_DRAW);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(1);
    glViewport(0, 0, kOut, kOut);
    double upload = 0, draw = 0, readback = 0;
    using clock = std::chrono::steady_clock;
    // Each phase ends with glFinish so its time includes the driver's work instead of that work
    // being queued into the next phase.
    for (auto _ : state) {
        auto t0 = clock::now();
        glBindTexture(GL_TEXTURE_2D, tex[0]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, fmt, GL_UNSIGNED_BYTE, src.data());
        glFinish();
        auto t1 = clock::now();
        // The clear paints the whole target grey, which becomes the border, and the draw then
        // covers only the picture band.
        glClearColor(114 / 255.0f, 114 / 255.0f, 114 / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        glFinish();
        auto t2 = clock::now();
        // RGB is not llvmpipe's read format: RGBA, then three bytes of each pixel.
        glReadPixels(0, 0, kOut, kOut, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        // Only RGB needs repacking: three of every four bytes are copied, 409,600 pixels per
        // frame.
        if (c == 3) {
            for (std::size_t i = 0; i < std::size_t{kOut} * kOut; ++i)
                std::memcpy(&out[i * 3], &rgba[i * 4], 3);
        }
        auto t3 = clock::now();
        upload += std::chrono::duration<double, std::milli>(t1 - t0).count();
        draw += std::chrono::duration<double, std::milli>(t2 - t1).count();
        readback += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    // Per-iteration averages in milliseconds, kept as counters so RatioReporter can print the
    // split.
    auto n = static_cast<double>(state.iterations());
    state.counters["upload_ms"] = upload / n;
    state.counters["draw_ms"] = draw / n;
    state.counters["readback_ms"] = readback / n;
    // Objects are deleted after timing; the static engine outlives the run.
    glDeleteTextures(2, tex);
    glDeleteFramebuffers(1, &fbo);
    glDeleteBuffers(2, vbo);
}
BENCHMARK(BM_BareGl)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Same source, destination and crop as the GL memory run, through the CPU converter.
void BM_Cpu(benchmark::State& state) {
    PixelFormat f = format_of(state);
    TensorDyn src = frame(f);
    auto dst = TensorDyn::image(kOut, kOut, f, ElementType::U8, TensorMemory::Mem);
    image::CPUConverter cpu;
    for (auto _ : state) {
        if (!cpu.convert(src, *dst, Rotation::None, Flip::None, kLetterbox)) state.SkipWithError("convert");
    }
}
BENCHMARK(BM_Cpu)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resizing to 640x360 and padding 140 rows on top and 640 - 140 - 360 = 140 below gives the
// 640x640 letterbox; no side padding is needed since the width is already 640.
void BM_OpenCv(benchmark::State& state) {
    int c = static_cast<int>(state.range(0));
    auto bytes = frame_bytes(c);
    cv::Mat src(kH, kW, CV_8UC(c), bytes.data()), resized, out;
    // RGBA images get a fourth fill component of 255 so their border matches kLetterbox's opaque
    // grey.
    cv::Scalar fill = c == 4 ? cv::Scalar(114, 114, 114, 255) : cv::Scalar(114, 114, 114);
    for (auto _ : state) {
        cv::resize(src, resized, cv::Size(kOut, kPicH), 0, 0, cv::INTER_LINEAR);
        cv::copyMakeBorder(resized, out, kTop, kOut - kTop - kPicH, 0, 0, cv::BORDER_CONSTANT, fill);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_OpenCv)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each call makes one round trip through the converter's worker, compared below with the ping-pong
// floor.
void BM_FeedStatsRoundTrip(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(converter().feed_stats());
}
BENCHMARK(BM_FeedStatsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One request and one reply between two threads over a mutex and condition variables.
void BM_CondvarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock g(m);
        while (true) {
            // The predicates cover both spurious wake-ups and a notify that arrives before the
            // thread starts waiting.
            cv.wait(g, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            cv.notify_all();
        }
    });
    // One request and one reply per iteration; the lock is released when `g` leaves scope at the
    // end of each iteration.
    for (auto _ : state) {
        std::unique_lock g(m);
        turn = 1;
        cv.notify_all();
        cv.wait(g, [&] { return turn == 0; });
    }
    {
        // `stop` is set under the lock so the peer's predicate cannot miss it between checking and
        // waiting.
        std::lock_guard g(m);
        stop = true;
    }
    cv.notify_all();
    peer.join();
}
BENCHMARK(BM_CondvarPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each run's time per iteration (ms) by name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The console output is printed first; errored runs are then skipped so that their times never
    // enter the ratios.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // Adjusted real time comes in the run's own unit: microsecond runs are scaled by 1e-3
            // and all other runs are taken as milliseconds, which holds for every registration in
            // this file.
            double ms = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond ? 1e-3 : 1.0);
            times[r.benchmark_name()] = ms;
            // Only BM_BareGl sets these counters, so only its runs get an entry in `split`.
            for (const char* k : {"upload_ms", "draw_ms", "readback_ms"}) {
                if (auto it = r.counters.find(k); it != r.counters.end())
                    split[r.benchmark_name()][k] = it->second;
            }
        }
    }
    // Keyed by full run name, such as "BM_BareGl/3/real_time", in milliseconds per iteration.
    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> split;
};

void print_ratios(const RatioReporter& rep) {
    // A run that was filtered out or errored reads as 0, and each ratio prints 0 when its divisor
    // is 0.
    auto t = [&](const std::string& n) {
        auto it = rep.times.find(n);
        return it == rep.times.end() ? 0.0 : it->second;
    };
    std::printf("\nratios (real time):\n");
    for (const char* c : {"3", "4"}) {
        std::string fmt = std::string(c) == "3" ? "RGB" : "RGBA";
        double gl = t(std::string("BM_GlConvertMem/") + c + "/real_time");
        double pbo = t(std::string("BM_GlConvertPbo/") + c + "/real_time");
        double bare = t(std::string("BM_BareGl/") + c + "/real_time");
        double cpu = t(std::string("BM_Cpu/") + c + "/real_time");
        double cv = t(std::string("BM_OpenCv/") + c + "/real_time");
        std::printf(
            "  %-4s GLConverter %.2f ms (PBO %.2f), bare GL %.2f, CPU %.2f, OpenCV %.2f; GL/bare %.2f, "
            "GL/OpenCV %.2f, GL/CPU %.2f\n",
            fmt.c_str(), gl, pbo, bare, cpu, cv, bare > 0 ? gl / bare : 0, cv > 0 ? gl / cv : 0,
            cpu > 0 ? gl / cpu : 0);
        auto s = rep.split.find(std::string("BM_BareGl/") + c + "/real_time");
        if (s != rep.split.end()) {
            std::printf("       bare split: upload %.2f ms, draw %.2f ms, readback %.2f ms\n",
                        s->second.at("upload_ms"), s->second.at("draw_ms"), s->second.at("readback_ms"));
        }
    }
    // Both times are stored in milliseconds, so multiplying by 1e3 prints microseconds.
    double feed = t("BM_FeedStatsRoundTrip/real_time"), ping = t("BM_CondvarPingPong/real_time");
    std::printf("  FeedStats round trip %.2f us, condvar ping-pong %.2f us, ratio %.2f\n", feed * 1e3,
                ping * 1e3, ping > 0 ? feed / ping : 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the converter is created; the zero overwrite flag keeps any value already in the
    // environment.
    setenv("VELMORA_ALLOW_SOFTWARE_GL", "1", 0);
    benchmark::Initialize(&argc, argv);
    converter();  // the worker and its programs come up before anything is timed
    // Kept past the run because print_ratios reads the times it collected.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
