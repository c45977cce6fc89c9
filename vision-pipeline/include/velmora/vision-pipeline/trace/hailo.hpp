#pragma once

// What the HailoRT profiler reports per model context, and the layer mapping of a HEF model that
// names the contexts by the source-model layers they run.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::vision_pipeline::trace {

struct HailoContextTiming {
    std::string name;  // "context_<position>" when the shim gives none
    double duration_ms = 0;
    double extra_f64 = 0;
    std::int64_t extra_i64 = 0;
    std::uint16_t index = 0;
    std::uint8_t extra_u8 = 0;
};

struct HailoProfile {
    std::vector<HailoContextTiming> contexts;
    double hw_latency_ms = 0;
    std::uint64_t extra[3] = {0, 0, 0};
    std::uint8_t flags = 0;
    std::uint8_t context_count = 0;  // as the profiler reports it
};

struct LayerEntry {
    std::string name;
    std::uint64_t cluster = 0;
    std::vector<std::string> original_names;
};

struct ContextMapping {
    std::uint64_t index = 0;
    std::vector<LayerEntry> layers;
};

struct LayerMapping {
    std::uint64_t version = 0;
    std::string network_name;
    std::uint64_t num_contexts = 0;
    std::vector<ContextMapping> contexts;
};

}  // namespace velmora::vision_pipeline::trace
