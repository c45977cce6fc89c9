#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "velmora/tensor/element.hpp"
#include "velmora/tensor/error.hpp"
#include "velmora/tensor/memory.hpp"

namespace velmora::tensor {

namespace detail {

struct MapState;

/// The element-type independent part of a CPU map.
class MapCore {
public:
    explicit MapCore(std::unique_ptr<MapState> state) noexcept;
    MapCore(MapCore&&) noexcept;
    MapCore& operator=(MapCore&&) noexcept;
    MapCore(const MapCore&) = delete;
    MapCore& operator=(const MapCore&) = delete;
    /// Unmaps (Dma, Shm, Pbo) or drops the buffer reference (Mem); failures are only logged.
    ~MapCore();

    /// The storage kind the map belongs to.
    TensorMemory memory() const noexcept;
    bool writable() const noexcept;
    /// Number of elements the slices cover.
    std::uint64_t element_count() const noexcept;
    /// Address of the first element (reads it under the map's pointer lock where there is one).
    void* data() const;
    /// As `data()`, but a map made for Read stops the program with the read-only message.
    void* mutable_data() const;
    /// The map's copy of the shape.
    std::span<const std::uint64_t> shape() const noexcept;
    /// The byte length given for a strided tensor, if any.
    std::optional<std::uint64_t> byte_size_override() const noexcept;

private:
    std::unique_ptr<MapState> state_;
};

}  // namespace detail

/// A CPU map of a tensor: element slices valid while the map lives. Dropping it ends the access.
/// A map may outlive the tensor it came from.
template <Element T>
class TensorMap : public detail::MapCore {
public:
    explicit TensorMap(detail::MapCore core) noexcept : detail::MapCore(std::move(core)) {}

    /// The mapped elements, read-only (allowed for every access, Write included).
    std::span<const T> as_slice() const {
        return {static_cast<const T*>(data()), static_cast<std::size_t>(element_count())};
    }
    /// The mapped elements for writing; a map made for Read stops the program.
    std::span<T> as_mut_slice() {
        return {static_cast<T*>(mutable_data()), static_cast<std::size_t>(element_count())};
    }
};

}  // namespace velmora::tensor
