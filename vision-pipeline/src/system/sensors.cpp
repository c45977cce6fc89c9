/*
 * Discovers temperature sensors and power rails by reading text files under a caller-given root
 * laid out like Linux sysfs (sys/class/thermal and sys/class/hwmon). Small helpers read and trim
 * files, list directories without throwing, and parse hwmon channel files named <prefix><n>_input
 * into numbers. discover_thermal_sensors merges thermal zones with hwmon temperature channels and
 * drops hwmon channels whose normalized name matches one already kept. read_hwmon_power_rails
 * turns power or voltage-and-current channels into watts and tags each rail with classify_rail. A
 * failed read or parse drops only the affected channel or zone; a missing zone type file just
 * keeps the directory name.
 */
#include "velmora/vision-pipeline/system/sensors.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

#include "velmora/common/text.hpp"

namespace velmora::vision_pipeline::system {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, and binary mode keeps the text exactly as stored. Returns
// nullopt when the file cannot be opened or the stream reports a read error, so callers can tell a
// missing file from an empty one.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

// A missing or unreadable file yields an empty string, which callers treat as "no label".
std::string trimmed_text(const fs::path& path) {
    auto s = read_text(path);
    return s ? std::string(trim_unicode_whitespace(*s)) : std::string();
}

/// Full Unicode lower-casing (falls back to ASCII for text that is not valid UTF-8).
std::string unicode_lower(std::string_view text) {
    // Invalid UTF-8 would make the ICU conversion fail, so it goes straight to the ASCII path. The
    // same fallback follows any ICU error, including a buffer that turns out too small.
    if (!is_valid_utf8(text)) return ascii_lower(text);
    UErrorCode status = U_ZERO_ERROR;
    // One UTF-16 unit per input byte always suffices, because no UTF-8 sequence yields more code
    // units than its byte count.
    std::vector<UChar> wide(text.size() + 1);
    int32_t wide_len = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return ascii_lower(text);
    // Lower-casing can lengthen text (U+0130 becomes two code units), so three units are reserved
    // per source unit.
    std::vector<UChar> lower(static_cast<std::size_t>(wide_len) * 3 + 1);
    status = U_ZERO_ERROR;
    const int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len,
                                           "", &status);
    if (U_FAILURE(status)) return ascii_lower(text);
    // Each UTF-16 unit encodes to at most three UTF-8 bytes, so four per unit leaves spare room.
    // The string is shrunk to the real length afterwards.
    std::string out(static_cast<std::size_t>(lower_len) * 4 + 1, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &status);
    if (U_FAILURE(status)) return ascii_lower(text);
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

/// Directory entries in listing order; empty when the directory cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads keep a missing directory from throwing. An error partway through
    // stops the listing and returns what was collected.
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// Parses a channel value as a double after trimming. A single leading '+' is skipped because
// from_chars rejects it. A bare '+', an empty file or trailing text such as "12abc" gives nullopt.
std::optional<double> channel_value(const fs::path& file) {
    const auto text = read_text(file);
    if (!text) return std::nullopt;
    const std::string_view t = trim_unicode_whitespace(*text);
    double v = 0;
    const char* first = t.data();
    if (!t.empty() && t.front() == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size() || first == t.data() + t.size()) {
        // from_chars reads "nan" and "inf" too; anything else does not parse.
        return std::nullopt;
    }
    return v;
}

// Reads <prefix><n>_label from the device directory; prefix "in" with n 2 reads in2_label. The
// result is empty when the file is absent.
std::string channel_label(const fs::path& device, std::string_view prefix, std::uint32_t n) {
    return trimmed_text(device / (std::string(prefix) + std::to_string(n) + "_label"));
}

// Converts to int32 with clamping. NaN gives 0, 3e9 gives the int32 maximum, -3e9 the minimum, and
// in-range values are truncated toward zero.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// True when any word begins with any prefix, so "memory" matches "mem".
bool word_starts(const std::vector<std::string>& words, std::initializer_list<std::string_view> prefixes) {
    for (const std::string& w : words)
        for (std::string_view p : prefixes)
            if (w.starts_with(p)) return true;
    return false;
}

// Exact-match counterpart of word_starts, so "cv" matches only the whole word.
bool word_is(const std::vector<std::string>& words, std::initializer_list<std::string_view> options) {
    for (const std::string& w : words)
        for (std::string_view o : options)
            if (w == o) return true;
    return false;
}

void add_rail(std::vector<PowerRail>& rails, std::string label, double watts) {
    if (label.empty()) return;  // unlabelled channels are never reported
    // Aggregate channels are dropped by a case-insensitive search, e.g. "Sum of power" or
    // "VDD_SHUNT".
    const std::string lower = unicode_lower(label);
    if (lower.find("sum of") != std::string::npos || lower.find("shunt") != std::string::npos) return;
    float w = static_cast<float>(watts);
    // NaN or negative readings are reported as zero watts rather than dropped, so the rail still
    // appears.
    if (std::isnan(w) || w < 0) w = 0.0f;
    // Classification uses the original label, because classify_rail does its own ASCII case
    // folding.
    const RailKind kind = classify_rail(label);
    rails.push_back(PowerRail{std::move(label), w, kind});
}

}  // namespace

// Extracts n from <prefix><n>_input. With prefix "temp", "temp12_input" gives 12 and
// "temp+3_input" gives 3. "temp_input", "temp1a_input" and values beyond uint32 give nullopt. The
// length check stops the digit slice from being taken when prefix and suffix would overlap.
std::optional<std::uint32_t> parse_hwmon_input_index(std::string_view name, std::string_view prefix) {
    if (!is_valid_utf8(name)) return std::nullopt;
    constexpr std::string_view kSuffix = "_input";
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix) || name.size() < prefix.size() + kSuffix.size()) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// Builds the key that matches one sensor across sources. It lower-cases the name, then strips a
// leading "temp_" and a trailing "_thermal" or "-thermal", so "CPU-thermal" and "temp_cpu" both
// become "cpu".
std::string thermal_zone_label(std::string_view name) {
    std::string s = unicode_lower(name);
    if (s.size() >= 5 && s.starts_with("temp_")) s.erase(0, 5);
    if (s.size() >= 8 && (s.ends_with("_thermal") || s.ends_with("-thermal"))) s.resize(s.size() - 8);
    return s;
}

std::vector<ThermalReading> discover_thermal_sensors(const fs::path& root) {
    std::vector<ThermalReading> zones;
    // Only thermal_zone* entries count. The zone's type file supplies the name, and the directory
    // name is kept when type is unreadable.
    for (const fs::path& entry : list_dir(root / "sys/class/thermal")) {
        const std::string name = entry.filename().string();
        if (!is_valid_utf8(name) || !name.starts_with("thermal_zone")) continue;
        std::string zone = name;
        if (const auto type = read_text(entry / "type")) zone = std::string(trim_unicode_whitespace(*type));
        const auto temp_text = read_text(entry / "temp");
        if (!temp_text) continue;
        std::string_view t = trim_unicode_whitespace(*temp_text);
        // temp must be a whole integer, optionally preceded by one '+'. Zones whose value is
        // empty, fractional or unreadable are skipped.
        if (t.starts_with('+')) t.remove_prefix(1);
        std::int32_t temp = 0;
        const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), temp);
        if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) continue;
        zones.push_back(ThermalReading{std::move(zone), temp});
    }
    // Sorting by name makes the result independent of listing order.
    std::stable_sort(zones.begin(), zones.end(), [](const auto& a, const auto& b) { return a.zone < b.zone; });

    // keys holds the normalized label of every reading kept so far. It grows as hwmon channels are
    // added, so a channel is also skipped when an earlier hwmon channel had the same key.
    std::vector<std::string> keys;
    for (const ThermalReading& z : zones) keys.push_back(thermal_zone_label(z.zone));
    const auto seen = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };

    std::vector<ThermalReading> readings = zones;
    for (const fs::path& device : list_dir(root / "sys/class/hwmon")) {
        const std::string device_name = trimmed_text(device / "name");
        std::error_code ec;
        // is_directory follows symlinks, so a link to a device directory is accepted; other
        // entries are ignored.
        if (!fs::is_directory(device, ec)) continue;
        std::vector<std::uint32_t> channels;
        for (const fs::path& file : list_dir(device))
            if (const auto n = parse_hwmon_input_index(file.filename().string(), "temp")) channels.push_back(*n);
        // Channels are visited in ascending number, so among same-keyed channels of a device the
        // lowest-numbered one is kept.
        std::sort(channels.begin(), channels.end());
        for (const std::uint32_t n : channels) {
            const auto value = channel_value(device / ("temp" + std::to_string(n) + "_input"));
            if (!value) continue;
            std::string name = channel_label(device, "temp", n);
            // Names are tried in this order: channel label, then the device's name file, then
            // hwmon-temp<n>. Because the device name is shared, only the first unlabelled channel
            // of a device passes the duplicate check.
            if (name.empty()) name = !device_name.empty() ? device_name : "hwmon-temp" + std::to_string(n);
            std::string key = thermal_zone_label(name);
            if (seen(key)) continue;
            keys.push_back(std::move(key));
            readings.push_back(ThermalReading{std::move(name), saturate_i32(*value)});
        }
    }
    std::stable_sort(readings.begin(), readings.end(), [](const auto& a, const auto& b) { return a.zone < b.zone; });

    std::map<std::int32_t, std::size_t> counts;
    for (const ThermalReading& r : readings) ++counts[r.temp_mc];
    // Readings at or above 105000 that share their exact value with another reading are removed.
    // Two zones both at 105000 are dropped, while a lone 110000 is kept. counts spans both
    // sources, so duplicates across thermal and hwmon count.
    std::erase_if(readings, [&](const ThermalReading& r) { return r.temp_mc >= 105000 && counts[r.temp_mc] > 1; });
    return readings;
}

// Splits the label into lower-cased ASCII alphanumeric words. Every other byte, including UTF-8
// multibyte text, separates words.
RailKind classify_rail(std::string_view label) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
            word.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    const bool gpu = word_starts(words, {"gpu", "graphics", "3d"});
    const bool dram = word_starts(words, {"dram", "ddr", "mem"});
    const bool npu = word_starts(words, {"npu", "ane", "neural"});
    const bool cpu = word_starts(words, {"cpu", "arm"});
    const bool soc_word = word_is(words, {"soc", "combined", "cv"});
    // A label naming two or more domains is a combined rail, so "CPU_GPU" gives Soc. An exact soc,
    // combined or cv word also gives Soc.
    const int domains = int{gpu} + int{dram} + int{npu} + int{cpu};
    if (domains >= 2 || soc_word) return RailKind::Soc;
    if (gpu) return RailKind::Gpu;
    if (dram) return RailKind::Dram;
    if (npu) return RailKind::Npu;
    if (cpu) return RailKind::Cpu;
    // Supply keywords are checked only after the single domains. "VDD_IN" has the word in and
    // gives Total, "VIN_SYS" matches vin, and an unmatched label such as "VDD_CORE" gives Other.
    if (word_is(words, {"in"}) || word_starts(words, {"vin", "vbus", "vsys", "input", "board", "total"})) {
        return RailKind::Total;
    }
    return RailKind::Other;
}

std::vector<PowerRail> read_hwmon_power_rails(const fs::path& root) {
    std::vector<PowerRail> rails;
    for (const fs::path& device : list_dir(root / "sys/class/hwmon")) {
        std::error_code ec;
        if (!fs::is_directory(device, ec)) continue;
        std::vector<std::uint32_t> power, voltage;
        for (const fs::path& file : list_dir(device)) {
            const std::string name = file.filename().string();
            // powerN_input is tried first, so a file never lands in both lists.
            if (const auto n = parse_hwmon_input_index(name, "power")) {
                power.push_back(*n);
            } else if (const auto m = parse_hwmon_input_index(name, "in")) {
                voltage.push_back(*m);
            }
        }
        // A device with any power channel is read only through those channels, and its voltage
        // channels are ignored.
        if (!power.empty()) {
            for (const std::uint32_t n : power) {
                const auto uw = channel_value(device / ("power" + std::to_string(n) + "_input"));
                if (!uw) continue;
                // Microwatts to watts: 2500000 gives 2.5 W.
                add_rail(rails, channel_label(device, "power", n), *uw / 1'000'000.0);
            }
            continue;
        }
        for (const std::uint32_t n : voltage) {
            const auto mv = channel_value(device / ("in" + std::to_string(n) + "_input"));
            // Each voltage channel needs the current channel with the same number, so in3 without
            // curr3 is skipped.
            const auto ma = channel_value(device / ("curr" + std::to_string(n) + "_input"));
            if (!mv || !ma) continue;
            // Millivolts times milliamps, each divided by 1000: in1 5000 and curr1 2000 give 5 V x
            // 2 A = 10 W.
            add_rail(rails, channel_label(device, "in", n), (*mv / 1000.0) * (*ma / 1000.0));
        }
    }
    // Rails are grouped by RailKind enumerator order, then by label. stable_sort keeps discovery
    // order among equal labels.
    std::stable_sort(rails.begin(), rails.end(), [](const PowerRail& a, const PowerRail& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.label < b.label;
    });
    return rails;
}

}  // namespace velmora::vision_pipeline::system
