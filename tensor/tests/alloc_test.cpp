/*
 * Checks how tensors obtain memory: the default policy falling back to heap memory, the
 * VELMORA_TENSOR_FORCE_MEM environment variable, explicit memory kinds, and refusals for empty
 * shapes, overflowing shapes and PBO requests. It also covers the release of foreign owners and
 * buffer identities. ScopedEnv sets or clears the variable for one scope.
 * detail::set_device_ops_for_testing swaps in fake open and ioctl functions, so DMA heap attempts
 * can be counted without a device.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "detail/device.hpp"
#include "helpers.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

using testing::ScopedEnv;

TEST(AllocationTest, DefaultPolicyFallsBackToHeapWithoutADmaHeap) {
    // This machine has no DMA heap: the default policy gives heap memory, an explicit Dma request fails.
    ScopedEnv env("VELMORA_TENSOR_FORCE_MEM", std::nullopt);
    auto t = Tensor<std::uint8_t>::create({2, 3});
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->memory(), TensorMemory::Mem);
    EXPECT_EQ(t->name(), "mem_tensor");
    EXPECT_EQ(t->cpu_access(), CpuAccess::ReadWrite);
    EXPECT_FALSE(t->format());
    EXPECT_FALSE(t->cuda_registration());

    auto dma = Tensor<std::uint8_t>::create({2, 3}, TensorMemory::Dma);
    ASSERT_FALSE(dma);
    EXPECT_EQ(dma.error().kind(), TensorError::Kind::IoError);
    // An explicit Dma request reports the OS error as IoError instead of falling back to heap
    // memory.
    EXPECT_EQ(dma.error().display(), "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
}

int g_heap_opens = 0;
// Every open is counted and then fails with ENOENT, so each DMA heap probe fails and g_heap_opens
// records how many heap devices were tried.
int counting_open(const char*, int) {
    ++g_heap_opens;
    errno = ENOENT;
    return -1;
}
int failing_ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

TEST(AllocationTest, ForceMemVariableIsReadOnEveryCall) {
    struct Case {
        std::optional<std::string> value;
        bool forces_heap;
    };
    // Only unset, "0" and the listed spellings of false leave the default policy; any other value,
    // including empty, "00" or " 0", forces heap memory.
    const Case cases[] = {
        {std::nullopt, false}, {"0", false},  {"false", false}, {"False", false}, {"FALSE", false},
        {"1", true},           {"true", true}, {"yes", true},    {"00", true},    {" 0", true},
        {"", true},            {"\xff", false},  // not valid UTF-8: as if unset
    };
    detail::DeviceOps ops;
    ops.open = &counting_open;
    ops.ioctl = &failing_ioctl;
    detail::set_device_ops_for_testing(&ops);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env("VELMORA_TENSOR_FORCE_MEM", c.value);
        g_heap_opens = 0;
        // Memory is Mem in every case: when heap memory is not forced, both heap opens fail and
        // the allocation falls back to heap memory.
        auto t = Tensor<float>::create({4}, std::nullopt, "t");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->memory(), TensorMemory::Mem);
        EXPECT_EQ(t->name(), "t");
        // The DMA attempt opens the CMA heap, then the system heap; forcing heap memory skips both.
        EXPECT_EQ(g_heap_opens, c.forces_heap ? 0 : 2);
        // Image allocation never consults the variable.
        g_heap_opens = 0;
        // Image allocation succeeds even though both heap opens failed, and it tries them whether
        // or not the variable forces heap memory.
        ASSERT_TRUE(Tensor<std::uint8_t>::image(4, 4, PixelFormat::Rgb));
        EXPECT_EQ(g_heap_opens, 2);
    }
    // Passing null restores the default device operations for later tests.
    detail::set_device_ops_for_testing(nullptr);
}

TEST(AllocationTest, ExplicitKindsAndPboRefusal) {
    for (auto kind : {TensorMemory::Mem, TensorMemory::Shm}) {
        auto t = Tensor<std::int16_t>::create({3, 5}, kind);
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_EQ(t->memory(), kind);
        // 3 * 5 elements of two bytes each give 30 bytes.
        EXPECT_EQ(t->byte_size(), 30u);
        EXPECT_FALSE(t->cuda_registration()) << "only DMA buffers are imported into CUDA";
    }
    for (auto type : {ElementType::U8, ElementType::F16, ElementType::F64}) {
        // The same NotImplemented message is expected for each element type, checked through the
        // dynamic factory.
        auto t = TensorDyn::create({4}, type, TensorMemory::Pbo);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().display(),
                  "NotImplemented(\"PboTensor cannot be created via Tensor::new() — use ImageProcessor::create_image()\")");
    }
}

TEST(AllocationTest, HeapConstructorsAndTheirRefusals) {
    // An empty shape is refused for heap memory; a zero dimension is a valid empty tensor.
    auto empty = Tensor<std::uint8_t>::create({}, TensorMemory::Mem);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), TensorError::invalid_size(0));

    auto zero = Tensor<float>::create({0, 4}, TensorMemory::Mem);
    ASSERT_TRUE(zero);
    auto map = zero->map_read();
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->as_slice().empty());

    // New heap memory reads as zeros.
    auto big = Tensor<std::uint32_t>::create({64, 64}, TensorMemory::Mem);
    ASSERT_TRUE(big);
    auto m = big->map_read();
    ASSERT_TRUE(m);
    for (auto v : m->as_slice()) ASSERT_EQ(v, 0u);

    // Shapes whose byte count does not fit are refused with an error, never a wrap or an abort.
    struct Overflow {
        Shape shape;
        TensorMemory memory;
    };
    // With eight-byte elements, {2^62, 8} overflows the element count (2^65). {2^61} fits as a
    // count, but its byte size of 2^64 does not. {2^62, 4} overflows at 2^64 elements, and {2^63}
    // is a DMA request of 2^66 bytes. Each must yield InvalidArgument.
    for (const auto& c : {Overflow{{1ull << 62, 8}, TensorMemory::Mem}, Overflow{{1ull << 61}, TensorMemory::Mem},
                          Overflow{{1ull << 62, 4}, TensorMemory::Shm}, Overflow{{1ull << 63}, TensorMemory::Dma}}) {
        auto t = Tensor<std::uint64_t>::create(c.shape, c.memory);
        ASSERT_FALSE(t) << c.shape[0];
        EXPECT_EQ(t.error().kind(), TensorError::Kind::InvalidArgument) << t.error().display();
    }
}

TEST(AllocationTest, ForeignMemoryReleasesItsOwnerExactlyOnce) {
    // Owner counts its destructions through drops and cannot be copied, so drops reaching one
    // shows the single shared owner was destroyed once.
    struct Owner {
        explicit Owner(int* d) : drops(d) {}
        Owner(const Owner&) = delete;
        ~Owner() { ++*drops; }
        int* drops;
    };
    alignas(8) static std::uint16_t data[6] = {1, 2, 3, 4, 5, 6};
    {
        int drops = 0;
        // Each refused construction must still release the owner it was given, exactly once,
        // before returning the error.
        auto t = Tensor<std::uint16_t>::from_foreign(data, {}, std::make_shared<Owner>(&drops));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), TensorError::invalid_size(0));
        EXPECT_EQ(drops, 1);
    }
    {
        int drops = 0;
        auto t = Tensor<std::uint16_t>::from_foreign(nullptr, {6}, std::make_shared<Owner>(&drops));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().display(), "InvalidArgument(\"from_foreign: ptr must be non-null\")");
        EXPECT_EQ(drops, 1);
    }
    {
        int drops = 0;
        // 2^32 * 2^32 = 2^64 elements, which does not fit in 64 bits.
        auto t = Tensor<std::uint16_t>::from_foreign(data, {1ull << 32, 1ull << 32}, std::make_shared<Owner>(&drops));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().display(),
                  "InvalidArgument(\"from_foreign: shape.product() overflows usize (shape=[4294967296, 4294967296])\")");
        EXPECT_EQ(drops, 1);
    }
    {
        // The owner lives as long as the last view or map over the memory, on any thread.
        int drops = 0;
        auto t = Tensor<std::uint16_t>::from_foreign(data, {2, 3}, std::make_shared<Owner>(&drops));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->name(), "foreign_mem_tensor");
        EXPECT_EQ(t->memory(), TensorMemory::Mem);
        // Batch 1 of a {2, 3} tensor covers elements 3 to 5, which hold 4, 5 and 6.
        auto view = t->batch(1);
        ASSERT_TRUE(view);
        auto map = view->map_read();
        ASSERT_TRUE(map);
        EXPECT_EQ(std::vector<std::uint16_t>(map->as_slice().begin(), map->as_slice().end()),
                  (std::vector<std::uint16_t>{4, 5, 6}));
        // Overwriting the results with an error destroys the tensor and the view, leaving the map
        // as the last holder of the owner.
        t = std::unexpected(TensorError::pbo_mapped());
        view = std::unexpected(TensorError::pbo_mapped());
        EXPECT_EQ(drops, 0);
        // Moving the map into another thread and destroying it there drops the last reference, so
        // the owner is released from that thread.
        std::thread([m = std::move(*map)]() mutable { (void)m; }).join();
        EXPECT_EQ(drops, 1);
    }
}

TEST(AllocationTest, IdentitiesAreFreshPerBufferAndSharedByViews) {
    auto a = Tensor<std::uint8_t>::create({4, 2}, TensorMemory::Mem);
    auto b = Tensor<std::uint8_t>::create({4, 2}, TensorMemory::Shm);
    ASSERT_TRUE(a && b);
    EXPECT_GE(a->buffer_identity(), 1u);
    // Two buffers allocated one after the other on this thread get consecutive identities,
    // whatever their memory kind.
    EXPECT_EQ(b->buffer_identity(), a->buffer_identity() + 1);
    // A batch view reports its parent's identity rather than taking a new one.
    EXPECT_EQ(a->batch(3)->buffer_identity(), a->buffer_identity());
    EXPECT_EQ(b->batch(1)->buffer_identity(), b->buffer_identity());
    const std::uint64_t first = next_buffer_identity().id;
    EXPECT_EQ(next_buffer_identity().id, first + 1);
}

TEST(AllocationTest, ConcurrentAllocationsGetDistinctIdentities) {
    std::vector<std::uint64_t> ids(8 * 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes only its own 50-slot range of ids, so the vector needs no lock;
            // sorting then puts any duplicates next to each other for adjacent_find.
            for (int i = 0; i < 50; ++i) ids[t * 50 + i] = Tensor<std::uint8_t>::create({1}, TensorMemory::Mem)->buffer_identity();
        });
    }
    for (auto& th : threads) th.join();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace velmora::tensor
