/*
 * Reads Neutron statistics tables and event captures and turns them into named kernel timings.
 * parse_neutron_statistics turns table lines into rows. load_neutron_profile looks for that table
 * text in three places, in order: an explicit file, a "neutron.map" entry inside the model's
 * metadata archive, and a sibling "*_statistics.txt" file. map_neutron_kernels scans a capture of
 * <EVENT> blocks into markers and timestamps, then pairs them into kernels. The j-th kernel is
 * named after the j-th statistics row, so the rows must come in the order the kernels appear in
 * the capture.
 */
#include "velmora/vision-pipeline/trace/neutron.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <variant>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/vision-pipeline/inference/zip_metadata.hpp"

namespace velmora::vision_pipeline::trace {

namespace {

// Parses the whole of t as a decimal T after dropping one leading '+'. Empty text, trailing
// characters, a '-' for an unsigned T, or overflow give nullopt. For example "+42" gives 42, while
// "42x" and "" give nullopt.
template <class T>
std::optional<T> parse_decimal(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    T v{};
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Splits at every sep and keeps empty pieces, so n separators always give n+1 views. For example
// "a||b" gives "a", "", "b", and "" gives one empty view. The views point into s, which must
// outlive the result.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return out;
        pos = at + 1;
    }
}

// Names passed over when a row's kernel name is chosen, so a row listing "DFETCH, conv_1" is named
// "conv_1".
constexpr std::array<std::string_view, 11> kDataMovement = {
    "V2P",    "PUSH",          "DFETCH",         "PUSH_P",           "WFETCH",             "DFETCH_UNP",
    "WFETCH_UNP", "TCM2TCM_CP_T0", "WFETCH_CNM_UNP", "RELOCATE_KERNELS", "RELOCATE_FETCH_TABLE"};

// Built from a type 0x55 block: the first data byte is the id, and the marker is a begin when the
// top bit of the second byte is set.
struct Marker {
    std::uint8_t id;
    bool begin;
};
// Built from a type 0x65 block that had a parsable "Absolute time:" line.
struct Time {
    std::uint64_t value;
};
using CaptureEvent = std::variant<Marker, Time>;

}  // namespace

// Keeps only lines shaped like table rows; "|--" separators and the "| Tick" header are skipped.
// cells[0] is the empty text before the first '|', cell 1 is the tick, cell 3 the value and cell 4
// a comma list of kernel names. Rows whose tick or value does not parse, or whose value is 0, are
// dropped.
std::vector<NeutronStatRow> parse_neutron_statistics(std::string_view text) {
    std::vector<NeutronStatRow> rows;
    for (std::string_view line : inference::detail::split_lines(text)) {
        line = trim_unicode_whitespace(line);
        if (!line.starts_with('|') || line.starts_with("|--")) continue;
        if (line.size() > 5 && line.starts_with("| Tick")) continue;
        const auto cells = split(line, '|');
        // Five cells means at least four '|' characters, so cells 1, 3 and 4 all exist.
        if (cells.size() < 5) continue;
        const auto tick = parse_decimal<std::uint32_t>(trim_unicode_whitespace(cells[1]));
        const auto value = parse_decimal<std::uint64_t>(trim_unicode_whitespace(cells[3]));
        if (!tick || !value || *value == 0) continue;
        const std::string_view list = trim_unicode_whitespace(cells[4]);
        std::string kernel;
        // Picks the first listed kernel not in kDataMovement. If every entry is in it, the first
        // entry is kept, so "PUSH, V2P" gives "PUSH". An empty list leaves the name empty.
        if (!list.empty()) {
            const auto kernels = split(list, ',');
            std::string_view chosen = trim_unicode_whitespace(kernels[0]);
            for (std::string_view k : kernels) {
                k = trim_unicode_whitespace(k);
                if (std::find(kDataMovement.begin(), kDataMovement.end(), k) == kDataMovement.end()) {
                    chosen = k;
                    break;
                }
            }
            kernel = std::string(chosen);
        }
        rows.push_back(NeutronStatRow{std::move(kernel), *value, *tick});
    }
    return rows;
}

// Reads the whole file as bytes and parses it. An open failure, a read error and text that is not
// valid UTF-8 all give the same error. A file with no matching rows still succeeds, with an empty
// vector.
Result<std::vector<NeutronStatRow>> read_statistics_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ErrorReport("Failed to read statistics file: " + path.string()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(text)) {
        return std::unexpected(ErrorReport("Failed to read statistics file: " + path.string()));
    }
    return parse_neutron_statistics(text);
}

std::vector<NeutronStatRow> load_neutron_profile(const std::optional<std::filesystem::path>& statistics_path,
                                                 const std::filesystem::path& model_path) {
    // A readable explicit file ends the search even when it holds no rows. Only a failed read
    // falls through to the other sources, after a warning.
    if (statistics_path) {
        auto rows = read_statistics_file(*statistics_path);
        if (rows) return std::move(*rows);
        VELMORA_WARN("velmora_vision_pipeline::trace_emit", "Failed to parse Neutron statistics file")
            .field("path", statistics_path->string())
            .field("error", rows.error().format_chain());
    }
    {
        // If the model cannot be opened, nothing is read and bytes stays empty, so the archive
        // step is skipped.
        std::ifstream in(model_path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fewer than eight bytes are never handed to MetadataArchive::open.
        if (bytes.size() > 7) {
            if (auto archive = inference::MetadataArchive::open(bytes)) {
                if (auto text = archive->read_file("neutron.map")) {
                    auto rows = parse_neutron_statistics(*text);
                    if (!rows.empty()) return rows;
                }
            }
        }
    }
    std::error_code ec;
    // A bare file name has no parent path, so the current directory is searched.
    const std::filesystem::path dir = model_path.has_parent_path() ? model_path.parent_path() : ".";
    // Any directory error ends the scan quietly. directory_iterator order is unspecified, so when
    // several files match, whichever comes first with rows wins.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().ends_with("_statistics.txt")) continue;
        if (auto rows = read_statistics_file(it->path()); rows && !rows->empty()) return std::move(*rows);
    }
    return {};
}

// First pass: each <EVENT>...</EVENT> block becomes a Marker, a Time or nothing, depending on its
// Type:, Data: and Absolute time: lines. Lines outside a block are ignored. A new <EVENT> resets
// the block state, so a block that was never closed is dropped.
std::vector<NeutronKernelList> map_neutron_kernels(std::string_view capture, const std::vector<NeutronStatRow>& rows) {
    std::vector<CaptureEvent> events;
    bool in_block = false;
    std::optional<std::uint8_t> type;
    std::vector<std::uint8_t> data;
    // A flag and a value, not an optional: GCC 12 misreads the optional's state here.
    bool has_time = false;
    std::uint64_t time = 0;
    for (std::string_view line : inference::detail::split_lines(capture)) {
        line = trim_unicode_whitespace(line);
        if (line == "<EVENT>") {
            in_block = true;
            type.reset();
            data.clear();
            has_time = false;
            continue;
        }
        if (line == "</EVENT>") {
            if (in_block) {
                // An unset type compares unequal to both codes, so a block without a valid Type:
                // line adds nothing. A marker block needs at least two data bytes.
                if (type == 0x55 && data.size() >= 2) {
                    events.emplace_back(Marker{data[0], (data[1] & 0x80) != 0});
                } else if (type == 0x65 && has_time) {
                    events.emplace_back(Time{time});
                }
            }
            in_block = false;
            continue;
        }
        // All three keys are at least five characters long, so shorter lines cannot match.
        if (!in_block || line.size() < 5) continue;
        if (line.starts_with("Type:")) {
            const std::string_view v = trim_unicode_whitespace(line.substr(5));
            type.reset();
            // The type must be "0x" followed by hex digits that fit a byte. Something like "0x1FF"
            // or a decimal value leaves the type unset.
            if (v.starts_with("0x") || v.starts_with("0X")) {
                std::uint8_t t = 0;
                const auto [ptr, ec] = std::from_chars(v.data() + 2, v.data() + v.size(), t, 16);
                if (v.size() > 2 && ec == std::errc() && ptr == v.data() + v.size()) type = t;
            }
        } else if (line.starts_with("Data:")) {
            std::string_view rest = line.substr(5);
            std::size_t pos = 0;
            // Tokens are split on spaces and tabs. Only "0x" plus one or two hex digits is kept;
            // anything else is skipped. Bytes from several Data: lines of one block accumulate in
            // order, so "0x3 0x80 zz" adds {0x03, 0x80}.
            while (pos < rest.size()) {
                const std::size_t b = rest.find_first_not_of(" \t", pos);
                if (b == std::string_view::npos) break;
                std::size_t e = rest.find_first_of(" \t", b);
                if (e == std::string_view::npos) e = rest.size();
                const std::string_view tok = rest.substr(b, e - b);
                pos = e;
                if (tok.size() < 3 || tok.size() > 4 || !(tok.starts_with("0x") || tok.starts_with("0X"))) continue;
                std::uint8_t byte = 0;
                const auto [ptr, ec] = std::from_chars(tok.data() + 2, tok.data() + tok.size(), byte, 16);
                if (ec == std::errc() && ptr == tok.data() + tok.size()) data.push_back(byte);
            }
        } else if (line.starts_with("Absolute time:")) {
            // 14 is the length of "Absolute time:". A later line that does not parse clears a time
            // read earlier in the same block.
            const auto t = parse_decimal<std::uint64_t>(trim_unicode_whitespace(line.substr(14)));
            has_time = t.has_value();
            time = t.value_or(0);
        }
    }

    // Second pass: slides over the events looking for exactly Marker(begin), Time, Marker(end),
    // Time, with equal ids. A match consumes four events and anything else advances by one, so a
    // stray event inside a pair breaks that pair.
    std::vector<NeutronKernel> kernels;
    std::optional<std::uint64_t> first_t0;
    std::size_t i = 0;
    while (i + 4 <= events.size()) {
        const auto* b = std::get_if<Marker>(&events[i]);
        const auto* t0 = std::get_if<Time>(&events[i + 1]);
        const auto* e = std::get_if<Marker>(&events[i + 2]);
        const auto* t1 = std::get_if<Time>(&events[i + 3]);
        if (b && t0 && e && t1 && b->begin && !e->begin && b->id == e->id) {
            const std::size_t j = kernels.size();
            if (!first_t0) first_t0 = t0->value;
            NeutronKernel k;
            // Naming goes by position among the matched kernels, not by marker id. Kernels beyond
            // the last row are named "tick_<j>".
            k.name = j < rows.size() ? rows[j].kernel : "tick_" + std::to_string(j);
            // Times are taken relative to the first matched kernel's t0, and a clock running
            // backwards clamps to 0. For example, a first pair at 1000..1500 gives start 0 and
            // duration 500; a next pair at 2000..2300 gives start 1000 and duration 300.
            k.duration_ns = t1->value > t0->value ? t1->value - t0->value : 0;
            k.start_ns = t0->value > *first_t0 ? t0->value - *first_t0 : 0;
            k.id = b->id;
            kernels.push_back(std::move(k));
            i += 4;
        } else {
            ++i;
        }
    }
    // Without any matched pair the result is an empty vector rather than a list with no kernels.
    // Otherwise it holds exactly one list.
    if (kernels.empty()) return {};
    NeutronKernelList list;
    // The total is the last kernel's end, 1000 + 300 = 1300 in the example above, not the latest
    // end over all kernels.
    list.total_ns = kernels.back().start_ns + kernels.back().duration_ns;
    list.kernels = std::move(kernels);
    return {std::move(list)};
}

}  // namespace velmora::vision_pipeline::trace
