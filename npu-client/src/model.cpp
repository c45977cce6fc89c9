/*
 * Reads the runtime's model record at the byte offsets in `layout` to get one shape per input
 * ([height, width, channels]) and per output ([size]). It then allocates a U8 tensor for each and
 * registers Dma or Shm tensors with the session through shmfd_register. Every shape is checked
 * before the first tensor is made, so a bad record allocates nothing. A failure part way through
 * releases the entries built so far in creation order. collect_io_buffers then turns a finished
 * set into per-request records: registered tensors go by descriptor, the rest are mapped so the
 * runtime gets a CPU address.
 */
#include "velmora/npu_client/model.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "velmora/common/log.hpp"

namespace velmora::npu_client {

namespace {

using tensor::TensorMemory;

constexpr std::string_view kLogTarget = "ara2::model";

// memcpy rather than a pointer cast, so a field at any offset is read with no alignment or
// aliasing requirement; the value is taken in host byte order.
std::int32_t read_i32(const void* base, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, static_cast<const std::byte*>(base) + offset, sizeof v);
    return v;
}

// Reads a pointer stored inside a record, here the start of the input or output table.
const std::byte* read_address(const void* base, std::size_t offset) {
    const std::byte* p;
    std::memcpy(&p, static_cast<const std::byte*>(base) + offset, sizeof p);
    return p;
}

/// The runtime's dv_shm_descriptor: type name and its six fields.
std::string descriptor_text(const void* d) {
    // The six fields sit at bytes 0, 8, 16, 24, 32 and 40. The text only feeds the debug log, and
    // snprintf cuts it at 255 characters.
    const auto* b = static_cast<const std::byte*>(d);
    std::uint64_t handle, session, size, offset;
    std::int32_t fd, fd_type;
    std::memcpy(&handle, b + 0, 8);
    std::memcpy(&session, b + 8, 8);
    std::memcpy(&fd, b + 16, 4);
    std::memcpy(&size, b + 24, 8);
    std::memcpy(&offset, b + 32, 8);
    std::memcpy(&fd_type, b + 40, 4);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "dv_shm_descriptor { handle: 0x%" PRIx64 ", session: 0x%" PRIx64 ", fd: %d, size: %" PRIu64
                  ", offset: %" PRIu64 ", fd_type: %d }",
                  handle, session, fd, size, offset, fd_type);
    return buf;
}

/// Allocates one entry, registering Dma and Shm tensors.
std::expected<SetEntry, Ara240Error> make_entry(const Ara2Model& model, const tensor::Shape& shape,
                                                std::optional<TensorMemory> memory) {
    auto t = tensor::Tensor<std::uint8_t>::create(shape, memory);
    if (!t) return std::unexpected(Ara240Error::tensor(std::move(t).error()));
    SetEntry entry{std::move(*t), std::nullopt};
    // The kind is read back from the tensor, not from `memory`, which may be nullopt; registration
    // follows what was actually allocated.
    const TensorMemory kind = entry.tensor.memory();
    if (kind == TensorMemory::Dma || kind == TensorMemory::Shm) {
        auto reg = shmfd_register(model, entry.tensor);
        if (!reg) return std::unexpected(std::move(reg).error());  // the new tensor goes with `entry`
        entry.registration = *reg;
    }
    return entry;
}

/// Releases entries first to last (a failed build gives its tensors back in the order made).
void release_in_order(std::vector<SetEntry>& entries) {
    while (!entries.empty()) entries.erase(entries.begin());
}

// Entries are built in shape order. On the first failure the earlier ones are released first to
// last before the error returns. Their registrations are not undone, since they belong to the
// session.
std::expected<std::vector<SetEntry>, Ara240Error> make_entries(const Ara2Model& model,
                                                              const std::vector<tensor::Shape>& shapes,
                                                              std::optional<TensorMemory> memory) {
    std::vector<SetEntry> entries;
    entries.reserve(shapes.size());
    for (const auto& shape : shapes) {
        auto e = make_entry(model, shape, memory);
        if (!e) {
            release_in_order(entries);
            return std::unexpected(std::move(e).error());
        }
        entries.push_back(std::move(*e));
    }
    return entries;
}

}  // namespace

// Anything not backed by a descriptor is refused before a duplicate is made. The size passed is
// element_count(), which equals the byte count for U8; offset and fd_type are both 0.
std::expected<void*, Ara240Error> shmfd_register(const Ara2Model& model, const tensor::Tensor<std::uint8_t>& t) {
    const TensorMemory kind = t.memory();
    if (kind != TensorMemory::Dma && kind != TensorMemory::Shm) {
        return std::unexpected(Ara240Error::unsupported_layout("shmfd_register only supports Shm or Dma memory, got " +
                                                               std::string(tensor::memory_name(kind))));
    }
    auto dup = t.clone_fd();
    if (!dup) return std::unexpected(Ara240Error::unsupported_layout("clone_fd failed: " + dup.error().display()));
    const std::uint64_t size = t.element_count();
    void* descriptor = nullptr;
    const int status = model.session->dv_shmfd_register(model.session->handle, dup->get(), size, 0, 0, &descriptor);
    // `dup` closes when this frame ends, on every outcome: the runtime keeps its own reference.
    if (status != 0) return std::unexpected(Ara240Error::status(status));
    // A zero status with no descriptor is still an error, so every stored registration is
    // non-null.
    if (descriptor == nullptr) return std::unexpected(Ara240Error::null_pointer("shmfd_register returned null"));
    // The level is checked first, so the descriptor is only read and the string only built when
    // Debug is on. `dup` is still open here, so the logged fd number is the one the runtime got.
    if (log::enabled(log::Level::Debug, kLogTarget)) {
        log::emit(log::Level::Debug, kLogTarget,
                  "shmfd_register " + std::string(tensor::memory_name(kind)) + " fd " + std::to_string(dup->get()) +
                      " => " + descriptor_text(descriptor));
    }
    return descriptor;
}

std::expected<std::vector<SetEntry>, Ara240Error> make_input_entries(const Ara2Model& model,
                                                                     std::optional<TensorMemory> memory) {
    // Read as signed and refused when negative; the size_t cast for reserve below would otherwise
    // turn it into a huge request.
    const std::int32_t raw_count = read_i32(model.record, layout::kModelInputCount);
    if (raw_count < 0) {
        return std::unexpected(Ara240Error::shape("input count is negative (" + std::to_string(raw_count) + ")"));
    }
    const std::byte* table = read_address(model.record, layout::kModelInputs);
    // Every record is checked before the first allocation.
    std::vector<tensor::Shape> shapes;
    shapes.reserve(static_cast<std::size_t>(raw_count));
    for (std::int32_t i = 0; i < raw_count; ++i) {
        // Records are 88 bytes apart, so input 2, for instance, starts at table + 176.
        const std::byte* rec = table + static_cast<std::size_t>(i) * layout::kInputRecordSize;
        tensor::Shape shape;
        // Fields are read in height, width, channels order, which fixes both the shape order and
        // which negative field is reported first. The size field at byte 48 is never read: the
        // tensor's size comes from the product.
        for (auto [offset, what] : {std::pair{layout::kInputHeight, "height"}, std::pair{layout::kInputWidth, "width"},
                                    std::pair{layout::kInputChannels, "channel count"}}) {
            const std::int32_t v = read_i32(rec, offset);
            if (v < 0) {
                return std::unexpected(Ara240Error::shape("input " + std::to_string(i) + " " + what + " is negative (" +
                                                          std::to_string(v) + ")"));
            }
            shape.push_back(static_cast<std::uint64_t>(v));
        }
        shapes.push_back(std::move(shape));
    }
    // Reached only after every record passed, so allocation starts here.
    return make_entries(model, shapes, memory);
}

std::expected<std::vector<SetEntry>, Ara240Error> make_output_entries(const Ara2Model& model,
                                                                      std::optional<TensorMemory> memory) {
    const std::int32_t raw_count = read_i32(model.record, layout::kModelOutputCount);
    if (raw_count < 0) {
        return std::unexpected(Ara240Error::shape("output count is negative (" + std::to_string(raw_count) + ")"));
    }
    const std::byte* table = read_address(model.record, layout::kModelOutputs);
    std::vector<tensor::Shape> shapes;
    shapes.reserve(static_cast<std::size_t>(raw_count));
    for (std::int32_t i = 0; i < raw_count; ++i) {
        // Only the size at byte 64 of each 112-byte record is read; output 1's record starts at
        // table + 112.
        const std::int32_t v = read_i32(table + static_cast<std::size_t>(i) * layout::kOutputRecordSize, layout::kOutputSize);
        if (v < 0) {
            return std::unexpected(
                Ara240Error::shape("output " + std::to_string(i) + " size is negative (" + std::to_string(v) + ")"));
        }
        // A one-dimensional shape whose only extent is the byte size.
        shapes.push_back({static_cast<std::uint64_t>(v)});
    }
    return make_entries(model, shapes, memory);
}

// Registered entries give is_shm 1 and the descriptor address. The others are mapped ReadWrite and
// give the address of their first element. count is both the element and the byte count, since
// elements are U8.
std::expected<std::vector<Ara2IoBuffer>, Ara240Error> collect_io_buffers(
    const std::vector<SetEntry>& entries, std::vector<tensor::TensorMap<std::uint8_t>>& maps) {
    std::vector<Ara2IoBuffer> records;
    records.reserve(entries.size());
    for (const auto& e : entries) {
        const std::uint64_t count = e.tensor.element_count();
        if (e.registration) {
            records.push_back({reinterpret_cast<std::uint64_t>(*e.registration), 0, count, 1, 0});
            continue;
        }
        auto m = e.tensor.map_with(tensor::CpuAccess::ReadWrite);
        // An early return leaves the maps already pushed in `maps`, where the caller still holds
        // and drops them.
        if (!m) return std::unexpected(Ara240Error::tensor(std::move(m).error()));
        const auto address = reinterpret_cast<std::uint64_t>(m->as_slice().data());
        // The address is taken before the map moves into `maps`; the mapping must stay alive while
        // the runtime uses that address.
        maps.push_back(std::move(*m));
        records.push_back({address, 0, count, 0, 0});
    }
    return records;
}

}  // namespace velmora::npu_client
