#include <gtest/gtest.h>

#include "velmora/fakes/dma.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::tensor {
namespace {

using FakeDevices = fakes::FakeDma;

/// A heap tensor whose buffer holds exactly `bytes`.
template <class T = std::uint8_t>
Tensor<T> heap_bytes(std::uint64_t bytes) {
    auto t = Tensor<T>::create({bytes / sizeof(T)}, TensorMemory::Mem);
    EXPECT_TRUE(t);
    return std::move(*t);
}

/// A DMA tensor whose buffer holds exactly `bytes` (page multiple from the fake heap).
Tensor<std::uint8_t> dma_bytes(std::uint64_t bytes) {
    auto t = Tensor<std::uint8_t>::create({bytes}, TensorMemory::Dma);
    EXPECT_TRUE(t) << t.error().display();
    return std::move(*t);
}

Shape shape_of(const detail::TensorCore& t) { return Shape(t.shape().begin(), t.shape().end()); }

TEST(ReconfigureTest, DmaStrideChoice) {
    FakeDevices dev;
    struct Case {
        std::uint64_t buffer;
        std::optional<std::uint64_t> previous;  // an explicit stride set before, on Rgb 10 x 1
        PixelFormat format;
        std::uint64_t w, h;
        std::optional<std::uint64_t> stride;
    };
    const Case cases[] = {
        {4096, std::nullopt, PixelFormat::Rgb, 100, 10, 320},   // padded
        {4096, 384, PixelFormat::Rgb, 100, 10, 384},            // an aligned previous stride is kept
        {4096, 400, PixelFormat::Rgb, 100, 10, 320},            // an unaligned one is not
        {4096, 256, PixelFormat::Rgb, 100, 10, 320},            // nor one shorter than the row
        {8192, std::nullopt, PixelFormat::Nv12, 64, 64, 64},
        {12288, std::nullopt, PixelFormat::PlanarRgb, 30, 10, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffer) + " " + std::string(pixel_format_name(c.format)));
        auto t = dma_bytes(c.buffer);
        if (c.previous) {
            ASSERT_TRUE(t.reconfigure_image(10, 1, PixelFormat::Rgb));
            ASSERT_TRUE(t.set_row_stride(*c.previous));
        }
        ASSERT_TRUE(t.reconfigure_image(c.w, c.h, c.format));
        EXPECT_EQ(shape_of(t), *image_shape_for_format(c.format, c.w, c.h));
        EXPECT_EQ(t.format(), c.format);
        EXPECT_EQ(t.explicit_row_stride(), c.stride);
        EXPECT_TRUE(t.map_write()) << "the chosen geometry maps";
    }
}

TEST(ReconfigureTest, KeepsAnAlignedStrideAcrossFormats) {
    // Rgb 1920 x 1080 with stride 5760, reconfigured to Nv12 1280 x 720: 1080 rows of 5760 fit.
    FakeDevices dev;
    auto t = dma_bytes(1920 * 1080 * 3);
    ASSERT_TRUE(t.reconfigure_image(1920, 1080, PixelFormat::Rgb));
    EXPECT_EQ(t.explicit_row_stride(), 5760u);
    ASSERT_TRUE(t.reconfigure_image(1280, 720, PixelFormat::Nv12));
    EXPECT_EQ(shape_of(t), (Shape{1080, 1280}));
    EXPECT_EQ(t.explicit_row_stride(), 5760u);
}

TEST(ReconfigureTest, NeverKeepsAStrideShorterThanTheRow) {
    // Rgb 100 x 20 with stride 320 in 8192 bytes, then Rgb 200 x 13: the padded 640 does not fit
    // (8320 bytes) and the old 320 is shorter than a 600-byte row, so rows are written tight.
    FakeDevices dev;
    auto t = dma_bytes(8192);
    ASSERT_TRUE(t.reconfigure_image(100, 20, PixelFormat::Rgb));
    ASSERT_EQ(t.explicit_row_stride(), 320u);
    ASSERT_TRUE(t.reconfigure_image(200, 13, PixelFormat::Rgb));
    EXPECT_FALSE(t.explicit_row_stride());
    EXPECT_EQ(t.row_stride(), 600u);
    EXPECT_LE(*t.row_stride() * 13, t.storage_byte_capacity());
    auto m = t.map_write();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->as_slice().size(), 7800u);

    // The same on the heap when the format is kept: a stale explicit stride is dropped.
    auto h = heap_bytes(2000);
    ASSERT_TRUE(h.reconfigure_image(10, 4, PixelFormat::Rgb));
    ASSERT_TRUE(h.set_row_stride(40));
    ASSERT_TRUE(h.reconfigure_image(20, 4, PixelFormat::Rgb));
    EXPECT_FALSE(h.explicit_row_stride());
    EXPECT_EQ(h.row_stride(), 60u);
    // A stride that still fits and covers the row is the caller's and is kept.
    ASSERT_TRUE(h.set_row_stride(100));
    ASSERT_TRUE(h.reconfigure_image(25, 4, PixelFormat::Rgb));
    EXPECT_EQ(h.explicit_row_stride(), 100u);
}

TEST(ReconfigureTest, HeapAndSharedMemory) {
    // Packed and planar formats get no padding off DMA memory.
    for (auto memory : {TensorMemory::Mem, TensorMemory::Shm}) {
        auto t = Tensor<std::uint8_t>::create({4096}, memory);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->reconfigure_image(100, 10, PixelFormat::Rgb));
        EXPECT_FALSE(t->explicit_row_stride());
        ASSERT_TRUE(t->reconfigure_image(30, 10, PixelFormat::PlanarRgb));
        EXPECT_FALSE(t->explicit_row_stride());
        // Semi-planar formats are padded where the buffer holds it.
        ASSERT_TRUE(t->reconfigure_image(30, 20, PixelFormat::Nv12));
        EXPECT_EQ(t->explicit_row_stride(), 64u);
    }
    // Nv12 101 x 100 in 15150 bytes: the shape fits, the padded stride does not, nor does the tight one.
    auto t = heap_bytes(15150);
    auto r = t.reconfigure_image(101, 100, PixelFormat::Nv12);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TensorError::insufficient_capacity(15300, 15150));
    EXPECT_EQ(shape_of(t), (Shape{150, 101}));
    EXPECT_EQ(t.format(), PixelFormat::Nv12);

    // f32: 4 bytes per element in every figure.
    auto f = heap_bytes<float>(1200);
    ASSERT_TRUE(f.reconfigure_image(10, 10, PixelFormat::Rgb));
    EXPECT_EQ(f.row_stride(), 120u);
    EXPECT_FALSE(f.reconfigure_image(10, 11, PixelFormat::Rgb));
}

TEST(ReconfigureTest, RefusalsLeaveTheTensorAsItWas) {
    auto t = heap_bytes(3000);
    ASSERT_TRUE(t.reconfigure_image(10, 10, PixelFormat::Rgb));
    struct Case {
        std::uint64_t w, h;
        PixelFormat format;
        TensorError error;
    };
    const Case cases[] = {
        {1001, 1, PixelFormat::Rgb, TensorError::insufficient_capacity(3003, 3000)},
        {UINT64_MAX, 2, PixelFormat::Rgba,
         TensorError::invalid_argument("invalid dimensions 18446744073709551615x2 for format Rgba")},
        {1ull << 62, 1, PixelFormat::Grey, TensorError::insufficient_capacity(1ull << 62, 3000)},
        {8, UINT64_MAX / 2, PixelFormat::Nv24, TensorError::invalid_argument("invalid dimensions 8x9223372036854775807 for format Nv24")},
    };
    for (const auto& c : cases) {
        auto r = t.reconfigure_image(c.w, c.h, c.format);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(shape_of(t), (Shape{10, 10, 3}));
        EXPECT_EQ(t.format(), PixelFormat::Rgb);
    }
    // Capacity counts from the storage offset for heap views.
    auto base = heap_bytes(128);
    auto view = base.batch(64);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->storage_byte_capacity(), 64u);
    EXPECT_FALSE(view->reconfigure_image(65, 1, PixelFormat::Grey));
}

TEST(ReconfigureTest, DmaViewCapacityIsTheWholeBuffer) {
    FakeDevices dev;
    auto t = Tensor<std::uint8_t>::create({2, 2048}, TensorMemory::Dma);
    ASSERT_TRUE(t);
    auto item = t->batch(1);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->storage_byte_capacity(), 4096u);
    ASSERT_TRUE(item->reconfigure_image(64, 16, PixelFormat::Grey));
    EXPECT_EQ(item->storage_offset(), 0u) << "a new format resets the DMA view offset";
}

}  // namespace
}  // namespace velmora::tensor
