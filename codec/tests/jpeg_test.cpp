// The software JPEG decoder against libjpeg-turbo's raw planes, bit for bit.

#include "velmora/codec/jpeg.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.hpp"
#include "reference.hpp"

namespace velmora::codec {
namespace {

using tensor::PixelFormat;
using testing::cjpeg;
using testing::RawPlanes;

// Fill byte for the whole output buffer; any padding or tail byte still equal to it afterwards
// shows the decoder never wrote there.
constexpr std::uint8_t kGuard = 0xA5;

// Result of decode(): the format jpeg_output_format picked, the row pitch and row count used for
// the write, and the guarded buffer itself.
struct Decoded {
    PixelFormat format = PixelFormat::Grey;
    std::size_t stride = 0;
    std::size_t rows = 0;
    std::vector<std::uint8_t> bytes;  // stride * rows plus a guard tail
};

// Total buffer rows, luma plus interleaved chroma: Nv12 adds ceil(h/2) chroma rows (h=9 gives
// 9+5=14), Nv16 adds h, and Nv24 adds 2h because each full-width CbCr line of 2w bytes runs across
// two buffer rows.
std::size_t rows_for(PixelFormat f, std::size_t h) {
    switch (f) {
        case PixelFormat::Nv12:
            return h + (h + 1) / 2;
        case PixelFormat::Nv16:
            return 2 * h;
        case PixelFormat::Nv24:
            return 3 * h;
        default:
            return h;
    }
}

/// Decodes with our MCU loop into a guarded buffer at a stride `extra` bytes above the minimum.
std::expected<Decoded, CodecError> decode(const std::vector<std::uint8_t>& jpeg, std::size_t extra = 0) {
    // The parsed header feeds both the format choice and mcu_loop, so markers must be parsed first
    // and any error is passed through unchanged.
    auto header = parse_markers(jpeg);
    if (!header) return std::unexpected(header.error());
    auto format = jpeg_output_format(*header);
    if (!format) return std::unexpected(format.error());
    Decoded d;
    d.format = *format;
    const std::size_t w = header->width;
    // Colour formats round the width up to even so that interleaved CbCr pairs of half-width
    // chroma fit (w=17 gives 18); `extra` then adds padding the decoder must skip.
    d.stride = (*format == PixelFormat::Grey ? w : w + (w & 1)) + extra;
    d.rows = rows_for(d.format, header->height);
    // 64 guard bytes past stride*rows catch writes beyond the size handed to mcu_loop.
    d.bytes.assign(d.stride * d.rows + 64, kGuard);
    JpegScratch scratch;
    // The size passed is stride*rows, not bytes.size(), so the guard tail lies outside the area
    // the decoder is allowed to fill.
    auto ok = mcu_loop(jpeg, *header, scratch, d.bytes.data(), d.stride * d.rows, d.stride, d.format);
    if (!ok) return std::unexpected(ok.error());
    return d;
}

/// Compares our planes with the reference planes; chroma is compared as written (interleaved).
void expect_planes_equal(const Decoded& d, const RawPlanes& ref, std::size_t extra) {
    const std::size_t w = static_cast<std::size_t>(ref.width);
    const std::size_t h = static_cast<std::size_t>(ref.height);
    std::size_t mismatches = 0;
    // Failures are reported for the first five mismatches only; counting goes on to the end of the
    // current row, and the outer loops stop once five are reached.
    for (std::size_t y = 0; y < h && mismatches < 5; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const auto ours = d.bytes[y * d.stride + x];
            // The reference row is indexed by the reference plane's own width, not by the image
            // width.
            const auto theirs = ref.planes[0].samples[y * static_cast<std::size_t>(ref.planes[0].width) + x];
            if (ours != theirs && mismatches++ < 5) {
                ADD_FAILURE() << "Y(" << x << "," << y << ") " << int(ours) << " != " << int(theirs);
            }
        }
    }
    // A grey reference has one plane, so chroma is compared only for three-plane files.
    if (ref.planes.size() == 3) {
        const auto& cb = ref.planes[1];
        const auto& cr = ref.planes[2];
        for (std::size_t i = 0; i < static_cast<std::size_t>(cb.height) && mismatches < 5; ++i) {
            // Nv24 chroma line i starts at buffer row h+2i because it fills two buffer rows; Nv12
            // and Nv16 use one buffer row per chroma line.
            const std::size_t row = d.format == PixelFormat::Nv24 ? h + 2 * i : h + i;
            for (std::size_t j = 0; j < static_cast<std::size_t>(cb.width); ++j) {
                // Each chroma sample is a Cb byte followed by its Cr byte.
                const std::uint8_t* pair = &d.bytes[row * d.stride + 2 * j];
                const std::size_t k = i * static_cast<std::size_t>(cb.width) + j;
                if ((pair[0] != cb.samples[k] || pair[1] != cr.samples[k]) && mismatches++ < 5) {
                    ADD_FAILURE() << "CbCr(" << j << "," << i << ") " << int(pair[0]) << "," << int(pair[1])
                                  << " != " << int(cb.samples[k]) << "," << int(cr.samples[k]);
                }
            }
        }
    }
    // Any mismatch, reported or not, fails here.
    EXPECT_EQ(mismatches, 0u);
    // Row padding (the `extra` bytes after each row's samples) and the tail stay untouched.
    const std::size_t used = d.format == PixelFormat::Grey ? w : w + (w & 1);
    // Padding exists only when extra > 0; bytes from `used` to the stride end of each row must
    // keep the guard value.
    for (std::size_t r = 0; r < d.rows && extra > 0; ++r) {
        // From row h on, Nv24 bytes past `used` hold the second half of a chroma line, so they are
        // not padding.
        if (d.format == PixelFormat::Nv24 && r >= h) break;  // Nv24 chroma rows run on across two rows
        for (std::size_t x = used; x < d.stride; ++x) {
            ASSERT_EQ(d.bytes[r * d.stride + x], kGuard) << "padding of row " << r;
        }
    }
    // Nothing past stride*rows may be touched, whatever the format.
    for (std::size_t i = d.stride * d.rows; i < d.bytes.size(); ++i)
        ASSERT_EQ(d.bytes[i], kGuard) << "past the end";
}

// One decode case: image size, cjpeg options, the format the decoder must choose, and padding
// bytes added to the stride.
struct Case {
    std::size_t w, h;
    std::string args;  // cjpeg options; "-grayscale" makes a one-component file
    PixelFormat format;
    std::size_t extra = 0;
};

// Odd sizes (1x1, 17x9, 641 wide, 4097x3) leave partial MCUs on the right and bottom edges in
// every sampling mode.
TEST(JpegDecode, MatchesLibjpegTurboPlanesBitForBit) {
    const std::vector<Case> cases = {
        // Every sampling at the sizes that stress the MCU edges.
        {1, 1, "-sample 2x2", PixelFormat::Nv12},
        {1, 1, "-sample 1x1", PixelFormat::Nv24},
        {1, 1, "-grayscale", PixelFormat::Grey},
        {16, 16, "-sample 2x2", PixelFormat::Nv12},
        {17, 9, "-sample 2x2", PixelFormat::Nv12},
        {17, 9, "-sample 2x1", PixelFormat::Nv16},
        {17, 9, "-sample 1x1", PixelFormat::Nv24},
        {641, 480, "-sample 2x2", PixelFormat::Nv12, 63},
        {641, 480, "-sample 2x1", PixelFormat::Nv16, 63},
        {641, 480, "-sample 1x1", PixelFormat::Nv24},
        {641, 480, "-grayscale", PixelFormat::Grey, 5},
        {4097, 3, "-sample 2x2", PixelFormat::Nv12},
        {4097, 3, "-sample 2x1", PixelFormat::Nv16},
        {4097, 3, "-sample 1x1", PixelFormat::Nv24},
        {4097, 3, "-grayscale", PixelFormat::Grey},
        {1920, 1080, "-sample 2x2 -quality 75", PixelFormat::Nv12},
        // Quality extremes: large coefficients at 100, mostly DC-only blocks at 10.
        {641, 480, "-sample 2x2 -quality 100", PixelFormat::Nv12},
        {641, 480, "-sample 1x1 -quality 100", PixelFormat::Nv24},
        {641, 480, "-sample 2x1 -quality 10", PixelFormat::Nv16},
        {640, 480, "-grayscale -quality 50", PixelFormat::Grey},
        // Restart intervals in MCU rows and in MCUs.
        {641, 480, "-sample 2x2 -restart 1", PixelFormat::Nv12},
        {641, 480, "-sample 2x1 -restart 3B", PixelFormat::Nv16},
        {17, 9, "-sample 1x1 -restart 1B", PixelFormat::Nv24},
        {641, 480, "-grayscale -restart 7B", PixelFormat::Grey},
        // One-component scans are non-interleaved: a grey file with 2x2 sampling has a block grid
        // that differs from its MCU grid.
        {641, 480, "-grayscale -sample 2x2", PixelFormat::Grey},
        {37, 21, "-grayscale -sample 2x2 -restart 2B", PixelFormat::Grey},
    };
    // The trace names the failing case, since all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.args);
        // "-grayscale" in the options selects a one-channel PGM source; " -baseline" is always
        // appended so that cjpeg writes a baseline file.
        const auto jpeg =
            cjpeg(c.w, c.h, c.args.find("-grayscale") != std::string::npos ? 1 : 3, c.args + " -baseline");
        // An empty result means cjpeg failed or wrote nothing.
        ASSERT_FALSE(jpeg.empty());
        const auto ref = testing::turbo_planes(jpeg);
        ASSERT_TRUE(ref.has_value());
        // A nonzero `extra` checks that the decoder honours a stride wider than the samples.
        auto ours = decode(jpeg, c.extra);
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        EXPECT_EQ(ours->format, c.format);
        expect_planes_equal(*ours, *ref, c.extra);
    }
}

// Multi-scan baseline files make the decoder collect each component from a different scan before
// it can write output.
TEST(JpegDecode, DecodesEveryScanOfMultiScanBaselineFiles) {
    // Baseline files whose components come in separate scans (one per component, or luma alone
    // and then both chroma components interleaved).
    const std::vector<std::pair<std::string, PixelFormat>> scripts = {
        {"0;\n1;\n2;\n", PixelFormat::Nv12},
        {"0;\n1 2;\n", PixelFormat::Nv12},
        {"2;\n0;\n1;\n", PixelFormat::Nv12},
    };
    for (const auto& [script, format] : scripts) {
        SCOPED_TRACE(script);
        // Each script is written to the same file in the scratch folder and passed to cjpeg's
        // -scans option; each line lists the component indices of one scan.
        const auto path = testing::temp_dir() / "scans.txt";
        {
            std::ofstream f(path);
            f << script;
        }
        // Every scan script runs with both subsampled and full-resolution chroma, with a restart
        // every two MCUs.
        for (const std::string sampling : {"2x2", "1x1"}) {
            const auto jpeg =
                cjpeg(641, 480, 3, "-baseline -sample " + sampling + " -restart 2B -scans " + path.string());
            ASSERT_FALSE(jpeg.empty());
            const auto ref = testing::turbo_planes(jpeg);
            ASSERT_TRUE(ref.has_value());
            auto ours = decode(jpeg);
            ASSERT_TRUE(ours.has_value()) << ours.error().display();
            expect_planes_equal(*ours, *ref, 0);
        }
    }
}

}  // namespace
}  // namespace velmora::codec

namespace velmora::codec {
namespace {

/// The NV12 chroma the numpy script derives from the reference decoder's raw planes.
std::vector<std::uint8_t> numpy_nv12_chroma(const RawPlanes& ref, int max_h, int max_v) {
    // Writes both chroma planes to files, runs the script with the output path, image size,
    // maximum factors, then each plane's path, size and factors, and reads back the result.
    const auto dir = testing::temp_dir();
    // The script path is relative, so the test must run from a directory that contains
    // tests/scripts.
    std::string cmd = "/usr/bin/python3 tests/scripts/nv12_chroma_reference.py " +
                      (dir / "nv12.bin").string() + " " + std::to_string(ref.width) + " " +
                      std::to_string(ref.height) + " " + std::to_string(max_h) + " " + std::to_string(max_v);
    for (int c = 1; c <= 2; ++c) {
        const auto& p = ref.planes[static_cast<std::size_t>(c)];
        const auto path = dir / ("plane" + std::to_string(c) + ".bin");
        testing::write_file(path, p.samples);
        cmd += " " + path.string() + " " + std::to_string(p.width) + " " + std::to_string(p.height) + " " +
               std::to_string(p.h) + " " + std::to_string(p.v);
    }
    // A failed script returns empty bytes, which then fails the size assertion in the caller.
    if (std::system(cmd.c_str()) != 0) return {};
    return testing::read_file(dir / "nv12.bin");
}

// Uncommon factor sets, where each chroma plane needs its own horizontal and vertical scaling to
// reach 4:2:0.
TEST(JpegDecode, ResamplesEachChromaPlaneByItsOwnFactorsIntoNv12) {
    // Reference: libjpeg-turbo's raw planes resampled to 4:2:0 by a numpy script
    // (tests/scripts/nv12_chroma_reference.py): each plane by its own sampling factors,
    // repeating sparser chroma and box-averaging denser chroma. Luma must match bit for bit.
    struct Sampling {
        std::string args;
        int max_h, max_v;
        // Expected (h, v) factors for Y, Cb and Cr, checked against the reference so that cjpeg's
        // output is confirmed before comparing.
        int factors[3][2];
    };
    // With "4x1", chroma is a quarter of the luma width at full height, so NV12 chroma repeats
    // each sample twice across and averages pairs of rows.
    const std::vector<Sampling> samplings = {
        {"-sample 4x1", 4, 1, {{4, 1}, {1, 1}, {1, 1}}},
        {"-sample 1x2", 1, 2, {{1, 2}, {1, 1}, {1, 1}}},
        {"-sample 2x2,2x1,1x1", 2, 2, {{2, 2}, {2, 1}, {1, 1}}},
        {"-sample 2x2,1x1,2x2", 2, 2, {{2, 2}, {1, 1}, {2, 2}}},
        {"-sample 4x1,2x1,1x1", 4, 1, {{4, 1}, {2, 1}, {1, 1}}},
    };
    // Sizes include 1x1 and 3-row images, where chroma planes hold only one or two samples per
    // dimension.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{641, 480}, {17, 9}, {1, 1}, {33, 3}};
    for (const auto& s : samplings) {
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(s.args + " " + std::to_string(w) + "x" + std::to_string(h));
            const auto jpeg = cjpeg(w, h, 3, "-baseline " + s.args);
            ASSERT_FALSE(jpeg.empty());
            // The reference planes come from libjpeg_raw_planes here, which also reports each
            // plane's factors.
            auto ref = testing::libjpeg_raw_planes(jpeg);
            ASSERT_TRUE(ref.has_value());
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(ref->planes[static_cast<std::size_t>(c)].h, s.factors[c][0]);
                ASSERT_EQ(ref->planes[static_cast<std::size_t>(c)].v, s.factors[c][1]);
            }
            // A stride of three extra bytes; only the first w luma bytes and row_bytes chroma
            // bytes of each row are compared.
            auto ours = decode(jpeg, 3);
            ASSERT_TRUE(ours.has_value()) << ours.error().display();
            ASSERT_EQ(ours->format, PixelFormat::Nv12);
            // Luma must match the reference exactly, row by row, over the image width.
            for (std::size_t y = 0; y < h; ++y) {
                ASSERT_EQ(0,
                          std::memcmp(
                              &ours->bytes[y * ours->stride],
                              &ref->planes[0].samples[y * static_cast<std::size_t>(ref->planes[0].width)], w))
                    << "luma row " << y;
            }
            const auto chroma = numpy_nv12_chroma(*ref, s.max_h, s.max_v);
            // One NV12 chroma row holds ceil(w/2) CbCr pairs: w=17 gives 18 bytes, and h=9 gives 5
            // chroma rows.
            const std::size_t row_bytes = 2 * ((w + 1) / 2);
            ASSERT_EQ(chroma.size(), row_bytes * ((h + 1) / 2));
            for (std::size_t i = 0; i < (h + 1) / 2; ++i) {
                // NV12 chroma row i sits right after the h luma rows, at buffer row h+i.
                ASSERT_EQ(
                    0, std::memcmp(&ours->bytes[(h + i) * ours->stride], &chroma[i * row_bytes], row_bytes))
                    << "chroma row " << i;
            }
        }
    }
}

}  // namespace
}  // namespace velmora::codec
