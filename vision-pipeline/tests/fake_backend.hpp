/*
 * A scripted inference back-end that stands in for a real engine in pipeline tests. The test sets
 * the public script fields, calls prepare to size the per-slot input and output buffers, then
 * drives it through the back-end interface. submit puts each job on one simulated device queue,
 * starting it when the previous job ends or now, whichever is later, and stores the slot's ready
 * time. wait blocks until that time and records how late it woke. Counters and timing vectors such
 * as submits, idle_gaps_ns and wait_late_ns are filled as calls arrive, for the test to inspect
 * afterwards.
 */
#pragma once

// A scripted engine for the pipeline tests: every answer of the operation table is a field, the
// outputs are fixed bytes, and each submission "runs" on a simulated device for a fixed latency.

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmora/image/processor.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::testing {

class FakeBackend : public inference::InferenceBackend {
public:
    using Clock = std::chrono::steady_clock;
    // One scripted output: the shape reported by output_shape and the raw bytes copied into every
    // slot's output tensor and every exported view.
    struct Output {
        std::vector<std::uint64_t> shape;
        std::vector<std::uint8_t> bytes;  // F32 element bytes
    };

    // ---- script ----
    std::vector<std::uint64_t> in_shape{1, 64, 64, 3};
    // Together with in_shape this sizes each slot's input buffer in prepare. The defaults give
    // 1·64·64·3 elements of one byte, so 12288 bytes.
    tensor::ElementType in_type = tensor::ElementType::U8;
    // Each entry becomes one output per slot, and the entry count is num_outputs.
    std::vector<Output> outputs;
    // Returned by phase_names. wait always reports three phase durations, matching these three
    // default names.
    std::vector<std::string> names{"h2d", "compute", "d2h"};
    // The number of buffer sets allocated by prepare, reported both as num_slots and as
    // output_buffer_sets.
    std::size_t slots = 1;
    // Reported by batch_size. Above 1 it also makes zero-copy input allocate a buffer holding that
    // many images.
    std::size_t batch = 1;
    /// The answer of input_element_count(0) when not 0: one image's slice of a batched input.
    std::uint64_t input_elements = 0;
    /// Zero-copy input runs: copy the submitted slot's whole input buffer into `inputs_seen`.
    bool record_inputs = false;
    // Reported by max_inference_depth.
    std::size_t max_depth = 8;
    // Reported by reserved_slots.
    std::size_t reserved = 0;
    // Reported by preferred_buffer_sets.
    std::size_t preferred_sets = 0;
    bool zero_copy_in = false;
    bool zero_copy_out = false;
    bool output_binding = false;
    // Simulated device time of every job. wait also splits it into the three phase durations it
    // returns.
    std::chrono::nanoseconds latency{0};
    /// Submissions (0-based) whose submit or wait fails.
    std::set<std::uint64_t> fail_submit, fail_wait;
    // Returned as-is by info().
    inference::BackendInfo information;

    // ---- record ----
    std::uint64_t submits = 0;
    // Counted at the start of every wait, including waits that then fail.
    std::uint64_t waits = 0;
    // Highest count of jobs submitted but not yet waited for.
    std::size_t max_inflight = 0;
    // Recorded before the failure check, so scripted submit failures are listed too.
    std::vector<std::size_t> submitted_slots;
    /// The bytes of the zero-copy input buffer at each submission (with `record_inputs`).
    std::vector<std::vector<std::uint8_t>> inputs_seen;
    /// Device idle time before each job after the first (0 when the job was queued behind another), ns.
    std::vector<std::int64_t> idle_gaps_ns;
    /// How late each `wait` noticed its job's end (ns): the fake's own wake-up delay.
    std::vector<std::int64_t> wait_late_ns;
    /// When the first job started and the last one ended on the simulated device.
    Clock::time_point first_start{}, last_end{};

    FakeBackend() = default;

    /// Allocates the slot buffers; call after the script is set.
    void prepare() {
        // Byte size of one slot's input: the product of in_shape times the element size of
        // in_type.
        std::uint64_t in_bytes = 1;
        for (auto d : in_shape) in_bytes *= d;
        in_bytes *= tensor::element_size(in_type);
        slot_in_.clear();
        slot_out_.clear();
        for (std::size_t s = 0; s < slots; ++s) {
            // The dereference assumes the allocation succeeded. Each slot gets its own input
            // tensor, unrelated to the zero-copy buffers.
            slot_in_.push_back(*inference::ByteTensor::create({in_bytes}));
            std::vector<inference::ByteTensor> outs;
            for (const auto& o : outputs) {
                auto t = *inference::ByteTensor::create({o.bytes.size()});
                auto map = *t.map_mut();
                // Output tensors are pre-filled with the scripted bytes once, so reads after a
                // wait see the fixed result without any copy at submit time.
                std::memcpy(map.as_mut_slice().data(), o.bytes.data(), o.bytes.size());
                outs.push_back(std::move(t));
            }
            slot_out_.push_back(std::move(outs));
        }
        // Resets per-slot completion times and submission indices, so prepare must run again if
        // slots changes.
        ready_at_.assign(slots, Clock::time_point{});
        submit_index_.assign(slots, 0);
    }

    Result<inference::PhaseDurations> invoke() override { return inference::PhaseDurations{}; }
    std::span<const std::string> phase_names() const override { return names; }
    std::size_t num_inputs() const override { return 1; }
    // The plain accessors ignore slot choice and always answer with slot 0's buffers.
    inference::ByteTensor& input(std::size_t) override { return slot_in_.at(0); }
    std::span<const std::uint64_t> input_shape(std::size_t) const override { return in_shape; }
    tensor::ElementType input_dtype(std::size_t) const override { return in_type; }
    std::optional<inference::Quantization> input_quantization(std::size_t) const override { return std::nullopt; }
    std::size_t num_outputs() const override { return outputs.size(); }
    inference::ByteTensor& output(std::size_t i) override { return slot_out_.at(0).at(i); }
    std::span<const std::uint64_t> output_shape(std::size_t i) const override { return outputs.at(i).shape; }
    tensor::ElementType output_dtype(std::size_t) const override { return tensor::ElementType::F32; }
    std::optional<inference::Quantization> output_quantization(std::size_t) const override { return std::nullopt; }
    const inference::BackendInfo& info() const override { return information; }
    bool input_zero_copy() const override { return zero_copy_in; }
    Result<std::optional<tensor::TensorDyn>> zero_copy_input(image::ImageProcessor& p, std::uint32_t w,
                                                             std::uint32_t h) override {
        return zero_copy_input_for_slot(0, p, w, h);
    }
    Result<std::optional<tensor::TensorDyn>> zero_copy_input_for_slot(std::size_t slot, image::ImageProcessor& p,
                                                                      std::uint32_t w, std::uint32_t h) override {
        // When zero-copy input is off, the empty optional tells the caller to use the copy path
        // instead.
        if (!zero_copy_in) return std::optional<tensor::TensorDyn>{};
        auto t = p.create_image(w, h, input_pixel_format(0), in_type, tensor::TensorMemory::Mem,
                                tensor::CpuAccess::ReadWrite);
        if (!t) return std::unexpected(ErrorReport(t.error().display()));
        // With one image per job and no recording, the image tensor itself is handed out and no
        // per-slot buffer is kept.
        if (batch <= 1 && !record_inputs) return std::optional<tensor::TensorDyn>(std::move(*t));
        // The engine's buffer holds `batch` images; the tensor handed out is the first one's image,
        // which Pre-processing moves from slice to slice.
        std::vector<std::uint64_t> whole{batch};
        whole.insert(whole.end(), t->shape().begin(), t->shape().end());
        auto buffer = tensor::TensorDyn::create(whole, in_type, tensor::TensorMemory::Mem);
        if (!buffer) return std::unexpected(ErrorReport(buffer.error().display()));
        auto first = buffer->batch(0);
        if (!first) return std::unexpected(ErrorReport(first.error().display()));
        if (auto r = first->set_format(input_pixel_format(0)); !r) return std::unexpected(ErrorReport(r.error().display()));
        // Grows the list lazily so any slot index can be stored, even before lower slots are used.
        if (input_buffers_.size() <= slot) input_buffers_.resize(slot + 1);
        // The whole buffer is kept per slot so submit can snapshot it when record_inputs is set.
        input_buffers_[slot] = std::move(*buffer);
        return std::optional<tensor::TensorDyn>(std::move(*first));
    }
    std::uint64_t input_element_count(std::size_t index) const override {
        // Falls back to the interface's default count when no override is scripted.
        return input_elements != 0 ? input_elements : InferenceBackend::input_element_count(index);
    }
    std::size_t max_inference_depth() const override { return max_depth; }
    std::size_t preferred_buffer_sets() const override { return preferred_sets; }
    std::size_t num_slots() const override { return slots; }
    std::string_view timing_basis() const override { return "device"; }
    std::string_view trace_track() const override { return "fake"; }
    inference::ByteTensor& slot_input(std::size_t slot, std::size_t) override { return slot_in_.at(slot); }
    inference::ByteTensor& slot_output(std::size_t slot, std::size_t i) override { return slot_out_.at(slot).at(i); }
    bool output_zero_copy() const override { return zero_copy_out; }
    std::size_t reserved_slots() const override { return reserved; }
    std::size_t batch_size() const override { return batch; }
    bool requires_output_binding() const override { return output_binding; }
    std::size_t output_buffer_sets() const override { return slots; }

    // Builds fresh F32 tensors holding the scripted bytes on every call. The set index is ignored,
    // so every set gets identical views.
    Result<std::vector<tensor::TensorDyn>> export_output_views(std::size_t) override {
        std::vector<tensor::TensorDyn> views;
        for (const auto& o : outputs) {
            auto t = *tensor::TensorDyn::create(o.shape, tensor::ElementType::F32);
            auto* f = t.get<float>();
            auto map = *f->map_mut();
            std::memcpy(map.as_mut_slice().data(), o.bytes.data(), o.bytes.size());
            views.push_back(std::move(t));
        }
        return views;
    }

    Result<void> submit(std::size_t slot) override {
        // The index is taken before any failure, so fail_submit and fail_wait count every call,
        // including failed ones.
        const std::uint64_t index = submits++;
        submitted_slots.push_back(slot);
        // A failing submit returns before scheduling anything: the device queue, ready time and
        // in-flight count stay untouched.
        if (fail_submit.contains(index)) return std::unexpected(ErrorReport("scripted submit failure"));
        // Recording needs a zero-copy buffer for this slot, so slots never handed out by
        // zero_copy_input_for_slot record nothing.
        if (record_inputs && slot < input_buffers_.size() && input_buffers_[slot]) {
            input_buffers_[slot]->visit([&](const auto& t) {
                auto map = t.map_read();
                if (!map) return;
                const auto elements = map->as_slice();
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(elements.data());
                inputs_seen.emplace_back(bytes, bytes + elements.size_bytes());
            });
        }
        // One device runs the jobs in submission order.
        const auto now = Clock::now();
        Clock::time_point start = now;
        // A default time point means no job has run yet, so the first job starts now and no idle
        // gap is recorded for it.
        if (device_free_ == Clock::time_point{}) {
            first_start = now;
        } else if (device_free_ > now) {
            start = device_free_;
            idle_gaps_ns.push_back(0);
        } else {
            // The device sat idle since the last job ended. For example, free at 10 ms and
            // submitted at 12 ms records 2,000,000 ns.
            idle_gaps_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - device_free_).count());
        }
        device_free_ = start + latency;
        last_end = device_free_;
        // Resubmitting a slot before waiting on it overwrites its ready time and index; only the
        // latest job per slot is tracked.
        ready_at_.at(slot) = device_free_;
        submit_index_.at(slot) = index;
        ++inflight_;
        max_inflight = std::max(max_inflight, inflight_);
        return {};
    }

    Result<inference::PhaseDurations> wait(std::size_t slot) override {
        ++waits;
        // Decremented before the blocking loop, so max_inflight counts jobs that have not yet
        // entered wait.
        --inflight_;
        const auto until = ready_at_.at(slot);
        // Sleeps only when more than 200 µs remain, waking about 100 µs early, then spins until
        // the ready time. With 1 ms left it sleeps 900 µs and polls the rest.
        while (Clock::now() < until) {
            const auto left = until - Clock::now();
            if (left > std::chrono::microseconds(200)) std::this_thread::sleep_for(left - std::chrono::microseconds(100));
        }
        wait_late_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - until).count());
        // A scripted wait failure still waits out the job's time first, and is keyed by the slot's
        // latest submission index.
        if (fail_wait.contains(submit_index_.at(slot))) return std::unexpected(ErrorReport("scripted wait failure"));
        // The middle phase takes the remainder so the three always add up to latency: 10 ns splits
        // as 3, 4 and 3.
        const auto third = latency / 3;
        return inference::PhaseDurations{third, latency - 2 * third, third};
    }

private:
    // One input tensor per slot, allocated by prepare.
    std::vector<inference::ByteTensor> slot_in_;
    /// Zero-copy input: the whole buffer behind the tensor of each slot's set.
    std::vector<std::optional<tensor::TensorDyn>> input_buffers_;
    // Per slot, one pre-filled tensor per scripted output.
    std::vector<std::vector<inference::ByteTensor>> slot_out_;
    // Per slot, the time its latest job finishes on the simulated device.
    std::vector<Clock::time_point> ready_at_;
    // Per slot, the submission index of its latest job, used to look up fail_wait.
    std::vector<std::uint64_t> submit_index_;
    // End of the last scheduled job; the default value means nothing has been submitted yet.
    Clock::time_point device_free_{};
    // Jobs submitted but not yet waited for.
    std::size_t inflight_ = 0;
};

/// YOLO-shaped output [1, 84, anchors] (f32) with one confident box per entry of `boxes`:
/// {cx, cy, w, h} in input pixels, class `cls`.
struct FakeBox {
    float cx, cy, w, h;
    std::size_t cls;
};
// Values are stored row by row: the value for row r and anchor a sits at r·anchors + a. Rows 0 to
// 3 hold the box, and row 4 + cls holds the 0.9 score. With 100 anchors, a class-2 first box puts
// its score at index 600. Boxes beyond the anchor count are dropped, and cls must be below 80 to
// stay inside the 84 rows.
inline FakeBackend::Output yolo_output(std::size_t anchors, const std::vector<FakeBox>& boxes) {
    std::vector<float> v(84 * anchors, 0.0f);
    for (std::size_t a = 0; a < boxes.size() && a < anchors; ++a) {
        v[0 * anchors + a] = boxes[a].cx;
        v[1 * anchors + a] = boxes[a].cy;
        v[2 * anchors + a] = boxes[a].w;
        v[3 * anchors + a] = boxes[a].h;
        v[(4 + boxes[a].cls) * anchors + a] = 0.9f;
    }
    FakeBackend::Output out;
    out.shape = {1, 84, anchors};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
    out.bytes.assign(bytes, bytes + v.size() * sizeof(float));
    return out;
}

}  // namespace velmora::vision_pipeline::testing
