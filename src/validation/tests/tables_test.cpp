/*
 * Tests three table loaders. probe_image_sizes reads sizes from image files.
 * load_ground_truth_frame adds a size column from those images when the table lacks one.
 * load_predictions_frame turns timing columns into per-stage series. Test tables are built in
 * memory column by column and written as Parquet before loading. The ImageSizes suite makes its
 * pictures once with a Python script using PIL, and the JSON map of name to size that the script
 * prints is the expected result. The names checked include unsafe paths, non-regular files and
 * unsupported formats, which must get no size.
 */
#include "validation/tables.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmora/columnar/parquet.hpp"
#include "velmora/metrics/dataset/loader.hpp"

namespace velmora::validation {
namespace {

namespace fs = std::filesystem;
using columnar::Column;
using columnar::DataType;
using columnar::Table;
using columnar::TypeId;

using Cells = std::vector<std::optional<double>>;
using Texts = std::vector<std::optional<std::string>>;

// Runs a shell command and collects all of its standard output. If popen fails the result is
// empty, which the fixture then rejects as unusable JSON.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    // fread returns 0 at end of stream or on error, which ends the loop. Each chunk of up to 4096
    // bytes is appended.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Values go into the child column and append_nested then ends one list row. A null row appends no
// values.
Column f64_lists(std::string name, const std::vector<std::optional<std::vector<double>>>& rows) {
    Column c = Column::make(std::move(name), DataType::list(TypeId::Float64));
    for (const auto& row : rows) {
        if (!row) {
            c.append_null();
            continue;
        }
        for (double v : *row) c.children[0].append<double>(v);
        c.append_nested();
    }
    return c;
}

// A ground truth with one box per name; `sizes` adds a size column when given.
Table ground_truth(
    const std::vector<std::string>& names,
    const std::optional<std::vector<std::optional<std::vector<double>>>>& sizes = std::nullopt) {
    Texts name_cells(names.begin(), names.end());
    // Every row gets label 0 and the same box, since these tests look only at names, sizes and
    // timing.
    std::vector<std::optional<std::uint64_t>> labels(names.size(), 0);
    std::vector<std::optional<std::vector<double>>> boxes(names.size(),
                                                          std::vector<double>{0.5, 0.5, 0.2, 0.2});
    std::vector<Column> columns = {Column::from_strings("name", name_cells),
                                   Column::from<std::uint64_t>("label_index", TypeId::UInt64, labels),
                                   f64_lists("box2d", boxes)};
    // The size column is optional, so callers can test loading both with and without one.
    if (sizes) columns.push_back(f64_lists("size", *sizes));
    return *Table::create(std::move(columns));
}

std::map<std::string, std::optional<std::vector<double>>> sizes_by_name(const Table& table) {
    const auto names = metrics::read_text_column(table, "name");
    const auto sizes = metrics::read_fixed_list_column(table, "size", 2);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. On failure
    // the loop condition yields an empty map.
    EXPECT_TRUE(names && sizes);
    std::map<std::string, std::optional<std::vector<double>>> out;
    for (std::size_t i = 0; names && sizes && i < names->size(); ++i)
        out[names->at(i).value_or("")] = sizes->at(i);
    return out;
}

// Pictures made by PIL in <tmp>/images, with the sizes PIL reads back; plus a FIFO, a link to
// /dev/zero, and a picture outside the images folder.
class ImageSizes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The suite state lives in static pointers, so it is built once in SetUpTestSuite and
        // freed in TearDownTestSuite.
        root_ = new fs::path(fs::temp_directory_path() / ("tables_test_" + std::to_string(::getpid())));
        fs::create_directories(*root_ / "images");
        const std::string out = run_output("/usr/bin/python3 '" + std::string(VELMORA_TABLE_IMAGES) + "' '" +
                                           (*root_ / "images").string() + "'");
        // Parsing with exceptions off turns bad script output into a discarded value instead of
        // throwing, and SetUp then fails each test.
        expected_ = new nlohmann::json(nlohmann::json::parse(out, nullptr, false));
        ::mkfifo((*root_ / "images" / "pipe.jpg").c_str(), 0600);
        fs::create_symlink("/dev/zero", *root_ / "images" / "zero.jpg");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
        delete expected_;
    }
    void SetUp() override {
        // Each test stops here when the script gave no usable JSON.
        ASSERT_TRUE(expected_->is_object() && !expected_->empty()) << "table_images.py failed";
    }

    static fs::path images() { return *root_ / "images"; }
    static fs::path file(const std::string& name) { return *root_ / name; }
    static std::vector<double> pil_size(const std::string& name) {
        return (*expected_)[name].get<std::vector<double>>();
    }

    // Names that must get no size: outside the folder, not a regular file, not JPEG or PNG, missing.
    static std::vector<std::string> sizeless_names() {
        return {"/etc/passwd",
                (*root_ / "outside.jpg").string(),
                "../outside",
                "../outside.jpg",
                "sub/../../outside",
                "pipe",
                "pipe.jpg",
                "zero",
                "zero.jpg",
                "art.webp",
                "art.bmp",
                "art",
                "notes",
                "missing.png",
                ""};
    }

    inline static fs::path* root_ = nullptr;
    inline static nlohmann::json* expected_ = nullptr;
};

TEST_F(ImageSizes, HeadersGiveThePilSizesAndUnsafeNamesNone) {
    std::vector<std::string> names = {"plain",     "exact.png", "sub/x.png",
                                      "photo.txt", "photo",     "profiled.jpg"};
    // The sizeless names join the same call, so one map comparison checks both kinds of name.
    for (const auto& name : sizeless_names()) names.push_back(name);
    const auto sizes = probe_image_sizes(names, images());

    std::map<std::string, std::vector<double>> got;
    // Pairs become vectors so the map compares directly with the JSON. Because whole maps are
    // compared, any name given a size that PIL did not report fails as well.
    for (const auto& [name, size] : sizes) got[name] = {size.first, size.second};
    std::map<std::string, std::vector<double>> want;
    for (const auto& [name, size] : expected_->items()) want[name] = size.get<std::vector<double>>();
    EXPECT_EQ(got, want);
}

TEST_F(ImageSizes, GroundTruthWithoutSizeGetsHeaderSizes) {
    // plain appears twice, so a repeated name must also get its header size.
    std::vector<std::string> names = {"plain", "exact.png", "sub/x.png", "plain", "profiled.jpg"};
    for (const auto& name : sizeless_names()) names.push_back(name);
    const fs::path gt = file("gt.parquet");
    ASSERT_TRUE(columnar::write_parquet(ground_truth(names), gt.string()));

    const auto table = load_ground_truth_frame(gt, images());
    ASSERT_TRUE(table) << table.error().format_chain();
    const auto sizes = sizes_by_name(*table);
    for (const char* name : {"plain", "exact.png", "sub/x.png", "profiled.jpg"}) {
        EXPECT_EQ(sizes.at(name), pil_size(name)) << name;
    }
    // sizes.at throws if a name is missing from the loaded table. Every sizeless name must be
    // present with a null size.
    for (const auto& name : sizeless_names()) EXPECT_EQ(sizes.at(name), std::nullopt) << name;
}

TEST_F(ImageSizes, SizesAreReadFromImagesOnlyWhenTheTableHasNone) {
    const std::vector<std::string> names = {"plain", "exact.png"};
    struct Case {
        const char* what;
        std::optional<std::vector<std::optional<std::vector<double>>>> size_column;
        bool with_images;
        std::vector<std::optional<std::vector<double>>> expected;
    };
    const std::vector<double> pil_plain = pil_size("plain"), pil_exact = pil_size("exact.png");
    // In the first case plain keeps {7, 9} and exact.png stays null, so a partly filled column is
    // not topped up from the images.
    const Case cases[] = {
        {"a size column with one value is used as read",
         {{std::vector<double>{7, 9}, std::nullopt}},
         true,
         {std::vector<double>{7, 9}, std::nullopt}},
        {"an all-null size column counts as none",
         {{std::nullopt, std::nullopt}},
         true,
         {pil_plain, pil_exact}},
        {"no size column", std::nullopt, true, {pil_plain, pil_exact}},
        {"no images folder: no sizes and no error", std::nullopt, false, {std::nullopt, std::nullopt}},
    };
    // No image found for any name: no sizes and no error either.
    ASSERT_TRUE(
        columnar::write_parquet(ground_truth({"missing", "art.webp"}), file("unfound.parquet").string()));
    // Neither name has a readable image, so loading still succeeds and the sizes stay null.
    const auto unfound = load_ground_truth_frame(file("unfound.parquet"), images());
    ASSERT_TRUE(unfound) << unfound.error().format_chain();
    EXPECT_EQ(sizes_by_name(*unfound).at("missing"), std::nullopt);
    for (const Case& c : cases) {
        // The same file is rewritten for each case.
        const fs::path gt = file("case.parquet");
        ASSERT_TRUE(columnar::write_parquet(ground_truth(names, c.size_column), gt.string()));
        const auto table =
            load_ground_truth_frame(gt, c.with_images ? std::optional(images()) : std::nullopt);
        ASSERT_TRUE(table) << c.what << ": " << table.error().format_chain();
        const auto sizes = sizes_by_name(*table);
        EXPECT_EQ(sizes.at("plain"), c.expected[0]) << c.what;
        EXPECT_EQ(sizes.at("exact.png"), c.expected[1]) << c.what;
    }
}

TEST_F(ImageSizes, ReaderErrorsCarryTheGroundTruthContext) {
    struct Case {
        fs::path path;
        std::vector<std::string> chain_start;
    };
    const fs::path feather = file("gt.feather");
    {
        std::FILE* f = std::fopen(feather.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    const Case cases[] = {
        {file("absent.parquet"),
         {"Failed to load ground-truth file: " + file("absent.parquet").string(),
          "failed to open " + file("absent.parquet").string()}},
        {feather,
         {"Failed to load ground-truth file: " + feather.string(),
          "unsupported Velmora file extension: .feather"}},
    };
    for (const Case& c : cases) {
        const auto table = load_ground_truth_frame(c.path, images());
        ASSERT_FALSE(table);
        const auto& chain = table.error().chain();
        // Only the leading entries of the chain are fixed. Deeper causes may follow them.
        ASSERT_GE(chain.size(), c.chain_start.size());
        EXPECT_EQ(std::vector(chain.begin(), chain.begin() + static_cast<long>(c.chain_start.size())),
                  c.chain_start);
    }
    // Without sizes, the image lookup needs the names.
    Table nameless = ground_truth({"plain"});
    // The first column is name. Removing it leaves no size and no names for the image lookup.
    nameless.columns().erase(nameless.columns().begin());
    ASSERT_TRUE(columnar::write_parquet(nameless, file("nameless.parquet").string()));
    const auto table = load_ground_truth_frame(file("nameless.parquet"), images());
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().display(), "Ground truth has no 'name' column to derive size from images");
}

// ---- predictions timing -------------------------------------------------------------------------

// One row per entry of `rows`: image name and capture/inference values (preprocess always null).
struct TimingRow {
    std::string name;
    std::optional<double> capture_ms;
    std::optional<double> inference_ms;
};

// Each row gets a 64 by 48 size. With timing false both timing columns are left out, and a null
// timing cell stays null.
fs::path write_predictions(const fs::path& path, const std::vector<TimingRow>& rows, bool timing = true) {
    std::vector<std::string> names;
    Cells capture, inference;
    for (const auto& r : rows) {
        names.push_back(r.name);
        capture.push_back(r.capture_ms);
        inference.push_back(r.inference_ms);
    }
    Table table = ground_truth(
        names, std::vector<std::optional<std::vector<double>>>(rows.size(), std::vector<double>{64, 48}));
    if (timing) {
        EXPECT_TRUE(table.with_column(Column::from<double>("capture_ms", TypeId::Float64, capture)));
        EXPECT_TRUE(table.with_column(Column::from<double>("inference_ms", TypeId::Float64, inference)));
    }
    EXPECT_TRUE(columnar::write_parquet(table, path.string()));
    return path;
}

TEST(PredictionsTiming, WarmUpImagesLeftOutAbove14) {
    // 14 and 15 images straddle the limit. With 15 images, images 0 to 4 are dropped as warm-up.
    // With 14, every image is kept.
    for (const std::size_t images : {14u, 15u}) {
        std::vector<TimingRow> rows;
        std::vector<double> capture, inference;
        for (std::size_t i = 0; i < images; ++i) {
            const std::string name = "img" + std::to_string(i);
            const double v = static_cast<double>(i);
            // A second row of the image: its values count only where the first row has none.
            rows.push_back({name, std::nullopt, i == 7 ? std::nullopt : std::optional(100 + v)});
            rows.push_back({name, v, 200 + v});
            const bool kept = images <= 14 || i >= 5;
            if (kept) capture.push_back(v);
            if (kept && i != 7) inference.push_back(100 + v);
            if (kept && i == 7) inference.push_back(200 + v);
        }
        // The process id in the file name keeps concurrent test runs from sharing the file.
        const fs::path path =
            fs::temp_directory_path() / ("timing_" + std::to_string(::getpid()) + ".parquet");
        const auto series = load_predictions_frame(write_predictions(path, rows));
        fs::remove(path);
        ASSERT_TRUE(series) << series.error().format_chain();
        // The expected series come in column order, capture first and then inference.
        const std::vector<StageTimingSeries> expected = {{"capture_ms", capture},
                                                         {"inference_ms", inference}};
        EXPECT_EQ(*series, expected) << images << " images";
    }
}

TEST(PredictionsTiming, NoTimingColumnsGiveNoSeries) {
    const fs::path path =
        fs::temp_directory_path() / ("no_timing_" + std::to_string(::getpid()) + ".parquet");
    // Timing columns are left out here, so the load succeeds with an empty list.
    const auto series = load_predictions_frame(write_predictions(path, {{"a", 1, 2}, {"b", 3, 4}}, false));
    fs::remove(path);
    ASSERT_TRUE(series) << series.error().format_chain();
    EXPECT_TRUE(series->empty());

    // A missing file is an error, and its message names the path as given.
    const auto missing = load_predictions_frame("absent.parquet");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "reading predictions parquet for charts: absent.parquet");
}

}  // namespace
}  // namespace velmora::validation
