/*
 * Implements the shared helpers. Files are read whole into text and parsed as key-order-keeping
 * JSON, with each failure wrapped in a message naming the path. It builds the charts page address
 * and the publish status lines, and loads a directory's chart files in name order. It also picks a
 * model artifact by suffix priority and finds the neutron delegate entry. No function keeps state
 * between calls.
 */
#include "app_helpers/helpers.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "velmora/common/text.hpp"

namespace velmora::app_helpers {
namespace {

namespace fs = std::filesystem;

// The whole file as text, or the I/O error.
Result<std::string> read_text(const fs::path& path) {
    std::error_code ec;
    // Checked before opening so that a directory reports is_a_directory instead of whatever the
    // stream would do with it.
    if (fs::is_directory(path, ec)) return std::unexpected(ErrorReport::from_io(std::make_error_code(std::errc::is_a_directory)));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno may be left at zero when the stream fails, so ENOENT is reported in that case.
        const int err = errno != 0 ? errno : ENOENT;
        return std::unexpected(ErrorReport::from_io(std::error_code(err, std::generic_category())));
    }
    std::ostringstream s;
    s << in.rdbuf();
    // Only a read failure sets bad(); reaching end of file does not.
    if (in.bad()) return std::unexpected(ErrorReport::from_io(std::make_error_code(std::errc::io_error)));
    return s.str();
}

Result<nlohmann::ordered_json> parse_json(const std::string& text) {
    // The parser throws; its message names the position of the first fault.
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ErrorReport(e.what()));
    }
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string session_page_url(std::string_view server_url, std::string_view session_id) {
    // Only an exact match of the default API address is swapped for the web address; any other
    // spelling is used as given.
    const std::string_view base = server_url == kDefaultStudioApiUrl ? kDefaultStudioWebUrl : server_url;
    return std::string(base) + "/public/validation/" + std::string(session_id) + "/details?mode=charts";
}

std::string session_uploaded_line(std::string_view session_id, std::string_view charts_url) {
    return "session-uploaded " + std::string(session_id) + " " + std::string(charts_url);
}

std::string session_published_line(std::string_view session_id, std::string_view charts_url) {
    return "session-published " + std::string(session_id) + " " + std::string(charts_url);
}

Result<nlohmann::ordered_json> read_metrics_document(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text).error().context("reading metrics payload: " + path.string()));
    auto doc = parse_json(*text);
    if (!doc) return std::unexpected(std::move(doc).error().context("parsing metrics JSON: " + path.string()));
    return doc;
}

Result<ChartFile> load_chart_file(const fs::path& path) {
    const std::string name = path.filename().string();
    // An empty file name, as from a path ending in a separator, or one that is not UTF-8 is
    // rejected before any read.
    if (name.empty() || !is_valid_utf8(name)) {
        return std::unexpected(ErrorReport("chart path has no UTF-8 file name: " + path.string()));
    }
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text).error().context("reading chart: " + path.string()));
    auto doc = parse_json(*text);
    if (!doc) return std::unexpected(std::move(doc).error().context("parsing chart JSON: " + path.string()));
    return ChartFile{name, std::move(*doc)};
}

Result<std::vector<ChartFile>> list_chart_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ErrorReport::from_io(ec).context("reading charts directory: " + dir.string()));
    std::vector<fs::path> paths;
    // increment with an error code avoids the throwing ++; on an error the listing stops and keeps
    // what it has.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read is skipped; the listing ends there
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (name == ".." || !p.has_extension() || p.extension() != ".json" || name == ".json") continue;
        paths.push_back(p);
    }
    // Sorting the paths gives a stable load order whatever order the directory yields.
    std::sort(paths.begin(), paths.end());
    std::vector<ChartFile> charts;
    charts.reserve(paths.size());
    for (const auto& p : paths) {
        auto chart = load_chart_file(p);
        // The first chart that fails to load ends the call, and the charts already loaded are
        // dropped.
        if (!chart) return std::unexpected(std::move(chart).error());
        charts.push_back(std::move(*chart));
    }
    return charts;
}

std::optional<std::string> select_model_artifact(std::span<const std::string> artifacts) {
    // The suffix loop is outermost, so priority beats list order: {"a.tflite", "b.onnx"} gives
    // "b.onnx".
    for (const std::string_view suffix : {".onnx", ".tflite", ".dvm"}) {
        for (const auto& a : artifacts) {
            if (ends_with(a, suffix)) return a;
        }
    }
    if (artifacts.empty()) return std::nullopt;
    return artifacts.front();
}

void announce_selected_artifact(std::string_view name) {
    std::printf("Auto-selected artifact: %.*s\n", static_cast<int>(name.size()), name.data());
    // Flushed so the line appears before any later output, even when stdout is buffered.
    std::fflush(stdout);
}

std::optional<std::array<std::string, 3>> find_neutron_delegate_entry(std::span<const std::array<std::string, 3>> entries) {
    for (const auto& e : entries) {
        // The text may appear anywhere in the first element; the matching entry is copied out.
        if (e[0].find("neutron_delegate") != std::string::npos) return e;
    }
    return std::nullopt;
}

}  // namespace velmora::app_helpers
