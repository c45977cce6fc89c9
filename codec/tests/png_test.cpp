// PNG decoding into u8, i8, u16, i16 and f32 tensors against samples read by Pillow and OpenCV,
// and every PNG colour type and depth into u8 against Pillow's convert("RGB").

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "fixtures.hpp"
#include "velmora/codec/codec.hpp"

namespace velmora::codec {
namespace {

using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;

// One record of a fixture manifest: the base file name, the expected width and height, and the
// pixel-format name the decoder must report.
struct Fixture {
    std::string name;
    std::size_t width = 0, height = 0;
    std::string format;
};

// The Python fixture generator runs once per process, on first use. Because the result is a
// function-local static, later calls reuse the same directory. A failing script is only a
// non-fatal expectation here, so the tests that follow then fail on missing or short files.
const std::filesystem::path& png_dir() {
    static const std::filesystem::path dir = [] {
        const auto d = testing::temp_dir() / "png";
        const std::string cmd = "/usr/bin/python3 tests/scripts/make_png_fixtures.py " + d.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return d;
    }();
    return dir;
}

// Reads whitespace-separated records until an extraction fails. A missing manifest yields an empty
// list, which the size assertions in the tests catch.
std::vector<Fixture> fixtures() {
    std::vector<Fixture> out;
    std::ifstream f(png_dir() / "manifest.txt");
    // x is reused across records, and every field is overwritten on a full read. A partial last
    // record is dropped, because the loop condition fails before push_back.
    Fixture x;
    while (f >> x.name >> x.width >> x.height >> x.format) out.push_back(x);
    return out;
}

// Any format other than "Grey" counts as three channels, to match reference dumps that hold either
// grey or RGB samples.
std::size_t channels_of(const std::string& format) { return format == "Grey" ? 1 : 3; }

// Decodes one fixture into a tensor of element type T. It compares each row with the packed
// reference dump for dtype, then checks the stride and the colour description that the decode
// recorded on the tensor.
template <class T>
void check_type(const Fixture& fx, const char* dtype, ImageDecoder& decoder) {
    SCOPED_TRACE(fx.name + " into " + dtype);
    const auto png = testing::read_file(png_dir() / (fx.name + ".png"));
    const auto expected_path = png_dir() / (fx.name + "." + dtype + ".bin");
    // A strided destination: rows at 64-multiples, larger than the image needs.
    auto t = tensor::Tensor<T>::create({4096}, tensor::TensorMemory::Mem);
    ASSERT_TRUE(t.has_value());
    TensorDyn dyn(std::move(*t));
    auto info = decoder.decode_image(png, dyn);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->width, fx.width);
    EXPECT_EQ(info->height, fx.height);
    EXPECT_EQ(std::string(tensor::pixel_format_name(info->format)), fx.format);
    const std::size_t ch = channels_of(fx.format);
    const auto raw = testing::read_file(expected_path);
    // The reference is packed, with width × channels × sizeof(T) bytes a row. For example, a
    // 37-wide RGB fixture as u16 has 37·3·2 = 222 bytes a row.
    ASSERT_EQ(raw.size(), fx.width * fx.height * ch * sizeof(T));
    auto* typed = dyn.get<T>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->row_stride(), info->row_stride);
    auto map = typed->map_read();
    ASSERT_TRUE(map.has_value());
    const auto data = map->as_slice();
    // row_stride is in bytes, so dividing by sizeof(T) gives the element step into the typed
    // slice. Each row compares only its packed pixel bytes, so any padding after them is ignored.
    const std::size_t stride = info->row_stride / sizeof(T);
    for (std::size_t y = 0; y < fx.height; ++y) {
        ASSERT_EQ(0, std::memcmp(data.data() + y * stride, raw.data() + y * fx.width * ch * sizeof(T),
                                 fx.width * ch * sizeof(T)))
            << "row " << y;
    }
    const auto colour = typed->colour_description();
    if (fx.format == "Grey") {
        EXPECT_EQ(colour, (tensor::ColourDescription{0, 255, 255, 255}));
    } else {
        EXPECT_EQ(colour, (tensor::ColourDescription{0, 255, 2, 1}));
    }
}

// At least 12 fixtures are required, so a generator that wrote only part of the manifest still
// fails.
TEST(PngDecode, EveryFixtureIntoEveryElementTypeMatchesTheReference) {
    const auto all = fixtures();
    ASSERT_GE(all.size(), 12u);
    ImageDecoder decoder;  // one context for all: the scratch is reused from image to image
    // All five element types run in turn on the same decoder, so each decode follows one that used
    // a different type and a different scratch size.
    for (const auto& fx : all) {
        check_type<std::uint8_t>(fx, "u8", decoder);
        check_type<std::int8_t>(fx, "i8", decoder);
        check_type<std::uint16_t>(fx, "u16", decoder);
        check_type<std::int16_t>(fx, "i16", decoder);
        check_type<float>(fx, "f32", decoder);
    }
}

// Every colour type, depth and transparency, plain and interlaced, into a u8 tensor that holds
// exactly width × height × 3 bytes (what an RGB picture of that size needs): alpha dropped,
// 16-bit samples reduced to their high byte, grey kept grey; as RGB, equal to Pillow's
// convert("RGB") (for 16-bit grey, which Pillow clips at 255, to the high byte).
TEST(PngDecode, EveryColourTypeAndDepthIntoU8MatchesPillowRgb) {
    // The colour-mode fixtures have their own manifest in a subdirectory. At least 30 of them are
    // required.
    const auto dir = png_dir() / "modes";
    std::vector<Fixture> modes;
    {
        std::ifstream f(dir / "manifest.txt");
        Fixture x;
        while (f >> x.name >> x.width >> x.height >> x.format) modes.push_back(x);
    }
    ASSERT_GE(modes.size(), 30u);
    ImageDecoder decoder;
    for (const auto& fx : modes) {
        SCOPED_TRACE(fx.name);
        const auto png = testing::read_file(dir / (fx.name + ".png"));
        // The probe reads only the header, yet it must already report the format that the full
        // decode gives.
        const auto probed = probe_image(png);
        ASSERT_TRUE(probed.has_value()) << probed.error().display();
        EXPECT_EQ(std::string(tensor::pixel_format_name(probed->format)), fx.format);
        // Width × height × 3 bytes is the tightest fit for RGB. A grey result fills only a third
        // of it.
        TensorDyn dyn(
            *tensor::Tensor<std::uint8_t>::create({fx.width * fx.height * 3}, tensor::TensorMemory::Mem));
        auto info = decoder.decode_image(png, dyn);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(std::string(tensor::pixel_format_name(info->format)), fx.format);
        const std::size_t ch = channels_of(fx.format);
        const auto rgb = testing::read_file(dir / (fx.name + ".rgb.bin"));
        ASSERT_EQ(rgb.size(), fx.width * fx.height * 3);
        auto map = dyn.get<std::uint8_t>()->map_read();
        ASSERT_TRUE(map.has_value());
        const auto data = map->as_slice();
        std::size_t mismatches = 0;
        for (std::size_t y = 0; y < fx.height; ++y) {
            for (std::size_t x = 0; x < fx.width; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    // For grey (ch 1) the one sample is compared with all three RGB channels,
                    // since convert("RGB") repeats grey. Colour uses channel c. row_stride serves
                    // as a byte index because u8 elements are bytes: grey pixel (2,1) at stride 37
                    // reads data[39] three times.
                    const std::uint8_t ours = data[y * info->row_stride + x * ch + (ch == 1 ? 0 : c)];
                    // Mismatches are counted rather than asserted per sample, so a bad fixture
                    // gives one failure instead of thousands.
                    mismatches += ours != rgb[(y * fx.width + x) * 3 + c];
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(PngDecode, ConversionEndpoints) {
    // Pixel (0,0) holds 0 and pixel (1,0) the largest sample in every fixture.
    ImageDecoder decoder;
    const auto png8 = testing::read_file(png_dir() / "grey8.png");
    const auto png16 = testing::read_file(png_dir() / "grey16.png");
    // Decodes into a 4096-element tensor of the tag's type and returns the first two samples. The
    // tag is a value only to carry the type T.
    auto first_two = [&](const std::vector<std::uint8_t>& png, auto tag) {
        using T = decltype(tag);
        TensorDyn dyn(*tensor::Tensor<T>::create({4096}, tensor::TensorMemory::Mem));
        EXPECT_TRUE(decoder.decode_image(png, dyn).has_value());
        auto map = dyn.get<T>()->map_read();
        return std::pair<T, T>{map->as_slice()[0], map->as_slice()[1]};
    };
    // The 8-bit 0 and 255 map to the target type's extremes: i8 shifts them to -128 and 127, u16
    // scales them to 0 and 65535, i16 to -32768 and 32767, and f32 to exactly 0.0 and 1.0.
    EXPECT_EQ(first_two(png8, std::int8_t{}), (std::pair<std::int8_t, std::int8_t>{-128, 127}));
    EXPECT_EQ(first_two(png8, std::uint16_t{}), (std::pair<std::uint16_t, std::uint16_t>{0, 65535}));
    EXPECT_EQ(first_two(png8, std::int16_t{}), (std::pair<std::int16_t, std::int16_t>{-32768, 32767}));
    EXPECT_EQ(first_two(png8, float{}), (std::pair<float, float>{0.0f, 1.0f}));
    // A 16-bit source also reaches the i16 extremes and exactly 1.0 as f32.
    EXPECT_EQ(first_two(png16, std::int16_t{}), (std::pair<std::int16_t, std::int16_t>{-32768, 32767}));
    EXPECT_EQ(first_two(png16, float{}), (std::pair<float, float>{0.0f, 1.0f}));
}

TEST(PngDecode, StridedDestinationKeepsItsPaddingAndSmallOneIsRefused) {
    ImageDecoder decoder;
    const auto png = testing::read_file(png_dir() / "rgb8.png");
    // An Rgb image of 37 columns (111 bytes a row) into a tensor whose rows are 200 bytes apart.
    auto t = tensor::Tensor<std::uint8_t>::image(64, 64, PixelFormat::Rgb, tensor::TensorMemory::Mem);
    ASSERT_TRUE(t.has_value());
    {
        auto map = t->map_write();
        ASSERT_TRUE(map.has_value());
        // The whole buffer is filled with 0xEE before the decode, so any byte the decoder writes
        // into the row padding shows up below.
        std::memset(map->as_mut_slice().data(), 0xEE, map->as_mut_slice().size());
    }
    // The stride grows from the natural 64 × 3 = 192 to 200 bytes. The 23 rows at stride 200 need
    // 4600 bytes, well within the 64 × 64 × 3 = 12288 bytes allocated.
    ASSERT_TRUE(t->set_row_stride(200).has_value());
    TensorDyn dyn(std::move(*t));
    auto info = decoder.decode_image(png, dyn);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    ASSERT_EQ(info->row_stride, 200u);
    auto map = dyn.get<std::uint8_t>()->map_read();
    const auto expected = testing::read_file(png_dir() / "rgb8.u8.bin");
    // For each of the 23 rows, the first 111 bytes must equal the packed reference and bytes 111
    // to 199 must still hold 0xEE.
    for (std::size_t y = 0; y < 23; ++y) {
        ASSERT_EQ(0, std::memcmp(&map->as_slice()[y * 200], &expected[y * 111], 111));
        for (std::size_t x = 111; x < 200; ++x) ASSERT_EQ(map->as_slice()[y * 200 + x], 0xEE);
    }

    // A flat 100-byte tensor is below the 37 × 23 × 3 = 2553 bytes the image needs, so the decode
    // must fail with an error instead of writing part of the image.
    TensorDyn small(*tensor::Tensor<std::uint8_t>::create({100}, tensor::TensorMemory::Mem));
    auto refused = decoder.decode_image(png, small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "image dimensions 37\u00D723 exceed tensor capacity 0\u00D70");
}

TEST(PngDecode, HeaderAndMalformedFiles) {
    // Alpha is dropped: the probe tells what a decode gives.
    auto rgba16 = probe_image(testing::read_file(png_dir() / "rgba16.png"));
    ASSERT_TRUE(rgba16.has_value());
    EXPECT_EQ(rgba16->format, PixelFormat::Rgb);
    // With alpha dropped, the probe reports packed strides: 37 × 3 = 111 bytes for RGBA and 37
    // bytes for grey with alpha.
    EXPECT_EQ(rgba16->row_stride, 37u * 3);
    auto grey_alpha = probe_image(testing::read_file(png_dir() / "grey_alpha8.png"));
    ASSERT_TRUE(grey_alpha.has_value());
    EXPECT_EQ(grey_alpha->format, PixelFormat::Grey);
    EXPECT_EQ(grey_alpha->row_stride, 37u);

    // The bare 8-byte PNG signature, with no chunks after it.
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto full = testing::read_file(png_dir() / "rgb8.png");
    // The first half of a valid file, cut off inside its data.
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
    std::vector<std::uint8_t> corrupt = full;
    corrupt[full.size() / 2] ^= 0x55;  // inside the compressed data: a CRC or inflate fault
    std::vector<std::uint8_t> wide = full;
    // Bytes 16 to 19 are IHDR's big-endian width field: 8 signature bytes, a 4-byte length and the
    // 4-byte type "IHDR" come before it.
    wide[16] = 0x00;
    wide[17] = 0x00;
    wide[18] = 0x40;
    wide[19] = 0x01;  // width 16385, one past the limit, with the IHDR CRC made right again
    // The standard bitwise CRC-32 of PNG (reflected polynomial, initial and final XOR with all
    // ones) is computed over bytes 12 to 28, the chunk type plus 13 data bytes. It is stored
    // big-endian at bytes 29 to 32, so the width is the file's only fault.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= wide[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k)
        wide[29 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    ImageDecoder decoder;
    // Each bad file is decoded into a 65536-byte tensor, which is large enough for the valid
    // image. A refusal therefore comes from the data rather than from capacity, and its message
    // must start with the PNG invalid-data prefix.
    for (const auto& bad : {signature, cut, corrupt, wide}) {
        TensorDyn dyn(*tensor::Tensor<std::uint8_t>::create({1 << 16}, tensor::TensorMemory::Mem));
        auto r = decoder.decode_image(bad, dyn);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display().rfind("invalid image data: PNG: ", 0), 0u) << r.error().display();
    }
}

}  // namespace
}  // namespace velmora::codec
