#pragma once

// One reading of the board (CPU, memory, temperatures, power rails) and the run's summary of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vision_pipeline::system {

/// The class of a power rail; the order is the sort order of rails.
enum class RailKind : std::uint8_t { Total, Cpu, Gpu, Npu, Soc, Dram, Other };

/// "total", "cpu", "gpu", "npu", "soc", "dram" or "other".
std::string_view rail_kind_name(RailKind kind) noexcept;

struct ThermalReading {
    std::string zone;
    std::int32_t temp_mc = 0;  // millidegrees Celsius
    bool operator==(const ThermalReading&) const = default;
};

struct PowerRail {
    std::string label;
    float watts = 0;  // never negative, never NaN
    RailKind kind = RailKind::Other;
    bool operator==(const PowerRail&) const = default;
};

struct PowerReading {
    std::vector<PowerRail> rails;  // by kind, then label
    /// The rails of kind total summed when there is one, else all rails summed.
    double board_total() const noexcept;
};

struct SystemSample {
    std::uint64_t timestamp_ns = 0;       // from the monitor's start instant
    std::vector<float> cpu_utilization;   // per core, 0..1
    float process_cpu_pct = 0;            // a fraction of the whole machine, 0..1
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t process_rss_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::vector<ThermalReading> temperatures;
    PowerReading power;
};

}  // namespace velmora::vision_pipeline::system
