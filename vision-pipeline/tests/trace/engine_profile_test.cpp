/*
 * Tests the engine-specific profile readers and the timeline slices they feed. Covered are Neutron
 * statistics tables, pairing of captured Neutron marker and time events, the lookup order for a
 * Neutron statistics source, emit_inference_roundtrips for phase, layer and kernel slices, and
 * Hailo context naming and its summary. Parsed rows and kernels are compared as whole structs.
 * Emitted slices are reduced by slices() to "name @track start..end" strings taken from a
 * log::ScopedCapture. kRows, the expected parse of kStatistics, is reused as the row list for
 * map_neutron_kernels and emit_inference_roundtrips.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/hailo.hpp"
#include "velmora/vision-pipeline/trace/neutron.hpp"

namespace velmora::vision_pipeline::trace {
namespace {

using testing::TempDir;

/// "name @track start..end" for each timeline event captured.
std::vector<std::string> slices(const log::CaptureLayer& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        // Other targets are skipped, so logs from the code under test cannot disturb the expected
        // list.
        if (e.target != "explicit.timeline") continue;
        out.push_back(e.field("name")->text + " @" + e.field("track")->text + " " + std::to_string(e.field("start")->u) +
                      ".." + std::to_string(e.field("end")->u));
    }
    return out;
}

// The table mixes CRLF and LF line ends, has a banner and a separator ahead of the rows, and pads
// the last row with spaces outside its pipes. The tick "+1" is read as 1.
constexpr std::string_view kStatistics =
    "Some converter banner\r\n"
    "| Tick | Name | Cycles | Kernels |\r\n"
    "|------|------|--------|---------|\r\n"
    "| 0 | a | 120 | DFETCH,CONV2D |\r\n"
    "| +1 | b | 80 | DFETCH, PUSH |\n"
    "| 2 | c | 0 | CONV2D |\n"            // value 0: skipped
    "| x | d | 5 | CONV2D |\n"            // tick does not parse
    "| 3 | e | 7 |  |\n"                  // no kernels: empty name
    "| 4 | f | 9\n"                       // too few cells
    "  | 5 | g | 11 | ADD,V2P |  \n";
// Each expected row holds the kernel name, the Cycles value and the tick of one kept row. The name
// is not always the first kernel listed: the "DFETCH,CONV2D" row gives CONV2D.
const std::vector<NeutronStatRow> kRows = {
    {"CONV2D", 120, 0}, {"DFETCH", 80, 1}, {"", 7, 3}, {"ADD", 11, 5}};

TEST(Neutron, StatisticsRows) { EXPECT_EQ(parse_neutron_statistics(kStatistics), kRows); }

// The first data byte is the kernel id; the second is 0x80 for a begin and 0 for an end. The
// trailing "junk 0x123" shows extra tokens are ignored.
std::string marker(int id, bool begin) {
    return fmt::format("<EVENT>\nType: 0x55\nData: 0x{:02x} 0x{:02x} junk 0x123\n</EVENT>\n", id, begin ? 0x80 : 0x00);
}
// map_neutron_kernels pairs each marker with the time event that follows it.
std::string time_event(std::uint64_t t) { return fmt::format("<EVENT>\nType: 0x65\nAbsolute time: {}\n</EVENT>\n", t); }

TEST(Neutron, CapturePairsMarkersAndTimes) {
    struct Case {
        const char* what;
        std::string capture;
        std::vector<NeutronStatRow> rows;
        std::vector<NeutronKernel> kernels;
        std::uint64_t total;
    };
    // Kernels read as name, duration, offset from the first begin, and id. The i-th kernel takes
    // the i-th row's name, and later ones are called tick_<index>. total_ns spans from the first
    // begin to the last end: 2600 - 1000 = 1600 in the first case.
    const std::vector<Case> cases = {
        {"two kernels, one row: the second is tick_1",
         "noise\n" + marker(1, true) + time_event(1000) + marker(1, false) + time_event(1500) + marker(2, true) +
             time_event(2000) + marker(2, false) + time_event(2600),
         {kRows[0]},
         {{"CONV2D", 500, 0, 1}, {"tick_1", 600, 1000, 2}},
         1600},
        {"an end before its begin gives duration 0",
         marker(3, true) + time_event(900) + marker(3, false) + time_event(100), {}, {{"tick_0", 0, 0, 3}}, 0},
        {"events that do not fit are passed over one at a time",
         time_event(5) + marker(4, true) + marker(4, true) + time_event(10) + marker(4, false) + time_event(30) +
             "<EVENT>\nType: zz\nAbsolute time: 1\n</EVENT>\n",
         {},
         {{"tick_0", 20, 0, 4}},
         20},
        {"mismatched ids make no kernel", marker(1, true) + time_event(1) + marker(2, false) + time_event(2), {}, {}, 0},
        {"no events", "plain output\n", {}, {}, 0},
    };
    for (const Case& c : cases) {
        const auto lists = map_neutron_kernels(c.capture, c.rows);
        // An empty expected kernel list means map_neutron_kernels returns no list at all, not a
        // list with no kernels.
        if (c.kernels.empty()) {
            EXPECT_TRUE(lists.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(lists.size(), 1u) << c.what;
        EXPECT_EQ(lists[0].kernels, c.kernels) << c.what;
        EXPECT_EQ(lists[0].total_ns, c.total) << c.what;
    }
}

TEST(Neutron, ProfileSourcesInOrder) {
    TempDir dir;
    const auto model = dir / "model.tflite";
    testing::write_file(model, "TFL3 model bytes");
    // A table beside the model, used when neither an explicit file nor the model itself supplies
    // one.
    testing::write_file(dir / "model_statistics.txt", "| 7 | x | 3 | MUL |\n");

    // A given file wins even without rows; one that cannot be read falls through with a warning.
    testing::write_file(dir / "empty.txt", "no table\n");
    // A readable explicit file is used even though it has no rows: the result is empty and does
    // not fall back to the table beside the model.
    EXPECT_TRUE(load_neutron_profile(dir / "empty.txt", model).empty());
    {
        log::ScopedCapture capture;
        // A missing explicit file logs a warning and falls back to the model's directory, giving
        // that table's MUL row.
        EXPECT_EQ(load_neutron_profile(dir / "missing.txt", model), (std::vector<NeutronStatRow>{{"MUL", 3, 7}}));
        ASSERT_FALSE(capture->events().empty());
        EXPECT_EQ(capture->events()[0].message, "Failed to parse Neutron statistics file");
        EXPECT_EQ(capture->events()[0].field("error")->text, "Failed to read statistics file: " + (dir / "missing.txt").string());
    }
    // The model's own "neutron.map" comes before the directory.
    int status = 0;
    // Python's zipfile in append mode adds an archive holding neutron.map after the model bytes,
    // leaving them in place.
    testing::run_command("/usr/bin/python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"a\") as z: "
                         "z.writestr(\"neutron.map\", \"| 9 | y | 4 | SUB |\\n\")' " +
                             testing::shell_quote(model.string()),
                         &status);
    ASSERT_EQ(status, 0);
    // With no explicit file, the neutron.map inside the model wins over the table beside it, which
    // still exists.
    EXPECT_EQ(load_neutron_profile(std::nullopt, model), (std::vector<NeutronStatRow>{{"SUB", 4, 9}}));
    EXPECT_EQ(read_statistics_file(dir / "nope").error().display(), "Failed to read statistics file: " + (dir / "nope").string());
}

// The anchor is the base plus the measurement's offset in ns, or the base alone when the offset is
// absent. Phase and layer durations are microseconds turned into ns, so submit gives 105000 + 300
// * 1000 = 405000. A roundtrip slice appears only when phase timings exist: it uses the
// "roundtrip" phase if named, otherwise the sum of the phases. The other phases, and the layers,
// are laid end to end from the anchor, with layer tracks prefixed by engine.
TEST(EmitRoundtrips, PhasesLayersAndKernelsFromTheInferenceStart) {
    struct Case {
        const char* what;
        RoundtripMeasurement m;
        std::vector<inference::LayerTiming> layers;
        EngineKind engine;
        std::vector<std::string> slices;
    };
    const std::vector<Case> cases = {
        {"named roundtrip first: its own duration, phases from the anchor",
         {5000, InferencePhaseTimings{{"roundtrip", "submit", "wait"}, {900, 300, 500}}},
         {},
         EngineKind::Other,
         {"roundtrip @inference 105000..1005000", "submit @inference 105000..405000",
          "wait @inference 405000..905000"}},
        {"no roundtrip phase: the sum",
         {5000, InferencePhaseTimings{{"submit", "wait"}, {300, 500}}},
         {},
         EngineKind::Other,
         {"roundtrip @inference 105000..905000", "submit @inference 105000..405000",
          "wait @inference 405000..905000"}},
        {"more names than durations stop at the shorter list",
         {std::nullopt, InferencePhaseTimings{{"a", "b", "c"}, {1, 2}}},
         {},
         EngineKind::Other,
         {"roundtrip @inference 100000..103000", "a @inference 100000..101000", "b @inference 101000..103000"}},
        {"layers by engine prefix, at the base without an inference timing",
         {std::nullopt, std::nullopt},
         {{"conv1", 0, 0, 4}, {"relu", 1, 0, 2}},
         EngineKind::OnnxRuntime,
         {"conv1 @ort.conv1 100000..104000", "relu @ort.relu 104000..106000"}},
        {"tensorrt prefix", {0, std::nullopt}, {{"l", 0, 0, 1}}, EngineKind::TensorRt, {"l @tensorrt.l 100000..101000"}},
        {"tflite for other engines", {0, std::nullopt}, {{"l", 0, 0, 1}}, EngineKind::Other, {"l @tflite.l 100000..101000"}},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        // No Neutron capture and no rows, so no kernel slices in these cases.
        emit_inference_roundtrips(c.m, c.layers, c.engine, std::nullopt, {}, 100000);
        EXPECT_EQ(slices(capture.layer()), c.slices) << c.what;
    }
    log::ScopedCapture capture;
    const std::string cap = marker(1, true) + time_event(1000) + marker(1, false) + time_event(1500);
    // The one kernel takes its name from the first row and starts at base 100 plus offset 7 = 107.
    // Neutron times are used as ns, so 1500 - 1000 = 500 makes it end at 607. There is no
    // roundtrip slice because phases are absent.
    emit_inference_roundtrips({7, std::nullopt}, {}, EngineKind::Other, cap, kRows, 100);
    EXPECT_EQ(slices(capture.layer()), (std::vector<std::string>{"CONV2D @neutron.CONV2D 107..607"}));
}

TEST(EmitHailo, ContextsAreNamedByTheirModelLayers) {
    // hailo_context_ranges takes N from each original name starting "/model.N/"; "/model.abc/x"
    // gives none. The sorted numbers {3, 9, 10, 11} are merged into "3,9-11". The count of 5
    // includes every layer that is not auxiliary, even those without a number.
    ContextMapping ctx{1, {{"conv10", 0, {"/model.10/conv/Conv"}},
                           {"conv3", 0, {"/model.3/x", "/model.9/y"}},
                           {"auto_reshape_1", 0, {"/model.99/r"}},  // auxiliary: neither counted nor named
                           {"conv11", 0, {"/model.11/z", "/model.11/w"}},
                           {"plain", 0, {"/other/x", "/model.abc/x"}},
                           {"conv9", 0, {}}}};
    EXPECT_EQ(hailo_context_ranges(ctx), (std::pair<std::string, std::size_t>{"3,9-11", 5}));

    // Context index 2 maps to a layer with no original names, so its label has a count but no
    // range.
    LayerMapping mapping{1, "yolov8n", 3, {ctx, ContextMapping{2, {{"a", 0, {}}}}}};
    HailoProfile profile;
    // Contexts are laid end to end from the base in the given order, and 1.5 ms gives
    // 1000..1501000. context_0's 0.0000001 ms adds no slice and no time. The summary is a
    // zero-length slice at the end, with context_count, the summed durations (2.25... shown as
    // 2.3) and hardware latency (2.04 as 2.0) to one decimal.
    profile.contexts = {{"context_1", 1.5, 0, 0, 1, 0}, {"context_0", 0.0000001, 0, 0, 0, 0},
                        {"context_2", 0.25, 0, 0, 2, 0}, {"context_7", 0.5, 0, 0, 7, 0}};
    profile.hw_latency_ms = 2.04;
    profile.context_count = 4;
    {
        log::ScopedCapture capture;
        emit_hailo_contexts(profile, &mapping, 1000);
        EXPECT_EQ(slices(capture.layer()),
                  (std::vector<std::string>{
                      "context_1 (model.3,9-11, 5 layers) @hailo.contexts 1000..1501000",
                      "context_2 (1 layers) @hailo.contexts 1501000..1751000",
                      "context_7 @hailo.contexts 1751000..2251000",  // index not in the mapping
                      "Hailo: 4 contexts, 2.3ms total, HW lat 2.0ms (yolov8n) @hailo.summary 2251000..2251000",
                  }));
    }
    log::ScopedCapture capture;
    // Without a mapping, names stand alone and the summary drops the model name. Base 0 shifts
    // every time down by 1000.
    emit_hailo_contexts(profile, nullptr, 0);
    const auto got = slices(capture.layer());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "context_1 @hailo.contexts 0..1500000");
    EXPECT_EQ(got[3], "Hailo: 4 contexts, 2.3ms total, HW lat 2.0ms @hailo.summary 2250000..2250000");
}

}  // namespace
}  // namespace velmora::vision_pipeline::trace
