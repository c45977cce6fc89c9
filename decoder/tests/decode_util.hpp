/*
 * Supplies gtest helpers for the decoder tests. make_tensor fills a heap tensor from a value list,
 * and pointers and json_builder shape inputs for decoder calls. npy_descr, read_npy and write_npy
 * exchange arrays with numpy through .npy files, which TempDir holds in a scratch directory
 * reached through file() and deleted when the object leaves scope. Bad input is reported with
 * EXPECT or ADD_FAILURE, so it marks the test failed without stopping it.
 */
#pragma once
// Helpers of the decoding tests: tensors from values, builders from JSON text, .npy files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "velmora/decoder/decoder.hpp"

namespace velmora::decoder::testing {

/// A heap tensor of `shape` holding `values` (zeros when empty).
template <class T>
tensor::TensorDyn make_tensor(const tensor::Shape& shape, const std::vector<T>& values = {}) {
    auto t = tensor::Tensor<T>::create(shape, tensor::TensorMemory::Mem);
    EXPECT_TRUE(t.has_value());
    auto map = t->map_write();
    auto slice = map->as_mut_slice();
    if (values.empty()) {
        std::fill(slice.begin(), slice.end(), T{});
    } else {
        // A non-empty list must hold exactly one value per element, e.g. 8 values for shape {2,
        // 4}.
        EXPECT_EQ(values.size(), slice.size());
        std::copy(values.begin(), values.end(), slice.begin());
    }
    return tensor::TensorDyn(std::move(*t));
}

// The pointers point into `tensors`, so they stay valid only while that vector is alive and not
// resized.
inline std::vector<const tensor::TensorDyn*> pointers(const std::vector<tensor::TensorDyn>& tensors) {
    std::vector<const tensor::TensorDyn*> p;
    for (const auto& t : tensors) p.push_back(&t);
    return p;
}

// Only the config source is set, as inline JSON text; every other builder field keeps its default.
inline DecoderBuilder json_builder(std::string text) {
    DecoderBuilder b;
    b.config = ConfigSource{ConfigSource::JsonText{std::move(text)}};
    return b;
}

/// The .npy type text of an element type.
template <class T>
constexpr const char* npy_descr() {
    if constexpr (std::is_same_v<T, float>) return "<f4";
    if constexpr (std::is_same_v<T, double>) return "<f8";
    if constexpr (std::is_same_v<T, std::int64_t>) return "<i8";
    if constexpr (std::is_same_v<T, std::int32_t>) return "<i4";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "<u4";
    if constexpr (std::is_same_v<T, std::int16_t>) return "<i2";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "<u2";
    if constexpr (std::is_same_v<T, std::int8_t>) return "|i1";
    return "|u1";
}

/// The elements of a little-endian, C-order .npy file written by numpy (any header length).
template <class T>
std::vector<T> read_npy(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10) {
        ADD_FAILURE() << "not an npy file: " << path;
        return {};
    }
    // Byte 6 is the major version. For version 1 the data starts after the 10-byte prefix plus the
    // little-endian length in bytes 8 and 9, so length 118 puts it at 128. Any other version takes
    // a 12-byte prefix plus the same two bytes.
    const std::size_t header = bytes[6] == 1 ? 10 + static_cast<unsigned char>(bytes[8]) +
                                                   256u * static_cast<unsigned char>(bytes[9])
                                             : 12 + static_cast<unsigned char>(bytes[8]) +
                                                   256u * static_cast<unsigned char>(bytes[9]);
    std::vector<T> values((bytes.size() - header) / sizeof(T));
    std::memcpy(values.data(), bytes.data() + header, values.size() * sizeof(T));
    return values;
}

/// Writes a little-endian, C-order .npy file.
template <class T>
void write_npy(const std::string& path, const std::vector<std::uint64_t>& shape, const std::vector<T>& values) {
    const char* descr = npy_descr<T>();
    std::string dims;
    for (const auto d : shape) dims += std::to_string(d) + ", ";
    // Each dimension is followed by ", ", so a one-dimensional shape still reads as a tuple, e.g.
    // (5000, ). The loop after pads with spaces until prefix, header and newline total a multiple
    // of 64, so a 100-character header becomes 117 and 10 + 117 + 1 = 128.
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream f(path, std::ios::binary);
    f.write("\x93NUMPY\x01\x00", 8);
    const auto len = static_cast<std::uint16_t>(header.size());
    f.write(reinterpret_cast<const char*>(&len), 2);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

/// A scratch directory for one test, removed with its files at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/velmora_decoder_XXXXXX";
        // mkdtemp replaces the six X characters in place and creates the directory, which is why
        // the template is a writable array.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // Removes the directory with everything in it; a nonzero exit status counts as a test
        // failure.
        if (std::system(("rm -rf '" + path + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace velmora::decoder::testing
