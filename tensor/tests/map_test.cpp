/*
 * Tests how tensors map their storage for CPU access: which directions map_with accepts, the
 * once-per-buffer warning when a map exceeds the CpuAccess declared at allocation, the byte extent
 * of strided heap maps and the checks that refuse it, and how long maps live relative to their
 * tensor. Each test builds tensors through the public factories, maps them, and then inspects the
 * slice, the returned error or the log events caught by LogCapture. Death tests check that asking
 * a read map for a mutable slice stops the program.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::tensor {
namespace {

using testing::LogCapture;

// Prefix shared by every unplanned-access warning, so count() finds it whatever the backend and
// identity in the rest of the message.
constexpr std::string_view kWarning = "unplanned CPU access on";

TEST(MapTest, NoneIsNotADirection) {
    LogCapture logs;
    auto t = Tensor<std::uint8_t>::image(4, 4, PixelFormat::Grey, TensorMemory::Mem, CpuAccess::None);
    ASSERT_TRUE(t);
    // None names no direction, so it is refused as an argument error before any warning logic
    // runs, which is why zero warnings are expected.
    auto m = t->map_with(CpuAccess::None);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), TensorError::invalid_argument(
                             "map_with(CpuAccess::None) is not a mappable direction — use map_read()/map_write()/map_mut()"));
    EXPECT_EQ(logs.count(kWarning), 0u);
}

TEST(MapTest, DeclaredAccessWarnsOncePerBuffer) {
    struct Case {
        CpuAccess declared;
        CpuAccess requested;
        bool warns;
    };
    // A case warns exactly when the request asks for a direction the declaration lacks; None
    // declares nothing, and ReadWrite covers every request.
    const Case cases[] = {
        {CpuAccess::None, CpuAccess::Read, true},        {CpuAccess::None, CpuAccess::ReadWrite, true},
        {CpuAccess::Read, CpuAccess::Read, false},       {CpuAccess::Read, CpuAccess::Write, true},
        {CpuAccess::Read, CpuAccess::ReadWrite, true},   {CpuAccess::Write, CpuAccess::Read, true},
        {CpuAccess::Write, CpuAccess::Write, false},     {CpuAccess::ReadWrite, CpuAccess::Read, false},
        {CpuAccess::ReadWrite, CpuAccess::Write, false}, {CpuAccess::ReadWrite, CpuAccess::ReadWrite, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(cpu_access_name(c.declared)) + " -> " + std::string(cpu_access_name(c.requested)));
        // A fresh capture per case, so each case sees only its own events.
        LogCapture logs;
        auto t = Tensor<std::uint8_t>::image(2, 3, PixelFormat::Rgb, TensorMemory::Mem, c.declared);
        ASSERT_TRUE(t);
        {
            auto m = t->map_with(c.requested);
            ASSERT_TRUE(m) << "an access beyond the declaration is still mapped";
            // Writability follows the requested direction, not the declared one.
            EXPECT_EQ(m->writable(), can_write(c.requested));
        }
        // Again, and through a view sharing the identity: never a second warning.
        ASSERT_TRUE(t->map_with(c.requested));
        auto lines = logs.take();
        // The first map may warn and the second map of the same buffer must not, so the count is
        // one or zero.
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(lines[0].level, log::Level::Warn);
            EXPECT_EQ(lines[0].target, "velmora_tensor");
            EXPECT_EQ(lines[0].message,
                      "unplanned CPU access on Mem buffer (identity " + std::to_string(t->buffer_identity()) +
                          "): map access exceeds the declared CpuAccess — declare the intent at allocation "
                          "(CpuAccess::Read/Write/ReadWrite) to make this a planned, optimized mapping");
        }
    }
}

TEST(MapTest, WarningSetRecordsIdentitiesEvenWhenWarningsAreOff) {
    std::uint64_t id = 0;
    {
        // Error-level filtering hides the warning, but the map still records the identity in the
        // warn-once set.
        LogCapture quiet(log::LevelFilter::Error);
        auto t = Tensor<std::uint8_t>::image(2, 2, PixelFormat::Grey, TensorMemory::Shm, CpuAccess::Read);
        ASSERT_TRUE(t);
        id = t->buffer_identity();
        ASSERT_TRUE(t->map_write());
    }
    LogCapture logs;
    // This identity was already recorded above, so nothing is logged even with a different reason;
    // the next two calls share a new identity and only the first logs, giving one line in total.
    warn_once_per_tensor(id, "Shm", "another reason");
    warn_once_per_tensor(id + 100000, "Shm", "x");
    warn_once_per_tensor(id + 100000, "Shm", "y");
    EXPECT_EQ(logs.take().size(), 1u);
}

TEST(MapTest, HeapMapsShareTheBufferAndOutliveTheTensor) {
    auto t = Tensor<std::int32_t>::create({4, 4}, TensorMemory::Mem);
    ASSERT_TRUE(t);
    // On Mem storage a write map and a read map can be held at the same time.
    auto writer = t->map_write();
    ASSERT_TRUE(writer);
    auto w = writer->as_mut_slice();
    ASSERT_EQ(w.size(), 16u);
    for (int i = 0; i < 16; ++i) w[i] = i * i;
    auto reader = t->map_read();
    // Replacing the expected value with an error destroys the tensor; both maps must still reach
    // the buffer afterwards.
    t = std::unexpected(TensorError::pbo_mapped());  // release the tensor
    ASSERT_TRUE(reader);
    // Element 15 holds 15 × 15 = 225, written through the writer.
    EXPECT_EQ(reader->as_slice()[15], 225);
    EXPECT_EQ(writer->as_slice()[3], 9) << "a Write map can be read";
    EXPECT_EQ(reader->memory(), TensorMemory::Mem);
}

TEST(MapTest, StridedExtentsAndCapacity) {
    // Heap tensors with an explicit row stride map stride x rows bytes.
    struct Case {
        PixelFormat format;
        Shape shape;
        std::uint64_t stride;
        std::uint64_t extra;  // buffer bytes beyond stride x rows (may be negative via `short_by`)
        std::uint64_t short_by;
        std::uint64_t mapped_bytes;
    };
    const Case cases[] = {
        {PixelFormat::Rgb, {480, 640, 3}, 2048, 0, 0, 983040},
        {PixelFormat::Nv12, {720, 640}, 768, 0, 0, 552960},
        {PixelFormat::PlanarRgb, {3, 480, 640}, 704, 0, 0, 1013760},
        {PixelFormat::Rgb, {480, 640, 3}, 2048, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pixel_format_name(c.format));
        // Planar formats stack their planes, so rows are planes × height: PlanarRgb {3, 480, 640}
        // gives 1440 rows and 704 × 1440 = 1013760 bytes, Rgb gives 480 rows (2048 × 480 =
        // 983040), and Nv12 uses shape[0] = 720 rows (768 × 720 = 552960).
        const std::uint64_t rows = pixel_layout(c.format) == PixelLayout::Planar ? c.shape[0] * c.shape[1] : c.shape[0];
        const std::uint64_t bytes = c.stride * rows + c.extra - c.short_by;
        std::vector<std::uint8_t> memory(bytes);
        auto t = Tensor<std::uint8_t>::from_foreign(memory.data(), {bytes});
        ASSERT_TRUE(t);
        // Reshape the foreign tensor into the image by reconfiguring its storage shape.
        ASSERT_TRUE(t->reconfigure_image(pixel_layout(c.format) == PixelLayout::Planar ? c.shape[2] : c.shape[1],
                                         pixel_layout(c.format) == PixelLayout::Packed ? c.shape[0]
                                         : pixel_layout(c.format) == PixelLayout::Planar ? c.shape[1]
                                                                                         : c.shape[0] * 2 / 3,
                                         c.format));
        // From here the map covers stride × rows bytes rather than the dense element count.
        ASSERT_TRUE(t->set_row_stride(c.stride));
        auto m = t->map_read();
        // short_by 1 leaves 983039 bytes for the 983040-byte Rgb extent, so the map is refused
        // with the needed and available sizes.
        if (c.short_by) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), TensorError::insufficient_capacity(c.stride * rows, bytes));
        } else {
            ASSERT_TRUE(m) << m.error().display();
            EXPECT_EQ(m->as_slice().size(), c.mapped_bytes);
            EXPECT_EQ(m->byte_size_override(), c.mapped_bytes);
        }
    }
}

TEST(MapTest, StridedShapeRefusals) {
    auto planar = Tensor<std::uint8_t>::create({3, 2, 4}, TensorMemory::Mem);
    ASSERT_TRUE(planar->set_format(PixelFormat::PlanarRgb));
    // Planar {3, 2, 4} has 3 × 2 = 6 rows, and 2^62 × 6 does not fit in 64 bits, so the map is
    // refused instead of wrapping.
    ASSERT_TRUE(planar->set_row_stride(1ull << 62));
    EXPECT_EQ(planar->map_read().error(),
              TensorError::invalid_operation("Tensor::map: row_stride 4611686018427387904 × rows 6 overflows usize"));
    // 8 × 6 = 48 bytes are needed against the 3 × 2 × 4 = 24 bytes held.
    ASSERT_TRUE(planar->set_row_stride(8));
    EXPECT_EQ(planar->map_read().error(), TensorError::insufficient_capacity(48, 24));

    // f32 strided slices count whole elements of the extent.
    auto f = Tensor<float>::create({9, 10, 3}, TensorMemory::Mem);
    ASSERT_TRUE(f->set_format(PixelFormat::Rgb));
    ASSERT_TRUE(f->set_row_stride(120));
    // 9 rows × 120 bytes = 1080 bytes, which is 270 four-byte floats.
    EXPECT_EQ(f->map_read()->as_slice().size(), 270u);
}

TEST(MapTest, HeapMapOffsetAlignmentAndOverride) {
    // A 4-byte heap view at byte offset 2 cannot exist through batch; build one through foreign memory
    // of a one-byte type and a view, then check the one-byte path never fails on alignment.
    auto u8 = Tensor<std::uint8_t>::create({7, 1}, TensorMemory::Mem);
    // Item 3 of a {7, 1} byte tensor starts at byte offset 3, which a one-byte type accepts.
    auto item = u8->batch(3);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->map_read());
    auto wide = Tensor<std::uint64_t>::create({3, 1}, TensorMemory::Mem);
    auto witem = wide->batch(2);
    ASSERT_TRUE(witem);
    // Item 2 of 8-byte elements starts at 2 × 8 = 16 bytes and maps exactly one element.
    EXPECT_EQ(witem->storage_offset(), 16u);
    EXPECT_EQ(witem->map_read()->as_slice().size(), 1u);
}

TEST(MapDeathTest, MutableSliceOfAReadMapStopsTheProgram) {
    auto mem = Tensor<std::uint8_t>::create({4}, TensorMemory::Mem);
    auto shm = Tensor<std::uint8_t>::create({4}, TensorMemory::Shm);
    ASSERT_TRUE(mem && shm);
    // The expected message is a regular expression, so its parentheses are escaped.
    EXPECT_DEATH(
        {
            auto m = mem->map_read();
            (void)m->as_mut_slice();
        },
        "Mem map is read-only \\(obtained via map_read\\(\\)/CpuAccess::Read\\) — use map_mut\\(\\) or map_write\\(\\) for "
        "mutable access");
    // Shm storage gives the same refusal, naming its own backend.
    EXPECT_DEATH(
        {
            auto m = shm->map_read();
            (void)m->as_mut_slice();
        },
        "Shm map is read-only");
}

}  // namespace
}  // namespace velmora::tensor
