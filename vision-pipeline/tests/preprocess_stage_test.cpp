/*
 * Runs run_preprocess_worker over real bounded channels with a CPU image processor, feeding
 * decoded frames, some made unconvertible, into a buffer of four 64 x 64 Rgb slices. Two
 * destination sets wait on their channel before the worker starts, and the input channel is closed
 * so the worker ends by itself. Each case then checks the skipped count, the return of every
 * source tensor and of unused destination sets, the logged errors, and the one preprocessed item's
 * frame ids and per-slice pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"

namespace velmora::vision_pipeline {
namespace {

using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;

constexpr std::uint64_t kSide = 64;
// Bytes in one 64 x 64 Rgb U8 image, 12288; image p starts at byte p · kSlice of the batch buffer.
constexpr std::uint64_t kSlice = kSide * kSide * 3;
constexpr std::uint64_t kBatch = 4;

/// An engine input buffer of four Rgb images and the tensor of its first image.
struct BatchBuffer {
    TensorDyn whole;
    TensorDyn first;
};

BatchBuffer batch_buffer() {
    auto whole = TensorDyn::create({kBatch, kSide, kSide, 3}, ElementType::U8, TensorMemory::Mem);
    EXPECT_TRUE(whole);
    // The test later reads pixels back through `whole`, so the writes the worker makes through
    // this tensor must land in that buffer.
    auto first = whole->batch(0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(first->set_format(PixelFormat::Rgb));
    return {std::move(*whole), std::move(*first)};
}

/// A 32 x 32 image of one grey level; a formatless tensor, which no conversion accepts, when `broken`.
CapturedFrame frame(std::uint64_t id, bool broken) {
    auto image = broken ? TensorDyn::create({32, 32, 3}, ElementType::U8, TensorMemory::Mem)
                        : TensorDyn::image(32, 32, PixelFormat::Rgb, ElementType::U8, TensorMemory::Mem);
    EXPECT_TRUE(image);
    {
        // The braces drop the mapping before the tensor is moved into the frame.
        auto map = image->get<std::uint8_t>()->map_mut();
        EXPECT_TRUE(map);
        // Ids 0 to 3 give levels 40, 90, 140 and 190, all nonzero, so a written slice can be told
        // apart from one left at zero.
        std::ranges::fill(map->as_mut_slice(), static_cast<std::uint8_t>(40 + 50 * id));
    }
    const std::string name = "f" + std::to_string(id) + ".png";
    const auto now = std::chrono::steady_clock::now();
    return CapturedFrame{StageTiming{}, std::move(*image), name, name, now, now, id, 32, 32};
}

TEST(PreprocessBatch, ImagesGoIntoTheirSlicesAndFailuresLeaveTheBatch) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::set<std::uint64_t> broken;
        std::vector<std::uint64_t> sent_ids;
        std::vector<std::string> errors;
    };
    // The error text numbers the failed frame against the batch size of 4, not the frame count;
    // the second case sends a partial batch once input ends.
    const Case cases[] = {
        {"image 2 of 4 fails", 4, {2}, {0, 1, 3}, {"Pre-processing failed (batch frame 2/4)"}},
        {"input ends after two images", 2, {}, {0, 1}, {}},
        {"every image fails", 2, {0, 1}, {}, {"Pre-processing failed (batch frame 0/4)",
                                              "Pre-processing failed (batch frame 1/4)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        auto [decoded_tx, decoded_rx] = bounded_channel<CapturedFrame>(8);
        auto [src_tx, src_rx] = bounded_channel<TensorDyn>(8);
        auto [dst_tx, dst_rx] = bounded_channel<DestinationSet>(2);
        auto [pre_tx, pre_rx] = bounded_channel<PreprocessedItem>(4);
        auto gauge = [] { return std::make_shared<ChannelGauge>("test", 0); };

        // Two sets: the one the batch fills, and the one the empty batch after the input's end gives back.
        BatchBuffer a = batch_buffer(), b = batch_buffer();
        ASSERT_TRUE(dst_tx.send(DestinationSet{std::move(a.first), std::nullopt, 0}));
        ASSERT_TRUE(dst_tx.send(DestinationSet{std::move(b.first), std::nullopt, 1}));
        for (std::uint64_t i = 0; i < c.frames; ++i) ASSERT_TRUE(decoded_tx.send(frame(i, c.broken.contains(i))));
        // Closing the channel is how the worker learns that input has ended.
        decoded_tx.close();

        auto processor = std::make_shared<LockedProcessor>();
        image::ImageProcessorConfig config;
        config.backend = image::ComputeBackend::Cpu;
        processor->processor = std::make_unique<image::ImageProcessor>(*image::ImageProcessor::create(config));
        auto settings = std::make_shared<PreprocessSettings>();
        settings->input_width = settings->input_height = kSide;
        settings->batch = kBatch;
        settings->batch_input_elements = kSlice;
        auto skipped = std::make_shared<std::atomic<std::uint64_t>>(0);
        PreprocessWorkerInputs inputs{decoded_rx, gauge(), src_tx, gauge(), dst_rx, dst_tx, gauge(), pre_tx, gauge(),
                                      processor, std::nullopt, settings, skipped, false};
        const std::uint64_t sent = run_preprocess_worker(std::move(inputs));

        // Each broken frame adds one to the skipped counter.
        EXPECT_EQ(*skipped, c.broken.size());
        std::uint64_t sources_back = 0;
        while (src_rx.try_recv()) ++sources_back;
        EXPECT_EQ(sources_back, c.frames) << "every source tensor goes back";
        std::set<std::uint64_t> sets_back;
        while (auto set = dst_rx.try_recv()) sets_back.insert(set->buffer_index);

        std::vector<std::string> errors;
        for (const auto& e : logs->events()) {
            if (e.level == log::Level::Error) errors.push_back(e.message.value_or(""));
        }
        EXPECT_EQ(errors, c.errors);

        // With every image failed no item is sent and both destination sets return.
        if (c.sent_ids.empty()) {
            EXPECT_EQ(sent, 0u);
            EXPECT_EQ(sets_back, (std::set<std::uint64_t>{0, 1}));
            continue;
        }
        // Set 0 travels with the sent item, so only set 1 comes back.
        EXPECT_EQ(sets_back, (std::set<std::uint64_t>{1}));
        ASSERT_EQ(sent, 1u);
        auto item = pre_rx.try_recv();
        ASSERT_TRUE(item);
        EXPECT_FALSE(pre_rx.try_recv());
        EXPECT_EQ(item->buffer_index, 0u);
        std::vector<std::uint64_t> ids;
        for (const auto& f : item->frames) ids.push_back(f.frame_id);
        EXPECT_EQ(ids, c.sent_ids);

        // The centre of each slice holds its image's grey level; a failed image's slice stays empty.
        auto map = a.whole.get<std::uint8_t>()->map_read();
        ASSERT_TRUE(map);
        const auto bytes = map->as_slice();
        for (std::uint64_t p = 0; p < kBatch; ++p) {
            // Offset of the centre pixel's first channel within a slice is (32 · 64 + 32) · 3 =
            // 6240, so slice 1 reads byte 12288 + 6240 = 18528.
            const std::uint8_t centre = bytes[p * kSlice + (kSide / 2 * kSide + kSide / 2) * 3];
            // Slices past the frame count, or holding a broken frame, are expected to read zero.
            const bool written = p < c.frames && !c.broken.contains(p);
            EXPECT_EQ(centre, written ? 40 + 50 * p : 0) << "slice " << p;
        }
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
