#include "velmora/columnar/parquet.hpp"

namespace velmora::columnar {

std::expected<Table, Error> read_parquet_buffer(std::span<const std::uint8_t> bytes, std::string_view name) {
    (void)bytes;
    return std::unexpected(Error::unsupported(std::string(name), "parquet reading"));
}

std::expected<Table, Error> read_parquet(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return read_parquet_buffer(*bytes, path);
}

}  // namespace velmora::columnar
