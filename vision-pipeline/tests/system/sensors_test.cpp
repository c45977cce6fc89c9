/*
 * Tests sysfs sensor discovery against fixture trees. The tests cover parsing the index in hwmon
 * input file names, normalising thermal zone names to a lower-case key, thermal discovery with
 * de-duplication and a filter for repeated overheat readings, classifying power rails by label,
 * and reading rail power from hwmon. make_tree writes each case's files. render turns the results
 * into strings, so a whole list is compared in one expectation and a failure prints readable text.
 */
#include "velmora/vision-pipeline/system/sensors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../test_util.hpp"

namespace velmora::vision_pipeline::system {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

/// Writes a fixture tree: each key is a path under the root, each value the file's content.
void make_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    // Parent directories are created first; the files are written directly, since no sampler runs
    // during these tests.
    for (const auto& [path, content] : files) {
        fs::create_directories((root / path).parent_path());
        testing::write_file(root / path, content);
    }
}

std::vector<std::string> render(const std::vector<ThermalReading>& r) {
    std::vector<std::string> out;
    for (const auto& t : r) out.push_back(t.zone + "=" + std::to_string(t.temp_mc));
    return out;
}

std::vector<std::string> render(const std::vector<PowerRail>& r) {
    std::vector<std::string> out;
    // Watts go through std::to_string, which prints six decimals, so the expected strings end in
    // .000000.
    for (const auto& p : r) out.push_back(p.label + "/" + std::string(rail_kind_name(p.kind)) + "=" + std::to_string(p.watts));
    return out;
}

TEST(Sensors, ParseHwmonInputIndex) {
    struct Case {
        std::string_view name, prefix;
        std::optional<std::uint32_t> n;
    };
    // The index sits between the prefix and "_input". It must be decimal digits with an optional
    // leading '+' and fit in 32 bits; a '-', no digits, a different suffix or a non-ASCII byte
    // gives nullopt.
    const Case cases[] = {
        {"temp1_input", "temp", 1},  {"temp+2_input", "temp", 2},   {"temp_input", "temp", std::nullopt},
        {"temp1_label", "temp", std::nullopt}, {"temp-1_input", "temp", std::nullopt},
        {"temp4294967295_input", "temp", 4294967295u}, {"temp4294967296_input", "temp", std::nullopt},
        {"power10_input", "power", 10}, {"in0_input", "in", 0}, {"inx_input", "in", std::nullopt},
        {"temp\xff_input", "temp", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_hwmon_input_index(c.name, c.prefix), c.n) << c.name;
}

TEST(Sensors, ThermalZoneLabel) {
    struct Case {
        std::string_view name, key;
    };
    // The key is the lower-cased name with a "temp_" prefix and a "-thermal" or "_thermal" suffix
    // removed, and it may end up empty.
    const Case cases[] = {{"cpu-thermal", "cpu"}, {"CPU_THERMAL", "cpu"}, {"temp_gpu_thermal", "gpu"},
                          {"temp_", ""},          {"-thermal", ""},        {"x-thermal", "x"},
                          {"\xc3\x89TAT", "\xc3\xa9tat"}};  // full Unicode lower-casing
    for (const Case& c : cases) EXPECT_EQ(thermal_zone_label(c.name), c.key) << c.name;
}

TEST(Sensors, ThermalDiscoveryDeduplicatesAndDropsRepeatedOverheat) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> readings;
    };
    // In case 1, both cpu-thermal zones stay, but the hwmon CPU sensor is dropped because its key,
    // cpu, is already taken. In case 3, temp2 and temp10 share the key of the device name, so only
    // temp2 is kept, and 52000.7 keeps only its whole part. The expected lists are in name order
    // (Board comes before cpu_thermal), not in discovery order.
    const std::vector<Case> cases = {
        {"zones are never de-duplicated among themselves; hwmon CPU then is",
         {{"sys/class/thermal/thermal_zone0/type", "cpu-thermal\n"},
          {"sys/class/thermal/thermal_zone0/temp", "45000\n"},
          {"sys/class/thermal/thermal_zone1/type", "cpu-thermal\n"},
          {"sys/class/thermal/thermal_zone1/temp", "46000\n"},
          {"sys/class/hwmon/hwmon0/name", "k10temp\n"},
          {"sys/class/hwmon/hwmon0/temp1_input", "47000\n"},
          {"sys/class/hwmon/hwmon0/temp1_label", "CPU\n"}},
         {"cpu-thermal=45000", "cpu-thermal=46000"}},
        {"zone without type is named by its entry; unparsable temp skipped; cooling devices ignored",
         {{"sys/class/thermal/thermal_zone3/temp", "+41000\n"},
          {"sys/class/thermal/thermal_zone4/type", "bad\n"},
          {"sys/class/thermal/thermal_zone4/temp", "hot\n"},
          {"sys/class/thermal/cooling_device0/type", "fan\n"}},
         {"thermal_zone3=41000"}},
        {"hwmon names: label, then device name, then hwmon-tempN; same key keeps the first",
         {{"sys/class/hwmon/hwmon0/name", "cpu_thermal\n"},
          {"sys/class/hwmon/hwmon0/temp2_input", "50000\n"},
          {"sys/class/hwmon/hwmon0/temp10_input", "51000\n"},
          {"sys/class/hwmon/hwmon1/temp1_input", "52000.7\n"},
          {"sys/class/hwmon/hwmon1/temp3_input", "53000\n"},
          {"sys/class/hwmon/hwmon1/temp3_label", "Board\n"}},
         {"Board=53000", "cpu_thermal=50000", "hwmon-temp1=52000"}},
        {"readings at or above 105 C that repeat are dropped; unique ones and cool repeats stay",
         {{"sys/class/thermal/thermal_zone0/type", "a\n"}, {"sys/class/thermal/thermal_zone0/temp", "105000\n"},
          {"sys/class/thermal/thermal_zone1/type", "b\n"}, {"sys/class/thermal/thermal_zone1/temp", "105000\n"},
          {"sys/class/thermal/thermal_zone2/type", "c\n"}, {"sys/class/thermal/thermal_zone2/temp", "110000\n"},
          {"sys/class/thermal/thermal_zone3/type", "d\n"}, {"sys/class/thermal/thermal_zone3/temp", "80000\n"},
          {"sys/class/thermal/thermal_zone4/type", "e\n"}, {"sys/class/thermal/thermal_zone4/temp", "80000\n"}},
         {"c=110000", "d=80000", "e=80000"}},
        {"no sysfs at all", {}, {}},
    };
    for (const Case& c : cases) {
        TempDir root;
        make_tree(root.path(), c.files);
        EXPECT_EQ(render(discover_thermal_sensors(root.path())), c.readings) << c.what;
    }
}

TEST(Sensors, ClassifyRail) {
    struct Case {
        std::string_view label;
        RailKind kind;
    };
    // "pin" stays Other although it ends in "in", while "input" and "VDD_IN" are Total; labels
    // naming several blocks, such as CPU+DRAM or CPU_GPU_CV, are Soc.
    const Case cases[] = {
        {"VDD_IN", RailKind::Total},          {"VDD_CPU_GPU_CV", RailKind::Soc}, {"VDD_SOC", RailKind::Soc},
        {"vdd_gpu", RailKind::Gpu},           {"VDDQ_VDD2_1V8AO", RailKind::Other}, {"NPU", RailKind::Npu},
        {"DDR memory", RailKind::Dram},       {"arm cores", RailKind::Cpu},      {"CPU+DRAM", RailKind::Soc},
        {"vbus0", RailKind::Total},           {"Board 5V", RailKind::Total},     {"3D engine", RailKind::Gpu},
        {"combined", RailKind::Soc},          {"ANE", RailKind::Npu},            {"input", RailKind::Total},
        {"pin", RailKind::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_rail(c.label), c.kind) << c.label;
}

TEST(Sensors, PowerRails) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> rails;
    };
    // In case 1, power is in microwatts, so 4200000 is 4.2 W. In case 2, a rail is voltage ×
    // current, 5000 mV × 1200 mA = 6 W, and its label is trimmed. Channels with no label, a SHUNT
    // label, or no current are dropped. In case 3, negative and nan readings become 0 W, and rails
    // are sorted by kind (total, then cpu, then npu) and then by label.
    const std::vector<Case> cases = {
        {"power channels win over voltage and current on the same device",
         {{"sys/class/hwmon/hwmon0/power1_input", "4200000\n"},
          {"sys/class/hwmon/hwmon0/power1_label", "VDD_IN\n"},
          {"sys/class/hwmon/hwmon0/in1_input", "5000\n"},
          {"sys/class/hwmon/hwmon0/curr1_input", "1000\n"},
          {"sys/class/hwmon/hwmon0/in1_label", "other\n"}},
         {"VDD_IN/total=4.200000"}},
        {"voltage times current; unlabelled and shunt channels are not reported",
         {{"sys/class/hwmon/hwmon1/in1_input", "5000\n"},
          {"sys/class/hwmon/hwmon1/curr1_input", "1200\n"},
          {"sys/class/hwmon/hwmon1/in1_label", " vdd_gpu \n"},
          {"sys/class/hwmon/hwmon1/in2_input", "5000\n"},
          {"sys/class/hwmon/hwmon1/curr2_input", "100\n"},
          {"sys/class/hwmon/hwmon1/in3_input", "5000\n"},
          {"sys/class/hwmon/hwmon1/curr3_input", "100\n"},
          {"sys/class/hwmon/hwmon1/in3_label", "Sum of SHUNT voltages\n"},
          {"sys/class/hwmon/hwmon1/in4_input", "5000\n"},
          {"sys/class/hwmon/hwmon1/in4_label", "no current\n"}},
         {"vdd_gpu/gpu=6.000000"}},
        {"negative and nan readings are 0 W; rails sorted by kind then label",
         {{"sys/class/hwmon/hwmon0/power1_input", "-5000000\n"},
          {"sys/class/hwmon/hwmon0/power1_label", "VDD_CPU\n"},
          {"sys/class/hwmon/hwmon0/power2_input", "nan\n"},
          {"sys/class/hwmon/hwmon0/power2_label", "NPU\n"},
          {"sys/class/hwmon/hwmon0/power3_input", "1000000\n"},
          {"sys/class/hwmon/hwmon0/power3_label", "B total\n"},
          {"sys/class/hwmon/hwmon0/power4_input", "2000000\n"},
          {"sys/class/hwmon/hwmon0/power4_label", "A total\n"}},
         {"A total/total=2.000000", "B total/total=1.000000", "VDD_CPU/cpu=0.000000", "NPU/npu=0.000000"}},
    };
    for (const Case& c : cases) {
        TempDir root;
        make_tree(root.path(), c.files);
        // Each case gets a fresh TempDir, so rails from one tree never appear in another.
        EXPECT_EQ(render(read_hwmon_power_rails(root.path())), c.rails) << c.what;
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline::system
