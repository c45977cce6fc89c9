/*
 * Turns pipeline measurements into structured log events on the "explicit.timeline" target. Each
 * event carries a track plus a start and end in nanoseconds, and instants are slices whose start
 * equals their end. Callers supply a base_ns, and the functions add their own relative offsets,
 * laying phases, layers and contexts end to end on their tracks. System samples become labelled
 * instants on fixed or derived tracks, where power_rail_track turns rail labels into track names
 * and falls back to a short hash when a label has no usable characters. Several functions check
 * that Info logging is enabled for the timeline target before doing per-item formatting.
 */
#include "velmora/vision-pipeline/trace/emit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <unordered_map>
#include <cstring>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace velmora::vision_pipeline::trace {

// Returns the wall-clock time in ns since the epoch that matches the steady-clock anchor: current
// real time minus the steady time elapsed since the anchor. With real time at 1000 s and the
// anchor 2 s ago, the result is 998 s. A pre-epoch clock or an elapsed time larger than real time
// gives 0, and a future anchor gives the current real time.
std::uint64_t realtime_offset_ns(std::chrono::steady_clock::time_point anchor) noexcept {
    const auto real = std::chrono::system_clock::now().time_since_epoch();
    const auto mono = std::chrono::steady_clock::now();
    const auto real_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(real).count();
    if (real_ns < 0) return 0;
    const auto now_real = static_cast<std::uint64_t>(real_ns);
    if (anchor > mono) return now_real;
    const auto back = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(mono - anchor).count());
    return back > now_real ? 0 : now_real - back;
}

void emit_timeline_slice(std::string_view name, std::string_view track, std::uint64_t start_ns,
                         std::uint64_t end_ns) {
    VELMORA_INFO("explicit.timeline")
        .field("name", name)
        .field("track", track)
        .field("start", start_ns)
        .field("end", end_ns);
}

// An instant is a zero-length slice with start equal to end.
void emit_timeline_instant(std::string_view name, std::string_view track, std::uint64_t ts_ns) {
    emit_timeline_slice(name, track, ts_ns, ts_ns);
}

// Same record shape as an instant on the frame_e2e track, with frame identity and end-to-end
// latency in microseconds added as extra fields.
void emit_frame_e2e(std::uint64_t ts_ns, std::string_view image_name, std::uint64_t frame_id,
                    std::uint64_t e2e_us) {
    VELMORA_INFO("explicit.timeline")
        .field("name", "frame_e2e")
        .field("track", "frame_e2e")
        .field("start", ts_ns)
        .field("end", ts_ns)
        .field("image_name", image_name)
        .field("frame_id", frame_id)
        .field("e2e_us", e2e_us);
}

// One instant per channel, all at ts_ns on the shared queue.stats track. The channel is a field,
// not part of the track.
void emit_queue_stats(std::span<const ChannelQueueStats> records, std::uint64_t ts_ns) {
    for (const ChannelQueueStats& r : records) {
        VELMORA_INFO("explicit.timeline")
            .field("name", "queue_stats")
            .field("track", "queue.stats")
            .field("start", ts_ns)
            .field("end", ts_ns)
            .field("channel", r.channel)
            .field("capacity", std::uint64_t{r.capacity})
            .field("peak_depth", std::uint64_t{r.peak_depth})
            .field("mean_depth", r.mean_depth)
            .field("backpressure_frac", r.backpressure_frac)
            .field("empty_frac", r.empty_frac);
    }
}

// The early return skips building track strings when the events would be discarded. Each sample
// becomes a counter on queue.<channel> at base_ns plus its offset, and the track buffer is reused
// across samples.
void emit_queue_depth_counters(std::span<const QueueDepthSample> samples, std::uint64_t base_ns) {
    if (samples.empty() || !log::enabled(log::Level::Info, kTimelineTarget)) return;
    std::string track;
    for (const QueueDepthSample& s : samples) {
        track.assign("queue.").append(s.channel);
        VELMORA_INFO("explicit.timeline")
            .field("track", track)
            .field("start", base_ns + s.offset_ns)
            .field("counter", s.depth);
    }
}

void emit_pipeline_config(std::uint64_t ts_ns, std::uint64_t capture_depth, std::uint64_t preprocess_depth,
                          std::uint64_t pipeline_slots, std::uint64_t inflight_cap,
                          std::uint64_t postprocess_depth, std::uint64_t decoder_count, std::uint64_t mask_depth,
                          std::optional<std::string_view> dataset_id, std::string_view timing_basis,
                          std::optional<std::uint64_t> host_cores) {
    // An absent optional is left out of the event (no empty text, no zero in its place).
#define VP_CONFIG_FIELDS                                   \
    .field("name", "pipeline_config")                      \
        .field("track", "pipeline.config")                 \
        .field("start", ts_ns)                             \
        .field("end", ts_ns)                               \
        .field("capture_depth", capture_depth)             \
        .field("preprocess_depth", preprocess_depth)       \
        .field("pipeline_slots", pipeline_slots)           \
        .field("inflight_cap", inflight_cap)               \
        .field("postprocess_depth", postprocess_depth)     \
        .field("decoder_count", decoder_count)             \
        .field("mask_depth", mask_depth)
    // Each combination of the two optionals is spelled out because the fields chain onto a single
    // logging expression. The macro supplies the shared fields, and timing_basis is emitted in
    // every branch.
    if (dataset_id && host_cores) {
        VELMORA_INFO("explicit.timeline")
        VP_CONFIG_FIELDS.field("dataset_id", *dataset_id).field("timing_basis", timing_basis).field("host_cores", *host_cores);
    } else if (dataset_id) {
        VELMORA_INFO("explicit.timeline")
        VP_CONFIG_FIELDS.field("dataset_id", *dataset_id).field("timing_basis", timing_basis);
    } else if (host_cores) {
        VELMORA_INFO("explicit.timeline")
        VP_CONFIG_FIELDS.field("timing_basis", timing_basis).field("host_cores", *host_cores);
    } else {
        VELMORA_INFO("explicit.timeline")
        VP_CONFIG_FIELDS.field("timing_basis", timing_basis);
    }
#undef VP_CONFIG_FIELDS
}

// ---- system tracks ----

std::uint64_t siphash13(std::string_view bytes) noexcept {
    // SipHash-style hash with one compression round per 8-byte block and three finalisation
    // rounds, starting from fixed initial words.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    const auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Full blocks are read little-endian, with byte k going into bits 8k..8k+7, so the result does
    // not depend on host byte order.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The last block holds the input length modulo 256 in its top byte and the 0 to 7 leftover
    // bytes below it. An input whose length is a multiple of 8 still gets this block.
    std::uint64_t last = std::uint64_t{n & 0xff} << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    // Flipping v2's low byte marks the start of finalisation before the three extra rounds.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Four exact labels map to fixed track names. The match is case-sensitive, so "cpu" takes the slug
// path.
std::string power_rail_track(std::string_view label) {
    if (label == "DRAM") return "system.power.dram_w";
    if (label == "CPU") return "system.power.cpu_w";
    if (label == "GPU") return "system.power.gpu_w";
    if (label == "ANE") return "system.power.ane_w";
    std::string slug;
    bool gap = false;
    // Keeps runs of ASCII letters and digits, lower-cased and joined by one underscore, and drops
    // separators at either end. "VDD CPU-GPU" gives vdd_cpu_gpu, and "  in1  " gives in1.
    for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum) {
            gap = true;
            continue;
        }
        if (gap && !slug.empty()) slug.push_back('_');
        gap = false;
        slug.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
    }
    if (slug.empty()) {
        // The label's bytes and one 0xFF byte: the form in which earlier traces named these tracks.
        std::string keyed(label);
        keyed.push_back('\xff');
        // Only the low 32 bits of the hash are kept, printed as eight zero-padded hex digits after
        // an x.
        slug = fmt::format("x{:08x}", static_cast<std::uint32_t>(siphash13(keyed)));
    }
    return "system.power.rail." + slug;
}

void emit_system_samples(std::span<const system::SystemSample> samples, std::uint64_t base_ns) {
    // Names and tracks here are built from sample contents, so nothing is formatted when the
    // timeline target is disabled.
    if (samples.empty() || !log::enabled(log::Level::Info, kTimelineTarget)) return;
    std::string name;
    std::string track;
    for (const system::SystemSample& s : samples) {
        const std::uint64_t ts = base_ns + s.timestamp_ns;
        if (!s.cpu_utilization.empty()) {
            double sum = 0;
            for (const float v : s.cpu_utilization) sum += v;
            // Utilization values are fractions, and the label shows their mean times 100: {0.5,
            // 0.25} gives "CPU 37.5%".
            name = fmt::format("CPU {:.1f}%", sum / static_cast<double>(s.cpu_utilization.size()) * 100.0);
            emit_timeline_instant(name, "system.cpu_pct", ts);
        }
        name = fmt::format("APP CPU {:.1f}%", static_cast<double>(s.process_cpu_pct) * 100.0);
        emit_timeline_instant(name, "system.app_cpu_pct", ts);
        // Bytes are divided by 1048576, so the MB labels are binary megabytes rounded to whole
        // numbers.
        name = fmt::format("Mem {:.0f} MB", static_cast<double>(s.memory_used_bytes) / 1048576.0);
        emit_timeline_instant(name, "system.mem_mb", ts);
        name = fmt::format("RSS {:.0f} MB", static_cast<double>(s.process_rss_bytes) / 1048576.0);
        emit_timeline_instant(name, "system.rss_mb", ts);
        for (const system::PowerRail& r : s.power.rails) {
            // Written as !(watts > 0) so that zero, negative and NaN readings are all skipped.
            if (!(r.watts > 0)) continue;
            name = fmt::format("{} {:.2f}W", r.label, r.watts);
            emit_timeline_instant(name, power_rail_track(r.label), ts);
        }
        std::optional<std::int32_t> cpu_max, gpu_max;
        for (const system::ThermalReading& t : s.temperatures) {
            // temp_mc is divided by 1000 for display, so 45200 prints as 45°C. Each zone gets its
            // own system.temp.<zone> track.
            name = fmt::format("{} {:.0f}\u00b0C", t.zone, t.temp_mc / 1000.0);
            track.assign("system.temp.").append(t.zone);
            emit_timeline_instant(name, track, ts);
            // The maxima cover zones whose names start with lower-case cpu or gpu. value_or seeds
            // the first comparison with the zone's own value.
            if (t.zone.starts_with("cpu")) cpu_max = std::max(cpu_max.value_or(t.temp_mc), t.temp_mc);
            if (t.zone.starts_with("gpu")) gpu_max = std::max(gpu_max.value_or(t.temp_mc), t.temp_mc);
        }
        if (cpu_max) {
            emit_timeline_instant(fmt::format("CPU max {:.0f}\u00b0C", *cpu_max / 1000.0), "system.temp.cpu_max_mc", ts);
        }
        if (gpu_max) {
            emit_timeline_instant(fmt::format("GPU max {:.0f}\u00b0C", *gpu_max / 1000.0), "system.temp.gpu_max_mc", ts);
        }
    }
}

// ---- engine profiles ----

namespace {

/// Per-thread cache of "<prefix>.<name>" track names, formatted once per thread.
const std::string& cached_track(std::string_view prefix, std::string_view name) {
    // The cache is per thread, so no locking is involved. References into an unordered_map stay
    // valid across rehashing, so the returned reference lasts for the thread's lifetime.
    thread_local std::unordered_map<std::string, std::string> cache;
    thread_local std::string key;
    // The NUL separator keeps pairs like ("a.b", "c") and ("a", "b.c") distinct, even though both
    // format to "a.b.c". Reusing key avoids an allocation on cache hits.
    key.assign(prefix).push_back('\0');
    key.append(name);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, std::string(prefix) + "." + std::string(name)).first;
    return it->second;
}

}  // namespace

void emit_inference_roundtrips(const RoundtripMeasurement& m, std::span<const inference::LayerTiming> layers,
                               EngineKind engine, std::optional<std::string_view> neutron_capture,
                               const std::vector<NeutronStatRow>& neutron_rows, std::uint64_t base_ns) {
    if (!log::enabled(log::Level::Info, kTimelineTarget)) return;
    // All slices are placed relative to the inference timestamp, or to base_ns itself when there
    // is none.
    const std::uint64_t anchor = base_ns + m.inference_timestamp_ns.value_or(0);
    if (m.inference_phases) {
        const auto& names = m.inference_phases->names;
        const auto& d = m.inference_phases->durations_us;
        // Only as many phases as both names and durations cover are emitted.
        const std::size_t n = std::min(names.size(), d.size());
        std::size_t first = 0;
        // A leading phase named roundtrip becomes the enclosing slice and is not repeated;
        // otherwise roundtrip spans the sum of all durations. With names {roundtrip, upload, run}
        // and {900, 100, 700} µs, roundtrip is [a, a+900 µs], upload is [a, a+100 µs] and run is
        // [a+100 µs, a+800 µs].
        if (!names.empty() && names[0] == "roundtrip") {
            if (!d.empty()) emit_timeline_slice("roundtrip", "inference", anchor, anchor + d[0] * 1000);
            first = 1;
        } else {
            std::uint64_t total = 0;
            for (const std::uint64_t v : d) total += v;
            emit_timeline_slice("roundtrip", "inference", anchor, anchor + total * 1000);
        }
        std::uint64_t at = anchor;
        for (std::size_t i = first; i < n; ++i) {
            emit_timeline_slice(names[i], "inference", at, at + d[i] * 1000);
            at += d[i] * 1000;
        }
    }
    if (!layers.empty()) {
        // Every engine other than ONNX Runtime and TensorRT uses the tflite prefix.
        const std::string_view prefix = engine == EngineKind::OnnxRuntime ? "ort"
                                        : engine == EngineKind::TensorRt  ? "tensorrt"
                                                                          : "tflite";
        // Layers are laid back to back from the anchor, each on its own <prefix>.<layer name>
        // track.
        std::uint64_t at = anchor;
        for (const inference::LayerTiming& l : layers) {
            emit_timeline_slice(l.name, cached_track(prefix, l.name), at, at + l.duration_us * 1000);
            at += l.duration_us * 1000;
        }
    }
    if (neutron_capture) {
        for (const NeutronKernelList& list : map_neutron_kernels(*neutron_capture, neutron_rows)) {
            for (const NeutronKernel& k : list.kernels) {
                // Neutron kernels carry their own start offsets, so they are not laid end to end
                // like phases and layers.
                const std::uint64_t s = anchor + k.start_ns;
                emit_timeline_slice(k.name, cached_track("neutron", k.name), s, s + k.duration_ns);
            }
        }
    }
}

// Returns the model block numbers a context covers, as compact ranges, with its layer count.
// Layers named auto_reshape*, sh_from* or concat_f_from* are left out of both.
std::pair<std::string, std::size_t> hailo_context_ranges(const ContextMapping& context) {
    std::vector<std::string> texts;
    std::size_t count = 0;
    for (const LayerEntry& layer : context.layers) {
        if (layer.name.starts_with("auto_reshape") || layer.name.starts_with("sh_from") ||
            layer.name.starts_with("concat_f_from")) {
            continue;
        }
        ++count;
        for (const std::string& original : layer.original_names) {
            constexpr std::string_view kPrefix = "/model.";
            if (!original.starts_with(kPrefix)) continue;
            // Takes the first path segment after /model., so /model.12/conv/Conv gives 12. Each
            // distinct segment is kept once, in first-seen order.
            std::string_view rest = std::string_view(original).substr(kPrefix.size());
            rest = rest.substr(0, rest.find('/'));
            if (std::find(texts.begin(), texts.end(), rest) == texts.end()) texts.emplace_back(rest);
        }
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string& t : texts) {
        std::uint64_t v = 0;
        const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // Non-numeric segments such as "head" are dropped.
        if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size()) numbers.push_back(v);
    }
    std::stable_sort(numbers.begin(), numbers.end());
    std::string ranges;
    // Consecutive numbers merge into a range: 3, 4, 5 and 7 give "3-5,7".
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        if (!ranges.empty()) ranges += ",";
        ranges += j == i ? fmt::format("{}", numbers[i]) : fmt::format("{}-{}", numbers[i], numbers[j]);
        i = j + 1;
    }
    return {ranges, count};
}

void emit_hailo_contexts(const HailoProfile& profile, const LayerMapping* mapping, std::uint64_t base_ns) {
    if (!log::enabled(log::Level::Info, kTimelineTarget)) return;
    // Contexts are laid back to back from base_ns in profile order. Durations in ms are converted
    // to ns and truncated.
    std::uint64_t at = base_ns;
    double total_ms = 0;
    for (const HailoContextTiming& c : profile.contexts) {
        total_ms += c.duration_ms;
        const auto ns = static_cast<std::uint64_t>(c.duration_ms * 1'000'000.0);
        // A context shorter than 1 ns gets no slice and does not advance the cursor, but its
        // duration still counts toward total_ms.
        if (ns == 0) continue;
        std::string name = c.name;
        // With a mapping, the entry with the same index adds model ranges and the layer count,
        // giving e.g. "ctx0 (model.3-5, 12 layers)", or only the count when no numbered blocks
        // were found.
        if (mapping != nullptr) {
            const auto it = std::find_if(mapping->contexts.begin(), mapping->contexts.end(),
                                         [&](const ContextMapping& m) { return m.index == c.index; });
            if (it != mapping->contexts.end()) {
                const auto [ranges, count] = hailo_context_ranges(*it);
                name = ranges.empty() ? fmt::format("{} ({} layers)", c.name, count)
                                      : fmt::format("{} (model.{}, {} layers)", c.name, ranges, count);
            }
        }
        emit_timeline_slice(name, "hailo.contexts", at, at + ns);
        at += ns;
    }
    // The summary instant sits at the end of the last emitted context. Its context count comes
    // from the profile, not from the number of slices emitted.
    std::string summary = fmt::format("Hailo: {} contexts, {:.1f}ms total, HW lat {:.1f}ms", static_cast<unsigned>(profile.context_count),
                                      total_ms, profile.hw_latency_ms);
    if (mapping != nullptr) summary += fmt::format(" ({})", mapping->network_name);
    emit_timeline_instant(summary, "hailo.summary", at);
}

}  // namespace velmora::vision_pipeline::trace
