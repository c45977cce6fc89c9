#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/vision-pipeline/events/stage.hpp"

namespace velmora::vision_pipeline {

/// One temperature sensor's reading.
struct ThermalReading {
    std::string zone;
    /// Millidegrees Celsius, as the kernel reports it.
    std::int32_t temp_mc = 0;
    friend bool operator==(const ThermalReading&, const ThermalReading&) = default;
};

/// One labelled power rail's reading.
struct PowerRail {
    std::string label;
    /// Never negative and never NaN: such readings are stored as 0.0.
    float watts = 0.0F;
    RailKind kind = RailKind::Other;
    friend bool operator==(const PowerRail&, const PowerRail&) = default;
};

/// Every readable power rail, sorted by kind then label.
struct PowerReading {
    std::vector<PowerRail> rails;
    friend bool operator==(const PowerReading&, const PowerReading&) = default;
};

/// One reading of the whole board.
struct SystemSample {
    /// Nanoseconds from the sampler's start instant to the sample's completion.
    std::uint64_t timestamp_ns = 0;
    /// Busy fraction (0 to 1) of each core over the last interval, cpu0 first.
    std::vector<float> cpu_utilization;
    /// This process's CPU time over the interval as a fraction (0 to 1) of the whole machine.
    float process_cpu_pct = 0.0F;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t process_rss_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::vector<ThermalReading> temperatures;
    PowerReading power;
    friend bool operator==(const SystemSample&, const SystemSample&) = default;
};

}  // namespace velmora::vision_pipeline
