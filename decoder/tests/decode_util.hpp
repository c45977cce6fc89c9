#pragma once
// Helpers of the decoding tests: tensors from values, builders from JSON text, .npy files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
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
        EXPECT_EQ(values.size(), slice.size());
        std::copy(values.begin(), values.end(), slice.begin());
    }
    return tensor::TensorDyn(std::move(*t));
}

inline std::vector<const tensor::TensorDyn*> pointers(const std::vector<tensor::TensorDyn>& tensors) {
    std::vector<const tensor::TensorDyn*> p;
    for (const auto& t : tensors) p.push_back(&t);
    return p;
}

inline DecoderBuilder json_builder(std::string text) {
    DecoderBuilder b;
    b.config = ConfigSource{ConfigSource::JsonText{std::move(text)}};
    return b;
}

/// Writes a little-endian, C-order .npy file.
template <class T>
void write_npy(const std::string& path, const std::vector<std::uint64_t>& shape, const std::vector<T>& values) {
    const char* descr = std::is_same_v<T, float> ? "<f4" : std::is_same_v<T, double> ? "<f8" : std::is_same_v<T, std::int64_t> ? "<i8" : "<u1";
    std::string dims;
    for (const auto d : shape) dims += std::to_string(d) + ", ";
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
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        if (std::system(("rm -rf '" + path + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace velmora::decoder::testing
