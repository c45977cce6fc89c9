// Tensor sets built from stand-in Ara240 model records, registered through a stand-in
// dv_shmfd_register, over the fake DMA heap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "velmora/common/log_capture.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/fakes/pbo.hpp"
#include "velmora/npu_client/model.hpp"

namespace velmora::npu_client {
namespace {

using tensor::TensorError;
using tensor::TensorMemory;

// The runtime's records, laid out at their byte offsets.
struct FakeModelRecords {
    // 96 bytes reach past the output-table pointer stored at bytes 80 to 87.
    std::array<std::byte, 96> model{};
    // Records lie back to back, and finish stores these vectors' data addresses into `model`, so
    // neither may grow after finish.
    std::vector<std::byte> inputs;
    std::vector<std::byte> outputs;

    // Writes a value's bytes at any address, unaligned, in host order, the way read_i32 reads
    // them.
    template <class V>
    static void put(std::byte* at, V v) {
        std::memcpy(at, &v, sizeof v);
    }
    void add_input(std::int32_t h, std::int32_t w, std::int32_t c) {
        const std::size_t at = inputs.size();
        inputs.resize(at + 88);
        // The size field is h*w*c computed unsigned, so large or negative dimensions wrap instead
        // of overflowing; the tensor sets never read it.
        put(&inputs[at + 48], static_cast<std::int32_t>(static_cast<std::uint32_t>(h) * static_cast<std::uint32_t>(w) *
                                                      static_cast<std::uint32_t>(c)));
        put(&inputs[at + 52], c);
        put(&inputs[at + 56], w);
        put(&inputs[at + 64], h);
        // Bytes the tensor sets must not read: anything there.
        put(&inputs[at + 60], std::int32_t{-77});
    }
    void add_output(std::int32_t size) {
        const std::size_t at = outputs.size();
        outputs.resize(at + 112);
        put(&outputs[at + 64], size);
    }
    // The counts are written apart from the records added, so a test can give a count that differs
    // from them, negative included.
    const void* finish(std::int32_t input_count, std::int32_t output_count) {
        put(&model[56], input_count);
        put(&model[60], output_count);
        put(&model[72], static_cast<const void*>(inputs.data()));
        put(&model[80], static_cast<const void*>(outputs.data()));
        return model.data();
    }
};

// The runtime's registration call: records each call, checks the descriptor it is given, answers
// with descriptors from a pool or with the configured failure.
struct Registration {
    // One row per call, recorded before success or failure is decided, so failing calls are
    // counted too.
    void* session;
    int fd;
    std::uint64_t size, offset;
    int fd_type;
    // Inode seen through the descriptor during the call, compared later with the tensor's own
    // buffer.
    ino_t inode;
    // fstat succeeding shows the duplicate was still open while the runtime held it.
    bool fd_open_during_call;
};
std::vector<Registration> g_registrations;
// One 48-byte descriptor per call index; at() throws after the sixteenth call.
std::array<std::array<std::byte, 48>, 16> g_descriptors;
int g_status = 0;
bool g_return_null = false;
int g_fail_at = -1;  // registration index that fails with g_status

int fake_dv_shmfd_register(void* session, int fd, std::uint64_t size, std::uint64_t offset, int fd_type,
                           void** descriptor) {
    struct stat st {};
    const bool open = ::fstat(fd, &st) == 0;
    const int index = static_cast<int>(g_registrations.size());
    g_registrations.push_back({session, fd, size, offset, fd_type, st.st_ino, open});
    // With g_fail_at set, only that call fails. With it at -1, any nonzero g_status fails every
    // call.
    if (g_fail_at == index || (g_fail_at < 0 && g_status != 0)) return g_status;
    // Success with no descriptor written, to reach the null check in shmfd_register.
    if (g_return_null) return 0;
    auto& d = g_descriptors.at(static_cast<std::size_t>(index));
    // Handle 0xA000 plus the call index, so call 0 logs handle 0xa000.
    FakeModelRecords::put(&d[0], std::uint64_t{0xA000u + static_cast<unsigned>(index)});
    FakeModelRecords::put(&d[8], reinterpret_cast<std::uint64_t>(session));
    FakeModelRecords::put(&d[16], fd);
    FakeModelRecords::put(&d[24], size);
    FakeModelRecords::put(&d[32], offset);
    FakeModelRecords::put(&d[40], fd_type);
    *descriptor = d.data();
    return 0;
}

class NpuSetsTest : public ::testing::Test {
protected:
    // The registration function is a plain function pointer with no state of its own, so its
    // globals are reset before each test.
    void SetUp() override {
        g_registrations.clear();
        g_status = 0;
        g_return_null = false;
        g_fail_at = -1;
        // session_token's address is the session handle, so the tests can check it is passed
        // through unchanged.
        model.session = std::make_shared<Ara2Session>(Ara2Session{&session_token, &fake_dv_shmfd_register});
    }
    ino_t inode_of(const tensor::Tensor<std::uint8_t>& t) {
        // A second duplicate made only to fstat it; it closes when `fd` leaves scope.
        auto fd = t.clone_fd();
        struct stat st {};
        ::fstat(fd->get(), &st);
        return st.st_ino;
    }

    int session_token = 0;
    FakeModelRecords records;
    Ara2Model model;
};

TEST_F(NpuSetsTest, DmaEntriesAreRegisteredAndPassedByHandle) {
    fakes::FakeDma dev;
    records.add_input(4, 6, 3);
    records.add_input(2, 5, 1);
    records.add_output(100);
    model.record = records.finish(2, 1);
    // Capture at Debug, the only level at which shmfd_register logs.
    log::ScopedCapture capture(log::Filter::from_level(log::LevelFilter::Debug));

    auto inputs = make_input_entries(model, TensorMemory::Dma);
    ASSERT_TRUE(inputs) << inputs.error().display();
    auto outputs = make_output_entries(model, TensorMemory::Dma);
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(inputs->size(), 2u);
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(std::vector<std::uint64_t>((*inputs)[0].tensor.shape().begin(), (*inputs)[0].tensor.shape().end()),
              (std::vector<std::uint64_t>{4, 6, 3}));
    EXPECT_EQ((*outputs)[0].tensor.shape().size(), 1u);
    EXPECT_EQ((*outputs)[0].tensor.shape()[0], 100u);

    ASSERT_EQ(g_registrations.size(), 3u);
    // Inputs 4*6*3 = 72 and 2*5*1 = 10 bytes, then the output's 100.
    const std::uint64_t sizes[] = {72, 10, 100};
    const SetEntry* entries[] = {&(*inputs)[0], &(*inputs)[1], &(*outputs)[0]};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& r = g_registrations[i];
        EXPECT_EQ(r.session, &session_token);
        EXPECT_EQ(r.size, sizes[i]);
        EXPECT_EQ(r.offset, 0u);
        EXPECT_EQ(r.fd_type, 0);
        // Descriptors 0 to 2 are the standard streams, so a duplicate is numbered 3 or above.
        EXPECT_GE(r.fd, 3);
        EXPECT_TRUE(r.fd_open_during_call);
        EXPECT_EQ(r.inode, inode_of(entries[i]->tensor)) << "a duplicate of the tensor's own buffer";
        // F_GETFD fails on a descriptor that is no longer open.
        EXPECT_EQ(::fcntl(r.fd, F_GETFD), -1) << "the duplicate is closed after the call";
        ASSERT_TRUE(entries[i]->registration);
        EXPECT_EQ(*entries[i]->registration, g_descriptors[i].data());
    }

    std::vector<tensor::TensorMap<std::uint8_t>> maps;
    auto io = collect_io_buffers(*inputs, maps);
    ASSERT_TRUE(io);
    ASSERT_EQ(io->size(), 2u);
    const Ara2IoBuffer& first = (*io)[0];
    EXPECT_EQ(first.ptr, reinterpret_cast<std::uint64_t>(g_descriptors[0].data()));
    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(first.size, 72u);
    EXPECT_EQ(first.is_shm, 1u);
    EXPECT_TRUE(maps.empty()) << "registered tensors are never mapped";
    // No CPU sync happens, because registered tensors are never mapped.
    EXPECT_EQ(dev.calls_of(fakes::DmaCall::SyncStart).size(), 0u);

    // The record layout the runtime reads: handle, 0, count, flag, every 32 bytes.
    std::array<std::byte, 32> raw;
    // Bytes 16 and 24 hold the count and the is_shm flag.
    std::memcpy(raw.data(), &first, 32);
    std::uint64_t count;
    std::uint32_t flag;
    std::memcpy(&count, raw.data() + 16, 8);
    std::memcpy(&flag, raw.data() + 24, 4);
    EXPECT_EQ(count, 72u);
    EXPECT_EQ(flag, 1u);

    std::vector<std::string> logged;
    for (const auto& e : capture->events()) {
        if (e.target == "ara2::model") logged.push_back(e.message.value_or(""));
    }
    // One debug line per registration: two inputs and one output.
    ASSERT_EQ(logged.size(), 3u);
    const std::string expected = "shmfd_register Dma fd " + std::to_string(g_registrations[0].fd) +
                                 " => dv_shm_descriptor { handle: 0xa000, session: 0x";
    EXPECT_TRUE(logged[0].starts_with(expected)) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(", fd: " + std::to_string(g_registrations[0].fd) +
                                    ", size: 72, offset: 0, fd_type: 0 }"))
        << logged[0];
}

TEST_F(NpuSetsTest, HeapEntriesAreMappedPerRequestInOrder) {
    // Shapes [2,2,1], [2,2,2] and [2,2,3], with element counts 4, 8 and 12.
    for (int i = 0; i < 3; ++i) records.add_input(2, 2, i + 1);
    model.record = records.finish(3, 0);
    auto inputs = make_input_entries(model, TensorMemory::Mem);
    ASSERT_TRUE(inputs);
    EXPECT_TRUE(g_registrations.empty());
    for (const auto& e : *inputs) EXPECT_FALSE(e.registration);

    std::vector<tensor::TensorMap<std::uint8_t>> maps;
    auto io = collect_io_buffers(*inputs, maps);
    ASSERT_TRUE(io);
    ASSERT_EQ(maps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*io)[i].ptr, reinterpret_cast<std::uint64_t>(maps[i].as_slice().data()));
        EXPECT_EQ((*io)[i].size, 4u * (i + 1));
        EXPECT_EQ((*io)[i].is_shm, 0u);
    }
    // What the runtime writes through the address is the tensor's.
    reinterpret_cast<std::uint8_t*>((*io)[1].ptr)[5] = 9;
    maps.clear();
    EXPECT_EQ((*inputs)[1].tensor.map_read()->as_slice()[5], 9);

    std::vector<tensor::TensorMap<std::uint8_t>> none;
    // No entries give no records and add no maps.
    auto empty = collect_io_buffers({}, none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(none.empty());
    // The record says 0 outputs, so nothing is made and no memory kind is needed.
    auto no_outputs = make_output_entries(model, std::nullopt);
    ASSERT_TRUE(no_outputs);
    EXPECT_TRUE(no_outputs->empty());
}

TEST_F(NpuSetsTest, SharedMemoryIsRegisteredAndPixelBuffersAreRefused) {
    // Added output first; inputs and outputs live in separate buffers, so call order does not
    // matter.
    records.add_output(64);
    records.add_input(1, 1, 1);
    model.record = records.finish(1, 1);
    auto outputs = make_output_entries(model, TensorMemory::Shm);
    ASSERT_TRUE(outputs) << outputs.error().display();
    EXPECT_TRUE((*outputs)[0].registration);
    ASSERT_EQ(g_registrations.size(), 1u);
    EXPECT_EQ(g_registrations[0].size, 64u);

    // Creation fails inside Tensor::create, so the error comes back as Kind::Tensor in the tensor
    // error's debug form.
    auto pbo = make_input_entries(model, TensorMemory::Pbo);
    ASSERT_FALSE(pbo);
    EXPECT_EQ(pbo.error().kind(), Ara240Error::Kind::Tensor);
    EXPECT_EQ(pbo.error().display(),
              "Tensor error: NotImplemented(\"PboTensor cannot be created via Tensor::new() — use "
              "ImageProcessor::create_image()\")");
}

TEST_F(NpuSetsTest, FailuresReleaseWhatWasMade) {
    fakes::FakeDma dev;
    for (int i = 0; i < 3; ++i) records.add_input(8, 8, 1);
    model.record = records.finish(3, 0);

    // The third allocation fails: the first two tensors go, first then second; their
    // registrations stay with the session.
    dev.fail(fakes::DmaFault::Alloc, ENOMEM, 1, 2);
    auto r = make_input_entries(model, TensorMemory::Dma);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Ara240Error::Kind::Tensor);
    EXPECT_EQ(r.error().tensor_error()->kind(), TensorError::Kind::IoError);
    // Only the two tensors made before the failing allocation reached the registration call.
    EXPECT_EQ(g_registrations.size(), 2u);
    EXPECT_EQ(dev.live_handles(), 0u);
    const auto closes = dev.calls_of(fakes::DmaCall::GemClose);
    ASSERT_EQ(closes.size(), 2u);
    // Handles 1 and 2 close in that order, which is release_in_order at work.
    EXPECT_EQ(closes[0].value, 1u);
    EXPECT_EQ(closes[1].value, 2u);

    // A failing registration releases the tensor just made.
    struct Case {
        int status;
        bool null;
        std::string text;
    };
    for (const auto& c : {Case{-5, false, "Ara2 error: -5"}, Case{7, false, "Ara2 error: 7"},
                          Case{0, true, "Null pointer error: shmfd_register returned null"}}) {
        SCOPED_TRACE(c.text);
        dev.clear_faults();
        dev.clear();
        g_registrations.clear();
        g_status = c.status;
        g_return_null = c.null;
        // For the status cases the second call (index 1) fails, so input 0 registers, input 1
        // fails, and input 2 is never made. The null case fails on the first call.
        g_fail_at = c.null ? -1 : 1;
        auto f = make_input_entries(model, TensorMemory::Dma);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().display(), c.text);
        EXPECT_EQ(g_registrations.size(), c.null ? 1u : 2u) << "no later input is looked at";
        EXPECT_EQ(dev.live_handles(), 0u);
        // Each duplicate given to the runtime, the failing one included, is closed.
        for (const auto& reg : g_registrations) EXPECT_EQ(::fcntl(reg.fd, F_GETFD), -1);
    }
}

TEST_F(NpuSetsTest, NegativeRuntimeValuesAreRefusedBeforeAllocating) {
    fakes::FakeDma dev;
    struct Case {
        std::int32_t count, h, w, c;
        std::string text;
    };
    // Input 0 is always valid, so the errors name input 1. This shows every record is checked
    // before allocation; with count -1 no record is read at all.
    const Case cases[] = {
        {-1, 1, 1, 1, "Shape error: input count is negative (-1)"},
        {2, 4, -6, 3, "Shape error: input 1 width is negative (-6)"},
        {2, -4, 6, 3, "Shape error: input 1 height is negative (-4)"},
        {2, 4, 6, -3, "Shape error: input 1 channel count is negative (-3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeModelRecords rec;
        rec.add_input(2, 2, 2);
        rec.add_input(c.h, c.w, c.c);
        model.record = rec.finish(c.count, 0);
        dev.clear();
        auto r = make_input_entries(model, TensorMemory::Dma);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.text);
        EXPECT_TRUE(dev.calls_of(fakes::DmaCall::Alloc).empty()) << "nothing is allocated";
    }
    // Dimensions whose product leaves 64 bits are refused by the allocation, not wrapped.
    FakeModelRecords big;
    // Each dimension passes the sign check, but the product of three 2^31-1 values exceeds 2^64,
    // so Tensor::create refuses it.
    big.add_input(INT32_MAX, INT32_MAX, INT32_MAX);
    model.record = big.finish(1, 0);
    auto over = make_input_entries(model, TensorMemory::Mem);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(),
              "Tensor error: InvalidArgument(\"MemTensor::new: shape.product() overflows usize (shape=[2147483647, "
              "2147483647, 2147483647])\")");

    FakeModelRecords rec;
    rec.add_output(16);
    rec.add_output(-16);
    // Output 0 is valid and output 1 fails; the input count of 0 keeps inputs out of it.
    model.record = rec.finish(0, 2);
    EXPECT_EQ(make_output_entries(model, TensorMemory::Mem).error().display(),
              "Shape error: output 1 size is negative (-16)");
    // finish rewrites only the counts, so the same records serve with a negative output count.
    model.record = rec.finish(0, -2);
    EXPECT_EQ(make_output_entries(model, TensorMemory::Mem).error().display(),
              "Shape error: output count is negative (-2)");
}

TEST_F(NpuSetsTest, AMapFailureKeepsTheMapsAlreadyMade) {
    auto gl = fakes::FakePboGl::create();
    std::vector<SetEntry> entries;
    entries.push_back({*tensor::Tensor<std::uint8_t>::create({4}, TensorMemory::Mem), std::nullopt});
    entries.push_back({*tensor::Tensor<std::uint8_t>::from_pbo(gl->create_buffer(4), 4, {4}, std::nullopt, gl->ops()),
                       std::nullopt});
    entries.push_back({*tensor::Tensor<std::uint8_t>::create({4}, TensorMemory::Mem), std::nullopt});
    // Only the Pbo entry's map fails, so entry 0 is already mapped and entry 2 is never reached.
    gl->set_map_answer(fakes::FakePboGl::Answer::Disconnected);
    std::vector<tensor::TensorMap<std::uint8_t>> maps;
    auto io = collect_io_buffers(entries, maps);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().display(), "Tensor error: PboDisconnected");
    EXPECT_EQ(maps.size(), 1u);
}

TEST_F(NpuSetsTest, RegistrationTakesOnlyDescriptorBackedTensors) {
    auto mem = tensor::Tensor<std::uint8_t>::create({4}, TensorMemory::Mem);
    ASSERT_TRUE(mem);
    // The Mem tensor is refused before the record is read or the runtime called, so an empty
    // record is enough.
    model.record = records.finish(0, 0);
    auto r = shmfd_register(model, *mem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Unsupported layout: shmfd_register only supports Shm or Dma memory, got Mem");
    EXPECT_TRUE(g_registrations.empty());
    // Tensor errors show in their debug form, with field names in braces.
    EXPECT_EQ(Ara240Error::tensor(TensorError::insufficient_capacity(80, 64)).display(),
              "Tensor error: InsufficientCapacity { needed: 80, capacity: 64 }");
}

}  // namespace
}  // namespace velmora::npu_client
