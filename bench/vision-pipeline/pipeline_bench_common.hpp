#pragma once

// Shared by the pipeline run benchmarks: a frame source whose frames are "decoded" by reshaping
// the pool tensor, so a run measures the stages alone, the run context around it, and the median
// of nanosecond samples.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "velmora/image/processor.hpp"
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"
#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"

namespace velmora::vision_pipeline::bench {

class SyntheticSource final : public FrameSource {
public:
    SyntheticSource(std::uint64_t frames, std::uint32_t w, std::uint32_t h) : shape_{frames, w, h} {}

    std::expected<FrameExtent, Error> open() override { return BoundedExtent{shape_.frames, shape_.w, shape_.h}; }
    std::expected<std::vector<std::unique_ptr<FrameReader>>, Error> create_readers(std::uint64_t n) override {
        std::vector<std::unique_ptr<FrameReader>> readers;
        for (std::uint64_t i = 0; i < std::max<std::uint64_t>(n, 1); ++i) {
            readers.push_back(std::make_unique<Reader>(cursor_, shape_));
        }
        return readers;
    }
    bool is_rewindable() const override { return true; }
    std::expected<bool, Error> rewind() override {
        cursor_->store(0);
        return true;
    }

private:
    struct Shape {
        std::uint64_t frames;
        std::uint32_t w, h;
    };
    struct Reader final : FrameReader {
        std::shared_ptr<std::atomic<std::uint64_t>> cursor;
        Shape shape;
        Reader(std::shared_ptr<std::atomic<std::uint64_t>> c, Shape s) : cursor(std::move(c)), shape(s) {}
        std::expected<std::optional<SourceFrame>, Error> read(tensor::TensorDyn& dst) override {
            const std::uint64_t i = cursor->fetch_add(1);
            if (i >= shape.frames) return std::optional<SourceFrame>{};
            if (!dst.core().reconfigure_image(shape.w, shape.h, tensor::PixelFormat::Rgb)) {
                return std::unexpected(Error(ErrorKind::Source, "reshape failed"));
            }
            return SourceFrame{"synthetic", "synthetic.png", i, shape.w, shape.h};
        }
    };
    Shape shape_;
    std::shared_ptr<std::atomic<std::uint64_t>> cursor_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

/// A full-pipeline context over `frames` synthetic w x h frames for `engine`, with its model
/// decoder, a CPU image processor and a 64 x 64 model input; the caller sets depth and the rest.
inline PipelineContext synthetic_context(std::unique_ptr<inference::InferenceBackend> engine, std::uint64_t frames,
                                         std::uint32_t w, std::uint32_t h) {
    PipelineContext ctx;
    SessionConfig config;
    config.images_dir = "synthetic";
    ctx.decoders.push_back(*build_model_decoder(*engine, config));
    ctx.decoder_present = true;
    image::ImageProcessorConfig pc;
    pc.backend = image::ComputeBackend::Cpu;
    ctx.processor = std::make_unique<image::ImageProcessor>(*image::ImageProcessor::create(pc));
    ctx.engine = std::move(engine);
    ctx.source = std::make_unique<SyntheticSource>(frames, w, h);
    ctx.expected_frames = frames;
    ctx.max_w = w;
    ctx.max_h = h;
    ctx.input_width = 64;
    ctx.input_height = 64;
    return ctx;
}

inline double median_us(std::vector<std::int64_t> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]) / 1000.0;
}

}  // namespace velmora::vision_pipeline::bench
