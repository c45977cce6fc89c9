/*
 * Tests the conversions between raw bytes and dynamically typed tensors around engine inputs and
 * outputs. It covers byte normalization per element type, the vector kernels against their lookup
 * tables, raw byte copies in both directions, and allocation of output tensors shaped after a fake
 * engine. Three helpers build a one-dimensional in-memory tensor, read its elements back into a
 * vector, and fill it with one value through a mutable map.
 */
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "fake_engine.hpp"
#include "test_util.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

TensorDyn make(ElementType t, std::uint64_t n) {
    auto tensor = TensorDyn::create({n}, t, tensor::TensorMemory::Mem);
    EXPECT_TRUE(tensor);
    return std::move(*tensor);
}

template <class T>
std::vector<T> values(const TensorDyn& t) {
    const auto* typed = t.get<T>();
    auto map = typed->map_read();
    return {map->as_slice().begin(), map->as_slice().end()};
}

template <class T>
void set_all(TensorDyn& t, T v) {
    auto map = t.get<T>()->map_mut();
    for (auto& x : map->as_mut_slice()) x = v;
}

TEST(EngineTensors, NormalizeValuesPerElementType) {
    // Bytes map to v/255 for F32 and to v - 128 for I8 (0 becomes -128, 255 becomes 127); U8
    // passes them through unchanged.
    const std::vector<std::uint8_t> src{0, 1, 128, 255};
    auto f32 = make(ElementType::F32, 4);
    ASSERT_TRUE(normalize_into_tensor_dyn(src, f32));
    EXPECT_EQ(values<float>(f32), (std::vector<float>{0.0f, 1.0f / 255.0f, 128.0f / 255.0f, 1.0f}));
    auto i8 = make(ElementType::I8, 4);
    ASSERT_TRUE(normalize_into_tensor_dyn(src, i8));
    EXPECT_EQ(values<std::int8_t>(i8), (std::vector<std::int8_t>{-128, -127, 0, 127}));
    auto u8 = make(ElementType::U8, 4);
    ASSERT_TRUE(normalize_into_tensor_dyn(src, u8));
    EXPECT_EQ(values<std::uint8_t>(u8), src);
}

TEST(EngineTensors, VectorKernelsEqualTheTables) {
    // Every byte value at every lane position and with a scalar tail.
    std::vector<std::uint8_t> src(256 * 3 + 7);
    // i*7 + i/256 shifts the byte sequence on each pass of 256, so values land in different lane
    // positions; the 7 extra elements form the tail.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    std::vector<float> f(src.size());
    std::vector<std::uint8_t> s8(src.size());
    std::vector<std::uint16_t> h(src.size());
    detail::normalize_u8_to_f32(src.data(), f.data(), src.size());
    detail::normalize_u8_to_f16(src.data(), h.data(), src.size());
    detail::normalize_u8_to_i8(src.data(), s8.data(), src.size());
    const auto& table = detail::normalize_table_f32();
    for (std::size_t i = 0; i < src.size(); ++i) {
        // bit_cast comparison demands identical bit patterns, not approximate float closeness.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(f[i]), std::bit_cast<std::uint32_t>(table[src[i]])) << i;
        ASSERT_EQ(static_cast<int>(static_cast<std::int8_t>(s8[i])), static_cast<int>(src[i]) - 128) << i;
        ASSERT_EQ(h[i], detail::normalize_table_f16()[src[i]]) << i;
    }
}

TEST(EngineTensors, HalfTableMatchesNumpy) {
    int status = 0;
    // Builds the expected half-precision bits with numpy: divide in float32 by 255, round to
    // float16, and print the raw 16-bit patterns. This needs /usr/bin/python3 with numpy,
    // otherwise the status check fails.
    const std::string out = testing::run_command(
        "/usr/bin/python3 -c 'import numpy as np; print(\" \".join(str(int(v)) for v in "
        "(np.arange(256, dtype=np.float32) / np.float32(255)).astype(np.float16).view(np.uint16)))'",
        &status);
    ASSERT_EQ(status, 0);
    std::istringstream in(out);
    const auto& table = detail::normalize_table_f16();
    for (int i = 0; i < 256; ++i) {
        int want = 0;
        in >> want;
        EXPECT_EQ(table[i], want) << i;
    }
    EXPECT_EQ(table[128], 0x3804);
    // Normalizing all 256 byte values into an F16 tensor must reproduce the table's bits exactly,
    // which ties the tensor path to the table.
    std::vector<std::uint8_t> src(256);
    for (int i = 0; i < 256; ++i) src[i] = static_cast<std::uint8_t>(i);
    auto f16 = make(ElementType::F16, 256);
    ASSERT_TRUE(normalize_into_tensor_dyn(src, f16));
    const auto got = values<tensor::f16>(f16);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i].bits, table[i]);
}

TEST(EngineTensors, NormalizeWritesTheShorterLength) {
    // Only min(source, tensor) elements are written. 10 bytes fill a 4-element tensor, and 4 bytes
    // change just the first 4 of 10 elements while the other 6 keep the -7 sentinel.
    const std::vector<std::uint8_t> ten(10, 255);
    auto small = make(ElementType::F32, 4);
    ASSERT_TRUE(normalize_into_tensor_dyn(ten, small));
    EXPECT_EQ(values<float>(small), std::vector<float>(4, 1.0f));

    auto big = make(ElementType::F32, 10);
    set_all(big, -7.0f);
    ASSERT_TRUE(normalize_into_tensor_dyn(std::vector<std::uint8_t>(4, 0), big));
    const auto v = values<float>(big);
    EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(std::vector<float>(v.begin() + 4, v.end()), std::vector<float>(6, -7.0f));
}

TEST(EngineTensors, RefusalsNameTheElementType) {
    auto u16 = make(ElementType::U16, 4);
    set_all<std::uint16_t>(u16, 9);
    // U16 is refused with its name in the message, and the tensor keeps its earlier 9s, so a
    // refusal writes nothing.
    auto r = normalize_into_tensor_dyn(std::vector<std::uint8_t>(4, 1), u16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Unsupported dtype U16 in normalize_into_tensor_dyn");
    EXPECT_EQ(values<std::uint16_t>(u16), std::vector<std::uint16_t>(4, 9));

    // Copying out refuses 32- and 64-bit integers and F64, although copying raw bytes in accepts
    // I32 below.
    for (ElementType t : {ElementType::U32, ElementType::I32, ElementType::U64, ElementType::I64, ElementType::F64}) {
        auto src = make(t, 2);
        std::vector<std::uint8_t> dst(16);
        auto refused = copy_tensor_dyn_into_bytes(src, dst);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "Unsupported dtype " + std::string(tensor::element_type_name(t)) + " in copy_tensor_dyn_into_bytes");
    }
}

TEST(EngineTensors, CopiesMoveRawBytes) {
    auto i32 = make(ElementType::I32, 2);
    // Bytes are reinterpreted, not converted: 1,0,0,0 reads as 1 and four 0xff bytes read as -1.
    const std::vector<std::uint8_t> bytes{1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(copy_bytes_into_tensor(i32, bytes));
    EXPECT_EQ(values<std::int32_t>(i32), (std::vector<std::int32_t>{1, -1}));

    // A shorter source fills the start; a longer one would lose data and is refused.
    auto f32 = make(ElementType::F32, 2);
    set_all(f32, 2.0f);
    float one = 1.0f;
    std::vector<std::uint8_t> four(4);
    std::memcpy(four.data(), &one, 4);
    ASSERT_TRUE(copy_bytes_into_tensor(f32, four));
    EXPECT_EQ(values<float>(f32), (std::vector<float>{1.0f, 2.0f}));
    // 12 bytes exceed the 2 × 4 = 8-byte tensor, and the refusal leaves both values as they were.
    auto too_long = copy_bytes_into_tensor(f32, std::vector<std::uint8_t>(12));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "output of 12 bytes does not fit the 8-byte tensor");
    EXPECT_EQ(values<float>(f32), (std::vector<float>{1.0f, 2.0f}));

    auto f16 = make(ElementType::F16, 3);
    set_all(f16, tensor::f16::from_bits(0x3c00));
    // The 3-element F16 tensor holds 6 bytes but out has only 4, so just the first two elements'
    // bytes are written, with no error; copying out also takes the shorter length.
    std::vector<std::uint8_t> out(4, 0xaa);
    ASSERT_TRUE(copy_tensor_dyn_into_bytes(f16, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0x3c, 0x00, 0x3c}));
}

TEST(EngineTensors, OutputTensorsFollowTheEngine) {
    testing::FakeEngine engine;
    // An engine with no outputs yields an empty list rather than an error.
    auto none = allocate_output_tensors(engine);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Each entry is a shape, an element type and an optional quantization. Quantization is
    // attached to the U8 output, dropped for F32, and absent for the I8 output given none.
    engine.outputs = {{{1, 84, 8400}, ElementType::F32, Quantization{0.5f, 3}},
                      {{1, 32, 160, 160}, ElementType::U8, Quantization{0.0039f, 0}},
                      {{2, 2}, ElementType::I8, std::nullopt}};
    auto tensors = allocate_output_tensors(engine);
    ASSERT_TRUE(tensors) << tensors.error().display();
    ASSERT_EQ(tensors->size(), 3u);
    EXPECT_EQ((*tensors)[0].element_type(), ElementType::F32);
    EXPECT_EQ(std::vector<std::uint64_t>((*tensors)[0].shape().begin(), (*tensors)[0].shape().end()),
              (std::vector<std::uint64_t>{1, 84, 8400}));
    EXPECT_EQ((*tensors)[0].core().quantization(), nullptr);  // F32 never carries quantization
    ASSERT_NE((*tensors)[1].core().quantization(), nullptr);
    EXPECT_EQ(*(*tensors)[1].core().quantization(), tensor::Quantization::per_tensor(0.0039f, 0));
    EXPECT_EQ((*tensors)[2].core().quantization(), nullptr);
    EXPECT_EQ((*tensors)[1].memory(), tensor::TensorMemory::Mem);

    // Quantization on an F16 output is refused, and the error names the output index.
    engine.outputs = {{{4}, ElementType::F16, Quantization{0.1f, 0}}};
    auto refused = allocate_output_tensors(engine);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Failed to attach quantization to output tensor 0: "))
        << refused.error().display();
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
