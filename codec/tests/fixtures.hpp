#pragma once

// Test fixtures made at test time: synthetic photo-like pictures written as PPM/PGM and encoded
// with Debian's cjpeg, and libjpeg-turbo's raw YCbCr planes as the reference decode.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace velmora::codec::testing {

// One scratch folder per test process, removed with everything in it when the process ends.
inline std::filesystem::path temp_dir() {
    struct Scratch {
        std::filesystem::path dir;
        Scratch() {
            char tmpl[] = "/tmp/velmora_codec_XXXXXX";
            if (const char* made = mkdtemp(tmpl)) dir = made;
        }
        ~Scratch() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    };
    static const Scratch scratch;
    return scratch.dir.empty() ? std::filesystem::path("/tmp") : scratch.dir;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// A picture with smooth gradients, edges and noise, so that blocks carry many AC coefficients.
inline std::vector<std::uint8_t> photo_like(std::size_t w, std::size_t h, std::size_t channels,
                                            unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-24, 24);
    std::vector<std::uint8_t> px(w * h * channels);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            for (std::size_t c = 0; c < channels; ++c) {
                int v = static_cast<int>((x * (3 + c) + y * (5 - c)) % 256);
                if (((x / 13) + (y / 7) + c) % 3 == 0) v = 255 - v;
                v += noise(rng);
                px[(y * w + x) * channels + c] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    }
    return px;
}

/// Writes the picture as PPM (3 channels) or PGM (1 channel) and encodes it with cjpeg `args`.
inline std::vector<std::uint8_t> cjpeg(std::size_t w, std::size_t h, std::size_t channels,
                                       const std::string& args, unsigned seed = 1) {
    static int counter = 0;
    const auto base = temp_dir() / ("img" + std::to_string(counter++));
    const auto src = base.string() + (channels == 3 ? ".ppm" : ".pgm");
    const auto out = base.string() + ".jpg";
    {
        std::ofstream f(src, std::ios::binary);
        f << (channels == 3 ? "P6\n" : "P5\n") << w << " " << h << "\n255\n";
        const auto px = photo_like(w, h, channels, seed);
        f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    }
    const std::string cmd = "cjpeg " + args + " -outfile " + out + " " + src;
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
}

}  // namespace velmora::codec::testing
