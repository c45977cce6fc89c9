/*
 * Tests the image geometry of typed and dynamic tensors. It covers shapes derived from a pixel
 * format and dimensions, the shape rules set_format enforces, width, height and row stride per
 * layout, and the row-stride and plane-offset setters. It also covers the layout chosen per memory
 * kind, batch items, semi-planar tensors built from two planes, and colour description defaults. A
 * second section writes the internal record directly to build strided batched images, and checks
 * the tracing spans opened by allocation and mapping. Most cases pin the exact error text.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

// Creates a formatless heap tensor of the given shape and returns it by value; a creation error is
// reported through EXPECT.
template <class T = std::uint8_t>
Tensor<T> heap(const Shape& shape) {
    auto t = Tensor<T>::create(shape, TensorMemory::Mem);
    EXPECT_TRUE(t) << t.error().display();
    return std::move(*t);
}

TEST(GeometryTest, ImageShapes) {
    struct Case {
        PixelFormat format;
        std::uint64_t w, h;
        Shape shape;
    };
    // Semi-planar formats use a 2-D shape whose rows hold luma plus chroma. Nv12 at 640 × 480
    // gives 480 + 240 = 720 rows, and an odd height of 481 gives 481 + 241 = 722. Nv16 adds H rows
    // (5 + 5 = 10) and Nv24 adds 2H (15). Planar formats put channels first.
    const Case cases[] = {
        {PixelFormat::Rgb, 640, 480, {480, 640, 3}},   {PixelFormat::Grey, 5, 7, {7, 5, 1}},
        {PixelFormat::Yuyv, 4, 2, {2, 4, 2}},          {PixelFormat::Nv12, 640, 481, {722, 640}},
        {PixelFormat::Nv12, 640, 480, {720, 640}},     {PixelFormat::Nv16, 8, 5, {10, 8}},
        {PixelFormat::Nv24, 8, 5, {15, 8}},            {PixelFormat::PlanarRgb, 6, 4, {3, 4, 6}},
        {PixelFormat::PlanarRgba, 6, 4, {4, 4, 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_shape_for_format(c.format, c.w, c.h), c.shape) << pixel_format_name(c.format);
    }
    // Dimensions whose row count or element count overflow have no shape.
    EXPECT_FALSE(image_shape_for_format(PixelFormat::Nv24, 8, UINT64_MAX / 2));
    // 2^32 × 2^31 pixels × 4 channels is 2^65 elements, which exceeds 64 bits.
    EXPECT_FALSE(image_shape_for_format(PixelFormat::Rgba, 1ull << 32, 1ull << 31));
    // The display text differs from the enum name for Grey but not for PlanarRgba.
    EXPECT_EQ(pixel_format_display(PixelFormat::Grey), "Y800");
    EXPECT_EQ(pixel_format_display(PixelFormat::PlanarRgba), "PlanarRgba");
}

TEST(GeometryTest, SetFormatShapeRules) {
    struct Case {
        Shape shape;
        PixelFormat format;
        std::string error;  // empty: accepted
    };
    // An Nv12 row count is accepted when it equals H + ceil(H/2) for some H: 3 = 2 + 1 and 5 = 3 +
    // 2. The reachable counts 2, 3, 5, 6, 8, 9 are never 1 mod 3, so 4 is refused. Nv16 needs an
    // even count (2H) and Nv24 a multiple of 3 (3H).
    const Case cases[] = {
        {{480, 640, 3}, PixelFormat::Rgb, ""},
        {{480, 640, 4}, PixelFormat::Rgb, "packed format Rgb expects [H, W, 3], got [480, 640, 4]"},
        {{480, 640}, PixelFormat::Grey, "packed format Grey expects [H, W, 1], got [480, 640]"},
        {{3, 640}, PixelFormat::Nv12, ""},
        {{5, 640}, PixelFormat::Nv12, ""},
        {{4, 640}, PixelFormat::Nv12, "NV12 contiguous shape[0] must be H + ceil(H/2) for some height; 4 is unreachable (≡ 1 mod 3)"},
        {{5, 8}, PixelFormat::Nv16, "NV16 contiguous shape[0] must be even, got 5"},
        {{10, 8}, PixelFormat::Nv24, "NV24 contiguous shape[0] must be a multiple of 3 (= 3H), got 10"},
        {{10, 8, 1}, PixelFormat::Nv16, "semi-planar format Nv16 expects [H*k, W], got [10, 8, 1]"},
        {{3, 4, 6}, PixelFormat::PlanarRgb, ""},
        {{3, 4, 6}, PixelFormat::PlanarRgba, "planar format PlanarRgba expects [4, H, W], got [3, 4, 6]"},
    };
    for (const auto& c : cases) {
        auto t = heap(c.shape);
        auto r = t.set_format(c.format);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
            EXPECT_EQ(t.format(), c.format);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), TensorError::invalid_shape(c.error));
            EXPECT_FALSE(t.format()) << "a refused format is not stored";
        }
    }
}

TEST(GeometryTest, WidthHeightAndStrides) {
    struct Case {
        Shape shape;
        PixelFormat format;
        ElementType type;
        std::uint64_t width, height, stride;
    };
    // Row stride is bytes per row: Rgb u8 640 × 3 = 1920, f32 10 × 3 × 4 = 120, Yuyv i16 4 × 2 × 2
    // = 16. An odd Nv12 width of 639 rounds up to 640 before the 2-byte u16 size, giving 1280.
    // Semi-planar height is the row count divided by 1.5, 2 or 3.
    const Case cases[] = {
        {{480, 640, 3}, PixelFormat::Rgb, ElementType::U8, 640, 480, 1920},
        {{4, 10, 3}, PixelFormat::Rgb, ElementType::F32, 10, 4, 120},
        {{720, 639}, PixelFormat::Nv12, ElementType::U16, 639, 480, 1280},
        {{720, 640}, PixelFormat::Nv16, ElementType::U8, 640, 360, 640},
        {{720, 640}, PixelFormat::Nv24, ElementType::U8, 640, 240, 640},
        {{6, 8}, PixelFormat::Nv12, ElementType::U8, 8, 4, 8},
        {{3, 480, 640}, PixelFormat::PlanarRgb, ElementType::U8, 640, 480, 640},
        {{2, 4, 2}, PixelFormat::Yuyv, ElementType::I16, 4, 2, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pixel_format_name(c.format));
        auto t = TensorDyn::create(c.shape, c.type, TensorMemory::Mem);
        ASSERT_TRUE(t);
        // Before a format is set there is neither a width nor a row stride.
        EXPECT_FALSE(t->width());
        EXPECT_FALSE(t->core().row_stride());
        ASSERT_TRUE(t->set_format(c.format));
        EXPECT_EQ(t->width(), c.width);
        EXPECT_EQ(t->height(), c.height);
        EXPECT_EQ(t->core().row_stride(), c.stride);
    }
}

TEST(GeometryTest, SetRowStride) {
    auto rgba = heap({4, 640, 4});
    // A stride can be set only once a format exists.
    EXPECT_EQ(rgba.set_row_stride(2560).error().display(),
              "InvalidArgument(\"cannot set row_stride without a pixel format\")");
    ASSERT_TRUE(rgba.set_format(PixelFormat::Rgba));
    // The minimum stride is width × channels × element size, here 640 × 4 = 2560, so an exact fit
    // is accepted.
    EXPECT_TRUE(rgba.set_row_stride(2560));
    EXPECT_TRUE(rgba.set_row_stride(2562)) << "no alignment is required";
    auto low = rgba.set_row_stride(2559);
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), TensorError::invalid_argument("row_stride 2559 < minimum 2560 for Rgba at width 640"));
    EXPECT_EQ(rgba.row_stride(), 2562u) << "a refused stride leaves the previous one";

    auto nv12 = heap({6, 641});
    ASSERT_TRUE(nv12.set_format(PixelFormat::Nv12));
    // For Nv12 the minimum rounds the width up to even: 641 becomes 642 bytes for u8, and 1284
    // bytes for u16 below.
    EXPECT_EQ(nv12.set_row_stride(641).error(), TensorError::invalid_argument("row_stride 641 < minimum 642 for Nv12 at width 641"));
    auto nv12w = heap<std::uint16_t>({6, 641});
    ASSERT_TRUE(nv12w.set_format(PixelFormat::Nv12));
    EXPECT_FALSE(nv12w.set_row_stride(1283));
    EXPECT_TRUE(nv12w.set_row_stride(1284));

    // A change of format clears the explicit stride; re-setting the same format keeps it.
    ASSERT_TRUE(rgba.set_row_stride(4096));
    ASSERT_TRUE(rgba.set_format(PixelFormat::Rgba));
    EXPECT_EQ(rgba.explicit_row_stride(), 4096u);
    ASSERT_TRUE(rgba.set_format(PixelFormat::Bgra));
    EXPECT_FALSE(rgba.explicit_row_stride());
    // With the explicit stride cleared, the stride falls back to the tight 640 × 4.
    EXPECT_EQ(rgba.row_stride(), 2560u);
}

TEST(GeometryTest, ImageLayoutsByMemoryKind) {
    struct Case {
        PixelFormat format;
        std::uint64_t w, h;
        std::optional<TensorMemory> memory;
        Shape shape;
        std::optional<std::uint64_t> explicit_stride;
        std::uint64_t capacity;
    };
    // Packed and planar images get no explicit stride and a tight capacity. Semi-planar images get
    // a stride padded to a multiple of 64 bytes: 640 stays 640 (640 × 720 = 460800), while 100
    // becomes 128 (128 × 75 = 9600). Nv16 at 3 × 2 gets 4 rows of 64 bytes, 256 in all.
    const Case cases[] = {
        {PixelFormat::Rgb, 10, 4, TensorMemory::Mem, {4, 10, 3}, std::nullopt, 120},
        {PixelFormat::Rgb, 100, 50, TensorMemory::Mem, {50, 100, 3}, std::nullopt, 15000},
        {PixelFormat::Rgb, 100, 50, TensorMemory::Shm, {50, 100, 3}, std::nullopt, 15000},
        {PixelFormat::Nv12, 640, 480, TensorMemory::Mem, {720, 640}, 640, 460800},
        {PixelFormat::Nv12, 100, 50, TensorMemory::Mem, {75, 100}, 128, 9600},
        {PixelFormat::Nv12, 100, 50, TensorMemory::Shm, {75, 100}, 128, 9600},
        {PixelFormat::PlanarRgb, 10, 2, TensorMemory::Mem, {3, 2, 10}, std::nullopt, 60},
        // No kind and no DMA heap here: the heap layout.
        {PixelFormat::Rgb, 100, 50, std::nullopt, {50, 100, 3}, std::nullopt, 15000},
        {PixelFormat::Nv16, 3, 2, std::nullopt, {4, 3}, 64, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(pixel_format_name(c.format)) + " " + memory_request_text(c.memory));
        // CpuAccess::Read is passed through and reported back unchanged.
        auto t = Tensor<std::uint8_t>::image(c.w, c.h, c.format, c.memory, CpuAccess::Read);
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_EQ(std::vector<std::uint64_t>(t->shape().begin(), t->shape().end()), c.shape);
        EXPECT_EQ(t->format(), c.format);
        EXPECT_EQ(t->cpu_access(), CpuAccess::Read);
        EXPECT_EQ(t->explicit_row_stride(), c.explicit_stride);
        EXPECT_EQ(t->storage_byte_capacity(), c.capacity);
        // A new image starts with an unspecified colour description.
        EXPECT_EQ(t->colour_description(), kColourUnspecified);
    }
    // f32 rows are four times as long, and padding follows the byte length.
    auto f = Tensor<float>::image(10, 3, PixelFormat::Nv12, TensorMemory::Mem);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->explicit_row_stride(), 64u);
    // A row of 10 f32 is 40 bytes, padded to 64; 3 luma rows plus ceil(3/2) = 2 chroma rows make 5
    // rows.
    EXPECT_EQ(f->storage_byte_capacity(), 64u * 5);

    auto pbo = Tensor<std::uint8_t>::image(4, 4, PixelFormat::Rgba, TensorMemory::Pbo);
    ASSERT_FALSE(pbo);
    // Pbo memory is refused as a backing for images.
    EXPECT_EQ(pbo.error().kind(), TensorError::Kind::NotImplemented);
    auto huge = Tensor<std::uint8_t>::image(1ull << 40, 1ull << 30, PixelFormat::Rgba, TensorMemory::Mem);
    ASSERT_FALSE(huge);
    // Dimensions whose shape cannot be computed are refused, and the message repeats the
    // dimensions.
    EXPECT_EQ(huge.error(), TensorError::invalid_argument("invalid dimensions 1099511627776x1073741824 for format Rgba"));
}

TEST(GeometryTest, ImageWithStrideChecksInOrder) {
    struct Case {
        PixelFormat format;
        std::uint64_t w, h, stride;
        TensorMemory memory;
        std::string error;
    };
    // The cases fail at successive checks, which shows their order: packed layout, width overflow,
    // minimum stride, stride × height overflow, then memory kind. The Dma case, with all checks
    // passed, is expected to fail with the NotFound IO error in this environment.
    const Case cases[] = {
        {PixelFormat::Nv12, 10, 4, 1, TensorMemory::Mem,
         "NotImplemented(\"Tensor::image_with_stride only supports packed pixel layouts, got Nv12\")"},
        {PixelFormat::PlanarRgb, 10, 4, 1, TensorMemory::Dma,
         "NotImplemented(\"Tensor::image_with_stride only supports packed pixel layouts, got PlanarRgb\")"},
        {PixelFormat::Rgba, 1ull << 62, 4, 1, TensorMemory::Mem,
         "InvalidArgument(\"image_with_stride: width 4611686018427387904 × channels 4 × sizeof::<T>=1 overflows usize\")"},
        {PixelFormat::Rgb, 10, 4, 29, TensorMemory::Mem,
         "InvalidArgument(\"image_with_stride: row_stride 29 < minimum 30 (10 px × 3 ch × 1 B)\")"},
        {PixelFormat::Rgb, 10, 1ull << 62, 64, TensorMemory::Mem,
         "InvalidArgument(\"image_with_stride: row_stride 64 × height 4611686018427387904 overflows usize\")"},
        {PixelFormat::Rgb, 10, 4, 64, TensorMemory::Mem,
         "NotImplemented(\"image_with_stride: only TensorMemory::Dma is supported, got Mem\")"},
        {PixelFormat::Rgb, 10, 4, 64, TensorMemory::Dma,
         "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
    };
    for (const auto& c : cases) {
        auto t = Tensor<std::uint8_t>::image_with_stride(c.w, c.h, c.format, c.stride, c.memory);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().display(), c.error);
    }
}

TEST(GeometryTest, BatchItemsOfAFormatlessTensor) {
    // The 60 bytes of {4, 3, 5} are filled with their own index, so each byte shows its offset.
    auto t = heap({4, 3, 5});
    {
        auto map = t.map_mut();
        ASSERT_TRUE(map);
        auto s = map->as_mut_slice();
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
    }
    // Item 2 starts 2 × 3 × 5 = 30 elements in, so its first byte reads back as 30.
    auto item2 = t.batch(2);
    ASSERT_TRUE(item2);
    EXPECT_EQ(std::vector<std::uint64_t>(item2->shape().begin(), item2->shape().end()), (Shape{3, 5}));
    EXPECT_EQ(item2->plane_offset(), 30u);
    EXPECT_EQ(item2->storage_offset(), 30u);
    EXPECT_EQ(item2->map_read()->as_slice()[0], 30);
    // Item 0 starts at offset 0.
    EXPECT_FALSE(t.batch(0)->plane_offset());
    // An index equal to the batch size is out of bounds.
    EXPECT_EQ(t.batch(4).error(), TensorError::batch_index_out_of_bounds(4, 4));

    // A one-dimensional tensor gives one-element items with an empty shape.
    auto flat = heap<std::uint16_t>({3});
    auto last = flat.batch(2);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->shape().empty());
    // Offsets count bytes: item 2 of u16 elements is 4 bytes in.
    EXPECT_EQ(last->plane_offset(), 4u);
    EXPECT_EQ(last->map_read()->as_slice().size(), 1u);

    // Items of items add their offsets; quantization is copied unchanged.
    ASSERT_TRUE(t.set_quantization(Quantization::per_tensor(0.5f, 3)));
    auto nested = item2->batch(1);
    ASSERT_TRUE(nested);
    // Item 1 of item2 adds 5 elements to item2's 30.
    EXPECT_EQ(nested->plane_offset(), 35u);
    EXPECT_EQ(t.batch(1)->quantization()->zero_point, std::vector<std::int32_t>{3});

    auto shm = Tensor<std::uint32_t>::create({2, 8}, TensorMemory::Shm);
    ASSERT_TRUE(shm);
    auto shm_item = shm->batch(1);
    ASSERT_TRUE(shm_item);
    EXPECT_EQ(shm_item->memory(), TensorMemory::Shm);
    // Items keep the parent's memory kind; item 1 of a u32 {2, 8} starts 8 × 4 = 32 bytes in.
    EXPECT_EQ(shm_item->storage_offset(), 32u);

    auto scalar = Tensor<std::uint8_t>::create({}, TensorMemory::Shm);
    ASSERT_TRUE(scalar);
    // A scalar has no leading dimension to index, so batch refuses it.
    EXPECT_EQ(scalar->batch(0).error(), TensorError::invalid_shape("batch(): empty shape"));
}

TEST(GeometryTest, BatchOfAFormattedTensorNeedsALeadingDimension) {
    auto t = heap({4, 6, 3});
    ASSERT_TRUE(t.set_format(PixelFormat::Rgb));
    // A formatted image needs a batch axis in front of its element shape; a plain 3-D Rgb image
    // has none.
    EXPECT_EQ(t.batch(0).error(),
              TensorError::invalid_shape(
                  "batch(): tensor is not batched (Rgb expects a leading N over a 3-D element, got shape [4, 6, 3])"));
    auto nv = heap({6, 4});
    ASSERT_TRUE(nv.set_format(PixelFormat::Nv12));
    EXPECT_EQ(nv.batch(0).error().kind(), TensorError::Kind::InvalidShape);
}

TEST(GeometryTest, FromPlanesChecksInOrder) {
    struct Case {
        Shape luma, chroma;
        PixelFormat format;
        bool chroma_formatted;
        std::string error;
    };
    // Each case breaks exactly one rule, which shows the order of checks. The format must be
    // semi-planar, the chroma formatless, both shapes 2-D and the widths equal. The per-format
    // height rules come next, and Nv24 is refused last.
    const Case cases[] = {
        {{480, 640}, {240, 640}, PixelFormat::Rgb, false, "from_planes requires a semi-planar format, got Rgb"},
        {{480, 640, 1}, {240, 640}, PixelFormat::Nv12, true, "chroma tensor must be a raw tensor (no format or chroma metadata)"},
        {{480, 640, 1}, {240, 640}, PixelFormat::Nv24, false,
         "from_planes expects 2D shapes, got luma=[480, 640, 1] chroma=[240, 640]"},
        {{480, 640}, {240, 320}, PixelFormat::Nv12, false, "luma width 640 != chroma width 320"},
        {{481, 640}, {100, 640}, PixelFormat::Nv12, false, "NV12 requires even luma height, got 481"},
        {{480, 640}, {480, 640}, PixelFormat::Nv12, false, "NV12 chroma height 480 != luma height / 2 (240)"},
        {{480, 640}, {240, 640}, PixelFormat::Nv16, false, "NV16 chroma height 240 != luma height 480"},
        {{480, 640}, {480, 640}, PixelFormat::Nv24, false,
         "from_planes only supports NV12 and NV16 (NV24 multiplane not yet supported — use a contiguous NV24 tensor), got Nv24"},
    };
    for (const auto& c : cases) {
        // In the formatted-chroma case the chroma is made 3-D so set_format accepts Grey, which
        // needs [H, W, 1].
        auto chroma = heap(c.chroma.size() == 2 && c.chroma_formatted ? Shape{240, 640, 1} : c.chroma);
        if (c.chroma_formatted) {
            ASSERT_TRUE(chroma.set_format(PixelFormat::Grey));
        }
        auto r = Tensor<std::uint8_t>::from_planes(heap(c.luma), std::move(chroma), c.format);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TensorError::invalid_argument(c.error));
    }

    auto luma = heap({480, 640});
    // The luma's quantization and colour description must carry over to the combined tensor.
    ASSERT_TRUE(luma.set_quantization(Quantization::per_tensor(1.0f)));
    luma.set_colour_description({1, 2, 3, 4});
    const std::uint64_t id = luma.buffer_identity();
    auto nv12 = Tensor<std::uint8_t>::from_planes(std::move(luma), heap({240, 640}), PixelFormat::Nv12);
    ASSERT_TRUE(nv12) << nv12.error().display();
    EXPECT_EQ(nv12->format(), PixelFormat::Nv12);
    EXPECT_EQ(nv12->width(), 640u);
    EXPECT_EQ(nv12->height(), 480u) << "with a chroma plane the height is the luma rows";
    ASSERT_NE(nv12->chroma(), nullptr);
    EXPECT_EQ(nv12->chroma()->shape()[0], 240u);
    // The combined tensor keeps the luma buffer, so its buffer identity is unchanged.
    EXPECT_EQ(nv12->buffer_identity(), id);
    EXPECT_NE(nv12->quantization(), nullptr);
    EXPECT_EQ(nv12->colour_description(), (ColourDescription{1, 2, 3, 4}));
    EXPECT_TRUE(nv12->chroma()->map_read());
}

TEST(GeometryTest, ColourDescriptionDefaults) {
    struct Case {
        ColourDescription in;
        std::optional<std::uint64_t> height;
        ColourDescription out;
    };
    // When the first field is 2 or the description is kColourUnspecified, the height picks a whole
    // default: 480 rows give {1, 0, 3, 0}, while 720, 1080 or no height give {1, 1, 0, 0}.
    // Otherwise each 255 field becomes 0 and the other fields are kept.
    const Case cases[] = {
        {kColourUnspecified, 480, {1, 0, 3, 0}},
        {kColourUnspecified, 720, {1, 1, 0, 0}},
        {kColourUnspecified, std::nullopt, {1, 1, 0, 0}},
        {{2, 255, 255, 255}, 480, {1, 0, 3, 0}},
        {{2, 255, 255, 255}, 1080, {1, 1, 0, 0}},
        {{5, 6, 7, 8}, 480, {5, 6, 7, 8}},
        {{0, 255, 9, 255}, 100, {0, 0, 9, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_colour_description(c.in, c.height), c.out);
}

}  // namespace
}  // namespace velmora::tensor

#include "detail/record.hpp"

namespace velmora::tensor {
namespace {

TEST(GeometryTest, BatchItemsOfAStridedPackedImageStartAtWholeStridedRows) {
    // A batched Rgb image [N=2, H=4, W=5, 3] whose rows are 64 bytes apart: item 1 starts 4 rows
    // in, at 4 x 64 bytes, not at the tight 4 x 15.
    auto t = Tensor<std::uint8_t>::create({2 * 4 * 64}, TensorMemory::Mem);
    ASSERT_TRUE(t);
    // Writing the record directly skips the shape checks that set_format applies.
    detail::storage_shape(t->record().storage) = {2, 4, 5, 3};
    t->record().format = PixelFormat::Rgb;
    t->record().row_stride = 64;
    // Item 1 should begin at byte 256, which is 4 rows × 64 bytes.
    t->map_mut()->as_mut_slice()[256] = 77;

    auto item = t->batch(1);
    ASSERT_TRUE(item) << item.error().display();
    EXPECT_EQ(item->plane_offset(), 256u);
    EXPECT_EQ(item->explicit_row_stride(), 64u);
    EXPECT_EQ(item->format(), PixelFormat::Rgb);
    // The frame spans the whole 5-wide, 8-row parent at stride 64, with y at 4 for item 1.
    EXPECT_EQ(item->parent_frame(), (ParentFrame{5, 8, 64, 0, 4}));
    auto m = item->map_read();
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->as_slice()[0], 77);
    // The mapped span covers item 1's 4 rows × 64 bytes.
    EXPECT_EQ(m->as_slice().size(), 256u);

    // Without an explicit stride the frame's stride is the tight row.
    t->record().row_stride.reset();
    auto tight = t->batch(1);
    ASSERT_TRUE(tight);
    // Tight rows are 5 × 3 = 15 bytes, so item 1 starts at 4 × 15 = 60.
    EXPECT_EQ(tight->plane_offset(), 60u);
    EXPECT_EQ(tight->parent_frame(), (ParentFrame{5, 8, 15, 0, 4}));
    // An item of an item keeps the frame and moves down by the item height.
    auto frame = *tight->parent_frame();
    EXPECT_EQ(frame.y, 4u);
}

TEST(GeometryTest, PlaneOffsetMovesTheTensorWithinItsBuffer) {
    // One [2, 3] f32 slice of a buffer of four: the offset picks the slice that maps and writes reach.
    for (const TensorMemory memory : {TensorMemory::Mem, TensorMemory::Shm}) {
        SCOPED_TRACE(std::string(memory_name(memory)));
        auto whole = Tensor<float>::create({4, 2, 3}, memory);
        ASSERT_TRUE(whole) << whole.error().display();
        auto slice = whole->batch(0);
        ASSERT_TRUE(slice);

        // Each [2, 3] f32 slice is 24 bytes, so offset 48 selects the third slice, elements 12 to
        // 17 of the whole buffer.
        ASSERT_TRUE(slice->set_plane_offset(2 * 24));
        EXPECT_EQ(slice->plane_offset(), 48u);
        EXPECT_EQ(slice->storage_offset(), 48u);
        {
            auto m = slice->map_mut();
            ASSERT_TRUE(m) << m.error().display();
            ASSERT_EQ(m->as_slice().size(), 6u);
            for (auto& v : m->as_mut_slice()) v = 7.0f;
        }
        {
            auto map = whole->map_read();
            ASSERT_TRUE(map);
            auto all = map->as_slice();
            // Only elements 12 to 17 change; the rest stay zero, which also shows that new Mem and
            // Shm buffers read as zero.
            for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i >= 12 && i < 18 ? 7.0f : 0.0f) << i;
        }

        // The last slice ends exactly at the buffer's end; one element further does not fit.
        EXPECT_TRUE(slice->set_plane_offset(3 * 24));
        struct Case {
            std::uint64_t offset;
            TensorError error;
        };
        // An offset must be a multiple of the 4-byte alignment. Offset 76 would need 100 bytes of
        // a 96-byte buffer. A near-maximum offset overflows when the slice size is added and is
        // reported as an invalid size.
        const Case refused[] = {
            {6, TensorError::invalid_operation("set_plane_offset: offset 6 not aligned to align_of::<T>()=4")},
            {3 * 24 + 4, TensorError::insufficient_capacity(100, 96)},
            {UINT64_MAX - 3, TensorError::invalid_size(UINT64_MAX - 3)},
        };
        for (const auto& c : refused) {
            auto r = slice->set_plane_offset(c.offset);
            ASSERT_FALSE(r) << c.offset;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(slice->plane_offset(), 72u) << "a refused offset changes nothing";
        }

        ASSERT_TRUE(slice->set_plane_offset(0));
        // Offset 0 maps the first slice again, which was never written.
        EXPECT_FALSE(slice->plane_offset());
        EXPECT_EQ(slice->storage_offset(), 0u);
        auto first = slice->map_read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->as_slice()[0], 0.0f);
    }

    // The chroma plane moves on its own; a tensor without one refuses.
    auto chroma_buffer = Tensor<std::uint8_t>::create({2, 2, 4}, TensorMemory::Mem);
    ASSERT_TRUE(chroma_buffer);
    auto nv12 = Tensor<std::uint8_t>::from_planes(heap({4, 4}), std::move(*chroma_buffer->batch(0)), PixelFormat::Nv12);
    ASSERT_TRUE(nv12) << nv12.error().display();
    TensorDyn dyn(std::move(*nv12));
    // The chroma is item 0 of a {2, 2, 4} buffer, so offset 8 moves it onto the second 8-byte
    // item; the luma offset stays 0.
    ASSERT_TRUE(dyn.set_chroma_plane_offset(8));
    EXPECT_EQ(dyn.get<std::uint8_t>()->chroma()->plane_offset(), 8u);
    EXPECT_FALSE(dyn.plane_offset());
    // A tensor without a chroma plane refuses with InvalidOperation.
    EXPECT_EQ(TensorDyn(heap({4, 4})).set_chroma_plane_offset(0).error().kind(), TensorError::Kind::InvalidOperation);
}

TEST(GeometryTest, AllocationAndMapSpans) {
    // The capture records span events for the rest of the test.
    testing::LogCapture logs;
    auto t = Tensor<f16>::create({2, 3}, TensorMemory::Mem);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->map_read());
    std::vector<std::string> opened;
    std::string alloc_fields;
    for (const auto& e : logs.layer().span_events()) {
        // Only span openings are collected, so enter, exit and close events do not change the
        // list.
        if (e.kind != log::CapturedSpanEvent::Kind::New) continue;
        opened.push_back(e.name);
        if (e.name == "tensor.alloc") {
            for (const auto& f : e.fields) alloc_fields += f.name + "=" + f.to_string() + " ";
        }
    }
    // Creating once and mapping once must open exactly one alloc span and one map span, in that
    // order.
    EXPECT_EQ(opened, (std::vector<std::string>{"tensor.alloc", "tensor.map"}));
    // The field names, their order and their formatting are all part of the expected text, each
    // field followed by a space.
    EXPECT_EQ(alloc_fields, "shape=[2, 3] memory=Some(Mem) dtype=velmora::f16 ");
}

}  // namespace
}  // namespace velmora::tensor
