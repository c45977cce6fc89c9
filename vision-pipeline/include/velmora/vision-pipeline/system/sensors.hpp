#pragma once

// Temperature sensors and power rails from sysfs: thermal zones under /sys/class/thermal and the
// hardware monitors under /sys/class/hwmon. Every call lists the directories again, so sensors
// that come and go during a run are followed. Nothing here fails: unreadable entries are skipped.
// `root` prefixes every path (tests point it at fixture trees).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::vision_pipeline::system {

/// Thermal zones (named by their `type`), then hwmon temperature channels whose key no earlier
/// sensor has, sorted by name; readings at 105 °C or more that another sensor repeats exactly
/// are dropped.
std::vector<ThermalReading> discover_thermal_sensors(const std::filesystem::path& root = "/");

/// The de-duplication key of a sensor name: lower-cased, without a leading "temp_" and a
/// trailing "_thermal" or "-thermal".
std::string thermal_zone_label(std::string_view name);

/// Labelled hwmon power channels (µW), or for a device without any, the products of its
/// labelled voltage (mV) and current (mA) channels; sorted by kind, then label.
std::vector<PowerRail> read_hwmon_power_rails(const std::filesystem::path& root = "/");

/// N of a file "<prefix>N_input", else none.
std::optional<std::uint32_t> parse_hwmon_input_index(std::string_view file_name, std::string_view prefix);

/// The kind of a rail from the words of its label.
RailKind classify_rail(std::string_view label);

}  // namespace velmora::vision_pipeline::system
