/*
 * Checks the run-length mask routines and the box and value helpers around them. Masks are encoded
 * as counts of alternating background and foreground runs, taken down the columns of the canvas.
 * Covered here are encoding, placing a row-major crop into a canvas, polygon rasterisation,
 * merging, area and bounding boxes. Also covered are IoU matrices with the crowd rule, the
 * conversion of normalized boxes to clipped pixel boxes, and the polygon and grey-pixel helpers.
 */
#include "velmora/metrics/rle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "velmora/metrics/selection.hpp"
#include "velmora/metrics/values.hpp"

namespace velmora::metrics {
namespace {

using Counts = std::vector<std::uint32_t>;

TEST(Rle, EncodeAndCrop) {
    // Counts start with a background run, so a mask whose first pixel is set begins with a zero
    // run: {1, 1, 0, 0} gives {0, 2, 2}.
    EXPECT_EQ(rle_encode(std::vector<std::uint8_t>{1, 1, 0, 0}, 2, 2)->counts, (Counts{0, 2, 2}));
    EXPECT_EQ(rle_encode(std::vector<std::uint8_t>{0, 0, 0, 0}, 2, 2)->counts, (Counts{4}));
    // An empty 0×0 mask still yields one zero-length background run.
    EXPECT_EQ(rle_encode({}, 0, 0)->counts, (Counts{0}));
    EXPECT_EQ(rle_encode(std::vector<std::uint8_t>{1}, 2, 2).error(), Error::Kind::MaskLengthMismatch);

    const std::vector<std::uint8_t> two{1, 1};
    // The crop is 2 wide and 1 tall, placed at x 1, y 0 of a 2-row, 3-column canvas. Column 0 is
    // empty and columns 1 and 2 each have their top pixel set. That gives 0 0 1 0 1 0 down the
    // columns, so the runs are {2, 1, 1, 1, 1}.
    EXPECT_EQ(rle_crop(two, 2, 1, 1, 0, 2, 3)->counts, (Counts{2, 1, 1, 1, 1}));
    struct Case {
        std::uint32_t cw, ch, x, y;
        std::size_t bytes;
        std::optional<Error::Kind> error;
    };
    // Each crop of ones is placed on a 3×3 canvas, and on success its area equals its byte count.
    const Case cases[] = {
        {2, 2, 1, 1, 4, std::nullopt},                      // touches right and bottom edges exactly
        {2, 2, 2, 1, 4, Error::Kind::CropExceedsCanvas},   // one column too far
        {2, 2, 1, 2, 4, Error::Kind::CropExceedsCanvas},   // one row too far
        {2, 2, 0xFFFFFFFFu, 0, 4, Error::Kind::CropExceedsCanvas},  // x + width overflows 32 bits
        {2, 2, 0, 0, 3, Error::Kind::CropLengthMismatch},  // length checked first
        {2, 2, 9, 9, 3, Error::Kind::CropLengthMismatch},
        {0, 3, 1, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << "@" << c.x << "," << c.y);
        const std::vector<std::uint8_t> bytes(c.bytes, 1);
        const auto r = rle_crop(bytes, c.cw, c.ch, c.x, c.y, 3, 3);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(rle_area(*r), c.bytes);
        }
    }
    // An empty crop on a 3×3 canvas gives one run of 9 background pixels.
    EXPECT_EQ(rle_crop({}, 0, 0, 0, 0, 3, 3)->counts, (Counts{9}));
    // The canvas size is checked even when the crop is empty.
    EXPECT_EQ(rle_crop({}, 0, 0, 0, 0, 65536, 65536).error(), Error::Kind::CanvasTooLarge);
}

TEST(Rle, CropEqualsEncodingOfTheFullCanvas) {
    // A fixed seed keeps the 200 random cases repeatable. Crops may be zero wide or tall, and x
    // and y are drawn so the crop always fits.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 200; ++iter) {
        const std::uint32_t H = 1 + rng() % 9, W = 1 + rng() % 9;
        const std::uint32_t cw = rng() % (W + 1), ch = rng() % (H + 1);
        const std::uint32_t x = rng() % (W - cw + 1), y = rng() % (H - ch + 1);
        std::vector<std::uint8_t> crop(cw * ch);
        // Zeros are mixed with arbitrary byte values, and both paths must treat each value the
        // same way.
        for (auto& b : crop) b = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng() % 256);
        std::vector<std::uint8_t> canvas(H * W, 0);
        for (std::uint32_t cy = 0; cy < ch; ++cy) {
            // The canvas is indexed column × H + row while the crop is row-major, which is the
            // reordering rle_crop must match.
            for (std::uint32_t cx = 0; cx < cw; ++cx) canvas[(x + cx) * H + (y + cy)] = crop[cy * cw + cx];
        }
        const auto a = rle_crop(crop, cw, ch, x, y, H, W);
        const auto b = rle_encode(canvas, H, W);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->counts, b->counts);
    }
}

TEST(Rle, PolygonRasterisation) {
    struct Case {
        std::vector<double> xy;
        Counts counts;
    };
    // On a 4×4 canvas the square from 0 to 2 covers the top two pixels of columns 0 and 1, giving
    // {0, 2, 2, 2, 10}. Shifted by half a pixel, it covers rows and columns 1–2 instead, giving
    // {5, 2, 2, 2, 5}.
    const Case cases[] = {
        {{0, 0, 2, 0, 2, 2, 0, 2}, {0, 2, 2, 2, 10}},
        {{0.5, 0.5, 2.5, 0.5, 2.5, 2.5, 0.5, 2.5}, {5, 2, 2, 2, 5}},
        {{1, 1, 3, 1, 2, 3}, {5, 1, 3, 1, 6}},
        {{1.0}, {16}},                            // fewer than two coordinates
        {{10, 10, 12, 10, 12, 12, 10, 12}, {16}},  // wholly outside
        {{-5, -5, -1, -5, -1, -1}, {16}},
    };
    for (const auto& c : cases) {
        const auto r = rle_from_polygon(c.xy, 4, 4);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->counts, c.counts) << testing::PrintToString(c.xy);
        EXPECT_EQ(r->height, 4u);
    }
}

TEST(Rle, MergeAreaAndBbox) {
    const Rle a{{0, 1, 3}, 2, 2};  // pixel 0
    const Rle b{{0, 2, 2}, 2, 2};  // pixels 0, 1
    const Rle c{{3, 1}, 2, 2};     // pixel 3
    const Rle ab_c[] = {a, b, c};
    // The union covers pixels 0, 1 and 3, so the runs are 0, 2, 1, 1, with no trailing background
    // run.
    EXPECT_EQ(rle_merge(ab_c)->counts, (Counts{0, 2, 1, 1}));  // leading 0 kept
    EXPECT_EQ(rle_merge(std::span<const Rle>(&c, 1))->counts, c.counts);
    EXPECT_EQ(rle_merge({}).error(), Error::Kind::MergeOfZero);
    const Rle other{{6}, 2, 3};
    const Rle mismatched[] = {a, other};
    EXPECT_EQ(rle_merge(mismatched).error(), Error::Kind::MergeDimensionMismatch);
    // Area sums the odd-indexed (foreground) runs: 2 + 4 = 6.
    EXPECT_EQ(rle_area(Rle{{1, 2, 3, 4}, 10, 1}), 6u);

    struct BoxCase {
        Rle mask;
        Box box;
    };
    // Boxes are x, y, width, height, with width counting columns, so the full 2-row, 3-column mask
    // gives {0, 0, 3, 2}. Empty masks and masks of zero height give a zero box. The run over
    // pixels 3 and 4 ends column 0 and starts column 1.
    const BoxCase boxes[] = {
        {{{16}, 4, 4}, {0, 0, 0, 0}},
        {{{0, 3}, 0, 3}, {0, 0, 0, 0}},
        {{{0, 6}, 2, 3}, {0, 0, 3, 2}},
        {{{3, 2, 11}, 4, 4}, {0, 0, 2, 4}},  // a two-pixel run crossing a column spans the full height
        {{{5, 3, 8}, 4, 4}, {1, 1, 1, 3}},   // trailing background not looked at
    };
    std::vector<Rle> masks;
    for (const auto& bc : boxes) {
        EXPECT_EQ(rle_bbox(bc.mask), bc.box);
        masks.push_back(bc.mask);
    }
    // rle_to_bbox must give, for each mask in turn, the same box as rle_bbox.
    const auto listed = rle_to_bbox(masks);
    for (std::size_t i = 0; i < masks.size(); ++i) EXPECT_EQ(listed[i], boxes[i].box);
}

TEST(Rle, TruthMaskConversion) {
    // A mask whose dimensions differ from the requested canvas, a polygon with no rings and a crop
    // placed past the edge each fail with their own kind.
    EXPECT_EQ(truth_mask_to_rle(EvalMask{Rle{{6}, 2, 3}}, 3, 2).error(), Error::Kind::MaskSizeMismatch);
    EXPECT_EQ(truth_mask_to_rle(EvalMask{Polygon{}}, 4, 4).error(), Error::Kind::PolygonNoRings);
    EXPECT_EQ(truth_mask_to_rle(EvalMask{Crop{2, 2, 3, 3, {1, 1, 1, 1}}}, 4, 4).error(), Error::Kind::CropExceedsCanvas);
    // Two disjoint squares of one polygon mask are united.
    const Polygon two{{{0, 0, 2, 0, 2, 2, 0, 2}, {2, 2, 4, 2, 4, 4, 2, 4}}};
    // The two 2×2 squares meet only at a corner, so the area is 4 + 4 = 8 and their bounding box
    // covers the whole 4×4 canvas.
    const auto r = truth_mask_to_rle(EvalMask{two}, 4, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(rle_area(*r), 8u);
    EXPECT_EQ(rle_bbox(*r), (Box{0, 0, 4, 4}));
}

TEST(Rle, BoxIouWithCrowdRule) {
    // Boxes are x, y, width, height. Against a crowd truth the score is intersection over the
    // detection's area, so any detection lying inside it scores 1.
    const std::vector<Box> dets{{0, 0, 10, 10}, {10, 0, 5, 5}, {2, 2, 2, 2}, {0, 0, 0, 10}};
    const std::vector<Box> truths{{0, 0, 10, 10}, {0, 0, 20, 20}};
    const std::vector<std::uint8_t> crowd{0, 1};
    const auto m = bbox_iou_matrix(dets, truths, crowd);
    EXPECT_EQ(m.rows, 4u);
    EXPECT_EQ(m.cols, 2u);
    EXPECT_EQ(m.at(0, 0), 1.0);          // identical
    EXPECT_EQ(m.at(1, 0), 0.0);          // touching along an edge
    EXPECT_EQ(m.at(2, 0), 4.0 / 100.0);  // contained
    EXPECT_EQ(m.at(3, 0), 0.0);          // zero width never overlaps
    EXPECT_EQ(m.at(0, 1), 1.0);          // crowd containing the detection: 1 whatever its size
    EXPECT_EQ(m.at(2, 1), 1.0);
    EXPECT_EQ(m.at(1, 1), 1.0);
    // A flag list shorter than the truths: the rest are not crowd.
    EXPECT_EQ(bbox_iou_matrix(dets, truths, {}).at(0, 1), 100.0 / 400.0);
}

TEST(Rle, MaskIou) {
    // a covers the top-left 2×2 block and b is the same block moved one column right. They share 2
    // pixels and their union is 6, hence 2 / 6.
    const auto a = *rle_from_polygon(std::vector<double>{0, 0, 2, 0, 2, 2, 0, 2}, 4, 4);  // 4 px
    const auto b = *rle_from_polygon(std::vector<double>{1, 0, 3, 0, 3, 2, 1, 2}, 4, 4);  // 4 px, 2 shared
    const auto far = *rle_from_polygon(std::vector<double>{3, 3, 4, 3, 4, 4, 3, 4}, 4, 4);
    // A 3×3 mask cannot be compared pixel by pixel with 4×4 ones, so such a pair is marked -1
    // rather than scored.
    const Rle other_size{{0, 4, 5}, 3, 3};
    const std::vector<Rle> dets{a, other_size, far};
    const std::vector<Rle> truths{b, a};
    const std::vector<std::uint8_t> crowd{0, 1};
    const auto m = rle_iou_matrix(dets, truths, crowd);
    EXPECT_DOUBLE_EQ(m.at(0, 0), 2.0 / 6.0);
    EXPECT_EQ(m.at(0, 1), 1.0);     // crowd: intersection over the detection's area
    EXPECT_EQ(m.at(1, 0), -1.0);    // boxes overlap, sizes differ
    EXPECT_EQ(m.at(2, 0), 0.0);     // boxes apart
}

TEST(Rle, BoxToPixelClipsAndRoundsTiesToEven) {
    struct Case {
        std::array<double, 4> box;
        std::uint32_t w, h;
        Box expected;
    };
    // The box is a normalized centre plus width and height. Here 0.9 × 100 = 90 minus half of 40
    // gives a left edge of 70 and a right edge of 110, cut to 100, so the width is 30. The y range
    // 25 ± 5 gives 20 and 10.
    const Case cases[] = {
        {{0.9, 0.5, 0.4, 0.2}, 100, 50, {70, 20, 30, 10}},  // cut at the right edge
        // Past the left and top edges: the outside part is cut off (the box is not shifted).
        {{0.05, 0.05, 0.2, 0.2}, 640, 480, {0, 0, 96, 72}},
        {{-0.5, 0.5, 0.2, 0.2}, 100, 100, {0, 40, 0, 20}},  // wholly left of the image
        {{0.5, 0.5, 3.0, 3.0}, 10, 10, {0, 0, 10, 10}},
    };
    // In the 640 × 480 case the left edge is 32 − 64 = −32, cut to 0 with width 96;
    // box_top_left_px below returns the uncut corner −32, −24.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.box));
        const Box b = box_to_pixel_xywh(c.box, c.w, c.h);
        EXPECT_DOUBLE_EQ(b.x, c.expected.x);
        EXPECT_DOUBLE_EQ(b.y, c.expected.y);
        EXPECT_DOUBLE_EQ(b.w, c.expected.w);
        EXPECT_DOUBLE_EQ(b.h, c.expected.h);
    }
    // Rounding to four decimals sends these halfway values to the even last digit.
    EXPECT_EQ(detail::round4_even(0.00025), 0.0002);
    EXPECT_EQ(detail::round4_even(2.00025), 2.0002);
    // A NaN centre y makes all four outputs NaN.
    const Box n = box_to_pixel_xywh({0.5, std::nan(""), 0.1, 0.1}, 10, 10);
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.w) && std::isnan(n.h));
    const double inf = std::numeric_limits<double>::infinity();
    // An infinite width is cut to the image, giving the full 10 columns.
    EXPECT_EQ(box_to_pixel_xywh({0.5, 0.5, inf, 0.2}, 10, 10), (Box{0, 4, 10, 2}));
    const auto corner = box_top_left_px({0.05, 0.05, 0.2, 0.2}, 640, 480);
    EXPECT_DOUBLE_EQ(corner[0], -32.0);
    EXPECT_DOUBLE_EQ(corner[1], -24.0);
}

TEST(Values, PolygonAndGreyRoutines) {
    // Values at even positions are scaled by the width and those at odd positions by the height;
    // an odd trailing value is treated as an x.
    EXPECT_EQ(scale_polygon_coords(std::vector<double>{0.5, 0.25, 1.0, 1.0, 0.5}, 640, 480),
              (std::vector<double>{320, 120, 640, 480, 320}));
    const std::vector<double> xs{10.0, 0, 0.1, 0, -0.3, 0, -0.05, 0, std::nan(""), 0, 1e300, 0};
    // Every other value is taken, the first of each pair for X. 10 gives 50, 0.1 gives 1, -0.3
    // gives -1, NaN gives 0, and a value too large for int64 saturates at its maximum.
    EXPECT_EQ(upsample_vertex_coords(xs, 0, 6, Axis::X),
              (std::vector<std::int64_t>{50, 1, -1, 0, 0, std::numeric_limits<std::int64_t>::max()}));
    // For Y the second value of each pair is taken.
    EXPECT_EQ(upsample_vertex_coords(std::vector<double>{0, 10.0, 0, 0.1}, 0, 2, Axis::Y), (std::vector<std::int64_t>{50, 1}));
    // With 3 channels each pixel becomes one grey byte: white stays 255, {0, 0, 1} gives 0 and
    // {10, 20, 30} gives 18.
    EXPECT_EQ(mask_pixels_to_grey(std::vector<std::uint8_t>{255, 255, 255, 0, 0, 1, 10, 20, 30}, 3),
              (std::vector<std::uint8_t>{255, 0, 18}));
    // With 2 channels only the first is kept, and the incomplete trailing pixel is dropped.
    EXPECT_EQ(mask_pixels_to_grey(std::vector<std::uint8_t>{1, 9, 2, 9, 3, 9, 4}, 2), (std::vector<std::uint8_t>{1, 2, 3}));
    // With 4 channels the fourth is ignored: pure red gives 76 and pure green gives 149.
    EXPECT_EQ(mask_pixels_to_grey(std::vector<std::uint8_t>{255, 0, 0, 7, 0, 255, 0, 7}, 4), (std::vector<std::uint8_t>{76, 149}));
    const std::vector<std::optional<double>> ring{0.1, std::nullopt, 0.2};
    // Missing coordinates become 0.
    EXPECT_EQ(polygon_coordinates(ring), (std::vector<double>{0.1, 0.0, 0.2}));
}

}  // namespace
}  // namespace velmora::metrics
