#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"
#include "velmora/vision-pipeline/orchestrator/thread_sched.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator::infer";

using Clock = std::chrono::steady_clock;

std::uint64_t ns_since(Clock::time_point from, Clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::atomic<bool> g_profiling_diagnostic_logged{false};

struct InflightEntry {
    std::uint64_t input_bytes = 0;
    Clock::time_point submitted;
    std::uint64_t timestamp_ns = 0;
    std::vector<FrameContext> frames;
    std::optional<tensor::TensorDyn> input;
    std::size_t slot = 0;
    std::uint64_t buffer_index = 0;
    std::vector<tensor::TensorDyn> outputs;
    std::uint64_t output_bytes = 0;
};

/// The in-flight queue: a ring of `inflight_cap` entries made once, so a submission allocates nothing.
class InflightQueue {
public:
    void reset(std::size_t capacity) {
        ring_.clear();
        ring_.resize(std::max<std::size_t>(capacity, 1));
        head_ = count_ = 0;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push_back(InflightEntry entry) {
        ring_[(head_ + count_) % ring_.size()] = std::move(entry);
        ++count_;
    }
    InflightEntry pop_front() {
        InflightEntry entry = std::move(ring_[head_]);
        ring_[head_] = InflightEntry{};
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return entry;
    }
    void clear() { reset(ring_.size()); }

private:
    std::vector<InflightEntry> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

/// The bytes of a tensor for one copy; `map` holds a map made for this copy only.
struct ByteView {
    std::span<std::uint8_t> bytes;
    std::optional<tensor::detail::MapCore> map;
};

/// CPU maps of the heap tensors the stage copies between, kept for the run. A map of heap memory
/// only holds a reference to the buffer, so keeping it changes nothing, whereas mapping for every
/// frame allocates and runs cold code between one inference and the next. A kept map serves while
/// the tensor has the same buffer, offset, extent and access. Other memory (DMA, shared memory,
/// pixel buffers) is mapped for each copy: there the map begins and ends the CPU's access.
class HeapMaps {
public:
    tensor::TensorResult<ByteView> view(const tensor::detail::TensorCore& t, tensor::CpuAccess access) {
        const bool heap = t.memory() == tensor::TensorMemory::Mem;
        Key key;
        if (heap) {
            key = Key{t.buffer_identity(), t.storage_offset(), t.element_count(), t.row_stride(), access};
            for (const auto& e : kept_) {
                if (e.key == key) return ByteView{e.bytes, std::nullopt};
            }
        }
        auto map = t.map_with(access);
        if (!map) return std::unexpected(std::move(map).error());
        void* data = access == tensor::CpuAccess::Read ? map->data() : map->mutable_data();
        const std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                            map->element_count() * tensor::element_size(t.element_type()));
        if (!heap) return ByteView{bytes, std::move(*map)};
        // Buffers that come and go (never in a steady run) must not pile up.
        if (kept_.size() == kMaxKept) kept_.erase(kept_.begin());
        kept_.push_back(Kept{key, bytes, std::move(*map)});
        return ByteView{bytes, std::nullopt};
    }

private:
    static constexpr std::size_t kMaxKept = 64;
    struct Key {
        std::uint64_t identity = 0;
        std::uint64_t offset = 0;
        std::uint64_t elements = 0;
        std::optional<std::uint64_t> row_stride;
        tensor::CpuAccess access = tensor::CpuAccess::Read;
        bool operator==(const Key&) const = default;
    };
    struct Kept {
        Key key;
        std::span<std::uint8_t> bytes;
        tensor::detail::MapCore map;
    };
    std::vector<Kept> kept_;
};

/// A completed submission held back until the next one is on the engine. Its bookkeeping (the
/// frames' inference timing and the operator and kernel slices) is done then too: the engine's
/// once-only profiling answers are taken at completion, the drawing waits.
struct CompletedItem {
    RawOutputItem out;
    StageTiming timing;
    std::vector<inference::LayerTiming> ops;
    std::optional<std::string> delegate_report;
};

class InferenceStage {
public:
    explicit InferenceStage(InferenceStageInputs& in) : in_(in), engine_(*in.engine) {}

    /// The loop; returns when the intake has closed and nothing is in flight, or the consumer left.
    void run(bool pipelined) {
        pipelined_ = pipelined;
        slots_ = std::max<std::size_t>(1, engine_.num_slots());
        if (in_.output_zero_copy) {
            const std::size_t reserved = engine_.reserved_slots();
            cap_ = std::max<std::size_t>(1, slots_ > reserved ? slots_ - reserved : 0);
            affinity_ = !engine_.requires_output_binding();
        } else {
            cap_ = slots_;
            affinity_ = in_.zero_copy_input;
        }
        for (std::size_t s = 0; s < slots_; ++s) free_slots_.push_back(s);
        busy_until_.assign(slots_, 0);
        inflight_.reset(cap_);
        compute_names_ = engine_.phase_names();
        for (std::size_t i = 0; i < std::min<std::size_t>(3, compute_names_.size()); ++i) {
            if (compute_names_[i] == "compute") {
                compute_phase_ = i;
                break;
            }
        }
        // The model's shapes are fixed for the run: the byte counts of every submission are these.
        input_bytes_ = io_bytes(true);
        output_bytes_ = io_bytes(false);

        bool intake_open = true;
        while (!stopped_) {
            while (intake_open && !stopped_ && inflight_.size() < cap_) {
                std::optional<PreprocessedItem> item = in_.preprocessed.try_recv();
                std::size_t depth = 0;
                if (item) {
                    depth = in_.preprocessed.len();
                } else {
                    // About to block: the completed item goes on first.
                    if (!flush()) break;
                    // A consumer that has gone ends the intake too: nothing more could be delivered.
                    auto [status, got] = in_.preprocessed.recv_unless_gone(in_.raw_output);
                    if (status != RecvStatus::Item) {
                        intake_open = false;
                        break;
                    }
                    item = std::move(got);
                    depth = in_.preprocessed.len();
                }
                if (!intake(std::move(*item), depth)) intake_open = false;
            }
            if (stopped_) break;
            if (inflight_.empty()) {
                if (!intake_open) break;
                continue;
            }
            complete_oldest();
        }
        flush();
        // Leaving early: what is still in flight is released without a wait.
        inflight_.clear();
        pending_.reset();
        spare_set_.reset();
    }

    std::uint64_t completed() const { return completed_; }
    std::optional<std::string>& first_error() { return first_error_; }
    std::optional<double> compute_avg_ms() const {
        if (compute_count_ == 0) return std::nullopt;
        return static_cast<double>(compute_sum_ns_) / static_cast<double>(compute_count_) / 1e6;
    }

private:
    /// Takes one item in and submits it; false closes the intake. `depth` is the length of
    /// `preprocessed` just after the item left it, recorded on its gauge on the way out, so that
    /// the gauge's shared counters are not touched between one inference and the next.
    bool intake(PreprocessedItem item, std::size_t depth) {
        struct RecordReceive {
            ChannelGauge& gauge;
            std::size_t depth;
            ~RecordReceive() { gauge.record_receive(depth); }
        } record{*in_.preprocessed_gauge, depth};
        const std::uint64_t first_id = item.frames.empty() ? 0 : item.frames.front().frame_id;
        std::vector<tensor::TensorDyn> outputs;
        if (in_.output_zero_copy) {
            if (!item.output_views) {
                VELMORA_ERROR(kTarget,
                              "Inference thread: zero-copy frame missing output views — stopping intake and draining "
                              "in-flight work")
                    .field("frame_id", first_id);
                if (abandon_tiles(item.frames, false)) {
                    in_.infer_skipped->fetch_add(lost_frames(item.frames), std::memory_order_relaxed);
                }
                return false;
            }
            outputs = std::move(*item.output_views);
        } else {
            // A free output set comes back only once an earlier one has been decoded. With all sets in
            // flight none can come back before a completion, so complete the oldest instead of waiting.
            std::optional<OutputBufferSet> set = take_output_set();
            while (!set && !inflight_.empty() && !stopped_) {
                complete_oldest();
                set = in_.output_sets.try_recv();
            }
            if (!set) flush();  // its outputs may be what frees a set
            if (stopped_) return false;
            if (!set) {
                auto [status, got] = in_.output_sets.recv_unless_gone(in_.raw_output);
                if (status != RecvStatus::Item) return false;
                set = std::move(got);
            }
            outputs = std::move(*set);
        }
        std::size_t slot;
        if (affinity_) {
            slot = static_cast<std::size_t>(item.buffer_index % slots_);
        } else {
            slot = free_slots_.back();
            free_slots_.pop_back();
        }
        submit(std::move(item), std::move(outputs), slot);
        // The slot is busy again; now the completed item goes on (and the receive is recorded).
        flush();
        // The next item's output set is taken now, while the engine runs, rather than in the gap.
        if (!in_.output_zero_copy && !stopped_ && !spare_set_) spare_set_ = in_.output_sets.try_recv();
        return !stopped_;
    }

    std::optional<OutputBufferSet> take_output_set() {
        if (spare_set_) return std::exchange(spare_set_, std::nullopt);
        return in_.output_sets.try_recv();
    }

    /// Sends the completed item held back for the next submission; false once the consumer has gone.
    bool flush() {
        if (!pending_) return !stopped_;
        CompletedItem done = std::move(*pending_);
        pending_.reset();
        for (auto& f : done.out.frames) f.stages.push_back(done.timing);
        profiling_records(done);
        if (!in_.raw_output.send(std::move(done.out))) {
            stopped_ = true;
            return false;
        }
        in_.raw_output_gauge->record_send(in_.raw_output.len());
        ++completed_;
        return true;
    }

    std::uint64_t io_bytes(bool inputs) const {
        std::uint64_t total = 0;
        const std::size_t count = inputs ? engine_.num_inputs() : engine_.num_outputs();
        for (std::size_t i = 0; i < count; ++i) {
            const auto shape = inputs ? engine_.input_shape(i) : engine_.output_shape(i);
            const auto type = inputs ? engine_.input_dtype(i) : engine_.output_dtype(i);
            total += inference::shape_element_count(shape) * tensor::element_size(type);
        }
        return total;
    }

    void submit(PreprocessedItem item, std::vector<tensor::TensorDyn> outputs, std::size_t slot) {
        const FrameContext* first = item.frames.empty() ? nullptr : &item.frames.front();
        auto span = VELMORA_SPAN(log::Level::Info, kTarget, "infer_submit",
                                 log::field("frame_id", first ? first->frame_id : 0),
                                 log::field("image_name", first ? std::string_view(first->image_name) : ""));
        auto entered = span.enter();
        InflightEntry entry;
        entry.input_bytes = input_bytes_;
        entry.output_bytes = output_bytes_;
        const auto now = Clock::now();
        entry.timestamp_ns = first ? ns_since(first->reference_instant, now) : 0;
        entry.submitted = now;
        entry.slot = slot;
        entry.buffer_index = item.buffer_index;
        entry.outputs = std::move(outputs);
        entry.frames = std::move(item.frames);
        entry.input = std::move(item.input);

        std::optional<std::string> error;
        if (in_.zero_copy_input) {
            if (entry.input) {
                if (auto r = engine_.sync_inputs_for_device(); !r) {
                    error = fmt::format("bind_dma_input failed: {}", r.error().format_chain());
                }
            }
        } else if (!entry.input) {
            error = "staging dst tensor missing";
        } else {
            auto dst = maps_.view(engine_.slot_input(slot, 0), tensor::CpuAccess::ReadWrite);
            if (!dst) {
                error = fmt::format("map slot {} input tensor: {}", slot, dst.error().display());
            } else if (auto ok = inference::check_byte_copy_source(entry.input->element_type()); !ok) {
                error = fmt::format("stage copy into slot {}: {}", slot, ok.error().format_chain());
            } else if (auto src = maps_.view(entry.input->core(), tensor::CpuAccess::ReadWrite); !src) {
                error = fmt::format("stage copy into slot {}: {}", slot, src.error().display());
            } else {
                const std::size_t n = std::min(dst->bytes.size(), src->bytes.size());
                if (n != 0) std::memcpy(dst->bytes.data(), src->bytes.data(), n);
            }
        }
        const bool staged = !in_.zero_copy_input && !in_.output_zero_copy;
        if (!error && in_.output_zero_copy && engine_.requires_output_binding()) {
            if (auto r = engine_.bind_output(entry.buffer_index, slot); !r) {
                error = fmt::format("bind_output failed: {}", r.error().format_chain());
            }
        }
        if (!error) {
            if (auto r = engine_.submit(slot); !r) error = r.error().format_chain();
        }
        if (error) {
            fail(entry, *error, "Inference thread: submit failed");
            return;
        }
        if (staged) {
            // The staged input is consumed: its set goes back to Pre-processing. Sent after the
            // submission so the wake-up of Pre-processing is not in the gap between inferences.
            return_input(std::move(entry.input), entry.buffer_index);
            entry.input.reset();
        }
        inflight_.push_back(std::move(entry));
    }

    void return_input(std::optional<tensor::TensorDyn> input, std::uint64_t index) {
        if (!input) return;
        if (in_.dst_return.send(DestinationSet{std::move(input), std::nullopt, index})) {
            in_.dst_return_gauge->record_send(in_.dst_return.len());
        }
    }

    /// A failed submission or completion: buffers back, slot free, tile parent abandoned, logged.
    void fail(InflightEntry& entry, const std::string& error, std::string_view what) {
        if (in_.output_zero_copy) {
            if (entry.input) {
                if (in_.dst_return.send(DestinationSet{std::move(entry.input), std::move(entry.outputs),
                                                       entry.buffer_index})) {
                    in_.dst_return_gauge->record_send(in_.dst_return.len());
                }
            }
        } else {
            return_input(std::move(entry.input), entry.buffer_index);
            (void)in_.output_set_return.send(std::move(entry.outputs));
        }
        entry.input.reset();
        if (!affinity_) free_slots_.push_back(entry.slot);
        const bool newly_lost = abandon_tiles(entry.frames, true);
        const FrameContext* first = entry.frames.empty() ? nullptr : &entry.frames.front();
        const std::uint64_t id = first ? first->frame_id : 0;
        const std::string path = first ? first->image_path.string() : std::string();
        if (what == "Inference thread: submit failed") {
            VELMORA_ERROR(kTarget, "Inference thread: submit failed")
                .field("frame_id", id)
                .field("path", path)
                .field("error", error);
        } else {
            VELMORA_ERROR(kTarget, "Inference thread: completion failed")
                .field("frame_id", id)
                .field("path", path)
                .field("error", error);
        }
        if (newly_lost) in_.infer_skipped->fetch_add(lost_frames(entry.frames), std::memory_order_relaxed);
        if (!first_error_ && completed_ == 0 && !pending_) first_error_ = error;
    }

    /// Frames a failed item takes with it: every frame of a device batch, or the one parent of a tile.
    static std::uint64_t lost_frames(const std::vector<FrameContext>& frames) {
        if (frames.empty() || frames.front().tiling) return 1;
        return frames.size();
    }

    /// Gives up the parents of the item's tiles; false when the item holds tiles whose parents
    /// were all given up already (the loss is counted then, not again).
    bool abandon_tiles(const std::vector<FrameContext>& frames, bool first_only) {
        if (!in_.abandoned) return true;
        bool any_tile = false, any_new = false;
        for (const auto& f : frames) {
            if (!f.tiling) continue;
            any_tile = true;
            any_new |= mark_parent_abandoned(*in_.abandoned, f.tiling->parent_frame_id);
            if (first_only) break;
        }
        return !any_tile || any_new;
    }

    /// The phase named "compute" among the first three, for an engine that reported three phases.
    std::optional<std::size_t> compute_index(std::size_t phases) const {
        if (phases != 3) return std::nullopt;
        return compute_phase_;
    }

    void draw_phases(const InflightEntry& entry, const inference::PhaseDurations& phases) {
        const auto starts = engine_.take_phase_starts(entry.slot);
        const std::string_view track = engine_.trace_track();
        const Clock::time_point reference =
            entry.frames.empty() ? Clock::time_point{} : entry.frames.front().reference_instant;
        std::uint64_t start = std::max(sat_add(in_.trace_time_base, entry.timestamp_ns), busy_until_[entry.slot]);
        std::array<std::uint64_t, 3> phase_start{}, phase_end{};
        for (std::size_t p = 0; p < 3; ++p) {
            if (starts) start = std::max(start, sat_add(in_.trace_time_base, ns_since(reference, (*starts)[p])));
            const auto d = phases[p].count();
            phase_start[p] = start;
            phase_end[p] = sat_add(start, d < 0 ? 0 : static_cast<std::uint64_t>(d));
            const std::string name =
                p < compute_names_.size() ? compute_names_[p] : fmt::format("p{}", p);
            trace::emit_timeline_slice(name, fmt::format("{}.{}.slot{}", track, name, entry.slot), phase_start[p],
                                       phase_end[p]);
            start = phase_end[p];
        }
        busy_until_[entry.slot] = std::max(busy_until_[entry.slot], phase_end[2]);
        const auto layers = engine_.compute_layers();
        const auto ci = compute_index(3);
        if (layers.empty() || !ci) return;
        const std::uint64_t begin = phase_start[*ci], end = phase_end[*ci];
        const double length = static_cast<double>(end - begin);
        std::uint64_t at = begin;
        const std::string layer_track = fmt::format("{}.compute.layers.slot{}", track, entry.slot);
        for (std::size_t i = 0; i < layers.size(); ++i) {
            std::uint64_t stop = i + 1 == layers.size()
                                     ? end
                                     : std::min(end, sat_add(at, static_cast<std::uint64_t>(std::llround(
                                                                     std::max(0.0, length * layers[i].share)))));
            trace::emit_timeline_slice(layers[i].name, layer_track, at, stop);
            at = stop;
        }
    }

    /// Draws the operator and Neutron kernel slices of a completed item from the engine's answers
    /// taken at its completion.
    void profiling_records(const CompletedItem& done) {
        const RawOutputItem& out = done.out;
        if (out.frames.empty()) return;
        std::uint64_t ts = 0;
        for (const auto& s : out.frames.front().stages) {
            if (s.stage.kind == StageKind::Inference) ts = s.timestamp_ns;
        }
        const std::uint64_t anchor = sat_add(in_.trace_time_base, ts);
        const auto& ops = done.ops;
        const std::string_view prefix = in_.engine_kind == trace::EngineKind::OnnxRuntime ? "ort"
                                        : in_.engine_kind == trace::EngineKind::TensorRt  ? "tensorrt"
                                                                                          : "tflite";
        std::uint64_t at = anchor;
        for (const auto& op : ops) {
            const std::uint64_t stop = sat_add(at, op.duration_us * 1000);
            trace::emit_timeline_slice(op.name, fmt::format("{}.{}", prefix, op.name), at, stop);
            at = stop;
        }
        const auto& dump = done.delegate_report;
        static const std::vector<trace::NeutronStatRow> kNoRows;
        const auto& rows = in_.neutron_profile ? *in_.neutron_profile : kNoRows;
        if (dump) {
            const auto lists = trace::map_neutron_kernels(*dump, rows);
            if (!lists.empty()) {
                for (const auto& k : lists.back().kernels) {
                    const std::uint64_t s = sat_add(anchor, k.start_ns);
                    trace::emit_timeline_slice(k.name, fmt::format("neutron.{}", k.name), s, sat_add(s, k.duration_ns));
                }
            }
        }
        if (!g_profiling_diagnostic_logged.load(std::memory_order_relaxed) &&
            !g_profiling_diagnostic_logged.exchange(true)) {
            VELMORA_WARN(kTarget, "Infer thread: first frame profiling diagnostic")
                .field("op_events", ops.size())
                .field("has_neutron_dump", dump.has_value())
                .field("neutron_dump_bytes", dump ? dump->size() : 0)
                .field("schedule_entries", rows.size())
                .field("anchor_ns", anchor);
        }
    }

    /// Waits for the oldest submission and prepares its item; the item is sent by the next `flush`
    /// (after the next submission, or before anything blocks), which keeps that send out of the gap
    /// between inferences.
    void complete_oldest() {
        if (!flush()) return;
        InflightEntry entry = inflight_.pop_front();
        const FrameContext* first = entry.frames.empty() ? nullptr : &entry.frames.front();
        auto span = VELMORA_SPAN(log::Level::Info, kTarget, "infer_wait",
                                 log::field("frame_id", first ? first->frame_id : 0),
                                 log::field("image_name", first ? std::string_view(first->image_name) : ""));
        std::optional<std::string> error;
        inference::PhaseDurations phases;
        {
            auto entered = span.enter();
            auto waited = engine_.wait(entry.slot);
            if (!waited) error = waited.error().format_chain();
            else phases = *waited;
            if (!error && in_.output_zero_copy) {
                if (auto r = engine_.sync_outputs_for_cpu(); !r) {
                    error = fmt::format("sync_outputs_for_cpu failed: {}", r.error().format_chain());
                }
            }
        }
        if (error) {
            fail(entry, *error, "Inference thread: completion failed");
            return;
        }
        std::chrono::nanoseconds sum{0};
        for (auto d : phases) sum += d;
        const std::uint64_t duration_us = sum.count() < 0 ? 0 : static_cast<std::uint64_t>(sum.count()) / 1000;
        CompletedItem done;
        // Appended to every frame by `flush`, before the item is sent.
        done.timing = StageTiming{PipelineStage(StageKind::Inference), duration_us, entry.timestamp_ns,
                                  entry.input_bytes, entry.output_bytes};
        if (pipelined_ && phases.size() == 3) draw_phases(entry, phases);
        if (auto ci = compute_index(phases.size())) {
            const auto c = phases[*ci].count();
            compute_sum_ns_ += static_cast<unsigned __int128>(c < 0 ? 0 : c);
            ++compute_count_;
        }

        RawOutputItem& out = done.out;
        out.buffer_index = entry.buffer_index;
        if (in_.output_zero_copy) {
            out.input = std::move(entry.input);
            out.outputs = std::move(entry.outputs);
        } else {
            return_input(std::move(entry.input), entry.buffer_index);
            entry.input.reset();
            auto cspan = VELMORA_SPAN(log::Level::Info, kTarget, "copy_from_device",
                                      log::field("frame_id", first ? first->frame_id : 0),
                                      log::field("image_name", first ? std::string_view(first->image_name) : ""));
            auto centered = cspan.enter();
            for (std::size_t i = 0; i < entry.outputs.size() && !error; ++i) {
                auto src = maps_.view(engine_.slot_output(entry.slot, i), tensor::CpuAccess::Read);
                if (!src) {
                    error = fmt::format("Cannot map engine output tensor {} (slot {}): {}", i, entry.slot,
                                        src.error().display());
                    break;
                }
                auto dst = maps_.view(entry.outputs[i].core(), tensor::CpuAccess::ReadWrite);
                Result<void> copied = dst ? inference::copy_bytes_into(dst->bytes, src->bytes)
                                          : Result<void>(std::unexpected(ErrorReport(dst.error().display())));
                if (!copied) error = fmt::format("Failed to copy output {} into buffer: {}", i, copied.error().format_chain());
            }
            if (error) {
                fail(entry, *error, "Inference thread: completion failed");
                return;
            }
            out.outputs = std::move(entry.outputs);
        }
        if (!affinity_) free_slots_.push_back(entry.slot);
        out.frames = std::move(entry.frames);
        if (!out.frames.empty()) {
            // Once-only answers about this submission: taken before the slot runs again.
            done.ops = engine_.layer_timings();
            done.delegate_report = engine_.take_delegate_report();
        }
        pending_ = std::move(done);
    }

    InferenceStageInputs& in_;
    inference::InferenceBackend& engine_;
    bool pipelined_ = false;
    bool affinity_ = false;
    bool stopped_ = false;
    std::size_t slots_ = 1;
    std::size_t cap_ = 1;
    std::vector<std::size_t> free_slots_;
    std::vector<std::uint64_t> busy_until_;
    InflightQueue inflight_;
    HeapMaps maps_;
    std::optional<CompletedItem> pending_;
    std::optional<OutputBufferSet> spare_set_;
    std::uint64_t input_bytes_ = 0;
    std::uint64_t output_bytes_ = 0;
    std::span<const std::string> compute_names_;
    std::optional<std::size_t> compute_phase_;
    std::uint64_t completed_ = 0;
    std::optional<std::string> first_error_;
    unsigned __int128 compute_sum_ns_ = 0;
    std::uint64_t compute_count_ = 0;
};

}  // namespace

InferenceOutcome inference_thread_main(InferenceStageInputs in) {
    raise_to_realtime();
    const std::size_t slots = in.engine->num_slots();
    const std::size_t batch = in.engine->batch_size();
    InferenceOutcome outcome;
    {
        InferenceStage stage(in);
        stage.run(slots > 1 || batch > 1);
        outcome.completed = stage.completed();
        outcome.error = std::move(stage.first_error());
        outcome.compute_avg_ms = stage.compute_avg_ms();
    }
    in.raw_output.close();
    in.preprocessed.close();
    in.output_set_return.close();
    // The decoders still return the sets of the last items here; hold the channel open until they
    // have all gone.
    while (in.output_sets.recv()) {
    }
    in.output_sets.close();
    if (auto refused = in.engine_return.send(std::move(in.engine)); !refused) refused.error().reset();
    return outcome;
}

}  // namespace velmora::vision_pipeline
