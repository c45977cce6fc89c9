/*
 * Exercises the dataset side of the metrics: building the category table from label_index and
 * label columns and resolving categories, decoding PNG and polygon masks, grouping ground-truth
 * rows by image, and evaluating prediction rows against ground truth, including deployment counts,
 * stage timing, tiled timing and image-set name checks. PNGs are encoded in memory with libpng by
 * write_png and wrapped into a PendingObject by with_png. pixels_of expands the decoded RLE back
 * into a 0/1 pixel list for comparison. FrameSample rows come from row, and two_classes gives the
 * cat/dog table shared by the grouping and evaluation tests.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "velmora/metrics/dataset/categories.hpp"
#include "velmora/metrics/dataset/evaluate.hpp"
#include "velmora/metrics/dataset/ground_truth.hpp"
#include "velmora/metrics/dataset/samples.hpp"

namespace velmora::metrics {
namespace {

using OptIndex = std::optional<std::uint64_t>;
using OptName = std::optional<std::string>;

// Categories come out sorted by label_index with id = index + 1, so index 4 gives id 5 and the gap
// at index 3 leaves id 4 unused. A null label becomes class_N from its index, and both by_name and
// by_index map to positions in the categories vector, not to ids.
TEST(Categories, OrderNamesAndMaps) {
    // Index 1 is seen with the labels car, auto, auto and car and ends up named car. The null
    // index pairs with ghost, and the null label pairs with index 4.
    const std::vector<OptIndex> idx{5, 2, 0, 1, 1, 1, 1, 4, std::nullopt, 7, 9};
    const std::vector<OptName> lab{"bird", "dog", "cat", "car", "auto", "auto", "car", std::nullopt, "ghost", "person", "person"};
    const auto t = build_categories(idx, lab);
    ASSERT_TRUE(t);
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"cat", 1}, {"car", 2}, {"dog", 3}, {"class_4", 5}, {"bird", 6}, {"person", 8}, {"person", 10}};
    ASSERT_EQ(t->categories.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t->categories[i].name, expected[i].first);
        EXPECT_EQ(t->categories[i].id, expected[i].second);
    }
    // Position 5 holds index 7's person, not index 9's.
    EXPECT_EQ(t->by_name.at("person"), 5u);  // the lower index keeps a shared name
    EXPECT_FALSE(t->by_name.contains("ghost"));  // rows without label_index contribute nothing
    // by_index maps label_index 5 (bird) to its position 4; the seven distinct non-null indices
    // give seven entries.
    EXPECT_EQ(t->by_index.at(5), 4u);
    EXPECT_EQ(t->by_index.size(), 7u);

    // Rows exist but every label_index is null, which gives the same error as having no rows at
    // all.
    EXPECT_EQ(build_categories(std::vector<OptIndex>{std::nullopt}, std::vector<OptName>{"a"}).error().display(),
              "GT produced no categories (no non-null label_index rows)");
    EXPECT_EQ(build_categories({}, {}).error().display(), "GT produced no categories (no non-null label_index rows)");
    // Column lengths are checked first: one index against zero labels fails before any category is
    // built.
    EXPECT_EQ(build_categories(std::vector<OptIndex>{1}, {}).error().display(), "label_index/label column length mismatch");

    // Resolution: the name first, then the index.
    EXPECT_EQ(resolve_category_index(*t, 7, "dog"), 2u);
    // zebra is not a known name, so index 7 decides and gives position 5; in the next check index
    // 3 is absent from the table, so nothing resolves.
    EXPECT_EQ(resolve_category_index(*t, 7, "zebra"), 5u);
    EXPECT_EQ(resolve_category_index(*t, 3, "zebra"), std::nullopt);
    EXPECT_EQ(resolve_category_index(*t, std::nullopt, std::nullopt), std::nullopt);
}

// A PNG in memory through libpng's writer.
std::vector<std::uint8_t> write_png(std::uint32_t w, std::uint32_t h, int color, int depth,
                                    const std::vector<std::uint8_t>& rows_bytes, bool trns = false) {
    // Encodes rows_bytes as a non-interlaced PNG. rows_bytes must hold h equal rows already packed
    // for the given depth and colour type, since each row is taken as size / h bytes.
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The captureless lambda converts to libpng's C write callback and appends each chunk to out,
    // which it reaches through the io pointer; no flush callback is given.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette images get two entries, 0 black and 1 white, so index 1 reads as foreground once
    // expanded.
    if (color == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
        png_set_PLTE(png, info, palette, 2);
    }
    // Only grey images get a tRNS chunk, marking grey 0 as transparent, so the decoder meets a
    // transparency entry that it has to disregard.
    if (trns && color == PNG_COLOR_TYPE_GRAY) {
        png_color_16 t{};
        t.gray = 0;
        png_set_tRNS(png, info, nullptr, 0, &t);
    }
    png_write_info(png, info);
    // A 2 x 2 8-bit grey image passes 4 bytes, so each row is 2 bytes; the 16-bit one passes 8
    // bytes, giving 4 per row.
    const std::size_t rowbytes = rows_bytes.size() / h;
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rows_bytes.data() + y * rowbytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Counts alternate between runs starting with background, so counts {1, 2, 1} give {0, 1, 1, 0}.
// std::get throws if the mask holds a polygon instead of an RLE.
std::vector<std::uint8_t> pixels_of(const EvalMask& m) {
    const Rle& r = std::get<Rle>(m);
    std::vector<std::uint8_t> px;
    bool fg = false;
    for (auto c : r.counts) {
        px.insert(px.end(), c, fg ? 1 : 0);
        fg = !fg;
    }
    return px;
}

// mask_origin keeps the unclipped top-left corner, while bbox clamps that corner at 0 and keeps a
// 1 x 1 size.
PendingObject with_png(std::vector<std::uint8_t> png, double x = 0, double y = 0) {
    PendingObject o;
    o.png = std::move(png);
    o.mask_origin = {x, y};
    o.bbox = {std::max(0.0, x), std::max(0.0, y), 1, 1};
    return o;
}

// Each 2 x 2 image is given row-major and compared column-major, so row-major {a, b, c, d} becomes
// {a, c, b, d}. A pixel is foreground when the top bit of its 8-bit grey value is set, so 127 is
// background and 128 is foreground.
TEST(PngMask, FormatsNormaliseToGreyWithTheTopBit) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
        std::vector<std::uint8_t> column_major;  // 2 x 2 image
    };
    // For grey 16 the samples 0x7fff, 0x8000, 0xff00 and 0x00ff have the high bytes 0x7f, 0x80,
    // 0xff and 0x00, which give 0, 1, 1, 0. For grey 1 the bytes 0x40 and 0x80 unpack to the rows
    // 0 1 and 1 0.
    const Case cases[] = {
        {"grey 8", write_png(2, 2, PNG_COLOR_TYPE_GRAY, 8, {127, 128, 255, 0}), {0, 1, 1, 0}},
        {"grey 16 keeps the high byte", write_png(2, 2, PNG_COLOR_TYPE_GRAY, 16, {0x7f, 0xff, 0x80, 0x00, 0xff, 0, 0, 0xff}), {0, 1, 1, 0}},
        {"grey 1 expands to 0 / 255", write_png(2, 2, PNG_COLOR_TYPE_GRAY, 1, {0x40, 0x80}), {0, 1, 1, 0}},
        {"grey + tRNS ignores alpha", write_png(2, 2, PNG_COLOR_TYPE_GRAY, 8, {0, 200, 255, 0}, true), {0, 1, 1, 0}},
        {"RGB luma: red is background, green foreground",
         write_png(2, 2, PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0}), {0, 1, 1, 0}},
        {"RGBA ignores alpha", write_png(2, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, {0, 0, 0, 255, 255, 255, 255, 0, 200, 200, 200, 0, 0, 0, 0, 0}), {0, 1, 1, 0}},
        {"palette expands", write_png(2, 2, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 1, 0}), {0, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each image is decoded into a frame of its own 2 x 2 size with the origin at 0, 0, so the
        // mask covers the whole frame.
        const auto m = decode_png_mask(with_png(c.png), 2, 2);
        ASSERT_TRUE(m) << m.error().format_chain();
        // The first check is on the decode result; this one checks that a mask was produced at
        // all.
        ASSERT_TRUE(*m);
        EXPECT_EQ(pixels_of(**m), c.column_major);
    }
}

// The crop is pasted into a 640 x 480 frame at its origin rounded half to even, then clipped. At
// 635.5, 2.5 the corner becomes 636, 2, which leaves columns 636 to 639 and rows 2 to 11, so 4 x
// 10 = 40 pixels. At -3, -2 the columns 0 to 6 and rows 0 to 7 remain, so 7 x 8 = 56 pixels.
TEST(PngMask, CropsArePlacedAtTheUnclippedCorner) {
    // A 10 x 10 all-foreground crop.
    const auto square = write_png(10, 10, PNG_COLOR_TYPE_GRAY, 8, std::vector<std::uint8_t>(100, 255));
    struct Case {
        double x, y;
        std::uint64_t area;
        Box box;
    };
    // At -10.4 the corner rounds to -10, so the ten columns end at -1 and none of them lands
    // inside the frame.
    const Case cases[] = {
        {635.5, 2.5, 40, {636, 2, 4, 10}},  // halves to even; clipped at the right edge
        {700, 0, 0, {0, 0, 0, 0}},          // wholly right of the image: all background
        {-3.0, -2.0, 56, {0, 0, 7, 8}},     // past the left and top edges: the outside part is dropped
        {-10.4, 5, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        const auto m = decode_png_mask(with_png(square, c.x, c.y), 640, 480);
        ASSERT_TRUE(m);
        const Rle& r = std::get<Rle>(**m);
        // The RLE spans the full frame width even when the whole crop is clipped away.
        EXPECT_EQ(r.width, 640u);
        EXPECT_EQ(rle_area(r), c.area);
        // An empty mask reports the zero box.
        EXPECT_EQ(rle_bbox(r), c.box);
    }
}

TEST(PngMask, ErrorsAndOtherSources) {
    auto png = write_png(2, 2, PNG_COLOR_TYPE_GRAY, 8, {0, 0, 0, 0});
    // Three bytes cannot hold the PNG signature.
    const auto bad_sig = decode_png_mask(with_png({1, 2, 3}), 2, 2);
    EXPECT_EQ(bad_sig.error().display(), "PNG mask: invalid header");
    auto cut = png;
    cut.resize(40);
    // Forty bytes keep the signature but end the stream early. The error still reads as an invalid
    // header and carries a chain of two entries.
    const auto truncated = decode_png_mask(with_png(cut), 2, 2);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().display(), "PNG mask: invalid header");
    EXPECT_EQ(truncated.error().chain().size(), 2u);
    auto corrupt = png;
    ASSERT_GT(corrupt.size(), 40u);
    corrupt.at(corrupt.size() - 20) ^= 0xff;  // inside the image data
    const auto broken = decode_png_mask(with_png(corrupt), 2, 2);
    ASSERT_FALSE(broken);
    // A flipped data byte gets past the header read and fails later, so it gives the decode error
    // rather than the header one.
    EXPECT_EQ(broken.error().display(), "PNG mask: decode failed");

    PendingObject poly;
    poly.png = std::vector<std::uint8_t>{};  // empty bytes fall through to the polygon
    poly.polygon = std::vector<std::vector<double>>{{0, 0, 2, 0, 2, 2}};
    // The polygon is passed on as a Polygon mask rather than rasterised.
    const auto p = decode_png_mask(poly, 4, 4);
    ASSERT_TRUE(p && *p);
    EXPECT_TRUE(std::holds_alternative<Polygon>(**p));
    // With neither PNG bytes nor a polygon, the decode succeeds but yields no mask.
    EXPECT_FALSE(*decode_png_mask(PendingObject{}, 4, 4));
}

// box is the normalised centre x, centre y, width and height, and size gives the image width and
// height in pixels that convert it.
FrameSample row(std::string name, std::optional<std::uint64_t> label_index, std::optional<std::array<double, 4>> box,
                std::optional<std::array<std::uint32_t, 2>> size) {
    FrameSample s;
    s.name = std::move(name);
    s.label_index = label_index;
    s.box2d = box;
    s.size = size;
    return s;
}

// cat is at index 0 and dog at index 1, so their positions are 0 and 1 and their ids 1 and 2.
CategoryTable two_classes() {
    return *build_categories(std::vector<OptIndex>{0, 1}, std::vector<OptName>{"cat", "dog"});
}

// Box 0.5, 0.5, 0.5, 0.5 on 640 x 480 gives the top-left corner (0.5 - 0.25) * 640 = 160 and 120,
// with size 320 x 240. On the second row's 320 x 240 it gives 80, 60 and 160 x 120.
TEST(GroundTruthIndex, RowRules) {
    const std::array<double, 4> box{0.5, 0.5, 0.5, 0.5};
    std::vector<FrameSample> rows{
        row("a", 0, box, std::array<std::uint32_t, 2>{640, 480}),
        row("a", 1, box, std::array<std::uint32_t, 2>{320, 240}),  // later size: image keeps 640 x 480
        row("b", 0, std::nullopt, std::array<std::uint32_t, 2>{100, 100}),  // registered without truths
        row("c", 0, box, std::nullopt),                                     // counted, not registered
        row("d", std::nullopt, std::nullopt, std::nullopt),                 // nothing
        row("e", 9, box, std::array<std::uint32_t, 2>{10, 10}),            // unresolved, registered
    };
    // Only the second truth is crowd. The first row is moved to the train group so that filtering
    // on val changes which row sets a's size.
    rows[1].iscrowd = true;
    for (auto& r : rows) r.group = "val";
    rows[0].group = "train";
    const auto categories = two_classes();

    // Without filtering every row counts. c has a box but no size, so it only adds to
    // gt_missing_size. d has no label_index and adds nothing. e keeps its image although label 9
    // does not resolve.
    const auto all = group_truths_by_image(rows, false, categories, "val");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->names, (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_EQ(all->gt_missing_size, 1u);
    EXPECT_EQ(all->unresolved_categories, 1u);
    const auto& a = all->images.at("a");
    EXPECT_EQ(a.width, 640u);
    ASSERT_EQ(a.truths.size(), 2u);
    EXPECT_EQ(a.truths[0].bbox, (Box{160, 120, 320, 240}));
    EXPECT_EQ(a.truths[1].bbox, (Box{80, 60, 160, 120}));  // converted with its own row's size
    EXPECT_FALSE(a.truths[0].crowd);
    EXPECT_TRUE(a.truths[1].crowd);  // iscrowd is read where the table has it
    EXPECT_TRUE(all->images.at("b").truths.empty());

    // Filtering on val drops a's train row, so a's first remaining row is the 320 x 240 one.
    const auto val = group_truths_by_image(rows, true, categories, "val");
    ASSERT_TRUE(val);
    EXPECT_EQ(val->names, (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_EQ(val->images.at("a").width, 320u);  // the train row was filtered out
    rows[2].group.reset();                     // a null group is dropped when filtering
    EXPECT_EQ(group_truths_by_image(rows, true, categories, "val")->names, (std::vector<std::string>{"a", "e"}));

    // Mask bytes are decoded while grouping, and one bad PNG fails the whole grouping, not just
    // its own row.
    rows[0].mask = std::vector<std::uint8_t>{9, 9, 9};
    const auto bad = group_truths_by_image(rows, false, categories, "val");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "PNG mask: invalid header");
}

// Each of the three 100 x 100 ground-truth images holds one box. The predictions cover B and A, an
// image Z that ground truth lacks, a row without a box and an unresolved label_index 5.
TEST(TableEvaluation, ImageOrderCountersAndScores) {
    const auto categories = two_classes();
    const std::array<std::uint32_t, 2> size{100, 100};
    const std::array<double, 4> box{0.5, 0.5, 0.2, 0.2};
    std::vector<FrameSample> gt{row("A", 0, box, size), row("B", 1, box, size), row("C", 0, box, size)};
    std::vector<FrameSample> preds{row("B", 1, box, std::array<std::uint32_t, 2>{50, 50}), row("A", 0, box, std::nullopt),
                                   row("Z", 0, box, size), row("Z", 0, std::nullopt, size), row("A", 5, box, size)};
    preds[0].confidence = 0.25;  // A's detection keeps a null confidence: score 1.0
    preds[0].capture_ms = 2.0;
    preds[0].preprocess_ms = 5.0;
    preds[1].capture_ms = 7.0;
    preds[1].preprocess_ms = 5.0;
    TableEvaluationOptions options;
    // Deployment reports are made at the score thresholds 0.1 and 0.5, in that order, so
    // reports[0] is the 0.1 one and reports[1] the 0.5 one.
    options.deployment = DeploymentSettings{{0.1, 0.5}, 0.5, true};
    const auto r = evaluate_samples(categories, gt, preds, false, "", false, options);
    ASSERT_TRUE(r) << r.error().format_chain();
    EXPECT_EQ(r->predictions_missing_gt_image, 1u);  // Z with a box; Z without a box adds nothing
    EXPECT_EQ(r->unresolved_categories, 1u);         // label_index 5
    // Z is not a ground-truth image, so only A, B and C are counted. With C's cat missed, cat
    // recall is 1/2 and dog recall is 1, which averages to 0.75.
    EXPECT_EQ(r->results.image_count, 3u);
    // Both predicted boxes are converted with the ground-truth size and match exactly.
    EXPECT_DOUBLE_EQ(r->results.detection.summary.AR100, (0.5 + 1.0) / 2);  // C's cat is missed
    // Images are evaluated as B, A (prediction images in first-seen order), then C.
    const auto& matches = r->results.deployment->reports[0].matches;
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].image_index, 0u);
    EXPECT_EQ(matches[0].true_class, 1u);
    EXPECT_EQ(matches[1].image_index, 1u);
    EXPECT_EQ(matches[1].score, 1.0);
    EXPECT_EQ(matches[2].image_index, 2u);
    EXPECT_FALSE(matches[2].predicted_class);
    ASSERT_TRUE(r->results.deployment);
    EXPECT_EQ(r->results.deployment->reports.size(), 2u);
    // B's score 0.25 is below the 0.5 threshold; A's null score counts as 1.0.
    EXPECT_EQ(r->results.deployment->reports[1].totals.tp, 1u);
    EXPECT_EQ(r->results.deployment->reports[0].totals.tp, 2u);
    // Stage timing: the summary of one record per prediction row, in row order; none ran tiled.
    std::vector<StageTimingRecord> records;
    // One record is made per prediction row, including Z and the unresolved row, and the
    // evaluator's summary must equal the summary of all of them.
    for (const auto& p : preds) records.push_back(stage_timing_record(p));
    const auto expected = summarize_stage_timing(records, nullptr, nullptr);
    EXPECT_EQ(r->stage_timing.frame_count, expected.frame_count);
    EXPECT_EQ(r->stage_timing.stage_latency.size(), expected.stage_latency.size());
    EXPECT_EQ(r->stage_timing.bottleneck_stage, expected.bottleneck_stage);
    EXPECT_FALSE(r->results.sahi);
    // Stage records: preprocess minus capture, clamped at 0; a row without capture has no capture entry.
    const auto first = stage_timing_record(preds[0]);
    EXPECT_EQ(first.stages[0], (std::pair<std::string, std::optional<double>>{"capture", 2.0}));
    EXPECT_EQ(first.stages[1].second, 3.0);
    EXPECT_EQ(stage_timing_record(preds[1]).stages[1].second, 0.0);
    // The third row has no capture time and yields three stage entries.
    EXPECT_EQ(stage_timing_record(preds[2]).stages.size(), 3u);
    EXPECT_EQ(tile_timing_record(preds[0]).preprocess_ms, 3.0);

    // Tiled images: the first row of each prediction image is its tile timing; `sahi` summarises them.
    preds[0].sahi_tiles = 4;
    preds[0].sahi_e2e_ms = 40.0;
    preds[0].sahi_overlap = 0.25f;
    preds[2].sahi_tiles = 2;
    preds[2].sahi_e2e_ms = 20.0;
    preds[3].sahi_tiles = 8;  // Z's second row: not its first, so not counted
    const auto tiled = evaluate_samples(categories, gt, preds, false, "", false, options);
    ASSERT_TRUE(tiled);
    ASSERT_TRUE(tiled->results.sahi);
    EXPECT_EQ(tiled->results.sahi->image_count, 2u);
    EXPECT_EQ(tiled->results.sahi->tiles_per_image.mean, 3.0);
    EXPECT_EQ(tiled->results.sahi->e2e_ms.max, 40.0);
    EXPECT_EQ(tiled->results.sahi->overlap, 0.25f);
}

// File stems are compared. frame.jpg and frame.png share frame, and dup.jpeg and dup.jpg share
// dup, so four of the five paths collide while solo.png stands alone.
TEST(TableEvaluation, RefusesAnImageSetWhoseNamesCollide) {
    const auto categories = two_classes();
    const std::array<std::uint32_t, 2> size{100, 100};
    const std::array<double, 4> box{0.5, 0.5, 0.2, 0.2};
    // cam1/frame.jpg and cam2/frame.png both give rows named "frame": their rows cannot be told apart.
    const std::vector<FrameSample> gt{row("frame", 0, box, size), row("frame", 1, box, size), row("solo", 0, box, size)};
    const std::vector<FrameSample> preds{row("frame", 0, box, size), row("solo", 0, box, size)};
    TableEvaluationOptions options;
    options.image_set = {"set/cam1/frame.jpg", "set/cam2/frame.png", "set/dup.jpeg", "set/dup.jpg", "set/solo.png"};
    const auto refused = evaluate_samples(categories, gt, preds, false, "", false, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Failed to evaluate accuracy over an ambiguous image set: 4 images share a file stem with another image "
              "(set/cam1/frame.jpg, set/cam2/frame.png, set/dup.jpeg, set/dup.jpg); give each image a file name of "
              "its own");
    EXPECT_EQ(refused.error().root_cause(),
              "images share a file stem, so their predictions cannot be paired with ground truth by image name");
    // The specific error is attached to the outer one and carries the AmbiguousImageNames kind.
    ASSERT_NE(refused.error().attached<Error>(), nullptr);
    EXPECT_EQ(refused.error().attached<Error>()->kind(), Error::Kind::AmbiguousImageNames);

    // Names of their own ("frame.png.jpg" is named "frame.png"), or no set given: evaluated.
    options.image_set = {"set/cam1/frame.jpg", "set/solo.png", "set/frame.png.jpg"};
    EXPECT_TRUE(evaluate_samples(categories, gt, preds, false, "", false, options));
    options.image_set.clear();
    EXPECT_TRUE(evaluate_samples(categories, gt, preds, false, "", false, options));

    // A long list is cut after the first eight paths; the count stays whole.
    std::vector<std::filesystem::path> many;
    // Each i gives a/i.jpg and b/i.png with the same stem, so all twelve paths collide. Because
    // they are pushed in pairs, the eighth path listed is b/3.png, just before the ellipsis.
    for (int i = 0; i < 6; ++i) {
        many.push_back("a/" + std::to_string(i) + ".jpg");
        many.push_back("b/" + std::to_string(i) + ".png");
    }
    const auto collisions = find_image_name_collisions(many);
    EXPECT_EQ(collisions.count, 12u);
    EXPECT_EQ(collisions.first.size(), 8u);
    const auto cut = check_image_set(many);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().display().find(": 12 images share a file stem with another image (a/0.jpg, b/0.png, "),
              std::string::npos);
    EXPECT_NE(cut.error().display().find("b/3.png, \u2026); give each image"), std::string::npos) << cut.error().display();
}

}  // namespace
}  // namespace velmora::metrics
