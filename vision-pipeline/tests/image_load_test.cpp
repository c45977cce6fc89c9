/*
 * Tests the Image Load stage, where capture workers take empty tensors from a pool channel, decode
 * the next image of an ImageFolderSource into them, and send CapturedFrame values on the decoded
 * channel. A harness runs two workers against a consumer that hands each image tensor back to the
 * pool, as Pre-processing does, and collects the frames. Further tests check that failed reads are
 * skipped and logged, and that a worker stops once its pool or its consumer closes.
 */
#include "velmora/vision-pipeline/orchestrator/image_load.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes count PNGs named f00.png, f01.png and so on through the system Python with PIL; image i
// is (16 + i) by (8 + i) pixels, which lets the tests check decoded sizes against the name.
void write_pngs(const fs::path& dir, int count) {
    std::string cmd = "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nfor i in range(" +
                      std::to_string(count) + "):\n    Image.new('RGB', (16 + i, 8 + i), (i, 2, 3)).save(sys.argv[1] + '/f%02d.png' % i)\" " +
                      testing::shell_quote(dir.string());
    int status = -1;
    testing::run_command(cmd, &status);
    ASSERT_EQ(status, 0);
}

// 3 * 64 * 64 bytes covers the largest test image, 24 by 16 RGB, so every decode fits in a pool
// tensor.
tensor::TensorDyn pool_tensor() {
    return *tensor::TensorDyn::create({3 * 64 * 64}, tensor::ElementType::U8, tensor::TensorMemory::Mem);
}

// Results of one harness run: the collected frames, the summed send counts returned by the
// workers, the skip counter, and the two gauges the workers recorded into.
struct CaptureRun {
    std::vector<CapturedFrame> frames;
    std::uint64_t sent = 0;
    std::uint64_t skipped = 0;
    std::shared_ptr<ChannelGauge> decoded_gauge, src_gauge;
};

/// Two Image Load workers over `dir` with a pool of `pool` tensors, and a consumer that returns every
/// tensor to the pool (as Pre-processing does).
CaptureRun run_two_workers(const fs::path& dir, int pool) {
    CaptureRun run;
    ImageFolderSource source(dir);
    EXPECT_TRUE(source.open().has_value());
    auto readers = source.create_readers(2);
    // The pool channel holds exactly pool tensors, so the initial sends below never block.
    auto [src_tx, src_rx] = bounded_channel<tensor::TensorDyn>(static_cast<std::size_t>(pool));
    for (int i = 0; i < pool; ++i) EXPECT_TRUE(src_tx.send(pool_tensor()).has_value());
    auto [dec_tx, dec_rx] = bounded_channel<CapturedFrame>(2);
    // Shared between both workers, which each add to it for every read they skip.
    auto skipped = std::make_shared<std::atomic<std::uint64_t>>(0);
    run.decoded_gauge = std::make_shared<ChannelGauge>("decoded", 2);
    run.src_gauge = std::make_shared<ChannelGauge>("src_return", static_cast<std::uint32_t>(pool));
    const auto start = std::chrono::steady_clock::now();

    std::vector<std::thread> workers;
    std::atomic<std::uint64_t> sent{0};
    for (auto& reader : *readers) {
        // Each worker gets its own copies of the pool receiver and decoded sender; the lambda is
        // mutable so it can move its inputs into run_capture_worker.
        workers.emplace_back([&, in = CaptureWorkerInputs{std::move(reader), src_rx, dec_tx, skipped,
                                                         run.decoded_gauge, run.src_gauge, start, nullptr}]() mutable {
            sent += run_capture_worker(std::move(in));
        });
    }
    // Closing the test's own copies leaves the workers' copies open; the receive loop below ends
    // once both workers have finished and dropped their senders.
    src_rx.close();
    dec_tx.close();
    while (auto f = dec_rx.recv()) {
        (void)src_tx.send(std::move(f->image));
        // Gives the kept frame a fresh tensor, since its own went back to the pool.
        f->image = pool_tensor();
        run.frames.push_back(std::move(*f));
    }
    for (auto& w : workers) w.join();
    run.sent = sent;
    run.skipped = *skipped;
    return run;
}

TEST(ImageLoad, EveryImageOnceAndFailuresSkipped) {
    TempDir dir;
    write_pngs(dir.path(), 9);
    // The broken file is named so the walk reaches it in the middle of the images rather than at
    // either end.
    testing::write_file(dir / "f04b.png", "broken");  // sorts between f04 and f05
    auto layer = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers layers({layer});

    // A pool of 3 tensors for 10 files forces tensors to be reused, including the one from the
    // failed read.
    CaptureRun run = run_two_workers(dir.path(), 3);
    EXPECT_EQ(run.sent, 9U);
    EXPECT_EQ(run.skipped, 1U);
    ASSERT_EQ(run.frames.size(), 9U);
    std::set<std::string> names;
    for (const auto& f : run.frames) {
        names.insert(f.image_name);
        // The number after the leading f gives the image index; std::stoi stops at the dot of the
        // extension.
        const int i = std::stoi(f.image_name.substr(1));
        EXPECT_EQ(f.width, 16U + static_cast<unsigned>(i));
        EXPECT_EQ(f.height, 8U + static_cast<unsigned>(i));
        EXPECT_EQ(f.capture_timing.stage, PipelineStage(StageKind::Capture));
        // The decode reshapes the pool tensor to the image: RGB bytes of this image.
        EXPECT_EQ(f.capture_timing.output_bytes, 3U * f.width * f.height);
        EXPECT_FALSE(f.capture_timing.input_bytes.has_value());
        // Capture start times are measured from the shared reference instant given to the workers,
        // so none can precede it.
        EXPECT_GE(f.capture_start, f.reference_instant);
    }
    EXPECT_EQ(names.size(), 9U);
    EXPECT_EQ(run.decoded_gauge->sends(), 9U);
    // Every receive from the pool is recorded; a failed read reuses its tensor without one.
    EXPECT_GE(run.src_gauge->receives(), 9U);

    // Exactly one warning must be logged, and its error field must name the broken file.
    int warnings = 0;
    for (const auto& e : layer->events()) {
        if (e.message == "Frame read failed, skipping frame") {
            ++warnings;
            ASSERT_NE(e.field("error"), nullptr);
            EXPECT_NE(e.field("error")->to_string().find("f04b.png"), std::string::npos);
        }
    }
    EXPECT_EQ(warnings, 1);
}

// Checks both ways a worker ends early: nothing left to take from the pool, and nobody left to
// receive frames.
TEST(ImageLoad, StopsWhenPoolOrConsumerCloses) {
    TempDir dir;
    write_pngs(dir.path(), 3);
    ImageFolderSource source(dir.path());
    ASSERT_TRUE(source.open().has_value());
    auto start = std::chrono::steady_clock::now();

    // A closed pool: the worker ends without reading anything.
    {
        auto readers = source.create_readers(1);
        auto [src_tx, src_rx] = bounded_channel<tensor::TensorDyn>(1);
        // With the only sender closed and nothing queued, the worker's first receive from the pool
        // ends it.
        src_tx.close();
        auto [dec_tx, dec_rx] = bounded_channel<CapturedFrame>(1);
        auto skipped = std::make_shared<std::atomic<std::uint64_t>>(0);
        CaptureWorkerInputs in{std::move((*readers)[0]), std::move(src_rx), std::move(dec_tx), skipped,
                               std::make_shared<ChannelGauge>("decoded", 1),
                               std::make_shared<ChannelGauge>("src_return", 1), start, nullptr};
        EXPECT_EQ(run_capture_worker(std::move(in)), 0U);
        // A fresh reader from the same source still gets frame 0, which shows the worker claimed
        // no frame before stopping.
        auto check = source.create_readers(1);
        auto t = pool_tensor();
        auto first = (*check)[0]->read(t);
        ASSERT_TRUE(first.has_value() && first->has_value());
        EXPECT_EQ((*first)->frame_id, 0U);  // nothing was claimed
    }
    // Rewinds the source so the second block's reader starts from the first image again.
    ASSERT_TRUE(source.rewind().has_value());
    // Pre-processing gone: the worker stops at its first send.
    {
        auto readers = source.create_readers(1);
        auto [src_tx, src_rx] = bounded_channel<tensor::TensorDyn>(2);
        ASSERT_TRUE(src_tx.send(pool_tensor()).has_value());
        ASSERT_TRUE(src_tx.send(pool_tensor()).has_value());
        auto [dec_tx, dec_rx] = bounded_channel<CapturedFrame>(1);
        // Two pool tensors are ready, so the worker reads a frame; its send then fails because the
        // receiver is closed.
        dec_rx.close();
        auto skipped = std::make_shared<std::atomic<std::uint64_t>>(0);
        CaptureWorkerInputs in{std::move((*readers)[0]), std::move(src_rx), std::move(dec_tx), skipped,
                               std::make_shared<ChannelGauge>("decoded", 1),
                               std::make_shared<ChannelGauge>("src_return", 2), start, nullptr};
        // A failed send is not counted, so the worker reports 0 sent.
        EXPECT_EQ(run_capture_worker(std::move(in)), 0U);
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
