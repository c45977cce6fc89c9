/*
 * Tests the runtime-typed tensor wrapper and the element-type table it dispatches on. The first
 * test walks the element-type values from 0 upward and checks each one's enum value, name, display
 * text, byte size and integer class, and that value 11 has no type. The others create TensorDyn
 * objects of every type and check several things: byte sizes scale with element size, batch items
 * and images forward through the variant, get returns null for the wrong type, and a foreign
 * buffer's owner lives exactly as long as the tensor.
 */
#include <gtest/gtest.h>

#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

TEST(ElementTypeTest, NamesSizesAndClasses) {
    struct Case {
        ElementType type;
        std::string_view name, display;
        std::size_t size;
        bool integer;
    };
    const Case cases[] = {
        {ElementType::U8, "U8", "u8", 1, true},     {ElementType::I8, "I8", "i8", 1, true},
        {ElementType::U16, "U16", "u16", 2, true},  {ElementType::I16, "I16", "i16", 2, true},
        {ElementType::U32, "U32", "u32", 4, true},  {ElementType::I32, "I32", "i32", 4, true},
        {ElementType::U64, "U64", "u64", 8, true},  {ElementType::I64, "I64", "i64", 8, true},
        {ElementType::F16, "F16", "f16", 2, false}, {ElementType::F32, "F32", "f32", 4, false},
        {ElementType::F64, "F64", "f64", 8, false},
    };
    // value tracks the expected enum value, so the cases must be listed in enum order; the
    // post-increment inside the from_value check advances it once per case.
    std::uint8_t value = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(c.type), value);
        EXPECT_EQ(element_type_from_value(value++), c.type);
        EXPECT_EQ(element_type_name(c.type), c.name);
        EXPECT_EQ(element_type_display(c.type), c.display);
        EXPECT_EQ(element_size(c.type), c.size);
        EXPECT_EQ(is_integer(c.type), c.integer);
    }
    // The eleven types occupy values 0 to 10, so 11 is the first value with no type.
    EXPECT_FALSE(element_type_from_value(11));
}

TEST(TensorDynTest, EveryElementTypeForwards) {
    for (std::uint8_t v = 0; v < kElementTypeCount; ++v) {
        const ElementType type = *element_type_from_value(v);
        SCOPED_TRACE(element_type_name(type));
        const std::uint64_t size = element_size(type);
        auto t = TensorDyn::create({2, 3}, type, TensorMemory::Mem);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->element_type(), type);
        // The variant's alternative index must equal the enum value, so the variant's alternatives
        // have to follow the enum's order.
        EXPECT_EQ(t->variant().index(), v);
        // A {2, 3} tensor holds 6 elements, for example 24 bytes for F32.
        EXPECT_EQ(t->byte_size(), 6 * size);
        // A tensor created without a pixel format reports no width.
        EXPECT_FALSE(t->width());
        auto item = t->batch(1);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->element_type(), type);
        // Item 1 of a {2, 3} tensor skips one row of 3 elements, so its offset is 3 × element
        // size, for example 12 bytes for F32.
        EXPECT_EQ(item->core().plane_offset(), 3 * size);

        auto scalar = TensorDyn::create({}, type, TensorMemory::Shm);
        ASSERT_TRUE(scalar);
        // An empty shape is a scalar with exactly one element.
        EXPECT_EQ(scalar->byte_size(), size);

        auto img = TensorDyn::image(10, 2, PixelFormat::Rgb, type, TensorMemory::Mem);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width(), 10u);
        EXPECT_EQ(img->height(), 2u);
        // 10 × 2 pixels × 3 Rgb channels gives 60 elements.
        EXPECT_EQ(img->byte_size(), 60 * size);
        EXPECT_FALSE(t->cuda_map());
        // visit passes the concrete Tensor<T>, so the generic lambda is instantiated once per
        // element type; the mapped slice counts elements, not bytes.
        t->visit([&](auto& typed) {
            auto m = typed.map_mut();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->as_mut_slice().size(), 6u);
        });
    }
}

TEST(TensorDynTest, WidthByLayoutAndChromaExcludedFromByteSize) {
    struct Case {
        Shape shape;
        PixelFormat format;
        std::uint64_t width;
    };
    // Width sits on a different axis per layout: the middle axis for packed Rgb, the last axis for
    // planar and semi-planar shapes.
    for (const auto& c : {Case{{480, 640, 3}, PixelFormat::Rgb, 640}, Case{{3, 480, 640}, PixelFormat::PlanarRgb, 640},
                          Case{{720, 640}, PixelFormat::Nv12, 640}}) {
        auto t = TensorDyn::create(c.shape, ElementType::U8, TensorMemory::Mem);
        ASSERT_TRUE(t->set_format(c.format));
        EXPECT_EQ(t->width(), c.width);
    }
    auto luma = Tensor<std::uint8_t>::create({4, 8}, TensorMemory::Mem);
    auto chroma = Tensor<std::uint8_t>::create({2, 8}, TensorMemory::Mem);
    auto nv12 = Tensor<std::uint8_t>::from_planes(std::move(*luma), std::move(*chroma), PixelFormat::Nv12);
    ASSERT_TRUE(nv12);
    TensorDyn dyn(std::move(*nv12));
    // Only the 4 × 8 luma plane counts, giving 32 bytes; the 2 × 8 chroma plane is left out.
    EXPECT_EQ(dyn.byte_size(), 32u);
    EXPECT_NE(dyn.get<std::uint8_t>(), nullptr);
    EXPECT_EQ(dyn.get<float>(), nullptr);

    auto u16 = TensorDyn::create({4, 5}, ElementType::U16, TensorMemory::Mem);
    auto b = u16->batch(3);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->element_type(), ElementType::U16);
    // With no memory kind given, a strided image is refused as NotImplemented.
    EXPECT_EQ(TensorDyn::image_with_stride(10, 2, PixelFormat::Rgb, ElementType::U8, 64, std::nullopt).error().kind(),
              TensorError::Kind::NotImplemented);
}

TEST(TensorDynTest, FromForeignHandsTheOwnerOn) {
    auto owner = std::make_shared<std::vector<float>>(6, 1.5f);
    std::weak_ptr<std::vector<float>> watch = owner;
    float* data = owner->data();
    // The shared_ptr is moved in as the owner, so the tensor now holds the only strong reference
    // to the vector.
    auto t = TensorDyn::from_foreign(data, {2, 3}, ElementType::F32, std::move(owner));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->get<float>()->map_read()->as_slice()[5], 1.5f);
    EXPECT_FALSE(watch.expired());
    // Overwriting the expected with an error destroys the tensor and with it the last strong
    // reference, so the weak pointer expires.
    t = std::unexpected(TensorError::pbo_mapped());
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::tensor
