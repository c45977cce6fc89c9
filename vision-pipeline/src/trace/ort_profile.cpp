/*
 * Streams an ORT profile file, one event object per line, and replays its node events onto the
 * timeline. EventReader, a SAX handler, checks each line and collects cat, name, ph, ts, dur, pid,
 * tid and args.op_name. Node events wait in a buffer until a "SequentialExecutor::Execute" event
 * closes a run. place_run then keeps the nodes that started inside that run and emits them as
 * slices anchored at the matching inference start from OrtPlacement. The profile file is deleted
 * once it has been read.
 */
#include "velmora/vision-pipeline/trace/ort_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"

namespace velmora::vision_pipeline::trace {

namespace {

/// A SAX reader for one event object: duplicate keys, missing keys and wrongly typed values are
/// errors; members other than the known ones (and everything nested in them) are skipped.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled as values arrive. It is meaningful only after sax_parse succeeded and finish returned
    // true.
    OrtTraceEvent event;
    // Set by fail or by parse_error. A callback returning false stops the parse, so it normally
    // holds the first failure.
    std::string error;

    // Called after a successful parse to check that all seven keys appeared at the top level. args
    // and its op_name stay optional.
    bool finish() {
        static constexpr const char* kRequired[] = {"cat", "name", "ph", "ts", "dur", "pid", "tid"};
        for (const char* key : kRequired) {
            if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) return fail(fmt::format("missing field `{}`", key));
        }
        return true;
    }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    // nlohmann reports only negative integers here. On ts/dur/pid/tid that is an error because
    // those slots are u64.
    bool number_integer(number_integer_t v) override {
        if (depth_ == 1 && is_integer_key()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v));
        return scalar("an integer");
    }
    // A non-negative integer on an integer key goes straight into its slot; anywhere else it is
    // handled by scalar.
    bool number_unsigned(number_unsigned_t v) override {
        if (depth_ == 1 && is_integer_key()) {
            *integer_slot() = v;
            return true;
        }
        return scalar("an integer");
    }
    bool number_float(number_float_t v, const string_t& text) override {
        (void)v;
        // Values such as 12.5 or 1e3 are rejected on integer keys, and the message quotes the
        // literal text.
        if (depth_ == 1 && is_integer_key()) return fail(fmt::format("invalid type: floating point `{}`, expected u64", text));
        return scalar("a number");
    }
    // Stores cat, name and ph only at the top level, and op_name only directly inside args.
    // Strings nested anywhere else are skipped.
    bool string(string_t& v) override {
        if (depth_ == 1 && (key_ == "cat" || key_ == "name" || key_ == "ph")) {
            (key_ == "cat" ? event.cat : key_ == "name" ? event.name : event.ph) = std::move(v);
            return true;
        }
        if (depth_ == 2 && in_args_ && key_ == "op_name") {
            event.op_name = std::move(v);
            return true;
        }
        return scalar("a string");
    }
    bool binary(binary_t&) override { return scalar("binary"); }
    // depth_ becomes 1 for the event object itself, so top-level members sit at depth 1. An object
    // under a known key other than args is a type error. Entering args lets op_name be recognised
    // at depth 2.
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        if (depth_ == 1 && key_ != "args" && known_key()) return fail(fmt::format("invalid type: map for `{}`", key_));
        if (depth_ == 1 && key_ == "args") in_args_ = true;
        ++depth_;
        return true;
    }
    bool end_object() override {
        // Returning to depth 1 closes args. It also runs for other depth-2 objects, where in_args_
        // was already false.
        if (--depth_ == 1) in_args_ = false;
        return true;
    }
    // A top-level array is rejected. Arrays under unknown keys are only counted in depth_ and
    // skipped.
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("invalid type: sequence, expected an event object");
        if (depth_ == 1 && known_key()) return fail(fmt::format("invalid type: sequence for `{}`", key_));
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Duplicate keys are detected only among top-level members. key_ follows keys down to depth 2,
    // so deeper members never change it.
    bool key(string_t& k) override {
        if (depth_ == 1) {
            if (std::find(seen_.begin(), seen_.end(), k) != seen_.end()) return fail(fmt::format("duplicate field `{}`", k));
            seen_.push_back(k);
        }
        if (depth_ <= 2) key_ = k;
        return true;
    }
    // Keeps any message set earlier.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    bool known_key() const {
        return key_ == "cat" || key_ == "name" || key_ == "ph" || key_ == "args" || is_integer_key();
    }
    bool is_integer_key() const {
        return key_ == "ts" || key_ == "dur" || key_ == "pid" || key_ == "tid";
    }
    std::uint64_t* integer_slot() {
        if (key_ == "ts") return &event.ts;
        if (key_ == "dur") return &event.dur;
        if (key_ == "pid") return &event.pid;
        return &event.tid;
    }
    // Rejects a non-object top-level value and wrongly typed known keys. Any other scalar is
    // skipped and parsing continues.
    bool scalar(const char* what) {
        if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected an event object", what));
        if (depth_ == 1 && known_key()) return fail(fmt::format("invalid type: {} for `{}`", what, key_));
        if (depth_ == 2 && in_args_ && key_ == "op_name") return true;  // not a string: "unknown"
        return true;
    }
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    int depth_ = 0;
    bool in_args_ = false;
    std::string key_;
    std::vector<std::string> seen_;
};

// ts and dur are in the profile's units; place_run multiplies them by 1000 on output.
struct PendingNode {
    std::string name;
    std::string op_name;
    std::uint64_t ts;
    std::uint64_t dur;
};

/// The node name as shown: one leading "/" dropped, cut before the first "_output_".
std::string_view display_name(std::string_view name) {
    if (name.starts_with('/')) name.remove_prefix(1);
    // For example "/conv1_output_0" becomes "conv1".
    if (const auto at = name.find("_output_"); at != std::string_view::npos) name = name.substr(0, at);
    return name;
}

// Strips only ASCII space, tab, CR and LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Keeps nodes whose start lies in [run.ts, run.ts + run.dur), sorted stably by offset so equal
// offsets keep file order. Run k maps to inference k - skip_runs. Runs before skip_runs, or past
// the last start, emit nothing but still empty pending. A missing start anchors at base_ns. Each
// slice goes on track "ort.<op_name>": with anchor 1000000, offset 250 and dur 40, it spans
// 1250000 to 1290000.
void place_run(const OrtTraceEvent& run, std::vector<PendingNode>& pending, std::uint64_t k, OrtPlacement& placement) {
    struct Kept {
        std::string_view name;
        std::string_view op_name;
        std::uint64_t dur;
        std::uint64_t offset;
    };
    // The kept entries are views into pending, so they must be used before pending is cleared.
    std::vector<Kept> kept;
    const std::uint64_t end = run.ts + run.dur;
    for (const PendingNode& n : pending)
        if (n.ts >= run.ts && n.ts < end) kept.push_back({n.name, n.op_name, n.dur, n.ts - run.ts});
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.offset < b.offset; });
    if (k >= placement.skip_runs && k - placement.skip_runs < placement.inference_starts_ns.size()) {
        ++placement.placed;
        const auto& start = placement.inference_starts_ns[k - placement.skip_runs];
        const std::uint64_t anchor = placement.base_ns + start.value_or(0);
        std::string track;
        for (const Kept& n : kept) {
            track.assign("ort.").append(n.op_name);
            const std::uint64_t s = anchor + n.offset * 1000;
            emit_timeline_slice(display_name(n.name), track, s, s + n.dur * 1000);
        }
    }
    // Nodes outside the run are discarded too, so each run sees only nodes buffered since the
    // previous run event.
    pending.clear();
}

}  // namespace

// Strict mode requires the line to be one complete JSON value with nothing after it. A failure
// without a reader message reports "malformed event".
std::expected<OrtTraceEvent, std::string> parse_ort_trace_event(std::string_view line) {
    EventReader reader;
    const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, true);
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("malformed event") : reader.error);
    if (!reader.finish()) return std::unexpected(reader.error);
    return std::move(reader.event);
}

// Reads lines with POSIX getline through an 8 KiB stdio buffer. Each line is trimmed and loses one
// trailing comma, and lone "[" and "]" lines are skipped, which fits an array written one event
// per line. Malformed lines are logged and skipped. The result counts run events read, which can
// exceed placement.placed.
Result<std::uint64_t> stream_ort_profile(const std::filesystem::path& path, OrtPlacement& placement) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::unexpected(ErrorReport("Failed to open ORT profile: " + path.string()));
    std::vector<char> buffer(8192);
    // setvbuf must come before the first read. Every later path closes the file before buffer goes
    // out of scope.
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    std::vector<PendingNode> pending;
    pending.reserve(256);
    std::uint64_t runs = 0;
    char* raw = nullptr;
    std::size_t cap = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ::getline(&raw, &cap, file);
        // At end of file getline also returns -1, and ferror tells a real read error apart.
        if (n < 0) {
            if (std::ferror(file)) {
                std::free(raw);
                std::fclose(file);
                return std::unexpected(ErrorReport("Failed to read line from ORT profile"));
            }
            break;
        }
        std::string_view text = trim(std::string_view(raw, static_cast<std::size_t>(n)));
        if (text.ends_with(',')) text.remove_suffix(1);
        if (text.empty() || text == "[" || text == "]") continue;
        auto event = parse_ort_trace_event(text);
        if (!event) {
            VELMORA_DEBUG("velmora_vision_pipeline::trace_emit", "Skipping malformed ORT profile line")
                .field("error", event.error());
        } else if (event->name == "SequentialExecutor::Execute") {
            // runs++ hands place_run the zero-based run index.
            place_run(*event, pending, runs++, placement);
        } else if (event->cat == "Node") {
            pending.push_back(
                PendingNode{std::move(event->name), event->op_name.value_or("unknown"), event->ts, event->dur});
        }
    }
    std::free(raw);
    std::fclose(file);
    std::error_code ec;
    // Removal happens only after a complete read, even if no run was placed; a read error returns
    // earlier and leaves the file. A removal failure is only logged.
    std::filesystem::remove(path, ec);
    if (ec) VELMORA_DEBUG("velmora_vision_pipeline::trace_emit", "Failed to remove ORT profile JSON: {}", ec.message());
    return runs;
}

// Errors from stream_ort_profile are logged, not returned. The result is the number of runs
// emitted, not the number read.
std::uint64_t stream_ort_profile_to_trace(std::span<const std::optional<std::uint64_t>> inference_starts_ns,
                                          const std::filesystem::path& profile_path, std::uint64_t skip_runs,
                                          std::uint64_t base_ns) {
    OrtPlacement placement{inference_starts_ns, skip_runs, base_ns, 0};
    if (auto r = stream_ort_profile(profile_path, placement); !r) {
        VELMORA_WARN("velmora_vision_pipeline::trace_emit", "Failed to stream ORT profile")
            .field("error", r.error().format_chain());
    }
    return placement.placed;
}

}  // namespace velmora::vision_pipeline::trace
