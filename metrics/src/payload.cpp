/*
 * Builds an ordered JSON tree from a MetricsPayload and renders it as a JSON value, JSON text or
 * YAML text. Each optional section of the payload (detection, segmentation, deployment, sahi,
 * system, timing) goes through its own helper, and those helpers call smaller helpers down to
 * plain numbers. An absent section, or an absent optional field inside one, leaves no key at all.
 * Because nlohmann::ordered_json keeps insertion order, the order of assignments here is the key
 * order readers see in the output. The two text writers catch any std::exception and return it as
 * an ErrorReport with context instead of throwing.
 */
#include "velmora/metrics/payload.hpp"

#include <exception>

#include "velmora/metrics/document.hpp"

namespace velmora::metrics {

namespace {

using Json = nlohmann::ordered_json;

// Walks the OrderedMap's entries in their stored order and converts each value with the given
// callable. Starting from Json::object() makes an empty map come out as {} rather than null.
template <class T, class F>
Json map_doc(const OrderedMap<T>& map, F&& value) {
    Json j = Json::object();
    // If entries held the same key twice, the later value overwrites the earlier one in place, and
    // the key keeps its first position.
    for (const auto& [k, v] : map.entries) j[k] = value(v);
    return j;
}

// Writes the twelve summary figures in a fixed order: the six AP figures first, then the six AR
// figures.
Json coco_doc(const CocoSummary& s) {
    Json j = Json::object();
    j["AP"] = s.AP;
    j["AP50"] = s.AP50;
    j["AP75"] = s.AP75;
    j["APs"] = s.APs;
    j["APm"] = s.APm;
    j["APl"] = s.APl;
    j["AR1"] = s.AR1;
    j["AR10"] = s.AR10;
    j["AR100"] = s.AR100;
    j["ARs"] = s.ARs;
    j["ARm"] = s.ARm;
    j["ARl"] = s.ARl;
    return j;
}

// Detection and segmentation both use this helper. A per-class entry carries only four of the
// summary's figures, and the per_class key is written only when the optional map is set.
Json accuracy_doc(const AccuracySection& a) {
    Json j = Json::object();
    j["summary"] = coco_doc(a.summary);
    if (a.per_class) {
        j["per_class"] = map_doc(*a.per_class, [](const ClassApMetrics& c) {
            Json e = Json::object();
            e["AP"] = c.AP;
            e["AP50"] = c.AP50;
            e["AP75"] = c.AP75;
            e["AR100"] = c.AR100;
            return e;
        });
    }
    return j;
}

// first_key lets the same counts be labelled differently by level: deployment_doc passes
// "ground_truths" for the totals and "gt" for each per-class entry.
Json figures_doc(const DeploymentFigures& f, const char* first_key) {
    Json j = Json::object();
    j[first_key] = f.gt;
    j["tp"] = f.tp;
    j["cfp"] = f.cfp;
    j["lfp"] = f.lfp;
    j["fn"] = f.fn;
    j["precision"] = f.precision;
    j["recall"] = f.recall;
    j["f1"] = f.f1;
    j["accuracy"] = f.accuracy;
    return j;
}

Json deployment_doc(const DeploymentMetrics& d) {
    Json j = Json::object();
    j["tp_iou"] = d.tp_iou;
    j["image_count"] = d.image_count;
    j["crowd_ignored"] = d.crowd_ignored;
    // Each score threshold becomes an object holding totals and per_class, in the map's own key
    // order.
    j["score_thresholds"] = map_doc(d.score_thresholds, [](const ThresholdMetrics& t) {
        Json e = Json::object();
        e["totals"] = figures_doc(t.totals, "ground_truths");
        e["per_class"] = map_doc(t.per_class, [](const DeploymentFigures& f) { return figures_doc(f, "gt"); });
        return e;
    });
    // Only presence is tested, so a stored count of zero is still written.
    if (d.unknown_label_count) j["unknown_label_count"] = *d.unknown_label_count;
    return j;
}

// With ms set, each statistic key except count gets an "_ms" suffix. For example, ms true writes
// mean_ms, median_ms, p95_ms, p99_ms, min_ms, max_ms and total_ms, while ms false writes mean,
// median and so on.
Json stats_doc(const StatsFigures& s, bool ms) {
    Json j = Json::object();
    j["count"] = s.count;
    j[ms ? "mean_ms" : "mean"] = s.mean;
    j[ms ? "median_ms" : "median"] = s.median;
    j[ms ? "p95_ms" : "p95"] = s.p95;
    j[ms ? "p99_ms" : "p99"] = s.p99;
    j[ms ? "min_ms" : "min"] = s.min;
    j[ms ? "max_ms" : "max"] = s.max;
    j[ms ? "total_ms" : "total"] = s.total;
    return j;
}

Json sahi_doc(const SahiMetrics& s) {
    Json j = Json::object();
    j["image_count"] = s.image_count;
    j["overlap"] = s.overlap;
    // tiles_per_image is a count, so it is written without the suffix; every other figure in this
    // section is a duration in milliseconds.
    j["tiles_per_image"] = stats_doc(s.tiles_per_image, false);
    j["e2e_ms"] = stats_doc(s.e2e_ms, true);
    j["merge_ms"] = stats_doc(s.merge_ms, true);
    j["avg_tile_preprocess_ms"] = stats_doc(s.avg_tile_preprocess_ms, true);
    j["avg_tile_inference_ms"] = stats_doc(s.avg_tile_inference_ms, true);
    j["avg_tile_postprocess_ms"] = stats_doc(s.avg_tile_postprocess_ms, true);
    return j;
}

Json system_doc(const SystemMetrics& s) {
    // The four sources share one per-source shape. A group is written only when it is present, so
    // a payload with no sources gives an empty object.
    auto group = [](const OrderedMap<SourceStats>& m) {
        return map_doc(m, [](const SourceStats& v) {
            Json e = Json::object();
            e["unit"] = v.unit;
            e["count"] = v.count;
            e["mean"] = v.mean;
            e["p95"] = v.p95;
            e["peak"] = v.peak;
            e["min"] = v.min;
            return e;
        });
    };
    Json j = Json::object();
    if (s.cpu) j["cpu"] = group(*s.cpu);
    if (s.mem) j["mem"] = group(*s.mem);
    if (s.power) j["power"] = group(*s.power);
    if (s.temp) j["temp"] = group(*s.temp);
    return j;
}

Json throughput_doc(const ThroughputReport& t) {
    Json j = Json::object();
    // The optional bottleneck fields are omitted when unset, whereas capture_bound and stages are
    // always written.
    if (t.bottleneck_stage) j["bottleneck_stage"] = *t.bottleneck_stage;
    if (t.bottleneck_fps) j["bottleneck_fps"] = *t.bottleneck_fps;
    j["capture_bound"] = t.capture_bound;
    if (t.compute_bottleneck_stage) j["compute_bottleneck_stage"] = *t.compute_bottleneck_stage;
    if (t.compute_bottleneck_fps) j["compute_bottleneck_fps"] = *t.compute_bottleneck_fps;
    j["stages"] = map_doc(t.stages, [](const StageThroughput& s) {
        Json e = Json::object();
        e["parallelism"] = s.parallelism;
        e["mean_ms"] = s.mean_ms;
        e["throughput_fps"] = s.throughput_fps;
        e["is_bottleneck"] = s.is_bottleneck;
        // Only true is ever written here; a stage that is not compute bound simply lacks the key.
        if (s.compute_bound) e["compute_bound"] = true;
        if (s.utilization) e["utilization"] = *s.utilization;
        e["effective_parallelism"] = s.effective_parallelism;
        e["basis"] = s.basis;
        return e;
    });
    // The warnings key appears only when there is at least one warning.
    if (!t.warnings.empty()) j["warnings"] = t.warnings;
    return j;
}

Json inline_doc(const InlineTiming& t) {
    Json j = Json::object();
    j["image_count"] = t.image_count;
    // Stage timings here are always in the millisecond form of stats_doc.
    j["stages"] = map_doc(t.stages, [](const StatsFigures& s) { return stats_doc(s, true); });
    // The latency summary keys carry no "_ms" suffix, unlike the stage statistics beside them.
    if (t.latency_summary) {
        const LatencySummary& l = *t.latency_summary;
        Json e = Json::object();
        e["mean"] = l.mean;
        e["median"] = l.median;
        e["p50"] = l.p50;
        e["p95"] = l.p95;
        e["p99"] = l.p99;
        e["min"] = l.min;
        e["max"] = l.max;
        j["latency_summary"] = std::move(e);
    }
    if (t.realized_fps_scalar) j["realized_fps_scalar"] = *t.realized_fps_scalar;
    if (t.throughput) j["throughput"] = throughput_doc(*t.throughput);
    return j;
}

Json trace_doc(const TraceTiming& t) {
    Json j = Json::object();
    j["frame_count"] = t.frame_count;
    if (t.fps) {
        Json e = Json::object();
        e["mean"] = t.fps->mean;
        e["median"] = t.fps->median;
        e["p95"] = t.fps->p95;
        e["min"] = t.fps->min;
        e["max"] = t.fps->max;
        j["fps"] = std::move(e);
    }
    j["stages"] = map_doc(t.stages, [](const StatsFigures& s) { return stats_doc(s, true); });
    // Operators are written as an array in the vector's order. The key is left out when the vector
    // is empty.
    if (!t.top_ops.empty()) {
        Json ops = Json::array();
        for (const TopOp& op : t.top_ops) {
            Json e = Json::object();
            e["name"] = op.name;
            e["count"] = op.count;
            e["mean_ms"] = op.mean_ms;
            e["total_ms"] = op.total_ms;
            ops.push_back(std::move(e));
        }
        j["top_ops"] = std::move(ops);
    }
    return j;
}

Json timing_doc(const TimingMetrics& t) {
    Json j = Json::object();
    if (t.inline_timing) j["inline"] = inline_doc(*t.inline_timing);
    if (t.runtime) {
        Json e = Json::object();
        e["fetch_gt_s"] = t.runtime->fetch_gt_s;
        e["evaluate_s"] = t.runtime->evaluate_s;
        e["publish_s"] = t.runtime->publish_s;
        e["total_s"] = t.runtime->total_s;
        j["runtime"] = std::move(e);
    }
    // The concurrency section is converted by metrics::to_document rather than by a helper in this
    // file.
    if (t.concurrency) j["concurrency"] = metrics::to_document(*t.concurrency);
    if (t.trace) j["trace"] = trace_doc(*t.trace);
    return j;
}

}  // namespace

// The top-level keys appear in this fixed order, and each one only when its section is set.
Json MetricsPayload::to_document() const {
    Json j = Json::object();
    if (detection) j["detection"] = accuracy_doc(*detection);
    if (segmentation) j["segmentation"] = accuracy_doc(*segmentation);
    if (deployment) j["deployment"] = deployment_doc(*deployment);
    if (sahi) j["sahi"] = sahi_doc(*sahi);
    if (system) j["system"] = system_doc(*system);
    if (timing) j["timing"] = timing_doc(*timing);
    return j;
}

// Returns the tree after it passes through json_value_form; no exception is caught here.
Json MetricsPayload::to_json() const { return json_value_form(to_document()); }

// Building the tree and writing the text both run inside the try block, so a throw from either one
// becomes an error result with serialization context.
Result<std::string> MetricsPayload::to_pretty_json() const {
    try {
        return write_json_text(to_document());
    } catch (const std::exception& e) {
        return std::unexpected(ErrorReport(e.what()).context("serializing metrics JSON"));
    }
}

// Uses the same pattern as to_pretty_json, with a YAML writer and its own context string.
Result<std::string> MetricsPayload::to_yaml() const {
    try {
        return write_yaml(to_document());
    } catch (const std::exception& e) {
        return std::unexpected(ErrorReport(e.what()).context("serializing metrics YAML"));
    }
}

}  // namespace velmora::metrics
