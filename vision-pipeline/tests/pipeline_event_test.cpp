/*
 * Tests the line-oriented JSON form of PipelineEvent. encode_pipeline_event writes one compact
 * line per event in a fixed member order, and parse_pipeline_event reads such text back with
 * precise errors. prof_line and emit_prof_event frame an event as a PROF: line on standard error.
 * The sample builders give filled-in frame, system and completion events that several tests
 * encode, alter and parse.
 */
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::vision_pipeline {
namespace {

// A quiet NaN, which the writer turns into null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The numbers agree with one another: the stages sum to 120 + 5 = 125, unmeasured is 400 - 125 =
// 275, and coverage is 125 / 400 = 0.3125.
PipelineEvent sample_frame() {
    FrameMeasurement f;
    f.frame_id = 7;
    // Encoded as duration_us 120, timestamp_ns 1000, input_bytes 4096 and output_bytes 1228800.
    f.stages.push_back(StageTiming{PipelineStage(StageKind::Capture), 120, 1000, 4096, 1228800});
    // A custom stage carries its own number, 12, and leaves out both byte counts, which the writer
    // then emits as null.
    f.stages.push_back(StageTiming{PipelineStage(StageKind::Custom, 12), 5, 2000, std::nullopt, std::nullopt});
    f.total_us = 400;
    f.stages_sum_us = 125;
    f.coverage_pct = 0.3125;
    f.unmeasured_us = 275;
    f.arrival_ns = 123456789;
    f.inference_phases = InferencePhaseTimings{{"input", "run"}, {3, 40}};
    return PipelineEvent{f};
}

// Holds the awkward cases for the system encoder: a NaN core load, a negative temperature and a
// zone name containing a quote.
PipelineEvent sample_system() {
    SystemSample s;
    s.timestamp_ns = 100000000;
    s.cpu_utilization = {0.25F, std::numeric_limits<float>::quiet_NaN(), 1.0F};
    s.process_cpu_pct = 0.1F;
    s.memory_used_bytes = 1024;
    s.process_rss_bytes = 2048;
    s.memory_total_bytes = 4096;
    s.temperatures = {{"cpu-thermal", -1500}, {"gpu\"zone", 45000}};
    // Rail kinds are encoded in lower case, as "total" and "cpu".
    s.power.rails = {{"VDD_IN", 4.5F, RailKind::Total}, {"vdd_cpu", 1.25F, RailKind::Cpu}};
    return PipelineEvent{s};
}

// The trace path is a parameter so tests can pass byte strings that are not valid UTF-8.
PipelineEvent sample_completion(std::string trace_path) {
    RunCompletion c;
    c.iterations = 100;
    c.mean_ms = 12.5;
    c.p95_ms = 20.0;
    c.p99_ms = 25.25;
    c.min_ms = 1.0;
    c.max_ms = 30.0;
    c.total_time_ms = 1500.0;
    // The five FpsStats values appear as mean, min, max, p95 and p99 in the encoding.
    c.fps = FpsStats{80.0, 70.0, 90.0, 88.5, 89.75};
    c.skipped_frames = 2;
    c.total_frames = 102;
    c.trace_path = std::move(trace_path);
    return PipelineEvent{c};
}

TEST(PipelineEventEncoding, ExactCompactText) {
    struct Case {
        const char* name;
        PipelineEvent event;
        std::string json;
    };
    const Case cases[] = {
        {"finalizing", PipelineEvent{PipelineEvent::Finalizing{}}, R"({"type":"finalizing"})"},
        {"config without frame count", PipelineEvent{PipelineTopology{2, 4, 3, 5, 1, std::nullopt}},
         R"({"type":"config","capture_depth":2,"pipeline_slots":4,"preprocess_depth":3,)"
         R"("postprocess_depth":5,"mask_depth":1,"expected_frames":null})"},
        {"config with frame count", PipelineEvent{PipelineTopology{1, 1, 1, 1, 1, 18446744073709551615ULL}},
         R"({"type":"config","capture_depth":1,"pipeline_slots":1,"preprocess_depth":1,)"
         R"("postprocess_depth":1,"mask_depth":1,"expected_frames":18446744073709551615})"},
        {"iteration", sample_frame(),
         R"({"type":"iteration","frame_id":7,"stages":[{"stage":"capture","duration_us":120,)"
         R"("timestamp_ns":1000,"input_bytes":4096,"output_bytes":1228800},{"stage":{"custom":12},)"
         R"("duration_us":5,"timestamp_ns":2000,"input_bytes":null,"output_bytes":null}],"total_us":400,)"
         R"("stages_sum_us":125,"coverage_pct":0.3125,"unmeasured_us":275,"arrival_ns":123456789,)"
         R"("inference_phases":{"names":["input","run"],"durations_us":[3,40]},"is_tiled":false})"},
        {"iteration tiled, NaN coverage, no phases",
         PipelineEvent{FrameMeasurement{1, {}, 0, 0, kNaN, 0, 5, std::nullopt, true}},
         R"({"type":"iteration","frame_id":1,"stages":[],"total_us":0,"stages_sum_us":0,)"
         R"("coverage_pct":null,"unmeasured_us":0,"arrival_ns":5,"inference_phases":null,"is_tiled":true})"},
        {"system with NaN core and negative temperature", sample_system(),
         R"({"type":"system","timestamp_ns":100000000,"cpu_utilization":[0.25,null,1.0],)"
         R"("process_cpu_pct":0.1,"memory_used_bytes":1024,"process_rss_bytes":2048,)"
         R"("memory_total_bytes":4096,"temperatures":[{"zone":"cpu-thermal","temp_mc":-1500},)"
         R"({"zone":"gpu\"zone","temp_mc":45000}],"power":{"rails":[{"label":"VDD_IN","watts":4.5,)"
         R"("kind":"total"},{"label":"vdd_cpu","watts":1.25,"kind":"cpu"}]}})"},
        {"warning with control characters", PipelineEvent{PipelineEvent::Warning{"a\nb\"c\\d\te\x01\x1f\r\b\f"}},
         R"({"type":"warning","message":"a\nb\"c\\d\te\u0001\u001f\r\b\f"})"},
        {"error", PipelineEvent{PipelineEvent::Error{"Failed to open model"}},
         R"({"type":"error","message":"Failed to open model"})"},
        {"complete", sample_completion("/out/trace.pftrace"),
         R"({"type":"complete","iterations":100,"mean_ms":12.5,"p95_ms":20.0,"p99_ms":25.25,"min_ms":1.0,)"
         R"("max_ms":30.0,"total_time_ms":1500.0,"fps":{"mean":80.0,"min":70.0,"max":90.0,"p95":88.5,)"
         R"("p99":89.75},"skipped_frames":2,"total_frames":102,"trace_path":"/out/trace.pftrace"})"},
        {"complete with non-UTF-8 path", sample_completion("/out/\xff\xfe/t\xc3\xa9.pftrace"),
         R"({"type":"complete","iterations":100,"mean_ms":12.5,"p95_ms":20.0,"p99_ms":25.25,"min_ms":1.0,)"
         R"("max_ms":30.0,"total_time_ms":1500.0,"fps":{"mean":80.0,"min":70.0,"max":90.0,"p95":88.5,)"
         "\"p99\":89.75},\"skipped_frames\":2,\"total_frames\":102,"
         "\"trace_path\":\"/out/\xef\xbf\xbd\xef\xbf\xbd/t\xc3\xa9.pftrace\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string json = encode_pipeline_event(c.event);
        EXPECT_EQ(json, c.json);
        // Every encoding is valid JSON on one line, whatever the strings held.
        EXPECT_EQ(json.find('\n'), std::string::npos);
        // With exceptions turned off, nlohmann returns a discarded value instead of throwing on
        // bad input.
        EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded());
    }
}

// Doubles use the shortest digits that round-trip and keep ".0" when integral. -0.0 keeps its
// sign. Exponent form is used below 1e-5 and from 1e16 up, with no + and no leading zeros in the
// exponent. Both infinities become null.
TEST(PipelineEventEncoding, FloatLayout) {
    struct Case {
        double f64;
        const char* f64_text;
    };
    const Case cases[] = {
        {100.0, "100.0"},
        {0.1, "0.1"},
        {-0.5, "-0.5"},
        {-0.0, "-0.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1.25e15, "1250000000000000.0"},
        {1e16, "1e16"},
        {2.5e20, "2.5e20"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f64_text);
        // Each case starts from a fresh completion event and replaces only mean_ms.
        PipelineEvent e = sample_completion("t");
        std::get<RunCompletion>(e.payload).mean_ms = c.f64;
        std::string json = encode_pipeline_event(e);
        // mean_ms is not the last member, so the trailing comma anchors the whole number and stops
        // a longer number from matching by prefix.
        EXPECT_NE(json.find(std::string("\"mean_ms\":") + c.f64_text + ","), std::string::npos) << json;
    }

    // 32-bit members are shortest at 32-bit precision, not widened to double digits.
    struct Case32 {
        float v;
        const char* text;
    };
    // As a float, 1/3 is shortest as 0.33333334, whereas widened to double it would need many more
    // digits. 16777216 is 2^24 and is printed in full with .0.
    const Case32 cases32[] = {
        {0.1F, "0.1"}, {1.0F / 3.0F, "0.33333334"}, {3.4028235e38F, "3.4028235e38"}, {16777216.0F, "16777216.0"}};
    for (const auto& c : cases32) {
        SCOPED_TRACE(c.text);
        PipelineEvent e = sample_system();
        std::get<SystemSample>(e.payload).process_cpu_pct = c.v;
        std::string json = encode_pipeline_event(e);
        EXPECT_NE(json.find(std::string("\"process_cpu_pct\":") + c.text + ","), std::string::npos) << json;
    }
}

// Encoding what was parsed must reproduce the original text exactly, which checks every member at
// once.
TEST(PipelineEventEncoding, RoundTripsThroughReader) {
    const PipelineEvent events[] = {
        PipelineEvent{PipelineTopology{2, 4, 3, 5, 1, 99}},
        sample_frame(),
        sample_system(),
        PipelineEvent{PipelineEvent::Warning{"line\nbreak \"quoted\""}},
        sample_completion("/out/trace.pftrace"),
    };
    // tag() names the variant, so a mismatch here means the type member was misread.
    for (const auto& e : events) {
        SCOPED_TRACE(e.tag());
        auto back = parse_pipeline_event(encode_pipeline_event(e));
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(back->tag(), e.tag());
        EXPECT_EQ(encode_pipeline_event(*back), encode_pipeline_event(e));
    }
}

TEST(PipelineEventEncoding, NanAndLossyPathStillReadBack) {
    // The result event must survive a NaN statistic and a non-UTF-8 trace path.
    PipelineEvent e = sample_completion("/tmp/\x80run/trace.pftrace");
    std::get<RunCompletion>(e.payload).p99_ms = kNaN;
    auto back = parse_pipeline_event(encode_pipeline_event(e));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    const auto& c = std::get<RunCompletion>(back->payload);
    // NaN was written as null and reads back as NaN, not as zero.
    EXPECT_TRUE(std::isnan(c.p99_ms));
    EXPECT_EQ(c.mean_ms, 12.5);
    // The invalid byte does not come back; the path holds the bytes the writer put in its place.
    EXPECT_EQ(c.trace_path.native(), "/tmp/\xef\xbf\xbdrun/trace.pftrace");

    // The system sample's NaN core, negative temperature and 32-bit 0.1 all survive the round trip
    // exactly.
    auto sys = parse_pipeline_event(encode_pipeline_event(sample_system()));
    ASSERT_TRUE(sys.has_value()) << sys.error().display();
    const auto& s = std::get<SystemSample>(sys->payload);
    ASSERT_EQ(s.cpu_utilization.size(), 3U);
    EXPECT_EQ(s.cpu_utilization[0], 0.25F);
    EXPECT_TRUE(std::isnan(s.cpu_utilization[1]));
    EXPECT_EQ(s.cpu_utilization[2], 1.0F);
    EXPECT_EQ(s.temperatures[0].temp_mc, -1500);
    EXPECT_EQ(s.process_cpu_pct, 0.1F);
}

// Setup events produce no PROF line at all. Every other event becomes "PROF:" plus the compact
// JSON and a newline.
TEST(ProfLines, Framing) {
    EXPECT_EQ(prof_line(PipelineEvent{PipelineEvent::Setup{"Tiled inference: 2x2"}}), std::nullopt);
    EXPECT_EQ(prof_line(PipelineEvent{PipelineEvent::Finalizing{}}), "PROF:{\"type\":\"finalizing\"}\n");

    struct Case {
        std::string line;
        bool is_event;
    };
    // A line is an event only if it starts exactly with upper-case "PROF:", even when nothing
    // follows. A leading space or any other text in front disqualifies it.
    const Case cases[] = {
        {"PROF:{\"type\":\"finalizing\"}", true},
        {"PROF:", true},
        {"PROF", false},
        {" PROF:{\"type\":\"finalizing\"}", false},
        {"INFO PROF:{\"type\":\"finalizing\"}", false},
        {"prof:{\"type\":\"finalizing\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(prof_line_payload(c.line).has_value(), c.is_event);
    }
    // The payload is everything after the five-character prefix.
    EXPECT_EQ(prof_line_payload("PROF:{}"), "{}");
}

// Setup is dropped here too, and the other two events arrive as two lines in call order.
TEST(ProfLines, EmitWritesOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    emit_prof_event(PipelineEvent{PipelineEvent::Setup{"ignored"}});
    emit_prof_event(PipelineEvent{PipelineEvent::Finalizing{}});
    emit_prof_event(PipelineEvent{PipelineEvent::Error{"boom"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "PROF:{\"type\":\"finalizing\"}\nPROF:{\"type\":\"error\",\"message\":\"boom\"}\n");
}

// The reader takes members in any order and ignores unknown ones however deeply nested. It treats
// missing optionals as absent and a missing is_tiled as false, and it allows whitespace around
// tokens and after the value.
TEST(ParsePipelineEvent, AcceptsFreeOrderExtrasAndOptionalForms) {
    struct Case {
        const char* name;
        const char* json;
        PipelineEvent expected;
    };
    const Case cases[] = {
        {"reverse order with extra members",
         R"({"expected_frames":null,"mask_depth":1,"extra":[1,{"x":2}],"postprocess_depth":5,)"
         R"("preprocess_depth":3,"pipeline_slots":4,"capture_depth":2,"type":"config"})",
         PipelineEvent{PipelineTopology{2, 4, 3, 5, 1, std::nullopt}}},
        {"absent optional", R"({"type":"config","capture_depth":2,"pipeline_slots":4,"preprocess_depth":3,)"
                            R"("postprocess_depth":5,"mask_depth":1})",
         PipelineEvent{PipelineTopology{2, 4, 3, 5, 1, std::nullopt}}},
        {"whitespace around and inside", " \t{ \"type\" : \"finalizing\" , \"x\" : 1 }\r\n  ",
         PipelineEvent{PipelineEvent::Finalizing{}}},
        {"iteration without is_tiled or optionals",
         R"({"type":"iteration","frame_id":3,"stages":[{"stage":"decode","duration_us":1,"timestamp_ns":2}],)"
         R"("total_us":4,"stages_sum_us":1,"coverage_pct":0,"unmeasured_us":3,"arrival_ns":9})",
         PipelineEvent{FrameMeasurement{3,
                                        {StageTiming{PipelineStage(StageKind::Capture), 1, 2, std::nullopt,
                                                     std::nullopt}},
                                        4, 1, 0.0, 3, 9, std::nullopt, false}}},
    };
    // The "decode" stage name reads as the Capture kind, and the integer coverage 0 reads as 0.0,
    // as the expected event shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_pipeline_event(c.json);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(encode_pipeline_event(*got), encode_pipeline_event(c.expected));
    }
}

TEST(ParsePipelineEvent, SyntaxErrorsSayWhatAndWhere) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"type")", "EOF while parsing an object at line 1 column 7"},
        {R"({"type" "config"})", "expected `:` at line 1 column 9"},
        {R"({"type":"config" "x":1})", "expected `,` or `}` at line 1 column 18"},
        {R"({"type":"config",})", "trailing comma at line 1 column 18"},
        {R"({type:"config"})", "key must be a string at line 1 column 2"},
        {R"({"a":[1,2})", "expected `,` or `]` at line 1 column 10"},
        {R"({"a":[1,2)", "EOF while parsing a list at line 1 column 9"},
        {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
        {"{\"a\":\"x\ty\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"a":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"a":01})", "invalid number at line 1 column 7"},
        {R"({"a":-})", "invalid number at line 1 column 7"},
        {R"({"a":tru})", "expected ident at line 1 column 9"},
        {R"({"a":@})", "expected value at line 1 column 6"},
        {"{\n\"a\":1}x", "trailing characters at line 2 column 7"},
        {R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_pipeline_event(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.message);
    }
    // Two hundred nested opening brackets exceed the reader's nesting limit before the input runs
    // out.
    std::string deep(200, '[');
    auto got = parse_pipeline_event(deep);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().display().starts_with("recursion limit exceeded")) << got.error().display();
}

// Each text must be refused with a message that contains the expected fragment. Only containment
// is checked.
TEST(ParsePipelineEvent, Refusals) {
    const std::string config_tail =
        R"(,"capture_depth":2,"pipeline_slots":4,"preprocess_depth":3,"postprocess_depth":5,"mask_depth":1})";
    const std::string cfg = std::string(R"({"type":"config")") + config_tail;
    const std::string cases_json[] = {
        "",
        cfg + "x",
        R"({"type":"Config")" + config_tail,
        R"({"capture_depth":2})",
        R"({"type":"config","type":"config")" + config_tail,
        R"({"type":"config","capture_depth":1.0,"pipeline_slots":4,"preprocess_depth":3,)"
        R"("postprocess_depth":5,"mask_depth":1})",
        R"({"type":"config","capture_depth":-1,"pipeline_slots":4,"preprocess_depth":3,)"
        R"("postprocess_depth":5,"mask_depth":1})",
        R"({"type":"config","capture_depth":18446744073709551616,"pipeline_slots":4,"preprocess_depth":3,)"
        R"("postprocess_depth":5,"mask_depth":1})",
        R"({"type":"config","capture_depth":2,"capture_depth":2,"pipeline_slots":4,"preprocess_depth":3,)"
        R"("postprocess_depth":5,"mask_depth":1})",
        R"({"type":"config","pipeline_slots":4,"preprocess_depth":3,"postprocess_depth":5,"mask_depth":1})",
        R"({"type":"warning"})",
        R"({"type":"warning","message":null})",
        R"({"type":"complete","iterations":1})",
        R"(["config"])",
        R"({"type":7})",
        R"({"type":"system","timestamp_ns":1,"cpu_utilization":[],"process_cpu_pct":0,"memory_used_bytes":0,)"
        R"("process_rss_bytes":0,"memory_total_bytes":0,"temperatures":[{"zone":"a","temp_mc":2147483648}],)"
        R"("power":{"rails":[]}})",
    };
    // Type names are case-sensitive, and repeated members are errors. 1.0 is not an integer.
    // 18446744073709551616 is 2^64 and overflows u64, and 2147483648 is 2^31, one past the i32
    // maximum.
    const char* expected[] = {
        "EOF while parsing a value at line 1 column 0",
        "trailing characters at line 1 column 113",
        "unknown variant `Config`, expected one of `config`, `iteration`, `system`, `setup`, `warning`, "
        "`error`, `finalizing`, `complete`",
        "missing field `type`",
        "duplicate field `type`",
        "invalid type: floating point `1.0`, expected u64",
        "invalid value: integer `-1`, expected u64",
        "expected u64",
        "duplicate field `capture_depth`",
        "missing field `capture_depth`",
        "missing field `message`",
        "invalid type: null, expected a string",
        "missing field `mean_ms`",
        "invalid type: sequence, expected internally tagged enum PipelineEvent",
        "invalid type: integer `7`, expected a string",
        "invalid value: integer `2147483648`, expected i32",
    };
    // Keeps both arrays the same length, so each text stays paired with its message.
    static_assert(std::size(cases_json) == std::size(expected));
    for (std::size_t i = 0; i < std::size(cases_json); ++i) {
        SCOPED_TRACE(cases_json[i]);
        auto got = parse_pipeline_event(cases_json[i]);
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().display().find(expected[i]), std::string::npos) << got.error().display();
    }
}


// Forms the writer never produces but the reader takes or refuses in its own way: "-0" is the
// integer 0 (a positive zero as a float, and not a u64), names may be escaped, nested records
// ignore extras but not repeats.
TEST(ParsePipelineEvent, ForeignFormsReadAsIntegersAndNamesDecoded) {
    // An iteration event's text up to its last member, and what it is written back as.
    const auto frame = [](std::string_view id, std::string_view stages, std::string_view coverage) {
        return std::string(R"({"type":"iteration","frame_id":)") + std::string(id) + R"(,"stages":[)" +
               std::string(stages) + R"(],"total_us":0,"stages_sum_us":0,"coverage_pct":)" +
               std::string(coverage) + R"(,"unmeasured_us":0,"arrival_ns":5)";
    };
    const std::string frame_end = "}";
    // The writer always appends inference_phases and is_tiled, so an input without them comes back
    // with null and false.
    const std::string frame_out_end = R"(,"inference_phases":null,"is_tiled":false})";
    const std::string capture = R"("stage":"capture","duration_us":1,"timestamp_ns":2)";
    // The stage as written back, with its two absent byte counts filled in as null.
    const std::string capture_out = "{" + capture + R"(,"input_bytes":null,"output_bytes":null})";
    struct Case {
        std::string text;
        std::string result;  // the event written back, or the message
    };
    const Case cases[] = {
        {frame("1", "", "-0") + frame_end, frame("1", "", "0.0") + frame_out_end},
        {frame("1", "", "-0.0") + frame_end, frame("1", "", "-0.0") + frame_out_end},
        {frame("-0", "", "0") + frame_end, "invalid value: integer `0`, expected u64"},
        {R"({"type":"system","timestamp_ns":1,"cpu_utilization":[-0],"process_cpu_pct":0,)"
         R"("memory_used_bytes":0,"process_rss_bytes":0,"memory_total_bytes":0,)"
         R"("temperatures":[{"zone":"a","temp_mc":-0}],"power":{"rails":[]}})",
         R"({"type":"system","timestamp_ns":1,"cpu_utilization":[0.0],"process_cpu_pct":0.0,)"
         R"("memory_used_bytes":0,"process_rss_bytes":0,"memory_total_bytes":0,)"
         R"("temperatures":[{"zone":"a","temp_mc":0}],"power":{"rails":[]}})"},
        {R"({"\u0074ype":"config","capture_depth":2,"pipeline_slots":4,"preprocess_depth":3,)"
         R"("postprocess_depth":5,"mask_d\u0065pth":1})",
         R"({"type":"config","capture_depth":2,"pipeline_slots":4,"preprocess_depth":3,)"
         R"("postprocess_depth":5,"mask_depth":1,"expected_frames":null})"},
        {frame("1", "{" + capture + R"(,"note":{"a":[1]}})", "0.5") + frame_end,
         frame("1", capture_out, "0.5") + frame_out_end},
        {frame("1", "{" + capture + R"(,"duration_us":1})", "0.5") + frame_end,
         "duplicate field `duration_us`"},
    };
    // Each case either encodes back to the given text or fails with exactly that message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_pipeline_event(c.text);
        // A parse error is compared as its display text, so one string column holds either
        // outcome.
        EXPECT_EQ(got ? encode_pipeline_event(*got) : got.error().display(), c.result);
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
