#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/tflite-binding/c_api.hpp"

namespace velmora::tflite_binding {

/// One finished operator invocation reported by the library.
struct OpInvokeRecord {
    std::string name;
    std::int64_t op_index = 0;
    std::int64_t subgraph_index = 0;
    std::uint64_t elapsed_us = 0;
    friend bool operator==(const OpInvokeRecord&, const OpInvokeRecord&) = default;
};

/// The per-operator telemetry profiler: the C callback record the library calls while an
/// interpreter runs, and the records it collects behind one lock. Move-only; the callback
/// record's address stays the same for the profiler's whole life.
class TelemetryProfiler {
public:
    struct Pending {
        std::string name;
        std::int64_t op_index;
        std::int64_t subgraph_index;
        std::chrono::steady_clock::time_point start;
    };
    struct State {
        std::mutex mutex;
        std::vector<OpInvokeRecord> records;
        std::unordered_map<std::uint32_t, Pending> in_flight;
        std::uint32_t next_handle = 0;
    };

    TelemetryProfiler();
    TelemetryProfiler(TelemetryProfiler&&) noexcept = default;
    TelemetryProfiler& operator=(TelemetryProfiler&&) noexcept = default;

    /// The record to hand to TfLiteInterpreterOptionsSetTelemetryProfiler.
    TfLiteTelemetryProfilerStruct* callbacks() const noexcept { return record_.get(); }
    /// Moves the collected records out, leaving none.
    std::vector<OpInvokeRecord> take_records();
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<std::shared_ptr<State>> data_;
    std::unique_ptr<TfLiteTelemetryProfilerStruct> record_;
};

}  // namespace velmora::tflite_binding
