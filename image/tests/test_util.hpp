/*
 * Image kernel tests build owning images with a chosen stride and fill, then hand them to the
 * kernels as Views. Fixtures come from a Python script run into a temporary folder, read back as
 * raw files plus a whitespace-split manifest. Results are compared after stripping row padding. A
 * View holds a raw pointer into the Img's byte vector, so call view() only after the bytes are
 * final, and use it only while that Img lives unchanged.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/image/detail/cpu.hpp"

namespace velmora::image::test {

using detail::Fmt;
using detail::Plane;
using detail::View;

/// A u8 image owning its bytes, viewable as a kernel `View`.
struct Img {
    Fmt fmt = Fmt::None;
    // rows0 is the row count set by make_img. For Nv12 it is h plus ceil(h/2), so h=5 gives 8.
    std::uint64_t width = 0, height = 0, rows0 = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;
    // Defaults to all 255 and is copied into every View.
    std::array<std::uint8_t, 4> colorimetry{255, 255, 255, 255};

    View view() {
        View v;
        v.fmt = fmt;
        v.width = width;
        v.height = height;
        // The plane spans the whole vector. Replacing bytes (e.g. with read_file) invalidates
        // views made earlier.
        v.main = Plane{bytes.data(), bytes.size(), stride};
        v.rows0 = rows0;
        v.colorimetry = colorimetry;
        return v;
    }
};

using detail::buffer_rows;
using detail::natural_stride;

/// An image of `fmt` with rows at `stride` (0: natural), filled with `fill`.
inline Img make_img(Fmt fmt, std::uint64_t w, std::uint64_t h, std::size_t stride = 0, std::uint8_t fill = 0) {
    Img img;
    img.fmt = fmt;
    img.width = w;
    img.height = h;
    // A stride of 0 means natural_stride(fmt, w).
    img.stride = stride ? stride : natural_stride(fmt, w);
    // Nv16 gets 2h rows, Nv24 3h, and all other formats h.
    img.rows0 = fmt == Fmt::Nv12 ? h + (h + 1) / 2 : (fmt == Fmt::Nv16 ? 2 * h : (fmt == Fmt::Nv24 ? 3 * h : h));
    img.bytes.assign(buffer_rows(fmt, h) * img.stride, fill);
    return img;
}

/// Copies tightly packed rows of `row_bytes` into an image with another stride.
inline void put_rows(Img& img, const std::vector<std::uint8_t>& tight, std::size_t row_bytes, std::size_t rows,
                     std::size_t offset = 0) {
    // No bounds check: the image must hold offset + (rows-1)*stride + row_bytes bytes.
    for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(tight.begin() + static_cast<std::ptrdiff_t>(r * row_bytes), row_bytes,
                    img.bytes.begin() + static_cast<std::ptrdiff_t>(offset + r * img.stride));
    }
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    // A missing or unreadable file gives an empty vector rather than an error. The tests' size
    // assertions catch this.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

/// Runs a fixture script with /usr/bin/python3 into a fresh temporary folder and returns the folder.
/// The folders are removed when the test process ends.
inline std::string run_fixture_script(const std::string& script) {
    // As a function-local static, Scratch is destroyed at process exit, removing every folder it
    // recorded. The error_code overload keeps removal from throwing.
    struct Scratch {
        std::vector<std::string> dirs;
        ~Scratch() {
            std::error_code ec;
            for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
        }
    };
    static Scratch scratch;
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/velmora_image_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return {};
    std::string dir = made;
    scratch.dirs.push_back(dir);
    std::string cmd = "/usr/bin/python3 " + script + " " + dir;
    // A non-zero exit returns an empty string, but the folder stays registered for removal.
    if (std::system(cmd.c_str()) != 0) return {};
    return dir;
}

inline std::vector<std::vector<std::string>> read_manifest(const std::string& dir) {
    std::ifstream f(dir + "/manifest.txt");
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        // Blank lines are dropped, so every entry has at least one word. A field can never contain
        // a space.
        std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        if (!words.empty()) lines.push_back(words);
    }
    return lines;
}

inline int max_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int m = 0;
    // Only the common prefix is compared, so a length mismatch is not reported.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

/// The logical rows of an image, without padding.
inline std::vector<std::uint8_t> tight_rows(const Img& img, std::size_t row_bytes, std::size_t rows) {
    std::vector<std::uint8_t> out;
    for (std::size_t r = 0; r < rows; ++r) {
        // Assumes row_bytes ≤ stride and rows ≤ the image's rows. Nothing is checked.
        auto b = img.bytes.begin() + static_cast<std::ptrdiff_t>(r * img.stride);
        out.insert(out.end(), b, b + static_cast<std::ptrdiff_t>(row_bytes));
    }
    return out;
}

}  // namespace velmora::image::test
