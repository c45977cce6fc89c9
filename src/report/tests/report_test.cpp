/*
 * Tests the report formatters and the `report` and `system-info` commands. The formatter tests
 * build values by hand and compare exact text. The command tests write a real trace through the
 * pipeline's trace writer into a TempDir, then check every output format, the error chains for
 * unusable files, and the host probe against a fixture root and against the machine's own tools.
 */
#include "report/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "report/report_command.hpp"
#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace velmora::report {
namespace {

namespace fs = std::filesystem;
namespace vt = velmora::vision_pipeline::trace;
using Json = nlohmann::ordered_json;

// `mkdtemp` creates a uniquely named directory from the XXXXXX template; the destructor removes it
// with everything inside.
struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "report-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

TEST(ReportText, DurationCellsAndFixedNumbers) {
    struct Case {
        double us;
        const char* text;
    };
    // 999999 µs is not above 999,999, so it stays in milliseconds as "1000.0ms". 1234.9 is cut to
    // 1234 µs, which gives "1.2ms".
    for (const Case& c : std::vector<Case>{{0, "0µs"}, {999, "999µs"}, {1000, "1.0ms"}, {999999, "1000.0ms"},
                                           {1000000, "1.00s"}, {1234.9, "1.2ms"}, {-5, "0µs"},
                                           {std::numeric_limits<double>::quiet_NaN(), "0µs"}}) {
        EXPECT_EQ(duration_cell(c.us), c.text) << c.us;
    }
    // 0.125 is exact in binary, so this is a true tie, and it rounds to the even "0.12".
    EXPECT_EQ(fixed(0.125, 2), "0.12");  // ties to even
    EXPECT_EQ(fixed(2.5, 0), "2");
}

TEST(ReportText, WorkerConcurrencyTable) {
    metrics::StageConcurrencyReport a;
    a.stage = "capture";
    a.reserved = 2;
    a.occupancy = {2, 1.0, 1, 0.0, 0.0, 0.5, {0.0, 1.0}};
    a.verdict = metrics::OccupancyVerdict::OverReserved;
    metrics::StageConcurrencyReport b = a;
    b.stage = "model_decode";
    // Only `b` has a queue, so its Backpr% reads 25.0 while `a` shows "—".
    b.queue = metrics::QueueStats{"raw_output", 4, 1.0, 4, 0.25, 0.5};
    b.verdict = metrics::OccupancyVerdict::Balanced;
    EXPECT_EQ(format_worker_concurrency_table({a, b}),
              "\n"
              "  Pipeline Worker Concurrency\n"
              "  -----------------------------------------------------------------------\n"
              "  Stage            Reserved Mean act   Idle%    Sat%  Backpr%  Verdict\n"
              "  capture                 2      1.0    50.0     0.0        —  OverReserved\n"
              "  model_decode            2      1.0    50.0     0.0     25.0  Balanced\n");
}

TEST(ReportText, TraceWithoutTimingAndLongOperatorNames) {
    metrics::ParsedTrace t;
    // With only system series and queue stats and no frames, the payload has no timing section and
    // the text prints the no-timing line.
    t.system_series["cpu_pct"] = {{1, 10.0}, {2, 30.0}};
    t.queue_stats = {{"raw_output", 4, 1.5, 3, 0.25, 0.5}};
    metrics::MetricsPayload p = build_report_from_trace(t);
    EXPECT_FALSE(p.timing.has_value());
    const std::string text = print_trace_report("t.pftrace", t, p);
    EXPECT_EQ(text,
              "=======================================================================\n"
              "  Trace Report — t.pftrace\n"
              "=======================================================================\n"
              "  Pipeline: capture=0 preprocess=0 slots=0 inflight=0 postprocess=0 decoders=0 mask=0\n"
              "  Timing basis: unknown\n"
              "\n"
              "  No frame/stage timing recorded in this trace.\n"
              "\n"
              "  System telemetry\n"
              "  category   series            mean       p95      peak   unit\n"
              "  cpu        SYS              20.00     30.00     30.00      %\n"
              "\n"
              "  Queues\n"
              "  channel            capacity mean depth   peak  backpressure   empty\n"
              "  raw_output                4       1.50      3           25%     50%\n"
              "=======================================================================\n");

    // A 41-character operator name is cut to 37 characters plus "...", a total of 40; a
    // 40-character name prints whole.
    t.backend_ops = {{std::string(41, 'a'), 1000000}, {std::string(40, 'b'), 500000}};
    t.dataset_id = "ds-2";
    t.timing_basis = "opaque";
    p = build_report_from_trace(t);
    const std::string ops = print_trace_report("t.pftrace", t, p);
    EXPECT_NE(ops.find("  Timing basis: opaque   Dataset: ds-2\n"), std::string::npos);
    EXPECT_NE(ops.find("  " + std::string(37, 'a') + "...       1     1.000      1.000\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("  " + std::string(40, 'b') + "       1     0.500      0.500\n"), std::string::npos);
}

TEST(ReportText, MetricsSummary) {
    const Json payload = Json::parse(R"({
        "detection": {"summary": {"AP": 0.5, "AP50": 0.75, "AP75": "x"}},
        "segmentation": {},
        "deployment": {"tp_iou": 0.5, "score_thresholds": {"0.5": {"totals": {"precision": 1, "recall": 0.5, "f1": 0.6667}},
                                                           "0.25": {"totals": {"precision": 0.5}}}},
        "timing": {"concurrency": {"stages": 3}}
    })");
    EXPECT_EQ(print_metrics_summary(payload),
              "=======================================================================\n"
              "  Metrics Summary\n"
              "=======================================================================\n"
              "  Detection\n"
              "    mAP@0.50         0.750\n"
              "    mAP@0.75           n/a\n"
              "    mAP@0.50:0.95    0.500\n"
              "    AR                 n/a\n"
              "\n"
              "  Segmentation\n"
              "    mAP@0.50           n/a\n"
              "    mAP@0.75           n/a\n"
              "    mAP@0.50:0.95      n/a\n"
              "    AR                 n/a\n"
              "\n"
              "  Deployment (tp_iou=0.50)\n"
              "    Threshold  Precision    Recall        F1\n"
              "    0.25           0.500       n/a       n/a\n"
              "    0.5            1.000     0.500     0.667\n"
              "=======================================================================\n");
}

TEST(ReportText, DeploymentThresholdsSortInTheTotalOrder) {
    // NaN keys broke the sort's ordering rule; "x" reads as 0 and keeps its place after "0".
    const Json payload = Json::parse(R"({"deployment": {"score_thresholds": {
        "nan": {}, "0.5": {}, "0": {}, "x": {}, "inf": {}, "-0": {}, "NaN": {}, "0.25": {}, "-1e9": {}}}})");
    const std::string text = print_metrics_summary(payload);
    std::vector<std::string> order;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // Threshold rows are the four-space-indented lines other than the header, and their first
        // word is the key.
        if (l.rfind("    ", 0) == 0 && l.find("Threshold") == std::string::npos) order.push_back(l.substr(4, l.find(' ', 4) - 4));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"-1e9", "-0", "0", "x", "0.25", "0.5", "inf", "nan", "NaN"})) << text;
}

// A run's worth of timeline through the pipeline's writer.
fs::path write_trace(const fs::path& dir) {
    const fs::path path = dir / "trace.pftrace";
    auto sink = vt::TraceSink::create(path);
    vt::TraceLayers layers = vt::make_trace_layers(*sink);
    {
        log::ScopedLayers scope({layers.timeline_layer});
        vt::emit_pipeline_config(1, 2, 2, 3, 2, 1, 1, 0, std::nullopt, "opaque", std::nullopt);
        for (std::uint64_t f = 0; f < 30; ++f) {
            const log::Field frame[] = {{"frame_id", log::FieldValue::of_unsigned(f)}};
            // Frames start at 1 s and are 100 ms apart, which is where the expected mean FPS of
            // 10.00 comes from.
            const std::uint64_t t = 1'000'000'000 + f * 100'000'000;
            // Each capture slice lasts 3 ms plus f µs, so capture durations differ from frame to
            // frame.
            layers.writer->write_slice("capture", "Image Load 0", t, t + 3'000'000 + f * 1000, frame);
            layers.writer->write_slice("infer_submit", "Inference", t + 3'000'000, t + 9'000'000, frame);
            vt::emit_frame_e2e(t + 10'000'000, "img.jpg", f, 10'000);
        }
        vt::emit_queue_stats(std::vector<vt::ChannelQueueStats>{{"preprocessed", 4, 4, 2.0, 0.6, 0.0}}, 5'000'000'000);
        vision_pipeline::system::SystemSample s;
        s.cpu_utilization = {0.5F};
        s.memory_used_bytes = 100ULL << 20;
        vt::emit_system_samples(std::vector<vision_pipeline::system::SystemSample>{s}, 1'000'000'000);
    }
    layers.writer->close();
    return path;
}

TEST(ReportCommand, JsonAndYamlCarryTheSameDocument) {
    TempDir dir;
    const fs::path trace = write_trace(dir.path);
    const auto json = report_output(trace, ReportFormat::Json);
    const auto yaml = report_output(trace, ReportFormat::Yaml);
    const auto text = report_output(trace, ReportFormat::Text);
    ASSERT_TRUE(json.has_value() && yaml.has_value() && text.has_value());
    const Json doc = Json::parse(*json);
    EXPECT_EQ(doc["timing"]["trace"]["frame_count"], 30);
    EXPECT_EQ(doc["timing"]["trace"]["stages"]["capture"]["count"], 20);  // 30 trimmed by ten
    EXPECT_EQ(doc["timing"]["concurrency"]["stages"][1]["stage"], "inference");
    EXPECT_EQ(doc["timing"]["concurrency"]["stages"][1]["verdict"], "Serialized");
    EXPECT_NE(text->find("  Frames: 30\n"), std::string::npos);
    EXPECT_NE(text->find("  FPS: mean 10.00"), std::string::npos) << *text;

    // An independent YAML reader sees the same values as the JSON reader.
    std::ofstream(dir.path / "r.json") << *json;
    std::ofstream(dir.path / "r.yaml") << *yaml;
    // Needs /usr/bin/python3 with its yaml module. The exit status is 0 only when both files parse
    // to equal values.
    const std::string cmd = "/usr/bin/python3 -c \"import json,yaml,sys; "
                            "j=json.load(open(sys.argv[1])); y=yaml.safe_load(open(sys.argv[2])); "
                            "sys.exit(0 if j==y else 1)\" " +
                            (dir.path / "r.json").string() + " " + (dir.path / "r.yaml").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ReportCommand, UnreadableAndUndecodableTraces) {
    TempDir dir;
    const fs::path missing = dir.path / "none.pftrace";
    auto r = report_output(missing, ReportFormat::Text);
    ASSERT_FALSE(r.has_value());
    // Index 0 of the chain is the outermost context and index 1 is its cause.
    EXPECT_EQ(r.error().chain()[0], "Reading trace: " + missing.string());
    EXPECT_EQ(r.error().chain()[1], "Failed to read trace file: " + missing.string());

    const fs::path trace = write_trace(dir.path);
    // Cutting the file to 1000 bytes breaks decoding; which error is the root cause depends on
    // where the cut falls.
    fs::resize_file(trace, 1000);
    r = report_output(trace, ReportFormat::Json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain()[1], "Failed to decode pftrace: " + trace.string());
    const std::string cause = r.error().root_cause();
    EXPECT_TRUE(cause.ends_with("buffer underflow") || cause.ends_with("invalid varint")) << cause;
}

TEST(ReportCommand, OnlyNonEmptyRegularFilesWithinTheLimitAreRead) {
    TempDir dir;
    const fs::path empty = dir.path / "empty.pftrace";
    std::ofstream(empty).close();
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: takes no space, and is refused before a byte of it is read.
    const fs::path huge = dir.path / "huge.pftrace";
    std::ofstream(huge).close();
    // One byte past the limit: 4294967297 bytes.
    fs::resize_file(huge, kMaxTraceFileBytes + 1);
    struct Case {
        fs::path path;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {empty, "trace file is empty: " + empty.string()},
        {"/dev/null", "trace file is not a regular file: /dev/null"},
        {"/dev/zero", "trace file is not a regular file: /dev/zero"},
        {dir.path, "trace file is not a regular file: " + dir.path.string()},
        {fifo, "trace file is not a regular file: " + fifo.string()},
        {huge, "trace file is larger than the 4 GiB limit (4294967297 bytes): " + huge.string()},
    };
    for (const auto& c : cases) {
        // Every format gets the same error chain, because the file check runs before the format is
        // looked at.
        for (auto format : {ReportFormat::Text, ReportFormat::Json, ReportFormat::Yaml}) {
            SCOPED_TRACE(c.path.string());
            auto r = report_output(c.path, format);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Reading trace: " + c.path.string(), c.cause}));
        }
    }
    // A link to a trace is read as the trace.
    const fs::path link = dir.path / "link.pftrace";
    // `write_trace` returns the trace's path, and the link pointing to it passes the checks
    // because `stat` follows it.
    fs::create_symlink(write_trace(dir.path), link);
    EXPECT_TRUE(report_output(link, ReportFormat::Json).has_value());
}

TEST(ReportCommand, SystemInfoOnAFixtureBoard) {
    TempDir dir;
    vision_pipeline::platform::HostEnvironment env;
    // The probes read from the fixture root, and `tool_path` names a directory that does not
    // exist, so no vendor tool is found.
    env.root = dir.path;
    env.uname = [] { return vision_pipeline::platform::UnameInfo{"Linux", "frdm", "6.12", "aarch64"}; };
    env.cpu_count = [] { return 6U; };
    env.tool_path = (dir.path / "none").string();
    fs::create_directories(dir.path / "sys/firmware/devicetree/base");
    // The devicetree list is NUL-separated, and the explicit length keeps the embedded NULs in the
    // file.
    std::ofstream(dir.path / "sys/firmware/devicetree/base/compatible") << std::string("fsl,frdm-imx95\0fsl,imx95\0", 25);
    const std::string model = (dir.path / "detector.imx95.tflite").string();
    // The explicit length keeps the embedded NULs; the slug below reflects both the board and
    // these model bytes.
    std::ofstream(model, std::ios::binary) << std::string("TFL3\0NeutronGraph\0", 18);
    const std::string out = system_info_output(model, std::nullopt, env);
    EXPECT_TRUE(out.starts_with("Session slug: detector-frdm-imx95-neutron\n\nHost:         frdm\n")) << out;
    EXPECT_TRUE(out.ends_with("Profiler:     velmora-profiler 1.12.0\n")) << out;
    // Without a model file the name alone decides.
    EXPECT_TRUE(system_info_output(std::nullopt, std::nullopt, env).starts_with("Session slug: model-frdm-imx95-onnx-cpu\n"));
}

// Collects the command's standard output and strips trailing line ends, so it compares as a single
// line.
std::string command_output(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(ReportCommand, SystemInfoOnThisMachineAgreesWithItsTools) {
    // Devicetree hosts are skipped: there the slug takes the board name, as the fixture test
    // shows, not `uname -m`.
    if (fs::exists("/sys/firmware/devicetree/base/compatible")) GTEST_SKIP() << "a devicetree host";
    const std::string out = system_info_output(fs::path("m.onnx"), std::nullopt);
    const std::string machine = command_output("uname -m");
    EXPECT_TRUE(out.starts_with("Session slug: m-" + machine + "-onnx-cpu\n\n")) << out;
    EXPECT_NE(out.find("\nHost:         " + command_output("uname -n") + "\n"), std::string::npos) << out;
    // "model name" of /proc/cpuinfo, nproc's count (affinity and cgroup quota), MemTotal in GiB.
    const std::string model = command_output("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    const std::string kib = command_output("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
    char gib[64];
    // MemTotal is in KiB, so dividing by 1048576 gives GiB; for example, 16318480 KiB prints as
    // "15.6 GiB".
    std::snprintf(gib, sizeof gib, "%.1f GiB", std::stod(kib) / 1048576.0);
    EXPECT_NE(out.find("\nProcessor:    " + model + "  (" + command_output("nproc") + " cores, " + gib + ")\n"),
              std::string::npos)
        << out;
    // The kernel name and release follow a " · " separator at the end of a line.
    EXPECT_NE(out.find(" · " + command_output("uname -sr") + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::report
