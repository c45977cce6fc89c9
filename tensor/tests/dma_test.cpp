/*
 * Exercises DMA tensors against the fake heaps and render node, checking outcomes through the
 * fake's event strings. count_prefix counts the events that begin with a given text, so checks can
 * ignore the descriptor numbers or sizes that follow. The cases cover heap choice and its
 * failures, the default memory policy, byte-size overflow, image row padding, sync requests around
 * maps, GEM handle release when holders drop, a missing render node, and adopted buffers with row
 * strides.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "velmora/fakes/dma.hpp"
#include "helpers.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

using FakeDevices = fakes::FakeDma;
using fakes::DmaFault;

std::size_t count_prefix(const std::vector<std::string>& events, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

TEST(DmaTest, AllocationOpensCmaThenSystemAndAttaches) {
    struct Case {
        FakeDevices::Config config;
        bool fail_alloc;
        std::string heap;   // the heap that allocates, or empty when allocation fails
        std::string error;  // display text of the failure
    };
    // An empty heap marks a case where creation must fail with the given display text.
    const Case cases[] = {
        {{}, false, "/dev/dma_heap/linux,cma", ""},
        {{.cma_heap = false}, false, "/dev/dma_heap/system", ""},
        {{.cma_heap = false, .system_heap = false}, false, "",
         "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        // A failed allocation on the CMA heap does not try the system heap.
        {{}, true, "", "IoError(Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heap + c.error);
        testing::LogCapture logs(log::LevelFilter::Warn);
        FakeDevices dev(c.config);
        if (c.fail_alloc) dev.fail(DmaFault::Alloc);
        auto t = Tensor<std::uint16_t>::create({10, 5}, TensorMemory::Dma);
        const auto events = dev.events();
        if (c.heap.empty()) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().display(), c.error);
            // A missing heap logs as open-fail, which this prefix does not match, so the count is
            // zero both when the system heap is absent and when it is not tried.
            EXPECT_EQ(count_prefix(events, "open /dev/dma_heap/system"), 0u);
            continue;
        }
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_EQ(t->memory(), TensorMemory::Dma);
        EXPECT_EQ(count_prefix(events, "open " + c.heap), 1u);
        // A 10 by 5 tensor of 16-bit values requests 100 bytes.
        EXPECT_EQ(count_prefix(events, "alloc 100 flags 524290"), 1u);
        EXPECT_EQ(count_prefix(events, "prime "), 1u);
        // The buffer reports 4096 bytes, which is more than the 100 requested, so the capacity
        // follows the stat size.
        EXPECT_EQ(t->storage_byte_capacity(), 4096u) << "the stat size when it exceeds the request";
        EXPECT_EQ(t->name().size(), 17u);
        EXPECT_TRUE(logs.take().empty()) << "the fallback to the system heap is silent";
        EXPECT_FALSE(t->cuda_registration()) << "no CUDA driver here: the import fails quietly";
        EXPECT_FALSE(t->cuda_map());
        auto fd = t->dmabuf();
        ASSERT_TRUE(fd);
        // dmabuf returns the same descriptor each time it is asked.
        EXPECT_EQ(*t->dmabuf(), *fd);
    }
}

TEST(DmaTest, DefaultPolicyPrefersTheHeapWhenPresent) {
    // With the variable unset, a heap being present makes DMA the default; setting it to 1 forces
    // heap memory.
    testing::ScopedEnv env("VELMORA_TENSOR_FORCE_MEM", std::nullopt);
    FakeDevices dev;
    auto t = TensorDyn::create({4}, ElementType::F32);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->memory(), TensorMemory::Dma);
    testing::ScopedEnv force("VELMORA_TENSOR_FORCE_MEM", "1");
    EXPECT_EQ(TensorDyn::create({4}, ElementType::F32)->memory(), TensorMemory::Mem);
}

TEST(DmaTest, ByteSizeChecks) {
    FakeDevices dev;
    using T = std::uint16_t;
    // A 10-pixel Rgb row of 16-bit values takes 60 bytes, so stride 60 is the minimum and 4 rows
    // give 240 bytes.
    auto over = Tensor<T>::image_with_stride(10, 4, PixelFormat::Rgb, 60, TensorMemory::Dma);
    ASSERT_TRUE(over) << over.error().display();
    EXPECT_EQ(over->explicit_row_stride(), 60u) << "recorded also when equal to the minimum";
    EXPECT_EQ(over->byte_size(), 240u);
    // 2^61 elements of 8 bytes make 2^64, one past the largest 64-bit size.
    auto wide = Tensor<std::uint64_t>::create({1ull << 61}, TensorMemory::Dma);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().display(),
              "InvalidArgument(\"DmaTensor::new: logical_elems 2305843009213693952 × sizeof::<T>=8 overflows usize "
              "(shape=[2305843009213693952])\")");
}

TEST(DmaTest, ImageLayoutsPadRowsTo64Bytes) {
    struct Case {
        PixelFormat format;
        std::uint64_t w, h;
        std::optional<TensorMemory> memory;
        std::optional<std::uint64_t> stride;
        std::uint64_t requested;
    };
    // Rows are padded up to a multiple of 64: a 10-pixel Rgb row of 30 bytes becomes 64 and 4 rows
    // request 256, a 300-byte row becomes 320 times 50 rows for 16000, and planar 10 by 2 takes 64
    // times 2 rows times 3 planes for 384.
    const Case cases[] = {
        {PixelFormat::Rgb, 10, 4, TensorMemory::Dma, 64, 256},
        {PixelFormat::Rgb, 100, 50, TensorMemory::Dma, 320, 16000},
        {PixelFormat::Rgba, 64, 2, TensorMemory::Dma, std::nullopt, 512},
        {PixelFormat::Nv12, 640, 480, TensorMemory::Dma, 640, 460800},
        {PixelFormat::Rgb, 10, 4, std::nullopt, 64, 256},
        {PixelFormat::PlanarRgb, 10, 2, std::nullopt, 64, 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pixel_format_name(c.format));
        FakeDevices dev;
        auto t = Tensor<std::uint8_t>::image(c.w, c.h, c.format, c.memory);
        ASSERT_TRUE(t) << t.error().display();
        // Even without a requested memory kind, the image lands in DMA while a heap is present.
        EXPECT_EQ(t->memory(), TensorMemory::Dma);
        EXPECT_EQ(t->explicit_row_stride(), c.stride);
        EXPECT_EQ(count_prefix(dev.events(), "alloc " + std::to_string(c.requested) + " "), 1u);
    }
}

TEST(DmaTest, MapsBracketCpuAccessWithSync) {
    struct Case {
        CpuAccess access;
        std::string start, end;
    };
    for (const auto& c : {Case{CpuAccess::Read, "sync 1", "sync 5"}, Case{CpuAccess::Write, "sync 2", "sync 6"},
                          Case{CpuAccess::ReadWrite, "sync 3", "sync 7"}}) {
        FakeDevices dev;
        auto t = Tensor<std::uint32_t>::create({8}, TensorMemory::Dma);
        ASSERT_TRUE(t);
        dev.clear();
        {
            auto m = t->map_with(c.access);
            ASSERT_TRUE(m) << m.error().display();
            EXPECT_EQ(m->as_slice().size(), 8u);
            // While the map lives, only its start has been issued.
            EXPECT_EQ(dev.events(), std::vector<std::string>{c.start});
        }
        EXPECT_EQ(dev.events(), (std::vector<std::string>{c.start, c.end}));
    }

    // Data written through one map is seen through a second one, a view and an exported descriptor.
    FakeDevices dev;
    auto t = Tensor<std::uint8_t>::create({4, 16}, TensorMemory::Dma);
    ASSERT_TRUE(t);
    // Index 33 of a 4 by 16 byte tensor is row 2, column 1, so it is element 1 of batch 2.
    t->map_write()->as_mut_slice()[33] = 9;
    auto item = t->batch(2);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->map_read()->as_slice()[1], 9);
    // The view attaches the shared buffer again, making two prime calls.
    EXPECT_EQ(count_prefix(dev.events(), "prime "), 2u) << "a view of an allocated buffer has its own attachment";
    auto clone = t->clone_fd();
    ASSERT_TRUE(clone);
    EXPECT_GE(clone->get(), 3);
}

TEST(DmaTest, FailedSyncStartMapsNothing) {
    FakeDevices dev;
    dev.fail(DmaFault::SyncStart);
    testing::LogCapture logs(log::LevelFilter::Warn);
    auto t = Tensor<std::uint8_t>::create({8}, TensorMemory::Dma);
    ASSERT_TRUE(t);
    auto m = t->map_read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), TensorError::nix(EINVAL));
    // The log is matched in two parts because the descriptor number lies between them.
    EXPECT_EQ(logs.count("DmaMap: DMA_BUF_IOCTL_SYNC(START) failed fd="), 1u);
    EXPECT_EQ(logs.count(": EINVAL: Invalid argument"), 1u);
}

TEST(DmaTest, ReleaseClosesTheGemHandleOfEachHolder) {
    FakeDevices dev;
    {
        auto t = Tensor<std::uint8_t>::create({2, 8}, TensorMemory::Dma);
        ASSERT_TRUE(t);
        auto view = t->batch(1);
        auto map = t->map_read();
        // Assigning an error drops the tensor, closing only its own handle 1.
        t = std::unexpected(TensorError::pbo_mapped());
        EXPECT_EQ(count_prefix(dev.events(), "gem_close 1"), 1u);
        EXPECT_EQ(count_prefix(dev.events(), "gem_close 2"), 0u) << "the view keeps its own handle";
        EXPECT_EQ(map->as_slice().size(), 16u) << "a map outlives its tensor";
    }
    // The view goes out of scope here and closes handle 2.
    EXPECT_EQ(count_prefix(dev.events(), "gem_close 2"), 1u);
}

TEST(DmaTest, NoRenderNodeMeansNoAttachment) {
    FakeDevices dev({.render_node = false});
    testing::LogCapture logs;
    ASSERT_TRUE(Tensor<std::uint8_t>::create({8}, TensorMemory::Dma));
    ASSERT_TRUE(Tensor<std::uint8_t>::create({8}, TensorMemory::Dma));
    const auto events = dev.events();
    // One failed open serves both creations, and it is logged only once.
    EXPECT_EQ(count_prefix(events, "open-fail /dev/dri/renderD128"), 1u) << "the node is tried once";
    EXPECT_EQ(count_prefix(events, "prime"), 0u);
    EXPECT_EQ(logs.count("DrmAttachment: /dev/dri/renderD128 not available: No such file or directory"), 1u);
}

TEST(DmaTest, AdoptedDmaBufs) {
    FakeDevices dev;
    UniqueFd fd = fakes::make_fake_dmabuf(8192);
    ASSERT_TRUE(fd);
    testing::LogCapture logs;
    // 40 * 64 * 3 = 7680 bytes fit in the 8192-byte buffer.
    auto t = Tensor<std::uint8_t>::from_fd(std::move(fd), {40, 64, 3});
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(logs.count("Creating tensor from fd: major=0, minor=9"), 1u);
    EXPECT_EQ(t->memory(), TensorMemory::Dma);
    EXPECT_EQ(count_prefix(dev.events(), "prime"), 0u) << "adopted buffers are not attached";
    EXPECT_EQ(t->storage_byte_capacity(), 8192u);
    EXPECT_TRUE(t->map_read());

    // A row stride makes an adopted DMA-BUF unmappable for the CPU, even when it is large enough.
    ASSERT_TRUE(t->set_format(PixelFormat::Rgb));
    // 192 is exactly 64 Rgb pixels at 3 bytes, the minimum, yet setting it still makes the buffer
    // unmappable.
    ASSERT_TRUE(t->set_row_stride(192));
    auto strided = t->map_read();
    ASSERT_FALSE(strided);
    EXPECT_EQ(strided.error().kind(), TensorError::Kind::InvalidOperation);
    EXPECT_TRUE(strided.error().text().starts_with("CPU mapping of strided tensors is supported only for"));
}

TEST(DmaTest, StridedMapBeyondTheBuffer) {
    FakeDevices dev;
    auto t = Tensor<std::uint8_t>::image(10, 4, PixelFormat::Rgb, TensorMemory::Dma);
    ASSERT_TRUE(t);
    // The padded 64-byte stride times 4 rows covers 256 bytes.
    EXPECT_EQ(t->map_read()->as_slice().size(), 256u) << "strided maps cover stride x rows";
    // A 2048-byte stride over 4 rows needs 8192 bytes, but the buffer has only 4096.
    ASSERT_TRUE(t->set_row_stride(2048));
    auto m = t->map_read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), TensorError::invalid_operation(
                             "Tensor::map: strided mapping needs 8192 bytes but DMA buffer only has 4096 available "
                             "(buf_size=4096, mmap_offset=0, stride=2048, rows=4); the row_stride was likely set larger "
                             "than the original allocation"));
}

}  // namespace
}  // namespace velmora::tensor
