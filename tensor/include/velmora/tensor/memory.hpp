#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::tensor {

/// The kind of memory behind a tensor.
enum class TensorMemory : std::uint8_t { Dma = 0, Shm = 1, Mem = 2, Pbo = 3 };

/// "Dma", "Shm", "Mem", "Pbo".
std::string_view memory_name(TensorMemory m) noexcept;
/// "None" for an absent kind, else "Some(Dma)" and so on.
std::string memory_request_text(std::optional<TensorMemory> m);

/// Declared or requested direction of CPU access: bit 0 read, bit 1 write.
enum class CpuAccess : std::uint8_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

/// "None", "Read", "Write", "ReadWrite".
std::string_view cpu_access_name(CpuAccess a) noexcept;
constexpr bool can_write(CpuAccess a) noexcept { return (static_cast<unsigned>(a) & 2u) != 0; }
constexpr bool can_read(CpuAccess a) noexcept { return (static_cast<unsigned>(a) & 1u) != 0; }

/// The identity of one storage buffer: views share their parent's id and token.
struct BufferIdentity {
    std::shared_ptr<const void> token;
    std::uint64_t id = 0;
};

/// A new identity: ids come from one process-wide counter starting at 1.
BufferIdentity next_buffer_identity();

/// Logs "unplanned CPU access on {kind} buffer (identity {id}): {message} — ..." once per identity
/// for the life of the process (target velmora_tensor, warning level).
void warn_once_per_tensor(std::uint64_t identity, std::string_view kind, std::string_view message);

}  // namespace velmora::tensor
