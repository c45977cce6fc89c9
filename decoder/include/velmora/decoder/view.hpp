#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::decoder {

/// The most axes a view carries.
inline constexpr std::size_t kMaxAxes = 8;

/// A read-only strided view of n-dimensional elements: the address of the logical first element,
/// one size and one signed element step per axis. Axis exchanges and cuts make new views of the same
/// elements; nothing is copied.
template <class T>
struct View {
    using value_type = T;

    const T* data = nullptr;
    std::size_t rank = 0;
    std::array<std::uint64_t, kMaxAxes> shape{};
    std::array<std::int64_t, kMaxAxes> strides{};

    /// A row-major view of `shape` over `data`.
    static View row_major(const T* data, std::span<const std::uint64_t> shape) {
        assert(shape.size() <= kMaxAxes);
        View v;
        v.data = data;
        v.rank = shape.size();
        std::int64_t step = 1;
        for (std::size_t a = v.rank; a-- > 0;) {
            v.shape[a] = shape[a];
            v.strides[a] = step;
            step *= static_cast<std::int64_t>(shape[a]);
        }
        return v;
    }

    std::uint64_t dim(std::size_t axis) const { return shape[axis]; }
    std::int64_t stride(std::size_t axis) const { return strides[axis]; }
    std::span<const std::uint64_t> dims() const { return {shape.data(), rank}; }

    std::uint64_t size() const {
        std::uint64_t n = 1;
        for (std::size_t a = 0; a < rank; ++a) n *= shape[a];
        return n;
    }

    const T& at(std::uint64_t i, std::uint64_t j) const {
        return data[static_cast<std::int64_t>(i) * strides[0] + static_cast<std::int64_t>(j) * strides[1]];
    }
    const T& at(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        return data[static_cast<std::int64_t>(i) * strides[0] + static_cast<std::int64_t>(j) * strides[1] +
                    static_cast<std::int64_t>(k) * strides[2]];
    }

    /// The two axes exchanged.
    View swap_axes(std::size_t a, std::size_t b) const {
        View v = *this;
        std::swap(v.shape[a], v.shape[b]);
        std::swap(v.strides[a], v.strides[b]);
        return v;
    }
    /// A two-axis view with its axes exchanged.
    View transposed() const { return swap_axes(0, 1); }

    /// Index `i` of `axis` taken; the axis is removed.
    View index(std::size_t axis, std::uint64_t i) const {
        assert(axis < rank && i < shape[axis]);
        View v;
        v.data = data + static_cast<std::int64_t>(i) * strides[axis];
        v.rank = rank - 1;
        for (std::size_t a = 0, o = 0; a < rank; ++a) {
            if (a == axis) continue;
            v.shape[o] = shape[a];
            v.strides[o] = strides[a];
            ++o;
        }
        return v;
    }

    /// Indices [begin, end) of `axis`.
    View slice(std::size_t axis, std::uint64_t begin, std::uint64_t end) const {
        assert(axis < rank && begin <= end && end <= shape[axis]);
        View v = *this;
        v.data = data + static_cast<std::int64_t>(begin) * strides[axis];
        v.shape[axis] = end - begin;
        return v;
    }

    /// Whether every axis longer than 1 steps by the product of the later sizes (any empty view is).
    bool is_standard_layout() const {
        std::int64_t step = 1;
        for (std::size_t a = rank; a-- > 0;) {
            if (shape[a] == 0) return true;
            if (shape[a] != 1 && strides[a] != step) return false;
            step *= static_cast<std::int64_t>(shape[a]);
        }
        return true;
    }

    /// Calls `f(element)` for every element in logical row-major order.
    template <class F>
    void for_each(F&& f) const {
        if (rank == 0) {
            f(*data);
            return;
        }
        if (size() == 0) return;
        std::array<std::uint64_t, kMaxAxes> idx{};
        const std::size_t last = rank - 1;
        const T* p = data;
        while (true) {
            const T* q = p;
            for (std::uint64_t k = 0; k < shape[last]; ++k, q += strides[last]) f(*q);
            std::size_t a = last;
            while (true) {
                if (a == 0) return;
                --a;
                p += strides[a];
                if (++idx[a] < shape[a]) break;
                p -= static_cast<std::int64_t>(shape[a]) * strides[a];
                idx[a] = 0;
            }
        }
    }
};

/// An owned array of f32 values: its shape, one signed element step per axis and the position of
/// the logical first element in `values`. Empty `strides` mean row-major from the buffer start
/// (`offset` is then 0).
struct ArrayF32 {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
    std::vector<std::int64_t> strides;
    std::size_t offset = 0;

    View<float> view() const {
        if (strides.size() != shape.size()) return View<float>::row_major(values.data(), shape);
        assert(shape.size() <= kMaxAxes);
        View<float> v;
        v.data = values.data() + offset;
        v.rank = shape.size();
        for (std::size_t a = 0; a < v.rank; ++a) {
            v.shape[a] = shape[a];
            v.strides[a] = strides[a];
        }
        return v;
    }

    /// Whether `values` holds the elements in logical row-major order from its start.
    bool is_row_major() const {
        if (strides.size() != shape.size()) return true;
        if (view().size() == 0) return true;
        return offset == 0 && view().is_standard_layout();
    }

    /// The elements in logical row-major order: `values` itself when already so laid out, else a
    /// copy made in `scratch`.
    std::span<const float> row_major_values(std::vector<float>& scratch) const {
        if (is_row_major()) return {values.data(), values.size()};
        scratch.clear();
        scratch.reserve(values.size());
        view().for_each([&](float v) { scratch.push_back(v); });
        return scratch;
    }
};

}  // namespace velmora::decoder
