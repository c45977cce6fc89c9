// decode_image and probe_image: dispatch, reshaping, EXIF orientation and the decoder choice.

#include "velmora/codec/codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fixtures.hpp"
#include "reference.hpp"

namespace velmora::codec {
namespace {

using tensor::ElementType;
using tensor::PixelFormat;
using tensor::Tensor;
using tensor::TensorDyn;
using tensor::TensorMemory;
using Bytes = std::vector<std::uint8_t>;

// Builds a flat one-dimensional tensor of `count` elements with no pixel format; the decode tests
// use it as raw capacity that decode_image may reshape into an image, so only its element count
// matters.
TensorDyn bytes_tensor(ElementType type, std::uint64_t count) {
    return *TensorDyn::create({count}, type, TensorMemory::Mem);
}

// Encoded once and kept in a function-local static, so every test that needs the plain 640×480
// baseline 4:2:0 file shares one cjpeg run.
const Bytes& jpeg_640x480() {
    static const Bytes jpeg = testing::cjpeg(640, 480, 3, "-baseline -sample 2x2");
    return jpeg;
}

// Each CodecError factory must render its fixed text; the capacity message prints sizes as
// width×height with U+00D7, and the tensor-error text is built from the inner error's own
// display() so only its prefix is pinned here.
TEST(CodecError, MessagesPerVariant) {
    const std::vector<std::pair<CodecError, std::string>> cases = {
        {CodecError::insufficient_capacity({640, 480}, {0, 0}),
         "image dimensions 640\u00D7480 exceed tensor capacity 0\u00D70"},
        {CodecError::unsupported_dtype(ElementType::F64), "unsupported tensor dtype F64 for image decode"},
        {CodecError::unsupported_format(PixelFormat::Nv24), "unsupported pixel format Nv24 for image decode"},
        {CodecError::unsupported(UnsupportedJpeg::of(UnsupportedJpegKind::LosslessJpeg)),
         "unsupported image feature: lossless JPEG (SOF3)"},
        {CodecError::invalid_data("x"), "invalid image data: x"},
        {CodecError::io(tensor::IoError::os(2)), "I/O error: No such file or directory (os error 2)"},
        {CodecError::from_tensor(tensor::TensorError::invalid_argument("bad")),
         "tensor error: " + tensor::TensorError::invalid_argument("bad").display()},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// F16, U32, I32, U64, I64 and F64 are refused with the dtype message whether the input is a valid
// JPEG or empty, so this check runs before signature sniffing; an empty buffer would otherwise
// fail as an unrecognized format.
TEST(DecodeImage, RefusesElementTypesBeforeLookingAtTheData) {
    ImageDecoder decoder;
    struct Case {
        ElementType type;
        const char* name;
    };
    for (const auto& c : std::vector<Case>{{ElementType::F16, "F16"},
                                           {ElementType::U32, "U32"},
                                           {ElementType::I32, "I32"},
                                           {ElementType::U64, "U64"},
                                           {ElementType::I64, "I64"},
                                           {ElementType::F64, "F64"}}) {
        for (const Bytes& data : {jpeg_640x480(), Bytes{}}) {
            TensorDyn t = bytes_tensor(c.type, 16);
            auto r = decoder.decode_image(data, t);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(),
                      std::string("unsupported tensor dtype ") + c.name + " for image decode");
        }
    }
}

// Two bytes of the JPEG start, three of the PNG signature and a GIF header all count as unknown,
// while FF D8 FF is enough to be taken as JPEG and gets JPEG-specific messages; probe_image must
// give exactly the same texts as decode_image.
TEST(DecodeImage, SniffsSignatures) {
    ImageDecoder decoder;
    const std::string unknown =
        "invalid image data: unrecognized image format (expected JPEG or PNG magic bytes)";
    struct Case {
        Bytes data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, unknown},
        {{0xFF, 0xD8}, unknown},
        {{0x89, 'P', 'N'}, unknown},
        {{'G', 'I', 'F', '8', '9', 'a'}, unknown},
        {{0xFF, 0xD8, 0xFF}, "invalid image data: not a JPEG (missing SOI)"},
        {{0xFF, 0xD8, 0xFF, 0xD9}, "invalid image data: no SOF marker found"},
    };
    for (const auto& c : cases) {
        TensorDyn t = bytes_tensor(ElementType::U8, 16);
        auto r = decoder.decode_image(c.data, t);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
        auto p = probe_image(c.data);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().display(), c.text);
    }
}

TEST(DecodeImage, JpegIntoOtherElementTypesIsRefusedAfterTheHeaderWithoutTouchingTheTensor) {
    ImageDecoder decoder;
    // A frame header declaring 4 components: refused while parsing, whatever the element type.
    Bytes four = jpeg_640x480();
    // Finds the first SOF0 marker (FF C0) and overwrites its component count: after the two marker
    // bytes come the 2-byte length, 1-byte precision, 2-byte height and 2-byte width, so the count
    // sits at i + 9.
    for (std::size_t i = 0; i + 9 < four.size(); ++i) {
        if (four[i] == 0xFF && four[i + 1] == 0xC0) {
            four[i + 9] = 4;
            break;
        }
    }
    // I8, U16, I16 and F32 pass the early dtype check that F16 and the others fail, so their
    // refusal comes only after the JPEG header is parsed; the four-component file shows header
    // errors come first for them.
    for (const auto& [type, name] :
         std::vector<std::pair<ElementType, std::string>>{{ElementType::I8, "I8"},
                                                          {ElementType::U16, "U16"},
                                                          {ElementType::I16, "I16"},
                                                          {ElementType::F32, "F32"}}) {
        // 2^20 elements is far above the 640×480 need, so capacity can't be the reason for
        // failure.
        TensorDyn t = bytes_tensor(type, 1 << 20);
        auto r = decoder.decode_image(jpeg_640x480(), t);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "unsupported tensor dtype " + name + " for image decode");
        // No format and an unchanged shape show the tensor was left as it came in rather than
        // reshaped before the refusal.
        EXPECT_FALSE(t.format().has_value());
        EXPECT_EQ(t.shape()[0], 1u << 20);
        auto r4 = decoder.decode_image(four, t);
        ASSERT_FALSE(r4.has_value());
        EXPECT_EQ(r4.error().display(),
                  "unsupported image feature: JPEG component count 4 (only 1 or 3 are supported)");
    }
}

TEST(DecodeImage, JpegIntoU8TensorMatchesReferenceAndStampsColorimetry) {
    ImageDecoder decoder;
    struct Case {
        std::string args;
        std::size_t channels;
        PixelFormat format;
    };
    // Sampling factors pick the output format: 2x2 gives Nv12, 2x1 Nv16, 1x1 Nv24 and grey Grey.
    const std::vector<Case> cases = {{"-sample 2x2", 3, PixelFormat::Nv12},
                                     {"-sample 2x1", 3, PixelFormat::Nv16},
                                     {"-sample 1x1", 3, PixelFormat::Nv24},
                                     {"-grayscale", 1, PixelFormat::Grey}};
    // 3 × 704 × 480 bytes covers the largest case, Nv24 at stride 704: 480 luma rows plus 960
    // chroma rows.
    TensorDyn t = bytes_tensor(ElementType::U8, 3 * 704 * 480);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Width 641 is odd, which exercises both stride rounding and the rounded-up chroma width
        // of 321 in the subsampled cases.
        const Bytes jpeg = testing::cjpeg(641, 480, c.channels, "-baseline " + c.args);
        auto info = decoder.decode_image(jpeg, t);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->format, c.format);
        EXPECT_EQ(info->width, 641u);
        EXPECT_EQ(info->height, 480u);
        EXPECT_EQ(t.format(), c.format);
        const auto* u8 = t.get<std::uint8_t>();
        EXPECT_EQ(u8->row_stride(), info->row_stride);
        EXPECT_EQ(u8->colour_description(), (tensor::ColourDescription{0, 0, 2, 1}));
        auto probed = probe_image(jpeg);
        ASSERT_TRUE(probed.has_value());
        EXPECT_EQ(probed->format, c.format);
        // 704 is 641 rounded up to a multiple of 64, 11 × 64.
        EXPECT_EQ(probed->row_stride, 704u);
        const auto ref = testing::turbo_planes(jpeg);
        ASSERT_TRUE(ref.has_value());
        auto map = u8->map_read();
        const auto bytes = map->as_slice();
        const std::size_t stride = info->row_stride;
        // Only the first 641 bytes of each luma row are compared; the 63 padding bytes up to the
        // stride are not checked.
        for (std::size_t y = 0; y < 480; ++y) {
            ASSERT_EQ(0,
                      std::memcmp(&bytes[y * stride],
                                  &ref->planes[0].samples[y * static_cast<std::size_t>(ref->planes[0].width)],
                                  641));
        }
        // Chroma is stored interleaved after the 480 luma rows, Cb at even and Cr at odd bytes.
        // For Nv24 a chroma row holds 641 pairs, 1282 bytes, which needs two 704-byte stride rows,
        // hence 480 + 2i; the subsampled forms hold 321 pairs, 642 bytes, in one.
        if (c.channels == 3) {
            const auto& cb = ref->planes[1];
            const auto& cr = ref->planes[2];
            for (std::size_t i = 0; i < static_cast<std::size_t>(cb.height); ++i) {
                const std::size_t row = c.format == PixelFormat::Nv24 ? 480 + 2 * i : 480 + i;
                for (std::size_t j = 0; j < static_cast<std::size_t>(cb.width); ++j) {
                    const std::size_t k = i * static_cast<std::size_t>(cb.width) + j;
                    ASSERT_EQ(bytes[row * stride + 2 * j], cb.samples[k]);
                    ASSERT_EQ(bytes[row * stride + 2 * j + 1], cr.samples[k]);
                }
            }
        }
    }
    // After a software decode the decoder holds a JPEG scratch; DecoderChoice uses the same
    // accessor to tell whether the software path ran.
    ASSERT_NE(decoder.jpeg_scratch(), nullptr);
}

TEST(DecodeImage, CapacityErrorsNameBothSizes) {
    ImageDecoder decoder;
    // 640x480 Nv12 needs 640 x 720 bytes.
    TensorDyn no_format = bytes_tensor(ElementType::U8, 640 * 720 - 1);
    auto r = decoder.decode_image(jpeg_640x480(), no_format);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "image dimensions 640\u00D7480 exceed tensor capacity 0\u00D70");

    // A 320×240 Nv12 image tensor reports its own dimensions as the capacity.
    TensorDyn image(*Tensor<std::uint8_t>::image(320, 240, PixelFormat::Nv12, TensorMemory::Mem));
    auto r2 = decoder.decode_image(jpeg_640x480(), image);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().display(), "image dimensions 640\u00D7480 exceed tensor capacity 320\u00D7240");

    // Exactly 640 × 720 elements fits; 640 is already a multiple of 64, so the stride equals the
    // width.
    TensorDyn exact = bytes_tensor(ElementType::U8, 640 * 720);
    auto ok = decoder.decode_image(jpeg_640x480(), exact);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->row_stride, 640u);

    // An odd width in a buffer too small for 64-byte rows: rows at the even width, 642.
    const Bytes odd = testing::cjpeg(641, 480, 3, "-baseline -sample 2x2");
    // 700 × 720 = 504000 bytes is below the 704 × 720 = 506880 that 64-aligned rows would take but
    // above 642 × 720 = 462240, so the stride falls back to 642.
    TensorDyn tight = bytes_tensor(ElementType::U8, 700 * 720);
    auto odd_ok = decoder.decode_image(odd, tight);
    ASSERT_TRUE(odd_ok.has_value()) << odd_ok.error().display();
    EXPECT_EQ(odd_ok->row_stride, 642u);
    const auto ref = testing::turbo_planes(odd);
    ASSERT_TRUE(ref.has_value());
    auto map = tight.get<std::uint8_t>()->map_read();
    ASSERT_TRUE(map.has_value());
    for (std::size_t y = 0; y < 480; ++y) {
        ASSERT_EQ(
            0, std::memcmp(&map->as_slice()[y * 642],
                           &ref->planes[0].samples[y * static_cast<std::size_t>(ref->planes[0].width)], 641));
    }
    // Checks the Cr bytes of the last chroma row, 480 + 239, across all 321 pairs; the last lands
    // on byte 641 of a 642-byte row, so the final column fits the tight stride.
    const auto& cr = ref->planes[2];
    for (std::size_t j = 0; j < 321; ++j) {
        ASSERT_EQ(map->as_slice()[(480 + 239) * 642 + 2 * j + 1],
                  cr.samples[239 * static_cast<std::size_t>(cr.width) + j]);
    }
}

// mcu_loop must reject a 15-byte stride for 16-wide Nv12, a buffer of 383 bytes against 16 × 24 =
// 384 (16 luma rows plus 8 chroma rows at stride 16), and the Rgb format; the 0x5A fill still
// intact afterwards shows none of the three wrote a byte.
TEST(McuLoop, GeometryChecksComeBeforeAnyWrite) {
    auto header = parse_markers(testing::cjpeg(16, 16, 3, "-baseline -sample 2x2"));
    ASSERT_TRUE(header.has_value());
    JpegScratch scratch;
    Bytes dst(16 * 24, 0x5A);
    auto narrow = mcu_loop(testing::cjpeg(16, 16, 3, "-baseline -sample 2x2"), *header, scratch, dst.data(),
                           dst.size(), 15, PixelFormat::Nv12);
    ASSERT_FALSE(narrow.has_value());
    EXPECT_EQ(narrow.error().display(),
              "invalid image data: grid_row_stride 15 < required 16 for Nv12 at 16x16");
    auto short_buffer = mcu_loop(testing::cjpeg(16, 16, 3, "-baseline -sample 2x2"), *header, scratch,
                                 dst.data(), dst.size() - 1, 16, PixelFormat::Nv12);
    ASSERT_FALSE(short_buffer.has_value());
    EXPECT_EQ(short_buffer.error().display(),
              "invalid image data: destination buffer 383 bytes < required 384 for Nv12 16x16 @ stride 16");
    auto rgb = mcu_loop(testing::cjpeg(16, 16, 3, "-baseline -sample 2x2"), *header, scratch, dst.data(),
                        dst.size(), 16, PixelFormat::Rgb);
    ASSERT_FALSE(rgb.has_value());
    EXPECT_EQ(rgb.error().display(), "unsupported pixel format Rgb for image decode");
    for (auto b : dst) ASSERT_EQ(b, 0x5A);
}

TEST(DecodeImage, TruncatedAndCorruptFilesStayInsideTheirBuffers) {
    ImageDecoder decoder;
    const Bytes full = testing::cjpeg(641, 480, 3, "-baseline -sample 2x2 -quality 90");
    // A full decode at stride 704 gives the bytes the cut file is compared against.
    TensorDyn reference = bytes_tensor(ElementType::U8, 704 * 720);
    ASSERT_TRUE(decoder.decode_image(full, reference).has_value());
    auto ref_map = reference.get<std::uint8_t>()->map_read();

    // Cut at a third: the scan ends early, the rest decodes from zero bits, and the MCU rows whose
    // data is all present equal the full decode.
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 3));
    TensorDyn t = bytes_tensor(ElementType::U8, 704 * 720);
    auto info = decoder.decode_image(cut, t);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    auto map = t.get<std::uint8_t>()->map_read();
    // Only the first 704 × 64 bytes, four 16-row MCU rows of luma, are required to match the full
    // decode.
    EXPECT_EQ(0, std::memcmp(map->as_slice().data(), ref_map->as_slice().data(), 704 * 64));

    // Damaged bytes in the scan either decode or fail with an entropy message; a second multi-scan
    // file cut between its scans decodes what it holds.
    std::uint32_t state = 12345;
    for (int trial = 0; trial < 200; ++trial) {
        Bytes bad = full;
        for (int k = 0; k < 8; ++k) {
            state = state * 1103515245u + 12345u;
            bad[700 + state % (bad.size() - 702)] = static_cast<std::uint8_t>(state >> 16);
        }
        TensorDyn out = bytes_tensor(ElementType::U8, 704 * 720);
        auto r = decoder.decode_image(bad, out);
        // Success is allowed; a failure must be an invalid-data error, which rules out every other
        // error variant.
        if (!r) {
            EXPECT_EQ(r.error().display().rfind("invalid image data: ", 0), 0u) << r.error().display();
        }
    }
    // Scan script with three scans of one component each, 0 then 1 then 2, so a cut can fall
    // between whole scans.
    const auto scans = testing::temp_dir() / "three_scans.txt";
    {
        std::ofstream f(scans);
        f << "0;\n1;\n2;\n";
    }
    const Bytes multi = testing::cjpeg(641, 480, 3, "-baseline -sample 2x2 -scans " + scans.string());
    // Cuts at a quarter, a half and nine tenths, and one dropping only the last two bytes, must
    // all decode.
    for (std::size_t len : {multi.size() / 4, multi.size() / 2, multi.size() * 9 / 10, multi.size() - 2}) {
        const Bytes part(multi.begin(), multi.begin() + static_cast<std::ptrdiff_t>(len));
        TensorDyn out = bytes_tensor(ElementType::U8, 704 * 720);
        auto r = decoder.decode_image(part, out);
        EXPECT_TRUE(r.has_value()) << len << ": " << r.error().display();
    }
}

// A scan that ends early still decodes to its last row, and says how many rows came from the
// data: a whole number of MCU rows, all equal to the complete file's decode, with the next band
// decoded from zero bits. Complete files (also without EOI, or with bytes after it) say nothing.
TEST(DecodeImage, TruncatedScansTellTheRowsDecodedFromTheData) {
    // Scan script: luma alone first, then both chroma components in one scan, so an early cut
    // leaves the chroma scan absent.
    const auto scans = testing::temp_dir() / "luma_then_chroma.txt";
    {
        std::ofstream f(scans);
        f << "0;\n1 2;\n";
    }
    struct Case {
        std::string name;
        Bytes full;
        std::size_t mcu_h;
        double cut;  // share of the file kept
        bool missing_scan;
    };
    // mcu_h is the MCU height the row count must be a multiple of: 16 for 4:2:0, 8 for 4:4:4 and
    // grey. cut is the share of bytes kept, truncated to whole bytes.
    const std::vector<Case> cases = {
        {"4:2:0 interleaved", testing::cjpeg(641, 480, 3, "-baseline -sample 2x2 -quality 90"), 16, 0.4,
         false},
        {"4:4:4 with restarts", testing::cjpeg(320, 240, 3, "-baseline -sample 1x1 -restart 3B"), 8, 0.6,
         false},
        {"grey", testing::cjpeg(300, 200, 1, "-baseline -grayscale"), 8, 0.5, false},
        {"luma scan cut, chroma scan missing",
         testing::cjpeg(320, 240, 3, "-baseline -sample 2x2 -scans " + scans.string()), 16, 0.3, true},
    };
    ImageDecoder decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.full.empty());
        // The complete file decodes into a 2^20-element tensor as the reference and must report no
        // partial rows.
        TensorDyn whole = bytes_tensor(ElementType::U8, 1 << 20);
        auto complete = decoder.decode_image(c.full, whole);
        ASSERT_TRUE(complete.has_value()) << complete.error().display();
        EXPECT_EQ(complete->partial_rows, std::nullopt);
        const std::size_t stride = complete->row_stride;
        const std::size_t height = complete->height;
        // Two intact variants must also report nothing: the file missing its final two bytes, and
        // the file with four trailing bytes added, among them an FF 00 pair.
        for (const Bytes& intact : {Bytes(c.full.begin(), c.full.end() - 2), [&] {
                                        Bytes more = c.full;
                                        more.insert(more.end(), {0x12, 0x34, 0xFF, 0x00});
                                        return more;
                                    }()}) {
            TensorDyn t = bytes_tensor(ElementType::U8, 1 << 20);
            auto r = decoder.decode_image(intact, t);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->partial_rows, std::nullopt);
        }

        const Bytes cut(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(c.full.size() * c.cut));
        TensorDyn t = bytes_tensor(ElementType::U8, 1 << 20);
        auto info = decoder.decode_image(cut, t);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        ASSERT_TRUE(info->partial_rows.has_value());
        const std::size_t rows = *info->partial_rows;
        // With the luma scan cut and the chroma scan missing, zero rows count as decoded from the
        // data, and the pixel comparison is skipped.
        if (c.missing_scan) {
            EXPECT_EQ(rows, 0u);
            continue;
        }
        // For the 480-high 4:2:0 file cut at 0.4, rows must be a multiple of 16, above 96 and
        // below 480.
        EXPECT_EQ(rows % c.mcu_h, 0u) << rows;
        EXPECT_GT(rows, height / 5);
        EXPECT_LT(rows, height);
        auto ours = t.get<std::uint8_t>()->map_read();
        auto ref = whole.get<std::uint8_t>()->map_read();
        EXPECT_EQ(0, std::memcmp(ours->as_slice().data(), ref->as_slice().data(), rows * stride));
        // The band after the counted rows, one MCU high or up to the last row, must differ from
        // the complete decode, showing it came from zero bits rather than data.
        const std::size_t band = std::min(c.mcu_h, height - rows) * stride;
        EXPECT_NE(0, std::memcmp(ours->as_slice().data() + rows * stride,
                                 ref->as_slice().data() + rows * stride, band));
    }
}

// A Python script writes fixture files for EXIF orientation values 0 to 9 in JPEG and PNG; the
// table is indexed by that value, and 0 and 9, outside 1 to 8, map to no rotation and no flip.
TEST(Exif, OrientationsFromPillowFiles) {
    const auto dir = testing::temp_dir() / "exif";
    // A nonzero exit status from the script fails the test before any file is read.
    ASSERT_EQ(std::system(("/usr/bin/python3 tests/scripts/make_exif_fixtures.py " + dir.string()).c_str()),
              0);
    const std::vector<Orientation> table = {{0, false},  {0, false},  {0, true},  {180, false}, {180, true},
                                            {270, true}, {90, false}, {90, true}, {270, false}, {0, false}};
    ImageDecoder decoder;
    for (int v = 0; v <= 9; ++v) {
        for (const char* ext : {".jpg", ".png"}) {
            SCOPED_TRACE(std::to_string(v) + ext);
            const Bytes file = testing::read_file(dir / ("orient_" + std::to_string(v) + ext));
            auto probed = probe_image(file);
            ASSERT_TRUE(probed.has_value()) << probed.error().display();
            // probe_image and decode_image must both report the same rotation and flip.
            EXPECT_EQ((Orientation{probed->rotation, probed->flip}), table[static_cast<std::size_t>(v)]);
            TensorDyn t = bytes_tensor(ElementType::U8, 1 << 14);
            auto decoded = decoder.decode_image(file, t);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
            EXPECT_EQ((Orientation{decoded->rotation, decoded->flip}), table[static_cast<std::size_t>(v)]);
        }
    }
    // A JPEG without an orientation gives no rotation and no flip.
    auto none = probe_image(testing::read_file(dir / "orient_none.jpg"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((Orientation{none->rotation, none->flip}), (Orientation{0, false}));
}

// Builds an EXIF payload: an optional 'Exif\0\0' prefix, a TIFF header (byte order, magic 42,
// first IFD at offset 8) and one IFD of two entries, Make then Orientation (tag 0x0112) with the
// given type, count and value, ending in a zero next-IFD link. With the prefix the IFD offset is
// at bytes 10–13, the entry count at 14–15, and the payload is 44 bytes.
Bytes tiff(bool little, std::uint16_t type, std::uint32_t count, std::uint32_t value,
           bool with_header = true) {
    Bytes b;
    // u16 and u32 write in the chosen byte order; u32 is two u16 halves, low half first for
    // little-endian.
    const auto u16 = [&](std::uint32_t v) {
        if (little) {
            b.push_back(static_cast<std::uint8_t>(v));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
        } else {
            b.push_back(static_cast<std::uint8_t>(v >> 8));
            b.push_back(static_cast<std::uint8_t>(v));
        }
    };
    const auto u32 = [&](std::uint32_t v) {
        if (little) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        } else {
            u16(v >> 16);
            u16(v & 0xFFFF);
        }
    };
    if (with_header) b = {'E', 'x', 'i', 'f', 0, 0};
    const std::size_t base = b.size();
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    u16(42);
    u32(8);
    u16(2);
    u16(0x010F);  // Make, ASCII: skipped
    u16(2);
    u32(4);
    u32(0);
    u16(0x0112);
    u16(type);
    u32(count);
    // The value sits left-justified in the 4-byte field.
    if (type == 1) {
        b.push_back(static_cast<std::uint8_t>(value));
        b.insert(b.end(), 3, 0);
    } else if (type == 3) {
        u16(value);
        u16(0);
    } else {
        u32(value);
    }
    u32(0);
    (void)base;
    return b;
}

// A RATIONAL type, a zero count, value 9, a 5-byte prefix, magic 43 and an IFD cut at 30 bytes,
// two bytes into the Orientation entry that starts at 28, all give no rotation and no flip; a bare
// TIFF without the prefix is still read.
TEST(Exif, TiffWalkerTable) {
    struct Case {
        std::string name;
        Bytes payload;
        Orientation expected;
    };
    const Bytes whole = tiff(true, 3, 1, 6);
    const std::vector<Case> cases = {
        {"SHORT 6 little-endian", tiff(true, 3, 1, 6), {90, false}},
        {"SHORT 5 big-endian", tiff(false, 3, 1, 5), {270, true}},
        {"LONG 3", tiff(true, 4, 1, 3), {180, false}},
        {"BYTE 8 bare TIFF", tiff(false, 1, 1, 8, false), {270, false}},
        {"RATIONAL type", tiff(true, 5, 1, 6), {0, false}},
        {"count 0", tiff(true, 3, 0, 6), {0, false}},
        {"value 9", tiff(true, 3, 1, 9), {0, false}},
        {"five bytes", {'E', 'x', 'i', 'f', 0}, {0, false}},
        {"cut IFD", Bytes(whole.begin(), whole.begin() + 30), {0, false}},
        {"bad magic", {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 43, 0, 8, 0, 0, 0}, {0, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_exif_orientation(c.payload), c.expected) << c.name;
    }
    // An IFD offset far past the data, and an entry count that runs past it.
    Bytes far = tiff(true, 3, 1, 6);
    // Bytes 10–11 are the low half of the little-endian IFD offset, so it becomes 65535, far past
    // the 44-byte payload.
    far[10] = 0xFF;
    far[11] = 0xFF;
    EXPECT_EQ(read_exif_orientation(far), (Orientation{0, false}));
    Bytes many = tiff(true, 3, 1, 6);
    // Bytes 14–15 are the entry count, set to 65535; the Orientation entry is still read before
    // the entries run out, so 90 degrees is reported.
    many[14] = 0xFF;
    many[15] = 0xFF;
    EXPECT_EQ(read_exif_orientation(many), (Orientation{90, false}));
}

// env_flag accepts ' TRUE ' with its spaces, 'Yes' and '1', while '0', 'on', an empty value and an
// unset variable are false.
TEST(EnvFlag, Truthiness) {
    const char* name = "VELMORA_CODEC_TEST_FLAG";
    for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
             {" TRUE ", true}, {"Yes", true}, {"1", true}, {"0", false}, {"on", false}, {"", false}}) {
        setenv(name, value, 1);
        EXPECT_EQ(env_flag(name), expected) << '"' << value << '"';
    }
    unsetenv(name);
    EXPECT_FALSE(env_flag(name));
}

/// A hardware slot that answers what it is told and counts its calls.
class ScriptedSlot final : public HardwareJpegDecoder {
  public:
    // Holds the outcome or error that every decode call returns.
    explicit ScriptedSlot(std::expected<HwDecodeOutcome, CodecError> answer) : answer_(std::move(answer)) {}
    // Counts the call and records the format and stride it was given, checks the tensor already
    // carries that format and size, then returns the scripted answer.
    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t>, const JpegHeader&,
                                                      Tensor<std::uint8_t>& dst, PixelFormat format,
                                                      std::uint64_t w, std::uint64_t h,
                                                      std::uint64_t stride) override {
        ++calls;
        seen_format = format;
        seen_stride = stride;
        EXPECT_EQ(dst.format(), format);  // already reshaped for the software output
        EXPECT_EQ(dst.width(), w);
        EXPECT_EQ(dst.height(), h);
        return answer_;
    }
    int calls = 0;
    // Rgb and 0 are only starting values; the test expects Nv12 and 64 after the nvjpeg call.
    PixelFormat seen_format = PixelFormat::Rgb;
    std::uint64_t seen_stride = 0;

  private:
    std::expected<HwDecodeOutcome, CodecError> answer_;
};

// Each case scripts the nvjpeg and v4l2 slots: nvjpeg is always asked first, v4l2 only when nvjpeg
// did not decode, and software only when neither did; an error from v4l2 becomes the call's
// result.
TEST(DecoderChoice, NvjpegThenV4l2ThenSoftware) {
    // A 24x16 4:2:0 file with an APP1 EXIF segment (orientation 6) right after its SOI.
    Bytes jpeg = testing::cjpeg(24, 16, 3, "-baseline -sample 2x2");
    ASSERT_FALSE(jpeg.empty());
    const Bytes exif = tiff(true, 3, 1, 6);
    // The APP1 length field is big-endian and counts its own two bytes: 44 payload bytes give 46.
    // Inserting at offset 2 puts the segment right after the SOI.
    Bytes app1 = {0xFF, 0xE1, static_cast<std::uint8_t>((exif.size() + 2) >> 8),
                  static_cast<std::uint8_t>(exif.size() + 2)};
    app1.insert(app1.end(), exif.begin(), exif.end());
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    // What the nvjpeg slot reports when it decodes: 24×16 Rgb at stride 64.
    const ImageInfo hw_info{24, 16, 64, 0, PixelFormat::Rgb, false, std::nullopt};
    struct Case {
        std::string name;
        std::expected<HwDecodeOutcome, CodecError> nvjpeg, v4l2;
        int v4l2_calls;
        std::uint8_t range;  // colorimetry range byte after success; 0 = error expected
        PixelFormat format;
    };
    const std::vector<Case> cases = {
        {"both decline", HwDecodeOutcome::declined(), HwDecodeOutcome::declined(), 1, 0, PixelFormat::Nv12},
        {"nvjpeg decodes", HwDecodeOutcome::decoded(hw_info), HwDecodeOutcome::declined(), 0, 255,
         PixelFormat::Rgb},
        {"nvjpeg falls back, v4l2 decodes", HwDecodeOutcome::fell_back("dims"),
         HwDecodeOutcome::decoded({24, 16, 64, 0, PixelFormat::Nv12, false, std::nullopt}), 1, 0,
         PixelFormat::Nv12},
        {"v4l2 falls back", HwDecodeOutcome::declined(), HwDecodeOutcome::fell_back("timeout"), 1, 0,
         PixelFormat::Nv12},
        {"v4l2 error ends the call", HwDecodeOutcome::declined(),
         std::unexpected(CodecError::invalid_data("hardware fault")), 1, 1, PixelFormat::Nv12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nv = std::make_unique<ScriptedSlot>(c.nvjpeg);
        auto v4 = std::make_unique<ScriptedSlot>(c.v4l2);
        ScriptedSlot* nv_seen = nv.get();
        ScriptedSlot* v4_seen = v4.get();
        ImageDecoder decoder(std::move(nv), std::move(v4));
        // The colour description is preset to {7, 7, 7, 7} so the test can tell which fields each
        // path overwrites.
        TensorDyn t = bytes_tensor(ElementType::U8, 1 << 14);
        t.get<std::uint8_t>()->set_colour_description({7, 7, 7, 7});
        auto r = decoder.decode_image(jpeg, t);
        EXPECT_EQ(nv_seen->calls, 1);
        EXPECT_EQ(v4_seen->calls, c.v4l2_calls);
        // The slot sees the software output layout: Nv12 for a 4:2:0 file and a stride of 64, the
        // 24-pixel width rounded up to a multiple of 64.
        EXPECT_EQ(nv_seen->seen_format, PixelFormat::Nv12);
        EXPECT_EQ(nv_seen->seen_stride, 64u);
        // Only the v4l2-error case uses range 1; its error is returned without a software decode.
        if (c.range == 1) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "invalid image data: hardware fault");
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->format, c.format);
        EXPECT_EQ(r->rotation, 90);  // the EXIF orientation is reported whoever decodes
        const auto colour = t.get<std::uint8_t>()->colour_description();
        // After an nvjpeg decode only the first field changes, to 255, and the rest stay 7; a v4l2
        // or software decode gives {0, 0, 2, 1}.
        if (c.range == 255) {
            EXPECT_EQ(colour, (tensor::ColourDescription{255, 7, 7, 7}));
        } else {
            EXPECT_EQ(colour, (tensor::ColourDescription{0, 0, 2, 1}));
        }
        // The software decoder ran only when neither slot decoded.
        const bool software = c.nvjpeg->kind != HwDecodeOutcome::Kind::Decoded &&
                              c.v4l2->kind != HwDecodeOutcome::Kind::Decoded;
        EXPECT_EQ(decoder.jpeg_scratch() != nullptr, software);
    }
}

}  // namespace
}  // namespace velmora::codec
