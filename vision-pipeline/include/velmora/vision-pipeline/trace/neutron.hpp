#pragma once

// The Neutron NPU's kernel timings: the converter's statistics table names the kernels, and the
// delegate's captured event blocks ("<EVENT>" ... "</EVENT>") give their begin and end times.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/error.hpp"

namespace velmora::vision_pipeline::trace {

/// One row of the statistics table: the display kernel name, the third column (> 0) and the tick.
struct NeutronStatRow {
    std::string kernel;
    std::uint64_t value = 0;
    std::uint32_t tick = 0;
    bool operator==(const NeutronStatRow&) const = default;
};

/// One kernel execution of a capture.
struct NeutronKernel {
    std::string name;
    std::uint64_t duration_ns = 0;
    std::uint64_t start_ns = 0;  // from the first kernel of the capture
    std::uint8_t id = 0;
    bool operator==(const NeutronKernel&) const = default;
};

struct NeutronKernelList {
    std::vector<NeutronKernel> kernels;
    std::uint64_t total_ns = 0;  // last start + its duration
};

/// The data rows of a statistics table ("| tick | ... | value | kernels |").
std::vector<NeutronStatRow> parse_neutron_statistics(std::string_view text);

/// A statistics file's rows, or "Failed to read statistics file: <path>".
Result<std::vector<NeutronStatRow>> read_statistics_file(const std::filesystem::path& path);

/// The rows of the first source that has them: the given statistics file, the model's
/// "neutron.map" metadata entry, then a "*_statistics.txt" beside the model.
std::vector<NeutronStatRow> load_neutron_profile(const std::optional<std::filesystem::path>& statistics_path,
                                                 const std::filesystem::path& model_path);

/// Pairs a capture's begin/end markers and times into kernels named by the rows (or "tick_<j>");
/// empty without any kernel, else one list.
std::vector<NeutronKernelList> map_neutron_kernels(std::string_view capture, const std::vector<NeutronStatRow>& rows);

}  // namespace velmora::vision_pipeline::trace
