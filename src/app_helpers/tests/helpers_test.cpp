/*
 * Tests the app_helpers functions against fixed expected text. It covers the context wrappers that
 * turn a failed std::expected into a Result whose message sits over the original error, and the
 * Studio URL and status-line builders. It also covers the metrics and chart JSON readers and the
 * artifact, delegate and column-row selectors. File-based tests run through HelpersTest, which
 * gives each test its own empty directory under the system temporary directory and removes it
 * afterwards; the other tests need no files.
 */
#include "app_helpers/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmora::app_helpers {
namespace {

namespace fs = std::filesystem;

class HelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests from sharing a
        // directory; remove_all first clears anything left behind by an earlier interrupted run
        // with the same pid.
        dir_ = fs::temp_directory_path() / ("velmora-helpers-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes the text exactly as given, relative to the test directory; the stream is a temporary,
    // so the file is closed and flushed before the next statement runs.
    void write(const fs::path& p, std::string_view text) { std::ofstream(dir_ / p, std::ios::binary) << text; }
    fs::path dir_;
};

// An error type with only display(); the test expects its text to reach each wrapped report as
// root_cause().
struct Failure {
    std::string display() const { return "disk on fire"; }
};

TEST(ContextWrappers, MessagesOverTheCause) {
    using R = std::expected<int, Failure>;
    struct Case {
        Result<int> result;
        const char* message;
    };
    // Every wrapper gets the same failing value, so any difference in display() comes from the
    // wrapper itself; the extra arguments are spliced into its message.
    const Case cases[] = {
        {serializing_chart(R(std::unexpected(Failure{})), "fps"), "serializing chart fps"},
        {creating_charts_dir(R(std::unexpected(Failure{})), "/o/charts"), "creating charts directory: /o/charts"},
        {writing_chart(R(std::unexpected(Failure{})), "/o/charts/a.json"), "writing chart: /o/charts/a.json"},
        {uploading_chart(R(std::unexpected(Failure{})), "fps"), "uploading chart fps to Studio"},
        {reading_trace(R(std::unexpected(Failure{})), "t.pftrace"), "Reading trace: t.pftrace"},
        {parsing_run_trace(R(std::unexpected(Failure{})), "t.pftrace"),
         "Parsing this run's trace for measured timing: t.pftrace"},
        {finalizing_annotations(R(std::unexpected(Failure{})), "a.tmp", "a.arrow"),
         "Failed to finalize annotations file: a.tmp -> a.arrow"},
        {loading_ground_truth(R(std::unexpected(Failure{})), "gt.arrow"), "Failed to load ground-truth file: gt.arrow"},
        {ground_truth_without_sizes(R(std::unexpected(Failure{})), "gt.arrow"),
         "Ground truth gt.arrow has no 'size' column and no 'name' column to derive it from"},
        {downloading_artifact(R(std::unexpected(Failure{})), "m.onnx"), "Failed to download artifact: m.onnx"},
        {creating_trace_download_dir(R(std::unexpected(Failure{})), "/d"), "creating trace download dir: /d"},
        {creating_predictions_download_dir(R(std::unexpected(Failure{})), "/d"), "creating predictions download dir: /d"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error().display(), c.message);
        EXPECT_EQ(c.result.error().root_cause(), "disk on fire");
    }
    // A success passes through unchanged: the value 7 reaches the caller and no message is added.
    auto ok = loading_ground_truth(R(7), "gt.arrow");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
}

TEST(PublishLines, UrlsAndStatusLines) {
    EXPECT_EQ(session_page_url(kDefaultStudioApiUrl, "v-1f"),
              std::string(kDefaultStudioWebUrl) + "/public/validation/v-1f/details?mode=charts");
    // Any other URL, even the default with a trailing slash, is used verbatim.
    EXPECT_EQ(session_page_url(std::string(kDefaultStudioApiUrl) + "/", "v-1f"),
              std::string(kDefaultStudioApiUrl) + "//public/validation/v-1f/details?mode=charts");
    // A custom base is used as the web host itself, with the session path appended directly after
    // it.
    EXPECT_EQ(session_page_url("https://test.example", "v-2"),
              "https://test.example/public/validation/v-2/details?mode=charts");
    // Both status lines are a fixed keyword, the session id and the URL, separated by single
    // spaces.
    EXPECT_EQ(session_uploaded_line("v-2", "https://x/y"), "session-uploaded v-2 https://x/y");
    EXPECT_EQ(session_published_line("v-2", "https://x/y"), "session-published v-2 https://x/y");
}

TEST_F(HelpersTest, MetricsDocumentKeepsKeyOrder) {
    // Keys are written out of order (z before a, y before b), so the dump can show that insertion
    // order survives parsing rather than being sorted.
    write("metrics.json", R"({"z": 1, "a": {"y": 2, "b": [1, 2]}})");
    auto doc = read_metrics_document(dir_ / "metrics.json");
    ASSERT_TRUE(doc.has_value()) << doc.error().format_chain();
    EXPECT_EQ(doc->dump(), R"({"z":1,"a":{"y":2,"b":[1,2]}})");

    // A missing file and a truncated document give different outer messages; the truncated one
    // carries the parser's own error under it, making a chain of two.
    auto missing = read_metrics_document(dir_ / "none.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "reading metrics payload: " + (dir_ / "none.json").string());
    write("bad.json", "{\"a\": ");
    auto bad = read_metrics_document(dir_ / "bad.json");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "parsing metrics JSON: " + (dir_ / "bad.json").string());
    EXPECT_EQ(bad.error().chain().size(), 2u);
}

TEST_F(HelpersTest, ChartFiles) {
    const fs::path charts = dir_ / "charts";
    fs::create_directories(charts);
    // b.json is written before a.json, yet the listing returns a first, so results are ordered by
    // file name; c.JSON, notes.txt and noext are all left out, so the suffix match is exact and
    // case-sensitive.
    write("charts/b.json", R"({"k": "b"})");
    write("charts/a.json", R"({"k": "a"})");
    write("charts/c.JSON", "not loaded");
    write("charts/notes.txt", "x");
    write("charts/noext", "x");
    auto list = list_chart_files(charts);
    ASSERT_TRUE(list.has_value()) << list.error().format_chain();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].file_name, "a.json");
    EXPECT_EQ((*list)[0].chart["k"], "a");
    EXPECT_EQ((*list)[1].file_name, "b.json");

    // One unparsable chart fails the whole listing instead of being skipped, and the error names
    // the offending file.
    write("charts/broken.json", "{");
    auto broken = list_chart_files(charts);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().display(), "parsing chart JSON: " + (charts / "broken.json").string());

    auto gone = list_chart_files(dir_ / "nope");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().display(), "reading charts directory: " + (dir_ / "nope").string());
    auto unreadable = load_chart_file(charts / "missing.json");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().display(), "reading chart: " + (charts / "missing.json").string());
    // This file name is rejected by name with its own message, rather than reported as an
    // unreadable file.
    auto bad_name = load_chart_file(charts / "\xff.json");
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().display(), "chart path has no UTF-8 file name: " + (charts / "\xff.json").string());
}

TEST(Selection, ArtifactsDelegatesAndRows) {
    struct Case {
        std::vector<std::string> artifacts;
        std::optional<std::string> chosen;
    };
    // The cases fix the preference order: .onnx over .tflite, .tflite over .dvm, .dvm over other
    // names, a lone unmatched file is still chosen, and an empty list yields none.
    const std::vector<Case> cases{
        {{"model.tflite", "model.onnx"}, "model.onnx"},
        {{"weights.bin"}, "weights.bin"},
        {{"a.dvm", "b.tflite"}, "b.tflite"},
        {{"x.bin", "y.dvm"}, "y.dvm"},
        {{"M.ONNX", "m.tflite"}, "m.tflite"},  // suffixes are case-sensitive
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(select_model_artifact(c.artifacts), c.chosen);

    const std::vector<std::array<std::string, 3>> entries{
        {"/usr/lib/libvx_delegate.so", "vx", "npu"},
        {"/usr/lib/libneutron_delegate.so", "neutron", "npu"},
        {"/opt/neutron_delegate2.so", "n2", "npu"},
    };
    // Only the second entry is returned, so the vx entry and the later path containing
    // neutron_delegate2 do not match; a span holding just the first entry finds nothing.
    EXPECT_EQ(find_neutron_delegate_entry(entries), entries[1]);
    EXPECT_EQ(find_neutron_delegate_entry(std::span(entries).first(1)), std::nullopt);

    // Rows are read across columns with empty cells dropped: row 0 takes 1 from the first column
    // and 3 from the third (the second is empty), giving {1, 3}; row 1 gives {4, 5}.
    const std::vector<std::vector<std::optional<int>>> columns{{1, std::nullopt}, {std::nullopt, 4}, {3, 5}};
    EXPECT_EQ(values_at_row<int>(columns, 0), (std::vector<int>{1, 3}));
    EXPECT_EQ(values_at_row<int>(columns, 1), (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace velmora::app_helpers
