/*
 * Turns image files into captured frames. The worker takes an empty tensor from the return
 * channel, has the reader decode the next image into it, and sends the filled tensor with its
 * timing and source details on the decoded channel. A failed read keeps the tensor for the next
 * image and is counted as skipped. `ReadFailures` logs the first failure with a given message as a
 * warning and any repeat of it at debug level. The worker stops when the return channel closes,
 * the reader runs out of images, or the decoded channel refuses a send, and it returns how many
 * frames it sent.
 */
#include "velmora/vision-pipeline/orchestrator/image_load.hpp"

#include <optional>

#include "velmora/common/log.hpp"

namespace velmora::vision_pipeline {
namespace {

// Converts a steady-clock span to whole nanoseconds and clamps a negative span to 0 so it fits the
// unsigned result; for example, -5 ns gives 0.
std::uint64_t non_negative_ns(std::chrono::steady_clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

constexpr const char* kTarget = "velmora_vision_pipeline::orchestrator";

}  // namespace

void ReadFailures::report(const Error& error) {
    std::string text(error.display());
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // Failures are keyed by their display text, so two errors with identical text count as
        // one. The lock covers only the insert, so logging happens outside it.
        first = seen_.insert(text).second;
    }
    if (first) {
        VELMORA_WARN(kTarget, "Frame read failed, skipping frame").field("error", text);
    } else {
        VELMORA_DEBUG(kTarget, "Frame read failed again, skipping frame").field("error", text);
    }
}

std::uint64_t run_capture_worker(CaptureWorkerInputs in) {
    std::uint64_t sent = 0;
    // The tensor being filled. It survives failed reads, so a new one is received only after the
    // previous one has been sent.
    std::optional<tensor::TensorDyn> held;
    for (;;) {
        if (!held) {
            auto t = in.src_return.recv();
            if (!t) break;  // the pool closed
            in.src_return_gauge->record_receive(in.src_return.len());
            held.emplace(std::move(*t));
        }
        // The frame is claimed before the decode so its span carries which frame it is.
        const std::optional<FrameLabel> label = in.reader->claim_next();
        auto span = VELMORA_SPAN(log::Level::Info, "velmora_vision_pipeline::orchestrator::decode", "capture",
                                 log::field("frame_id", label ? label->frame_id : 0),
                                 log::field("image_name", label ? std::string_view(label->image_name) : ""));
        // The entered guard is optional so that it can be reset after a successful read. This ends
        // the decode span before the frame is built and sent.
        auto entered = std::make_optional(span.enter());
        const auto capture_start = std::chrono::steady_clock::now();
        // The timestamp is measured from the shared reference instant, not from `capture_start`.
        const std::uint64_t timestamp_ns = non_negative_ns(std::chrono::steady_clock::now() - in.reference_instant);
        const auto read_start = std::chrono::steady_clock::now();

        auto got = in.reader->read(*held);
        if (!got) {
            if (in.read_failures) {
                in.read_failures->report(got.error());
            } else {
                VELMORA_WARN(kTarget, "Frame read failed, skipping frame").field("error", got.error().display());
            }
            in.decode_skipped->fetch_add(1, std::memory_order_relaxed);
            continue;  // the tensor stays held for the next image
        }
        // A successful read holds an optional frame; an empty one means the reader has no more
        // images.
        if (!got->has_value()) break;  // end of the images; the held tensor is dropped
        const SourceFrame& info = **got;
        // Only the read itself is timed, truncated to microseconds; for example, 2,500,000 ns
        // gives 2500.
        const std::uint64_t duration_us = non_negative_ns(std::chrono::steady_clock::now() - read_start) / 1000;
        entered.reset();

        // The byte size is read here, before the tensor is moved into the frame.
        StageTiming timing{PipelineStage(StageKind::Capture), duration_us, timestamp_ns, std::nullopt,
                           held->byte_size()};
        CapturedFrame frame{timing,
                            std::move(*held),
                            info.image_name,
                            info.path,
                            capture_start,
                            in.reference_instant,
                            info.frame_id,
                            static_cast<std::uint32_t>(info.width),
                            static_cast<std::uint32_t>(info.height)};
        // Clears the moved-from tensor so the next pass receives a fresh one from the return
        // channel.
        held.reset();
        if (!in.decoded.send(std::move(frame))) break;  // Pre-processing has ended
        in.decoded_gauge->record_send(in.decoded.len());
        ++sent;
    }
    return sent;
}

}  // namespace velmora::vision_pipeline
