#include "report/report_command.hpp"

#include <cstdint>
#include <vector>

#include "report/report.hpp"
#include "velmora/common/text.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/vision-pipeline/platform/platform.hpp"

namespace velmora::report {

Result<std::string> report_output(const std::filesystem::path& trace_path, ReportFormat format) {
    auto trace = with_context(metrics::read_perfetto_trace(trace_path), "Reading trace: " + trace_path.string());
    if (!trace) return std::unexpected(std::move(trace).error());
    const metrics::MetricsPayload payload = build_report_from_trace(*trace);
    switch (format) {
        case ReportFormat::Json: {
            auto text = with_context(payload.to_pretty_json(), "Serializing report JSON");
            if (!text) return text;
            return *text + "\n";
        }
        case ReportFormat::Yaml: {
            auto text = with_context(payload.to_yaml(), "Serializing report YAML");
            if (!text) return text;
            // The YAML text ends its last line already; the command adds one line end after it.
            return *text + "\n";
        }
        case ReportFormat::Text:
            break;
    }
    return print_trace_report(trace_path, *trace, payload);
}

Result<void> run_report(const std::filesystem::path& trace_path, ReportFormat format, std::FILE* out) {
    auto text = report_output(trace_path, format);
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
    const std::filesystem::path path = model.value_or("model.onnx");
    std::vector<std::uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        if (std::ferror(f)) bytes.clear();
        std::fclose(f);
    }
    const vp::SystemIdentity identity = vp::detect_host_platform(path.string(), bytes, provider, std::nullopt, env);
    std::string name = "model.onnx";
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
    return 0;
}

}  // namespace velmora::report
