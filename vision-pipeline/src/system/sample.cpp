/*
 * Gives power rail kinds their printable names and reduces a set of rail readings to one board
 * power figure.
 */
#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::vision_pipeline::system {

std::string_view rail_kind_name(RailKind kind) noexcept {
    switch (kind) {
        case RailKind::Total:
            return "total";
        case RailKind::Cpu:
            return "cpu";
        case RailKind::Gpu:
            return "gpu";
        case RailKind::Npu:
            return "npu";
        case RailKind::Soc:
            return "soc";
        case RailKind::Dram:
            return "dram";
        case RailKind::Other:
            return "other";
    }
    // Reached only for a value outside the listed kinds.
    return "other";
}

// Sums only Total rails when any exist, so component rails are not counted twice. Total 10 W with
// cpu 3 W gives 10, while cpu 3 W with gpu 2 W gives 5.
double PowerReading::board_total() const noexcept {
    double total = 0;
    double all = 0;
    bool has_total = false;
    for (const PowerRail& r : rails) {
        all += r.watts;
        if (r.kind == RailKind::Total) {
            total += r.watts;
            has_total = true;
        }
    }
    return has_total ? total : all;
}

}  // namespace velmora::vision_pipeline::system
