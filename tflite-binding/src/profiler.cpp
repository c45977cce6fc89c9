/*
 * Collects per-operator timings from TFLite telemetry profiler callbacks into a mutex-guarded
 * State. TelemetryProfiler builds a TfLiteTelemetryProfilerStruct whose data field points to a
 * heap-held shared_ptr to that State, and each callback recovers the State through it. An operator
 * timing arrives either as a begin/end pair, matched by a handle and timed with the steady clock,
 * or as a single op_invoke that carries its own duration. Both paths append an OpInvokeRecord, and
 * take_records drains them. Operator names pass through lossy_utf8, so invalid bytes are replaced
 * rather than rejected.
 */
#include "velmora/tflite-binding/profiler.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace velmora::tflite_binding {

namespace {

using Clock = std::chrono::steady_clock;

/// A C string with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const char* text) {
    if (text == nullptr) return {};
    const std::string_view s(text);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead bytes C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte sequences. C0, C1, F5–FF and
        // stray continuation bytes leave len at 0 and each become one replacement.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        }
        std::size_t k = 1;
        bool ok = len != 0;
        for (; ok && k < len; ++k) {
            if (i + k >= s.size()) {
                ok = false;
                break;
            }
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
            // Reject overlong forms, surrogates and values above U+10FFFF as early as the second byte.
            if (k == 1 && ((len == 3 && cp < 0x20) || (len == 3 && (cp >> 5) == 0x1B) || (len == 4 && cp < 0x10) ||
                           (len == 4 && cp > 0x10F))) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // k is the number of bytes already examined, so a truncated E2 82 at the end becomes
            // one replacement that skips both bytes. A failure at the second byte skips only the
            // lead, and the next byte is scanned again.
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

TelemetryProfiler::State& state_of(TfLiteTelemetryProfilerStruct* profiler) {
    // data points to a shared_ptr held on the heap by the profiler, hence the two dereferences to
    // reach State.
    return **static_cast<std::shared_ptr<TelemetryProfiler::State>*>(profiler->data);
}

// These events are accepted and dropped; only operator invocations are recorded.
void report_event(TfLiteTelemetryProfilerStruct*, const char*, std::uint64_t) {}
void report_op_event(TfLiteTelemetryProfilerStruct*, const char*, std::int64_t, std::int64_t, std::uint64_t) {}
void report_settings(TfLiteTelemetryProfilerStruct*, const char*, const void*) {}

std::uint32_t begin_op_invoke(TfLiteTelemetryProfilerStruct* profiler, const char* op_name, std::int64_t op_index,
                              std::int64_t subgraph_index) {
    auto& state = state_of(profiler);
    std::lock_guard lock(state.mutex);
    // Handles count up from next_handle and wrap on overflow; insert_or_assign then replaces any
    // older pending entry that has the same handle.
    const std::uint32_t handle = state.next_handle++;
    state.in_flight.insert_or_assign(handle, TelemetryProfiler::Pending{lossy_utf8(op_name), op_index, subgraph_index,
                                                                        Clock::now()});
    return handle;
}

void end_op_invoke(TfLiteTelemetryProfilerStruct* profiler, std::uint32_t handle) {
    auto& state = state_of(profiler);
    std::lock_guard lock(state.mutex);
    auto it = state.in_flight.find(handle);
    // A handle that is unknown or has already ended is ignored.
    if (it == state.in_flight.end()) return;
    TelemetryProfiler::Pending pending = std::move(it->second);
    state.in_flight.erase(it);
    const auto now = Clock::now();
    // Elapsed time is truncated to whole microseconds and clamped to 0 if the clock reads earlier
    // than the start.
    const std::uint64_t elapsed =
        now < pending.start
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - pending.start).count());
    state.records.push_back({std::move(pending.name), pending.op_index, pending.subgraph_index, elapsed});
}

void op_invoke(TfLiteTelemetryProfilerStruct* profiler, const char* op_name, std::uint64_t elapsed_us,
               std::int64_t op_index, std::int64_t subgraph_index) {
    auto& state = state_of(profiler);
    std::lock_guard lock(state.mutex);
    // The runtime supplies the duration itself here, so no pending entry is involved.
    state.records.push_back({lossy_utf8(op_name), op_index, subgraph_index, elapsed_us});
}

}  // namespace

TelemetryProfiler::TelemetryProfiler()
    : state_(std::make_shared<State>()),
      data_(std::make_unique<std::shared_ptr<State>>(state_)),
      record_(std::make_unique<TfLiteTelemetryProfilerStruct>(TfLiteTelemetryProfilerStruct{
          data_.get(), &report_event, &report_op_event, &report_settings, &begin_op_invoke, &end_op_invoke,
          &op_invoke})) {}

std::vector<OpInvokeRecord> TelemetryProfiler::take_records() {
    std::lock_guard lock(state_->mutex);
    // Leaves records empty, so a second call with no new events returns nothing; operations still
    // in flight stay pending.
    return std::exchange(state_->records, {});
}

}  // namespace velmora::tflite_binding
