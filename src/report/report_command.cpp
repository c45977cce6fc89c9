/*
 * Implements the `report` and `system-info` commands. `report_output` first checks the trace path
 * with `stat`, so nothing is read from an empty, oversized or non-regular file. It then reads the
 * Perfetto trace, builds one metrics payload and renders it as JSON, YAML or the console text;
 * `run_report` only writes that string and flushes. `system_info_output` reads the model file into
 * memory when it can be opened, hands the path and bytes to host detection, and prints a session
 * slug and the host description; `run_system_info` writes that text out.
 */
#include "report/report_command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "report/report.hpp"
#include "velmora/common/text.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/vision-pipeline/platform/platform.hpp"

namespace velmora::report {

namespace {

std::string format_size(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

/// What the trace reader may be given: an existing regular file (a device or a pipe could feed it
/// without end), not empty, and within the size limit, checked before a byte is read.
Result<void> check_trace_file(const std::filesystem::path& path) {
    struct stat st {};
    // `stat` follows symbolic links, so a link is judged by its target. errno is read straight
    // after the call, before anything else can change it.
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(ErrorReport::from_io(std::error_code(errno, std::generic_category()))
                                   .context("Failed to read trace file: " + path.string()));
    }
    // Directories, FIFOs and devices such as /dev/null or /dev/zero are refused here, before
    // anything opens them.
    if (!S_ISREG(st.st_mode)) return std::unexpected(ErrorReport("trace file is not a regular file: " + path.string()));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return std::unexpected(ErrorReport("trace file is empty: " + path.string()));
    // The size is compared as unsigned 64-bit. A sparse file of 4294967297 bytes is refused here
    // with that count in the message, even though it takes no disk space.
    if (size > kMaxTraceFileBytes) {
        return std::unexpected(ErrorReport("trace file is larger than the 4 GiB limit (" + format_size(size) +
                                           "): " + path.string()));
    }
    return {};
}

}  // namespace

Result<std::string> report_output(const std::filesystem::path& trace_path, ReportFormat format) {
    // Checking the file and reading the trace both wrap their errors in the same "Reading trace:
    // <path>" context, so the error chain is always [context, cause].
    if (auto usable = with_context(check_trace_file(trace_path), "Reading trace: " + trace_path.string()); !usable) {
        return std::unexpected(std::move(usable).error());
    }
    auto trace = with_context(metrics::read_perfetto_trace(trace_path), "Reading trace: " + trace_path.string());
    if (!trace) return std::unexpected(std::move(trace).error());
    // One payload serves all three formats; the text form also needs the parsed trace itself.
    const metrics::MetricsPayload payload = build_report_from_trace(*trace);
    switch (format) {
        case ReportFormat::Json: {
            auto text = with_context(payload.to_pretty_json(), "Serializing report JSON");
            // Returning `text` unchanged passes the serializer's error on, because the result type
            // is already `Result<std::string>`.
            if (!text) return text;
            return *text + "\n";
        }
        case ReportFormat::Yaml: {
            auto text = with_context(payload.to_yaml(), "Serializing report YAML");
            if (!text) return text;
            // The YAML text ends its last line already; the command adds one line end after it.
            return *text + "\n";
        }
        // Text leaves the switch and falls through to the shared return below.
        case ReportFormat::Text:
            break;
    }
    return print_trace_report(trace_path, *trace, payload);
}

Result<void> run_report(const std::filesystem::path& trace_path, ReportFormat format, std::FILE* out) {
    auto text = report_output(trace_path, format);
    // On error nothing is written to `out`.
    if (!text) return std::unexpected(std::move(text).error());
    std::fwrite(text->data(), 1, text->size(), out);
    std::fflush(out);
    return {};
}

}  // namespace velmora::report

namespace velmora::report {

namespace vp = velmora::vision_pipeline::platform;

std::string system_info_output(const std::optional<std::filesystem::path>& model,
                               const std::optional<std::string>& provider, const HostProbeOptions& options) {
    const vp::HostEnvironment& env = options;
    // With no model given, "model.onnx" is used as the path; the file does not have to exist.
    const std::filesystem::path path = model.value_or("model.onnx");
    std::vector<std::uint8_t> bytes;
    // The file is read in 64 KiB chunks. If it cannot be opened, or a read fails part way, `bytes`
    // stays or becomes empty, and detection then has only the path to go on.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        if (std::ferror(f)) bytes.clear();
        std::fclose(f);
    }
    const vp::SystemIdentity identity = vp::detect_host_platform(path.string(), bytes, provider, std::nullopt, env);
    std::string name = "model.onnx";
    // The slug name falls back to "model.onnx" when the path has no file name (for example
    // "dir/"), or when that name is "." or "..", or is not valid UTF-8.
    if (path.has_filename()) {
        const std::string file = path.filename().string();
        if (file != "." && file != ".." && is_valid_utf8(file)) name = file;
    }
    return "Session slug: " + vp::session_slug(name, identity) + "\n\n" + vp::describe_host_hardware(identity, env) + "\n";
}

int run_system_info(const std::optional<std::filesystem::path>& model, const std::optional<std::string>& provider,
                    std::FILE* out, const HostProbeOptions& options) {
    const std::string text = system_info_output(model, provider, options);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    // Nothing above reports failure, so the exit status is always 0.
    return 0;
}

}  // namespace velmora::report
