/*
 * Tests quantization records: how validation checks scale, zero points and axis against a shape,
 * and how tensor setters accept or refuse a record. Each table row either passes or names the
 * first failing check with its expected and actual text.
 */
#include <gtest/gtest.h>

#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

// Builds a record from scale, optional zero points and optional axis so that table rows stay
// short.
Quantization q(std::vector<float> scale, std::optional<std::vector<std::int32_t>> zp, std::optional<std::uint64_t> axis) {
    return Quantization{std::move(scale), std::move(zp), axis};
}

TEST(QuantizationTest, ChecksRunInOrder) {
    struct Case {
        Quantization record;
        Shape shape;
        std::string field, expected, got;  // field empty: valid
    };
    // Rows show the check order. Scale {1,2,3} with axis 2 on rank-2 shape {3,4} fails the axis
    // check. With axis 1 it passes that check (1 < 2) and then fails scale length, because 3 is
    // not shape[1] = 4.
    const Case cases[] = {
        {q({0.5f}, std::nullopt, std::nullopt), {}, "", "", ""},
        {q({0.5f}, std::vector<std::int32_t>{0}, std::nullopt), {2, 3}, "", "", ""},
        {q({}, std::nullopt, std::nullopt), {2}, "scale.len", ">= 1", "0"},
        {q({0.5f}, std::vector<std::int32_t>{1, 2}, std::nullopt), {2}, "zero_point.len", "1 (matching per-tensor scale)", "length 2"},
        {q({1, 2, 3}, std::vector<std::int32_t>{1, 2}, 0), {3, 4}, "zero_point.len", "3 (matching per-channel scale.len)", "length 2"},
        {q({0.5f}, std::nullopt, 0), {2}, "per_tensor_redundant_axis", "axis=None for per-tensor quantization", "axis=Some(0)"},
        {q({1, 2, 3}, std::nullopt, std::nullopt), {3, 4}, "per_channel_requires_axis",
         "axis=Some(_) for per-channel quantization (scale.len=3)", "axis=None"},
        {q({1, 2, 3}, std::nullopt, 2), {3, 4}, "axis", "axis < tensor rank (2)", "axis=2"},
        {q({1, 2, 3}, std::nullopt, 1), {3, 4}, "scale.len", "length matches shape[1] (4)", "length 3"},
        {q({1, 2, 3}, std::vector<std::int32_t>{0, 0, 0}, 0), {3, 4}, "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = c.record.validate(c.shape);
        if (c.field.empty()) {
            EXPECT_TRUE(r) << r.error().display();
            continue;
        }
        // ASSERT stops the loop here, so error() is never read from a successful result.
        ASSERT_FALSE(r) << c.field;
        EXPECT_EQ(r.error(), TensorError::quantization_invalid(c.field, c.expected, c.got));
    }
}

TEST(QuantizationTest, SettersKeepThePreviousRecordOnFailure) {
    auto t = Tensor<std::int8_t>::create({3, 4}, TensorMemory::Mem);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->set_quantization(q({1, 2, 3}, std::nullopt, 0)));
    // Scale length 2 does not match shape[0] = 3, so the call fails. The next lines check that the
    // earlier three-element record is still in place.
    EXPECT_FALSE(t->set_quantization(q({1, 2}, std::nullopt, 0)));
    ASSERT_NE(t->quantization(), nullptr);
    EXPECT_EQ(t->quantization()->scale.size(), 3u);

    // Typed float tensors accept a valid record; the run-time-typed entry refuses float types.
    auto f = Tensor<float>::create({2}, TensorMemory::Mem);
    EXPECT_TRUE(f->set_quantization(Quantization::per_tensor(0.1f)));
    // The run-time-typed setter refuses each float type with the dtype_is_integer check, and no
    // record is stored.
    for (auto type : {ElementType::F16, ElementType::F32, ElementType::F64}) {
        auto d = TensorDyn::create({2}, type, TensorMemory::Mem);
        auto r = d->set_quantization(Quantization::per_tensor(0.1f));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TensorError::quantization_invalid("dtype_is_integer",
                                                               "integer tensor dtype (u8/i8/u16/i16/u32/i32/u64/i64)",
                                                               std::string(element_type_name(type))));
        EXPECT_EQ(d->core().quantization(), nullptr);
    }
    auto i8 = TensorDyn::create({2}, ElementType::I8, TensorMemory::Mem);
    // On an integer tensor, an empty scale fails the length check, while a per-tensor record with
    // zero point -3 is accepted.
    EXPECT_EQ(i8->set_quantization(q({}, std::nullopt, std::nullopt)).error().field(), "scale.len");
    EXPECT_TRUE(i8->set_quantization(Quantization::per_tensor(0.1f, -3)));
}

}  // namespace
}  // namespace velmora::tensor
