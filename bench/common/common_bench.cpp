// f16 slice conversion against OpenCV's convertTo(CV_16F) and a memcpy of the same bytes, and the
// cost of logging call sites (disabled, filtered, delivered, formatted) against a bare fmt::format.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "velmora/common/f16.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/log_format.hpp"

namespace {

using velmora::detail::F16Kernel;

// 640 × 640 × 3 = 1,228,800 values, so each f32 benchmark moves 4,915,200 bytes of input per
// iteration and each f16 one moves 2,457,600.
constexpr std::size_t kCount = 640 * 640 * 3;  // one RGB model input

// Fills a repeating ramp in [-0.5, 0.5) as i % 255 / 255 - 0.5, so i = 300 gives 45/255 - 0.5 ≈
// -0.324, and every value lies well inside the half-precision range.
std::vector<float> sample_floats() {
    std::vector<float> v(kCount);
    for (std::size_t i = 0; i < kCount; ++i) v[i] = float(i % 255) / 255.0f - 0.5f;
    return v;
}

// Reports iterations × bytes so Google Benchmark prints a throughput; each caller passes the size
// of its input, not of its output.
void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_f32_to_f16(benchmark::State& state) {
    // The argument registered below is the kernel enum cast to int, and it is cast back here.
    const auto kernel = static_cast<F16Kernel>(state.range(0));
    // A tier that this processor or build cannot run is reported as a skipped run instead of being
    // called.
    if (!velmora::detail::f16_kernel_supported(kernel)) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    const auto src = sample_floats();
    std::vector<std::uint16_t> dst(kCount);
    for (auto _ : state) {
        velmora::detail::f32_to_f16_with(kernel, src.data(), dst.data(), kCount);
        benchmark::DoNotOptimize(dst.data());
    }
    set_bytes(state, kCount * 4);
}
#if defined(__aarch64__)
// On aarch64 the vector tier compared against scalar is Neon; on any other target it is F16c.
BENCHMARK(BM_f32_to_f16)->Arg(int(F16Kernel::Scalar))->Arg(int(F16Kernel::Neon));
#else
BENCHMARK(BM_f32_to_f16)->Arg(int(F16Kernel::Scalar))->Arg(int(F16Kernel::F16c));
#endif

void BM_f32_to_f16_opencv(benchmark::State& state) {
    const auto src_vec = sample_floats();
    // Wraps the vector's storage without copying it; the const_cast is there only because cv::Mat
    // takes a non-const pointer, and convertTo only reads src.
    const cv::Mat src(1, int(kCount), CV_32F, const_cast<float*>(src_vec.data()));
    // Preallocated with the destination type and size, so convertTo reuses this buffer instead of
    // allocating inside the loop.
    cv::Mat dst(1, int(kCount), CV_16F);
    for (auto _ : state) {
        src.convertTo(dst, CV_16F);
        benchmark::DoNotOptimize(dst.data);
    }
    set_bytes(state, kCount * 4);
}
BENCHMARK(BM_f32_to_f16_opencv);

void BM_f16_to_f32(benchmark::State& state) {
    const auto kernel = static_cast<F16Kernel>(state.range(0));
    if (!velmora::detail::f16_kernel_supported(kernel)) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    const auto floats = sample_floats();
    std::vector<std::uint16_t> src(kCount);
    // The half-precision input is produced once with the scalar kernel, so every tier decodes
    // identical bits.
    velmora::detail::f32_to_f16_with(F16Kernel::Scalar, floats.data(), src.data(), kCount);
    std::vector<float> dst(kCount);
    for (auto _ : state) {
        velmora::detail::f16_to_f32_with(kernel, src.data(), dst.data(), kCount);
        benchmark::DoNotOptimize(dst.data());
    }
    // Counted as 2 bytes per element, which is the half-precision input.
    set_bytes(state, kCount * 2);
}
#if defined(__aarch64__)
BENCHMARK(BM_f16_to_f32)->Arg(int(F16Kernel::Scalar))->Arg(int(F16Kernel::Neon));
#else
BENCHMARK(BM_f16_to_f32)->Arg(int(F16Kernel::Scalar))->Arg(int(F16Kernel::F16c));
#endif

void BM_f16_to_f32_opencv(benchmark::State& state) {
    const auto floats = sample_floats();
    const cv::Mat f32(1, int(kCount), CV_32F, const_cast<float*>(floats.data()));
    cv::Mat src;
    // The conversion to halves happens once, outside the timed loop, so only the widening back to
    // f32 is measured.
    f32.convertTo(src, CV_16F);
    cv::Mat dst(1, int(kCount), CV_32F);
    for (auto _ : state) {
        src.convertTo(dst, CV_32F);
        benchmark::DoNotOptimize(dst.data);
    }
    set_bytes(state, kCount * 2);
}
BENCHMARK(BM_f16_to_f32_opencv);

// The bandwidth floor: copying the f32 input.
void BM_memcpy_f32_input(benchmark::State& state) {
    const auto src = sample_floats();
    std::vector<float> dst(kCount);
    for (auto _ : state) {
        // Copies the same bytes as the f32 input of BM_f32_to_f16, so its throughput is the
        // ceiling the conversions can approach.
        std::memcpy(dst.data(), src.data(), kCount * 4);
        benchmark::DoNotOptimize(dst.data());
    }
    set_bytes(state, kCount * 4);
}
BENCHMARK(BM_memcpy_f32_input);

// A layer that produces no output: it reports the given level as its hint, refuses any event whose
// target is "filtered", and on delivery only keeps the event's address alive.
class NullLayer : public velmora::log::Layer {
  public:
    explicit NullLayer(velmora::log::LevelFilter max) : max_(max) {}
    velmora::log::LevelFilter max_level_hint() const override { return max_; }
    bool enabled(const velmora::log::Metadata& m) const override { return m.target != "filtered"; }
    void on_event(const velmora::log::Event& e) override { benchmark::DoNotOptimize(&e); }

  private:
    velmora::log::LevelFilter max_;
};

// Discards each formatted record, so the formatted benchmarks time formatting without any I/O.
class NullWriter : public velmora::log::Writer {
  public:
    void write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

using velmora::log::Level;
using velmora::log::LevelFilter;

void BM_log_disabled_level(benchmark::State& state) {
    // The Info hint puts Debug below the admitted level, so this times a call site whose level is
    // off; the layers stay installed until layers is destroyed at the end of the function.
    velmora::log::ScopedLayers layers({std::make_shared<NullLayer>(LevelFilter::Info)});
    std::uint64_t frame = 0;
    for (auto _ : state) {
        VELMORA_DEBUG("velmora_vision_pipeline", "frame {}", frame).field("frame_id", frame);
        ++frame;
        // Without this, the increment and the call site, whose effects are never used, could be
        // optimised away.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_log_disabled_level);

void BM_log_filtered_target(benchmark::State& state) {
    // Trace admits Debug, so the level check passes and the event is refused only by
    // NullLayer::enabled on its target.
    velmora::log::ScopedLayers layers({std::make_shared<NullLayer>(LevelFilter::Trace)});
    std::uint64_t frame = 0;
    for (auto _ : state) {
        VELMORA_DEBUG("filtered", "frame {}", frame).field("frame_id", frame);
        ++frame;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_log_filtered_target);

void BM_log_event_delivered(benchmark::State& state) {
    // Level and target both pass, so each event is built with its two fields and handed to
    // on_event.
    velmora::log::ScopedLayers layers({std::make_shared<NullLayer>(LevelFilter::Trace)});
    std::uint64_t frame = 0;
    for (auto _ : state) {
        VELMORA_DEBUG("velmora_vision_pipeline", "frame {}", frame)
            .field("frame_id", frame)
            .field("ok", true);
        ++frame;
    }
}
BENCHMARK(BM_log_event_delivered);

void BM_log_event_formatted(benchmark::State& state) {
    // FormatLayer renders each event to a line and passes it to NullWriter, which adds text
    // formatting on top of delivery.
    velmora::log::ScopedLayers layers({std::make_shared<velmora::log::FormatLayer>(
        velmora::log::Filter::from_level(LevelFilter::Trace), std::make_shared<NullWriter>())});
    std::uint64_t frame = 0;
    for (auto _ : state) {
        VELMORA_DEBUG("velmora_vision_pipeline", "frame {}", frame)
            .field("frame_id", frame)
            .field("ok", true);
        ++frame;
    }
}
BENCHMARK(BM_log_event_formatted);

// Reference: formatting a comparable line with fmt alone, no logging machinery.
void BM_fmt_format_reference(benchmark::State& state) {
    std::uint64_t frame = 0;
    for (auto _ : state) {
        // Timestamp, level and target are fixed text here, so only the three arguments are
        // formatted; the result approximates the line the formatted benchmarks produce.
        std::string line = fmt::format(
            "2026-05-04T10:11:12.123456Z DEBUG velmora_vision_pipeline: frame {} "
            "frame_id={} ok={}\n",
            frame, frame, true);
        benchmark::DoNotOptimize(line.data());
        ++frame;
    }
}
BENCHMARK(BM_fmt_format_reference);

void BM_span_create_enter_close(benchmark::State& state) {
    velmora::log::ScopedLayers layers({std::make_shared<NullLayer>(LevelFilter::Trace)});
    std::uint64_t frame = 0;
    for (auto _ : state) {
        // The span is created, entered and closed within each iteration, because its scope ends
        // with the loop body.
        VELMORA_SPAN_SCOPE(Level::Info, "velmora_vision_pipeline", "preprocess",
                           velmora::log::field("frame_id", frame),
                           velmora::log::field("image_name", "img.jpg"));
        ++frame;
    }
}
BENCHMARK(BM_span_create_enter_close);

// The span of candidate selection: four counts declared empty, recorded as the steps end.
void BM_span_record_four_counts(benchmark::State& state) {
    velmora::log::ScopedLayers layers({std::make_shared<NullLayer>(LevelFilter::Trace)});
    std::uint64_t n = 0;
    for (auto _ : state) {
        namespace log = velmora::log;
        // The four fields start empty and are filled by record once the counts exist; entered
        // keeps the span entered until the iteration ends.
        const auto span = VELMORA_SPAN(Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes",
                                       log::field("n_candidates", log::empty), log::field("n_after_topk", log::empty),
                                       log::field("n_after_nms", log::empty), log::field("n_detections", log::empty));
        const auto entered = span.enter();
        span.record("n_candidates", n);
        span.record("n_after_topk", n);
        span.record("n_after_nms", n);
        span.record("n_detections", n);
        ++n;
    }
}
BENCHMARK(BM_span_record_four_counts);

// The same span with trace disabled: creation and each record are a branch.
void BM_span_record_disabled(benchmark::State& state) {
    // An Info hint with a Trace span means the span is not enabled, yet enter and the four record
    // calls are still made on it.
    velmora::log::ScopedLayers layers({std::make_shared<NullLayer>(LevelFilter::Info)});
    std::uint64_t n = 0;
    for (auto _ : state) {
        namespace log = velmora::log;
        const auto span = VELMORA_SPAN(Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes",
                                       log::field("n_candidates", log::empty), log::field("n_after_topk", log::empty),
                                       log::field("n_after_nms", log::empty), log::field("n_detections", log::empty));
        const auto entered = span.enter();
        span.record("n_candidates", n);
        span.record("n_after_topk", n);
        span.record("n_after_nms", n);
        span.record("n_detections", n);
        ++n;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_span_record_disabled);

// An event formatted inside a span with fields: the formatter reads the span's fields under its lock.
void BM_log_event_formatted_in_span(benchmark::State& state) {
    velmora::log::ScopedLayers layers({std::make_shared<velmora::log::FormatLayer>(
        velmora::log::Filter::from_level(LevelFilter::Trace), std::make_shared<NullWriter>())});
    // The span is entered once, outside the loop, and held for all iterations, so every event is
    // formatted while this span is current.
    VELMORA_SPAN_SCOPE(Level::Info, "velmora_vision_pipeline", "preprocess", velmora::log::field("frame_id", 7u),
                       velmora::log::field("image_name", "img.jpg"));
    std::uint64_t frame = 0;
    for (auto _ : state) {
        VELMORA_DEBUG("velmora_vision_pipeline", "frame {}", frame).field("frame_id", frame).field("ok", true);
        ++frame;
    }
}
BENCHMARK(BM_log_event_formatted_in_span);

}  // namespace

BENCHMARK_MAIN();
