#pragma once

// The worker-concurrency report of a run: per analysed stage, the reserved workers against the
// measured occupancy and the statistics of the stage's input queue, with a verdict. The records
// are written into the metrics document (YAML, indented JSON text, JSON value) under
// "timing"/"concurrency" and read back from the JSON value form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::metrics {

/// The judgement of one stage's reservation; written as its name.
enum class OccupancyVerdict : std::uint8_t { Balanced, OverReserved, UnderReserved, Serialized };

/// "Balanced", "OverReserved", "UnderReserved" or "Serialized".
std::string_view verdict_name(OccupancyVerdict verdict) noexcept;

/// Statistics of one channel over the run's queue samples.
struct QueueStats {
    std::string channel;
    std::uint32_t capacity = 0;
    double mean_depth = 0.0;
    std::uint32_t peak_depth = 0;
    double backpressure_frac = 0.0;
    double empty_frac = 0.0;
    friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

/// How busy a stage's workers were; every fraction is of the stage's measured span.
struct StageOccupancy {
    std::uint32_t reserved = 0;
    double mean_active = 0.0;
    std::uint32_t peak_active = 0;
    double starved_frac = 0.0;
    double saturated_frac = 0.0;
    double idle_worker_frac = 0.0;
    /// Entry k: the fraction of the span with exactly k workers busy.
    std::vector<double> histogram;
    friend bool operator==(const StageOccupancy&, const StageOccupancy&) = default;
};

struct StageConcurrencyReport {
    std::string stage;
    std::uint32_t reserved = 0;
    StageOccupancy occupancy;
    std::optional<QueueStats> queue;
    OccupancyVerdict verdict = OccupancyVerdict::Balanced;
    friend bool operator==(const StageConcurrencyReport&, const StageConcurrencyReport&) = default;
};

struct ConcurrencyReport {
    std::vector<StageConcurrencyReport> stages;
    friend bool operator==(const ConcurrencyReport&, const ConcurrencyReport&) = default;
};

/// The JSON value forms (objects keep insertion order; non-finite floats become null).
nlohmann::ordered_json to_json_value(const QueueStats& record);
nlohmann::ordered_json to_json_value(const StageOccupancy& record);
nlohmann::ordered_json to_json_value(const StageConcurrencyReport& record);
nlohmann::ordered_json to_json_value(const ConcurrencyReport& record);

/// The same records as document nodes that keep non-finite floats (the YAML and JSON text writers
/// of the payload encode them).
nlohmann::ordered_json to_document(const QueueStats& record);
nlohmann::ordered_json to_document(const StageOccupancy& record);
nlohmann::ordered_json to_document(const StageConcurrencyReport& record);
nlohmann::ordered_json to_document(const ConcurrencyReport& record);

/// Why a JSON value did not read as a record; the message follows the JSON reader's wording
/// ("missing field `verdict`", "invalid length 5, expected struct QueueStats with 6 elements").
struct RecordReadError {
    enum class Kind : std::uint8_t {
        InvalidType,
        InvalidLength,
        InvalidValue,
        UnknownVariant,
        MissingField,
    };
    Kind kind;
    std::string message;
    const std::string& display() const noexcept { return message; }
};

/// Reads a report from its JSON value form: each record as an object (unknown keys skipped) or as
/// an array of its field values in order. The first failure ends the read.
std::expected<ConcurrencyReport, RecordReadError> concurrency_report_from_json(const nlohmann::ordered_json& value);
std::expected<StageConcurrencyReport, RecordReadError> stage_report_from_json(const nlohmann::ordered_json& value);
std::expected<StageOccupancy, RecordReadError> occupancy_from_json(const nlohmann::ordered_json& value);
std::expected<QueueStats, RecordReadError> queue_stats_from_json(const nlohmann::ordered_json& value);

}  // namespace velmora::metrics
