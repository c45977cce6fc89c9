/*
 * Tests the validation front end. This covers reading tables from Parquet or Arrow IPC files,
 * taking image sizes from the predictions, backfilling them into ground truth that lacks a usable
 * size column, checking that the requested group has rows, and the full validate_predictions run.
 * Helpers write tables and raw bytes into temporary directories, rebuild the exact group error
 * text, read back per-row sizes, and pick out the backfill log event by target and message prefix.
 * Error tests compare only the leading messages of the error chain (outer context first) and often
 * require at least one cause beneath them.
 */
#include "velmora/validator/validate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/metrics/dataset/loader.hpp"

namespace velmora::validator {
namespace {

using namespace testing;
using Chain = std::vector<std::string>;

// This is the log target under which the validator emits its events; size_events filters on it.
constexpr const char* kTarget = "velmora_validator::validate";

// An ASSERT inside a void helper returns only from the helper, so a failed write is reported but
// the calling test carries on.
void write_parquet_file(const Table& table, const std::filesystem::path& path) {
    auto r = columnar::write_parquet(table, path.string());
    ASSERT_TRUE(r) << r.error().display();
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream writes the bytes and closes the file at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Error checks compare against this whole text character for character, with the group name
// appearing twice.
std::string group_message(const std::string& path, const std::string& group) {
    return "Ground truth " + path + " contains no annotation rows for group '" + group +
           "' -- nothing to validate against. Check that the ground-truth file matches the dataset split "
           "being "
           "evaluated (the session's val_group / --annotation-set), or pass a --ground-truth file whose "
           "`group` "
           "column includes '" +
           group + "'.";
}

// The sizes a table's `size` column holds per row, as read back by the loader.
std::vector<std::optional<std::vector<double>>> sizes_of(const Table& table) {
    // Sizes are read back as fixed-size lists of two. A failed read is flagged and yields an empty
    // vector, so the later comparison fails instead of dereferencing an error.
    auto sizes = metrics::read_fixed_list_column(table, "size", 2);
    EXPECT_TRUE(sizes) << sizes.error().format_chain();
    return sizes ? *sizes : std::vector<std::optional<std::vector<double>>>{};
}

// Collects the backfill event, so tests can check that it is logged exactly once, or not at all
// when sizes were already usable.
std::vector<log::CapturedEvent> size_events(const log::CaptureLayer& layer) {
    std::vector<log::CapturedEvent> out;
    for (auto& e : layer.events()) {
        if (e.target == kTarget && e.message &&
            e.message->starts_with("Ground truth has no image-size metadata")) {
            out.push_back(e);
        }
    }
    return out;
}

// ---- prediction sizes -------------------------------------------------------------------------

struct SizeCase {
    const char* what;
    Cells<std::string> names;
    Column size;
    ImageSizeMap expected;
};

// For each name, the first row whose size is exactly two usable numbers wins, and later rows for
// that name are ignored. A three-element list, a list with a null element, and a null list are all
// skipped; "x" is not numeric and counts as null, while "2.5" and "1e3" parse. A row with a null
// name is skipped, and "c" with a null size gets no entry. A plain string column yields an empty
// map, not an error.
TEST(PredictionSizes, FirstUsableSizeOfEachNameWins) {
    const Cells<std::string> aaab = {"a", "a", "a", "b"};
    const SizeCase cases[] = {
        {"a three-element size does not block a later valid row",
         aaab,
         list_column<double>("size", TypeId::Float64, {{{1, 2, 3}}, {{640, 480}}, {{1, 1}}, {{320, 240}}}),
         {{"a", {640, 480}}, {"b", {320, 240}}}},
        {"a null element contributes nothing",
         aaab,
         list_column<double>("size", TypeId::Float64,
                             {{{640, std::nullopt}}, std::nullopt, {{64, 48}}, {{1, 2}}}),
         {{"a", {64, 48}}, {"b", {1, 2}}}},
        {"numeric texts convert; other texts count as null",
         aaab,
         list_column<std::string>("size", TypeId::String,
                                  {{{"x", "480"}}, {{"640", "480"}}, {{"1", "1"}}, {{"2.5", "1e3"}}}),
         {{"a", {640, 480}}, {"b", {2.5, 1000}}}},
        {"fixed-size unsigned pairs, as predictions.parquet stores them",
         {"a", std::nullopt, "b", "c"},
         list_column<std::uint32_t>("size", TypeId::UInt32, {{{640, 480}}, {{1, 1}}, {{7, 9}}, std::nullopt},
                                    2),
         {{"a", {640, 480}}, {"b", {7, 9}}}},
        {"a size column that holds no lists gives no sizes",
         aaab,
         Column::from_strings("size", {"640x480", "1", "2", "3"}),
         {}},
    };
    for (const auto& c : cases) {
        // The table holds only the name and size columns, so no other column is needed.
        const Table t = *Table::create({Column::from_strings("name", c.names), c.size});
        const auto sizes = prediction_sizes_by_name(t);
        ASSERT_TRUE(sizes) << c.what << ": " << sizes.error().format_chain();
        EXPECT_EQ(*sizes, c.expected) << c.what;
    }
}

// The first two cases lack a column; the third has a non-text name column. In the last case, the
// binary-typed size list fails to read and the error names the row it failed on.
TEST(PredictionSizes, ErrorsNameTheColumnOrRow) {
    const Column names = Column::from_strings("name", {std::nullopt, "a", "b"});
    const Column sizes = size_column({{{1, 2}}, {{3, 4}}, {{5, 6}}});
    const Column binary_sizes = list_column<std::string>(
        "size", TypeId::Binary, {{{"\x01", "\x02"}}, {{"\x03", "\x04"}}, std::nullopt});
    const Column list_names = list_column<double>("name", TypeId::Float64, {{{1}}, {{2}}, {{3}}});
    struct Case {
        std::vector<Column> columns;
        Chain chain;
    };
    const Case cases[] = {
        {{sizes}, {"predictions missing 'name' column", "name not found"}},
        {{names}, {"predictions missing 'size' column", "size not found"}},
        {{list_names, sizes}, {"predictions 'name' column is not string-like"}},
        // Row 0 has no name, so row 1 is the first size read.
        {{names, binary_sizes}, {"predictions 'size' row 1"}},
    };
    for (const auto& c : cases) {
        const auto r = prediction_sizes_by_name(*Table::create(c.columns));
        ASSERT_FALSE(r) << c.chain[0];
        const auto& chain = r.error().chain();
        ASSERT_GE(chain.size(), c.chain.size()) << r.error().format_chain();
        // Only the leading messages are compared; deeper causes come from the column layer and are
        // merely required to exist.
        EXPECT_EQ(Chain(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(c.chain.size())), c.chain);
        EXPECT_GT(chain.size(), 1u) << "the cause is kept: " << r.error().format_chain();
    }
}

// ---- ground-truth size backfill ---------------------------------------------------------------

TEST(GroundTruthSizes, BackfillsByExactNameThenByStem) {
    TempDir dir("backfill");
    const auto path = dir / "gt.parquet";
    write_parquet_file(object_table({{"images/0001.jpg", 0, {{0.5, 0.5, 0.2, 0.2}}},
                                     {"images/0001.jpg", 1, {{0.2, 0.2, 0.1, 0.1}}},
                                     {"a/b.jpg", 0, {{0.5, 0.5, 0.2, 0.2}}},
                                     {"sub/x.PNG", 0, {{0.5, 0.5, 0.2, 0.2}}},
                                     {"unknown.jpg", 0, {{0.5, 0.5, 0.2, 0.2}}},
                                     {std::nullopt, 0, std::nullopt},
                                     {"..", 0, std::nullopt},
                                     {".hidden", 0, std::nullopt}}),
                       path);
    // "a/b.jpg" is a key itself, so its stem "b" is never looked up.
    const ImageSizeMap sizes = {{"0001", {640, 480}}, {"a/b.jpg", {10, 20}}, {"b", {1, 1}},
                                {"x", {30, 40}},      {"..", {5, 5}},        {".hidden", {6, 7}}};
    log::ScopedCapture capture;
    // The third argument becomes the text after the semicolon in the logged message.
    const auto t = load_ground_truth_with_sizes(path, sizes, "derived size from the model predictions");
    ASSERT_TRUE(t) << t.error().format_chain();
    using S = std::optional<std::vector<double>>;
    // "images/0001.jpg" has no exact key, so its stem "0001" supplies 640x480 to both of its rows.
    // "a/b.jpg", ".." and ".hidden" match exactly, and "sub/x.PNG" matches by its stem "x".
    // "unknown.jpg" and the null name stay without a size.
    const std::vector<S> expected = {S{{640, 480}}, S{{640, 480}}, S{{10, 20}}, S{{30, 40}},
                                     S{},           S{},           S{{5, 5}},   S{{6, 7}}};
    EXPECT_EQ(sizes_of(*t), expected);

    const auto events = size_events(capture.layer());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(*events[0].message,
              "Ground truth has no image-size metadata; derived size from the model predictions");
    ASSERT_NE(events[0].field("images_backfilled"), nullptr);
    ASSERT_NE(events[0].field("gt_rows_dropped"), nullptr);
    EXPECT_EQ(events[0].field("images_backfilled")->to_string(), "5");  // distinct names as written
    // The two rows left without a size (unknown.jpg and the null name) are counted as dropped,
    // although the returned table still holds all eight rows.
    EXPECT_EQ(events[0].field("gt_rows_dropped")->to_string(), "2");
}

// One non-null size makes the column usable, so it is kept unchanged: "b" stays null even though
// the map offers a size for it, and no backfill event is logged.
TEST(GroundTruthSizes, UsableSizeColumnIsKeptAsRead) {
    TempDir dir("kept");
    const auto path = dir / "gt.arrow";
    const Table truth =
        with(object_table({{"a", 0, {{0.5, 0.5, 0.2, 0.2}}}, {"b", 0, {{0.5, 0.5, 0.2, 0.2}}}}),
             size_column({{{100, 50}}, std::nullopt}));
    ASSERT_TRUE(columnar::write_ipc_file(truth, path.string()));
    log::ScopedCapture capture;
    const auto t = load_ground_truth_with_sizes(path, {{"b", {9, 9}}}, "label");
    ASSERT_TRUE(t) << t.error().format_chain();
    using S = std::optional<std::vector<double>>;
    EXPECT_EQ(sizes_of(*t), (std::vector<S>{S{{100, 50}}, S{}}));
    EXPECT_TRUE(size_events(capture.layer()).empty());
}

// A size column whose values are all null counts as unusable and is replaced from the map.
TEST(GroundTruthSizes, AllNullSizeColumnIsReplaced) {
    TempDir dir("null-size");
    const auto path = dir / "gt.parquet";
    write_parquet_file(with(object_table({{"a", 0, {{0.5, 0.5, 0.2, 0.2}}}}), size_column({std::nullopt})),
                       path);
    const auto t = load_ground_truth_with_sizes(path, {{"a", {8, 6}}}, "label");
    ASSERT_TRUE(t) << t.error().format_chain();
    using S = std::optional<std::vector<double>>;
    EXPECT_EQ(sizes_of(*t), (std::vector<S>{S{{8, 6}}}));
}

// Covered here: no size and no name to derive one from, a non-text name column, an unsupported
// extension, and a file that does not exist. Each has its own outer message.
TEST(GroundTruthSizes, Errors) {
    TempDir dir("gt-errors");
    const auto no_name = dir / "no_name.parquet";
    write_parquet_file(
        *Table::create({Column::from<std::uint64_t>("label_index", TypeId::UInt64, Cells<std::uint64_t>{1})}),
        no_name);
    const auto list_name = dir / "list_name.parquet";
    write_parquet_file(*Table::create({list_column<double>("name", TypeId::Float64, {{{1}}})}), list_name);
    const auto feather = dir / "gt.feather";
    write_bytes(feather, "not read");
    struct Case {
        std::filesystem::path path;
        Chain chain;
    };
    const Case cases[] = {
        {no_name,
         {"Ground truth " + no_name.string() + " has no 'size' column and no 'name' column to derive it from",
          "name not found"}},
        {list_name, {"Ground-truth 'name' column is not string-like"}},
        {feather,
         {"Failed to load ground-truth file: " + feather.string(),
          "unsupported Velmora file extension: .feather"}},
        {dir / "missing.parquet",
         {"Failed to load ground-truth file: " + (dir / "missing.parquet").string(),
          "failed to open " + (dir / "missing.parquet").string(), "No such file or directory"}},
    };
    for (const auto& c : cases) {
        const auto r = load_ground_truth_with_sizes(c.path, {}, "label");
        ASSERT_FALSE(r) << c.path;
        const auto& chain = r.error().chain();
        ASSERT_GE(chain.size(), c.chain.size()) << r.error().format_chain();
        EXPECT_EQ(Chain(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(c.chain.size())), c.chain);
    }
}

// ---- group check ------------------------------------------------------------------------------

TEST(GroundTruthGroup, NeedsOneRowOfTheGroup) {
    // Without a group column, any row passes but an empty table fails. With one, at least one row
    // must equal the group byte for byte; null cells never match, and a dictionary-coded column is
    // compared through its values.
    const Table two = object_table({{"a", 0, std::nullopt}, {"b", 0, std::nullopt}});
    const Table none = object_table({});
    const Column groups = Column::from_strings("group", {"train", std::nullopt});
    auto categorical =
        columnar::to_categorical(Column::from_strings("group", {"train", "val"}), TypeId::UInt8);
    ASSERT_TRUE(categorical);
    struct Case {
        const char* what;
        Table table;
        const char* group;
        bool ok;
    };
    const Case cases[] = {
        {"no group column, with rows", two, "anything", true},
        {"no group column, no rows", none, "val", false},
        {"group present", with(two, groups), "train", true},
        {"group absent; nulls never match", with(two, groups), "val", false},
        {"compared byte for byte", with(two, groups), "Train", false},
        {"dictionary-coded group", with(two, *categorical), "val", true},
    };
    for (const auto& c : cases) {
        const auto r = check_ground_truth_group(c.table, "data/gt.parquet", c.group);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            // A missing group yields exactly one message and no cause beneath it.
            EXPECT_EQ(r.error().chain(), Chain{group_message("data/gt.parquet", c.group)}) << c.what;
        }
    }
    // A group column that is not text is a different error, and it keeps its cause.
    const auto bad = check_ground_truth_group(
        with(two, list_column<double>("group", TypeId::Float64, {{{1}}, {{2}}})), "gt.parquet", "val");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Ground-truth `group` column is not string-like");
    EXPECT_GT(bad.error().chain().size(), 1u);
}

// ---- table files ------------------------------------------------------------------------------

TEST(RawEvalTable, ReadsByLowerCasedExtensionAfterOpening) {
    // The extension is lower-cased, so "t.PARQUET" and "t.Arrow" read, and ".ipc" reads as Arrow.
    // The reader goes by extension, not content: Parquet bytes named ".arrow" fail as invalid
    // Arrow. A missing file reports the open failure even when its extension is unsupported,
    // because the file is opened before the extension is checked.
    TempDir dir("raw");
    const Table table = object_table({{"a", 0, {{0.5, 0.5, 0.2, 0.2}}}});
    write_parquet_file(table, dir / "t.PARQUET");
    ASSERT_TRUE(columnar::write_ipc_file(table, (dir / "t.Arrow").string()));
    ASSERT_TRUE(columnar::write_ipc_file(table, (dir / "t.ipc").string()));
    write_parquet_file(table, dir / "parquet.arrow");
    write_bytes(dir / "junk.parquet", "PAR1 but not really");
    for (const char* name : {"gt.feather", "noext", ".parquet", "t.parquet.bak"})
        write_bytes(dir / name, "x");
    std::filesystem::create_directories(dir / "d.parquet");

    struct Case {
        std::string name;
        Chain chain;  // empty: read
    };
    const std::string missing = (dir / "missing.feather").string();
    const Case cases[] = {
        {"t.PARQUET", {}},
        {"t.Arrow", {}},
        {"t.ipc", {}},
        {"gt.feather", {"unsupported Velmora file extension: .feather"}},
        {"noext", {"unsupported Velmora file extension: ."}},
        {".parquet", {"unsupported Velmora file extension: ."}},
        {"t.parquet.bak", {"unsupported Velmora file extension: .bak"}},
        {"parquet.arrow", {"invalid Arrow IPC file"}},
        {"junk.parquet", {"invalid parquet file"}},
        {"missing.feather", {"failed to open " + missing, "No such file or directory"}},
    };
    for (const auto& c : cases) {
        const auto r = read_raw_eval_table(dir / c.name);
        if (c.chain.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().format_chain();
            EXPECT_EQ(r->height(), 1u);
            // The raw read returns the table as stored and adds no derived columns.
            EXPECT_FALSE(r->has_column("confidence")) << "no normalisation";
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        const auto& chain = r.error().chain();
        ASSERT_GE(chain.size(), c.chain.size()) << r.error().format_chain();
        EXPECT_EQ(Chain(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(c.chain.size())), c.chain);
    }
    // The explicit length keeps the embedded NUL in the path. The open fails, and its message
    // keeps the NUL as well, which is why it is 26 bytes long.
    const auto nul = read_raw_eval_table(std::string("a\0b.parquet", 11));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().chain(), (Chain{std::string("failed to open a\0b.parquet", 26),
                                          "file name contained an unexpected NUL byte"}));
}

// ---- validate_predictions ---------------------------------------------------------------------

class ValidatePredictions : public ::testing::Test {
  protected:
    // The predictions carry a 200x100 size for "a", and every ground-truth row belongs to group
    // "val".
    void SetUp() override {
        // Two images; "b" was never predicted. The ground truth has no sizes.
        write_parquet_file(
            with(object_table({{"a", 0, {{0.5, 0.5, 0.2, 0.2}}}, {"a", 1, {{0.25, 0.25, 0.1, 0.1}}}}),
                 size_column({{{200, 100}}, {{200, 100}}})),
            dir_ / "predictions.parquet");
        write_parquet_file(with(object_table({{"a", 0, {{0.5, 0.5, 0.2, 0.2}}},
                                              {"a", 1, {{0.25, 0.25, 0.1, 0.1}}},
                                              {"b", 0, {{0.5, 0.5, 0.2, 0.2}}}}),
                                Column::from_strings("group", {"val", "val", "val"})),
                           dir_ / "gt.parquet");
    }
    // The fixture member is constructed anew for each test, so every test writes into its own
    // directory.
    TempDir dir_{"validate"};
};

// The predictions equal the ground-truth boxes of "a", so AP is 1.0. "a" gets its size from the
// predictions, while "b" is never predicted, stays unsized and is the one row reported as dropped.
TEST_F(ValidatePredictions, EvaluatesWithSizesFromThePredictions) {
    log::ScopedCapture capture;
    const auto s = validate_predictions(dir_ / "predictions.parquet", dir_ / "gt.parquet", "val");
    ASSERT_TRUE(s) << s.error().format_chain();
    EXPECT_EQ(s->gt_missing_size, 1u);  // "b" got no size
    EXPECT_EQ(s->predictions_missing_gt_image, 0u);
    EXPECT_EQ(s->unresolved_categories, 0u);
    EXPECT_DOUBLE_EQ(s->results.detection.summary.AP, 1.0);
    EXPECT_GT(s->elapsed.count(), 0);

    // The default setting: curves on, thresholds 0.1 and 0.5, matches collected.
    ASSERT_TRUE(s->results.deployment);
    ASSERT_EQ(s->results.deployment->reports.size(), 2u);
    EXPECT_DOUBLE_EQ(s->results.deployment->reports[0].score_threshold, 0.1);
    EXPECT_DOUBLE_EQ(s->results.deployment->reports[1].score_threshold, 0.5);
    EXPECT_FALSE(s->results.deployment->reports[0].matches.empty());
    EXPECT_FALSE(s->results.detection.pr_curves.empty());

    // The run records exactly one load span and one evaluate span.
    EXPECT_EQ(capture->closed_spans("validate.load").size(), 1u);
    EXPECT_EQ(capture->closed_spans("validate.evaluate").size(), 1u);
    const auto events = size_events(capture.layer());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("images_backfilled")->to_string(), "1");
    EXPECT_EQ(events[0].field("gt_rows_dropped")->to_string(), "1");
}

TEST_F(ValidatePredictions, ExactOuterMessagesOverTheirCauses) {
    write_bytes(dir_ / "gt.feather", "x");
    // With the working directory switched, relative names resolve in the temporary directory and
    // appear in the messages exactly as passed.
    const ScopedCwd cwd(dir_.path());
    struct Case {
        const char* predictions;
        const char* truth;
        const char* group;
        Chain chain;
    };
    const Case cases[] = {
        {"x.parquet",
         "gt.parquet",
         "val",
         {"Failed to load predictions file: x.parquet", "failed to open x.parquet"}},
        {"predictions.parquet",
         "gt.feather",
         "val",
         {"Failed to load ground-truth file: gt.feather", "unsupported Velmora file extension: .feather"}},
        {"predictions.parquet", "gt.parquet", "test", {group_message("gt.parquet", "test")}},
    };
    for (const auto& c : cases) {
        const auto r = validate_predictions(c.predictions, c.truth, c.group);
        ASSERT_FALSE(r) << c.predictions;
        const auto& chain = r.error().chain();
        ASSERT_GE(chain.size(), c.chain.size()) << r.error().format_chain();
        EXPECT_EQ(Chain(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(c.chain.size())), c.chain);
    }
}

// The backfill event (0 images, 0 rows) is logged before the group check refuses the empty table,
// so backfilling runs ahead of the group check.
TEST_F(ValidatePredictions, EmptyGroundTruthIsBackfilledThenRefused) {
    write_parquet_file(object_table({}), dir_ / "empty.parquet");
    log::ScopedCapture capture;
    const auto r = validate_predictions(dir_ / "predictions.parquet", dir_ / "empty.parquet", "val");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), Chain{group_message((dir_ / "empty.parquet").string(), "val")});
    const auto events = size_events(capture.layer());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("images_backfilled")->to_string(), "0");
    EXPECT_EQ(events[0].field("gt_rows_dropped")->to_string(), "0");
}

TEST_F(ValidatePredictions, EvaluationFailureIsValidationFailed) {
    // The evaluation refuses an image set whose names collide, before evaluating anything.
    metrics::TableEvaluationOptions options = default_validation_options();
    options.image_set = {"one/a.jpg", "two/a.png"};
    const auto r = validate_predictions(dir_ / "predictions.parquet", dir_ / "gt.parquet", "val", options);
    ASSERT_FALSE(r);
    // A failure during evaluation is reported as "Validation failed", with the evaluator's own
    // error kept beneath it.
    EXPECT_EQ(r.error().display(), "Validation failed");
    EXPECT_GT(r.error().chain().size(), 1u);
}

// Nothing sets iou_thresholds by default.
TEST(ValidationOptions, DefaultIsTheSharedSetting) {
    const auto o = default_validation_options();
    EXPECT_TRUE(o.pr_curves);
    ASSERT_TRUE(o.deployment);
    EXPECT_EQ(o.deployment->score_thresholds, (std::vector<double>{0.1, 0.5}));
    EXPECT_DOUBLE_EQ(o.deployment->tp_iou, 0.5);
    EXPECT_TRUE(o.deployment->collect_matches);
    EXPECT_FALSE(o.iou_thresholds);
}

}  // namespace
}  // namespace velmora::validator
