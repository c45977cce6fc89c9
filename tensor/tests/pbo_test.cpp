// Pixel-buffer tensors and their maps against a stand-in GL side.
#include <gtest/gtest.h>

#include "detail/record.hpp"
#include "helpers.hpp"
#include "velmora/fakes/pbo.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

using fakes::FakePboGl;
using Answer = FakePboGl::Answer;
using Events = std::vector<std::string>;

TEST(PboTest, CreationChecksTheBufferSize) {
    auto gl = FakePboGl::create();
    struct Case {
        std::uint64_t size;
        Shape shape;
        ElementType type;
        std::optional<TensorError> error;
    };
    // Size 0 is refused before the shape is looked at; otherwise the buffer must hold the shape's
    // element count times the element size, e.g. [10, 40, 3] u8 needs 1200 bytes and [1, 10, 20,
    // 3] f16 needs 600 × 2 = 1200.
    const Case cases[] = {
        {0, {}, ElementType::U8, TensorError::invalid_size(0)},
        {0, {4}, ElementType::F32, TensorError::invalid_size(0)},
        {4, {}, ElementType::F32, std::nullopt},  // an empty shape is one element
        {3, {}, ElementType::F32, TensorError::shape_mismatch("PBO size 3 is smaller than shape [] * sizeof(f32) = 4")},
        {1199, {1, 10, 20, 3}, ElementType::F16,
         TensorError::shape_mismatch("PBO size 1199 is smaller than shape [1, 10, 20, 3] * sizeof(f16) = 1200")},
        {1199, {10, 40, 3}, ElementType::U8,
         TensorError::shape_mismatch("PBO size 1199 is smaller than shape [10, 40, 3] * sizeof(u8) = 1200")},
        {1200, {10, 40, 3}, ElementType::U8, std::nullopt},
        // A byte count beyond 64 bits is refused instead of passing the check wrapped.
        {64, {std::uint64_t{1} << 62, 8}, ElementType::U16, TensorError::invalid_size(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + detail::shape_text(c.shape));
        const std::uint32_t id = gl->create_buffer(c.size);
        // The buffer is created at exactly the case's size, so only the declared size, shape and
        // type decide the outcome.
        auto t = TensorDyn::from_pbo(id, c.size, c.shape, c.type, std::nullopt, gl->ops());
        if (c.error) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), *c.error) << t.error().display();
        } else {
            ASSERT_TRUE(t) << t.error().display();
            EXPECT_EQ(t->memory(), TensorMemory::Pbo);
            EXPECT_EQ(t->core().name(), "pbo_tensor");
            EXPECT_EQ(t->core().storage_byte_capacity(), c.size);
        }
        // Each accepted tensor holds one operation table, and reassigning t on the next pass drops
        // the previous one, so the count is one or zero.
        EXPECT_EQ(gl->live_ops(), t ? 1u : 0u) << "a refusal releases the operation table";
    }
    auto named = Tensor<float>::from_pbo(gl->create_buffer(16), 16, {4}, "frame", gl->ops());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name(), "frame");
    // Pixel-buffer storage has no file descriptor to duplicate, so clone_fd is refused.
    EXPECT_EQ(named->clone_fd().error(), TensorError::not_implemented("PboTensor does not support clone_fd"));
}

TEST(PboTest, ViewsCheckOffsetsAgainstTheWholeBuffer) {
    auto gl = FakePboGl::create();
    auto t = Tensor<float>::from_pbo(gl->create_buffer(64), 64, {4}, "p", gl->ops());
    ASSERT_TRUE(t);
    const auto& parent = std::get<detail::PboStorage>(t->record().storage);
    struct Case {
        std::uint64_t offset;
        Shape shape;
        std::optional<TensorError> error;
    };
    // Offsets must be multiples of the 4-byte alignment, and offset + 4 × elements must fit in 64
    // bits and stay within the 64-byte buffer: 48 + 16 = 64 passes while 52 + 16 = 68 fails.
    const Case cases[] = {
        {6, {1}, TensorError::invalid_operation("PboTensor::view: offset 6 not aligned to align_of::<T>()=4")},
        {UINT64_MAX - 3, {1}, TensorError::invalid_size(4)},  // the end overflows
        {48, {4}, std::nullopt},                                 // end equals the buffer size
        {52, {4}, TensorError::insufficient_capacity(68, 64)},  // one element further
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto v = detail::pbo_view(parent, c.offset, c.shape, 4);
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), *c.error);
        } else {
            ASSERT_TRUE(v);
        }
    }
    auto v1 = detail::pbo_view(parent, 16, {8}, 4);
    ASSERT_TRUE(v1);
    // Offset 8 within v1, which starts at 16, puts v2 at byte 24 with the same buffer, identity
    // and name.
    auto v2 = detail::pbo_view(*v1, 8, {2}, 4);
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->offset, 24u) << "a view of a view adds the offsets";
    EXPECT_EQ(v2->name, "p");
    EXPECT_EQ(v2->identity.id, parent.identity.id);
    EXPECT_EQ(v2->buffer, parent.buffer);
    // 16 + 44 + 8 = 68 exceeds 64 even though v1 only spans bytes 16 to 48, so the check runs
    // against the whole buffer, not the parent view.
    EXPECT_EQ(detail::pbo_view(*v1, 44, {2}, 4).error(), TensorError::insufficient_capacity(68, 64))
        << "the bound is the whole buffer";
    // 16 + (UINT64_MAX − 7) wraps past 64 bits, and the error carries the requested offset.
    EXPECT_EQ(detail::pbo_view(*v1, UINT64_MAX - 7, {1}, 4).error(), TensorError::invalid_size(UINT64_MAX - 7))
        << "the offset sum overflows";
}

TEST(PboTest, OneMapAtATimeAcrossTheTensorAndItsViews) {
    auto gl = FakePboGl::create();
    const std::uint32_t id = gl->create_buffer(24);
    auto t = Tensor<std::uint8_t>::from_pbo(id, 24, {2, 12}, std::nullopt, gl->ops());
    ASSERT_TRUE(t);
    // Item 1 of a {2, 12} byte tensor is a view starting at byte 12.
    auto item = t->batch(1);
    ASSERT_TRUE(item) << item.error().display();
    {
        auto m = t->map_write();
        ASSERT_TRUE(m) << m.error().display();
        // Byte 13 of the whole buffer, which is index 1 of the item.
        m->as_mut_slice()[13] = 42;
        // While any map of the buffer is alive, every further map through the tensor or its views
        // is refused.
        EXPECT_EQ(t->map_read().error(), TensorError::pbo_mapped());
        EXPECT_EQ(item->map_read().error(), TensorError::pbo_mapped()) << "a view shares the buffer's flag";
    }
    auto m = item->map_read();
    ASSERT_TRUE(m) << "mapped again once the first map is gone";
    EXPECT_EQ(m->as_slice().size(), 12u);
    EXPECT_EQ(m->as_slice()[1], 42) << "the view's offset is applied to the whole-buffer mapping";
    // The view's map still requests all 24 bytes, and the refused attempts add no events.
    EXPECT_EQ(gl->events(), (Events{"map 1 24 Write", "unmap 1", "map 1 24 Read"}))
        << "failed attempts never reach the GL side; the full size is always mapped";
    EXPECT_EQ(gl->contents(id)[13], 42);
}

TEST(PboTest, MapFailuresLeaveTheBufferMappable) {
    auto gl = FakePboGl::create();
    auto t = Tensor<float>::from_pbo(gl->create_buffer(32), 32, {8}, std::nullopt, gl->ops());
    ASSERT_TRUE(t);
    struct Case {
        Answer answer;
        TensorError error;
    };
    const Case cases[] = {
        {Answer::Failed, TensorError::not_implemented("GL PBO map failed: fake")},
        {Answer::Disconnected, TensorError::pbo_disconnected()},
        {Answer::Null, TensorError::invalid_size(32)},
    };
    // Each answer gives its own error; a Null answer is reported as invalid_size carrying the
    // buffer's 32 bytes.
    for (const auto& c : cases) {
        gl->set_map_answer(c.answer);
        gl->clear();
        EXPECT_EQ(t->map_read().error(), c.error);
        // Two events per case show that a failed map does not leave the buffer marked as mapped.
        EXPECT_EQ(t->map_read().error(), c.error) << "the next attempt reaches map_buffer again";
        EXPECT_EQ(gl->events().size(), 2u);
    }
    gl->set_map_answer(Answer::Ok);
    // After all the failures, the buffer maps again once the GL side answers Ok.
    EXPECT_TRUE(t->map_mut());
}

TEST(PboTest, AFailedUnmapIsAWarningAndClearsTheFlag) {
    auto gl = FakePboGl::create();
    auto t = Tensor<std::uint8_t>::from_pbo(gl->create_buffer(8), 8, {8}, std::nullopt, gl->ops());
    ASSERT_TRUE(t);
    // A disconnected unmap names its error, while a plain failure only shares the prefix, so the
    // check uses starts_with.
    for (auto [answer, text] : {std::pair{Answer::Disconnected, "Failed to unmap PBO buffer 1: PboDisconnected"},
                                std::pair{Answer::Failed, "Failed to unmap PBO buffer 1: "}}) {
        gl->set_unmap_answer(answer);
        testing::LogCapture logs(log::LevelFilter::Warn);
        { ASSERT_TRUE(t->map_read()); }
        const auto lines = logs.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "velmora_tensor::pbo");
        EXPECT_TRUE(lines[0].message.starts_with(text)) << lines[0].message;
    }
    gl->set_unmap_answer(Answer::Ok);
    // The failed unmaps still cleared the mapped flag, so mapping succeeds again.
    EXPECT_TRUE(t->map_read());
}

TEST(PboTest, TheLastHolderDeletesTheBuffer) {
    auto gl = FakePboGl::create();
    {
        auto t = Tensor<std::uint8_t>::from_pbo(gl->create_buffer(16), 16, {2, 8}, std::nullopt, gl->ops());
        ASSERT_TRUE(t);
        auto item = t->batch(0);
        ASSERT_TRUE(item);
        auto m = item->map_read();
        ASSERT_TRUE(m);
        // Dropping both the tensor and its view leaves the map as the last holder of the buffer.
        t = std::unexpected(TensorError::pbo_mapped());
        item = std::unexpected(TensorError::pbo_mapped());
        EXPECT_EQ(gl->live_buffers(), 1u) << "the map keeps the buffer";
    }
    // Destroying the map unmaps, then deletes the buffer, then releases the operation table, in
    // that order.
    EXPECT_EQ(gl->events(), (Events{"map 1 16 Read", "unmap 1", "delete 1", "release ops"}));
    EXPECT_EQ(gl->live_buffers(), 0u);
    EXPECT_EQ(gl->live_ops(), 0u);

    // Once the GL side is gone, deleting does nothing and maps report it.
    auto t = Tensor<std::uint8_t>::from_pbo(gl->create_buffer(4), 4, {4}, std::nullopt, gl->ops());
    ASSERT_TRUE(t);
    gl->disconnect();
    gl->clear();
    // The map request still reaches the GL side, which reports the disconnection.
    EXPECT_EQ(t->map_read().error(), TensorError::pbo_disconnected());
    t = std::unexpected(TensorError::pbo_mapped());
    // Dropping the tensor after the disconnect issues no delete, only the table release.
    EXPECT_EQ(gl->events(), (Events{"map 2 4 Read", "release ops"}));
}

TEST(PboTest, OverrideSetsTheSliceLength) {
    auto gl = FakePboGl::create();
    auto t = Tensor<float>::from_pbo(gl->create_buffer(16), 16, {4}, std::nullopt, gl->ops());
    ASSERT_TRUE(t);
    // A byte override of 10 yields 10 / 4 = 2 whole floats, not the 4 elements of the shape.
    auto core = detail::pbo_map(std::get<detail::PboStorage>(t->record().storage), 10, CpuAccess::Read, 4);
    ASSERT_TRUE(core);
    EXPECT_EQ(TensorMap<float>(std::move(*core)).as_slice().size(), 2u);
}

TEST(PboDeathTest, MutableSliceOfAReadMapStopsTheProgram) {
    auto gl = FakePboGl::create();
    auto t = Tensor<std::uint8_t>::from_pbo(gl->create_buffer(4), 4, {4}, std::nullopt, gl->ops());
    ASSERT_TRUE(t);
    // Pixel-buffer maps refuse a mutable slice from a read map just as Mem and Shm maps do.
    EXPECT_DEATH(
        {
            auto m = t->map_read();
            (void)m->as_mut_slice();
        },
        "Pbo map is read-only");
}

}  // namespace
}  // namespace velmora::tensor
