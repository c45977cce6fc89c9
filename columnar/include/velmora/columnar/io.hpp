#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/columnar/error.hpp"

namespace velmora::columnar {

/// Where a writer's bytes go.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual std::expected<void, Error> write(std::span<const std::uint8_t> bytes) = 0;
    /// Flushes and releases the destination; further writes fail.
    virtual std::expected<void, Error> close() = 0;
};

/// A file created (truncated if present, mode 0666 before the umask) at `path`, written through a
/// buffer of `buffer_size` bytes.
std::expected<std::unique_ptr<OutputSink>, Error> open_file_sink(const std::string& path,
                                                                 std::size_t buffer_size = 8192);

/// A sink that appends to a caller-owned byte vector (which must outlive the sink).
std::unique_ptr<OutputSink> memory_sink(std::vector<std::uint8_t>& out);

/// The whole content of a file; errors name the file.
std::expected<std::vector<std::uint8_t>, Error> read_file(const std::string& path);

}  // namespace velmora::columnar
