// Geometry, pixel buffers, row strides and refusals of the GPU conversion.

#include "gl_test_util.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/image/cpu_converter.hpp"

namespace velmora::image::testing {
namespace {

// Converts into a fresh destination made by image(w, h, f) and returns its bytes; a failed
// conversion is reported but still returns the untouched destination, so the comparisons that
// follow fail as well.
std::vector<std::uint8_t> convert_bytes(GLConverter& gl, const TensorDyn& src, std::uint64_t w,
                                        std::uint64_t h, PixelFormat f, Rotation rot, Flip flip,
                                        const Crop& crop = {}) {
    TensorDyn dst = image(w, h, f);
    auto r = gl.convert(src, dst, rot, flip, crop);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return read_bytes(dst);
}

TEST(GlGeometry, RotationsAndFlipsMoveWholePixels) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    // A 4x2 image is small enough to check every pixel of every transform.
    const std::uint64_t w = 4, h = 2, c = 4;
    auto in = index_pattern(w, h, c);
    TensorDyn src = image(w, h, PixelFormat::Rgba);
    write_bytes(src, in);
    // Returns the c bytes of pixel (x, y) in a tightly packed image of the given width.
    auto px = [&](const std::vector<std::uint8_t>& v, std::uint64_t width, std::uint64_t x, std::uint64_t y) {
        return std::vector<std::uint8_t>(v.begin() + (y * width + x) * c,
                                         v.begin() + (y * width + x + 1) * c);
    };
    // np.rot90(a, k=-1): out[y][x] = in[h - 1 - x][y], out is h wide and w high.
    auto cw = convert_bytes(*gl, src, h, w, PixelFormat::Rgba, Rotation::Clockwise90, Flip::None);
    // For example, output pixel (0, 0) must equal input pixel (0, 1), the bottom-left corner.
    for (std::uint64_t y = 0; y < w; ++y) {
        for (std::uint64_t x = 0; x < h; ++x)
            EXPECT_EQ(px(cw, h, x, y), px(in, w, y, h - 1 - x)) << x << "," << y;
    }
    auto mirror = convert_bytes(*gl, src, w, h, PixelFormat::Rgba, Rotation::None, Flip::Horizontal);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) EXPECT_EQ(px(mirror, w, x, y), px(in, w, w - 1 - x, y));
    }
    // A half turn equals a horizontal plus a vertical flip, so adding another vertical flip leaves
    // only the horizontal mirror.
    EXPECT_EQ(convert_bytes(*gl, src, w, h, PixelFormat::Rgba, Rotation::Rotate180, Flip::Vertical), mirror);
    auto vertical = convert_bytes(*gl, src, w, h, PixelFormat::Rgba, Rotation::None, Flip::Vertical);
    // With two rows a vertical flip swaps them, so output row 0 must be input row 1.
    for (std::uint64_t x = 0; x < w; ++x) EXPECT_EQ(px(vertical, w, x, 0), px(in, w, x, 1));
}

TEST(GlPbo, PixelBufferDestinationsAndSourcesMatchMemory) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    // Without a forced transfer this engine is expected to move pixels through pixel buffers.
    ASSERT_EQ(gl->capabilities().transfer, TransferBackend::Pbo);
    TensorDyn src = image(1280, 720, PixelFormat::Rgb);
    write_bytes(src, smooth_pattern(1280, 720, 3));
    Crop letterbox{std::nullopt, Rgba8{114, 114, 114, 255}};
    for (PixelFormat f : {PixelFormat::Rgb, PixelFormat::Rgba}) {
        // The memory-destination result is the reference; the pixel-buffer destination must match
        // it byte for byte, with no tolerance.
        auto want = convert_bytes(*gl, src, 640, 640, f, Rotation::None, Flip::None, letterbox);
        auto pbo = gl->create_pbo_image(640, 640, f, ElementType::U8);
        ASSERT_TRUE(pbo) << pbo.error().debug();
        auto r = gl->convert(src, *pbo, Rotation::None, Flip::None, letterbox);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(read_bytes(*pbo), want) << tensor::pixel_format_name(f);
    }
    // GL_RGB is not llvmpipe's read format: an RGB PBO goes through the packed pass, which needs
    // whole RGBA texels, and is refused before drawing otherwise.
    auto narrow = gl->create_pbo_image(642, 480, PixelFormat::Rgb, ElementType::U8);
    ASSERT_TRUE(narrow);
    auto r = gl->convert(src, *narrow, Rotation::None, Flip::None, letterbox);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ImageError::Kind::NotSupported);
    // The refusal names the offending width in its payload.
    EXPECT_NE(r.error().payload().find("got width=642"), std::string::npos) << r.error().debug();

    // A source in a pixel buffer.
    auto psrc = gl->create_pbo_image(320, 240, PixelFormat::Rgba, ElementType::U8);
    ASSERT_TRUE(psrc);
    TensorDyn msrc = image(320, 240, PixelFormat::Rgba);
    write_bytes(msrc, index_pattern(320, 240, 4));
    write_bytes(*psrc, index_pattern(320, 240, 4));
    // The same index pattern in memory and in a pixel buffer must give identical 160x120 results.
    EXPECT_EQ(convert_bytes(*gl, *psrc, 160, 120, PixelFormat::Rgba, Rotation::None, Flip::None),
              convert_bytes(*gl, msrc, 160, 120, PixelFormat::Rgba, Rotation::None, Flip::None));
    // Exactly one conversion in this test has a pixel-buffer source, and the pbo counter is
    // expected to equal that.
    auto feeds = gl->feed_stats();
    ASSERT_TRUE(feeds);
    EXPECT_EQ(feeds->pbo, 1u);
}

// A padded DMA image under the Pbo transfer is rendered into a texture and copied back row by row.
TEST(GlStride, PaddedDestinationsEqualTheCpuOutput) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    fakes::FakeDma dma;
    TensorDyn src = image(600, 400, PixelFormat::Rgb);
    write_bytes(src, smooth_pattern(600, 400, 3));
    Crop letterbox{std::nullopt, Rgba8{114, 114, 114, 255}};
    // 300 RGB pixels fill 900 bytes, so a stride of 960 leaves 60 padding bytes at the end of each
    // row.
    auto padded = [] {
        auto t =
            TensorDyn::image_with_stride(300, 200, PixelFormat::Rgb, ElementType::U8, 960, TensorMemory::Dma);
        EXPECT_TRUE(t) << (t ? "" : t.error().debug());
        return std::move(*t);
    };
    // Both a plain scale and a letterbox are checked, each into a fresh pair of padded tensors,
    // one for the GPU and one for the CPU.
    for (const Crop& crop : {Crop{}, letterbox}) {
        TensorDyn g = padded(), c = padded();
        ASSERT_EQ(g.core().row_stride(), 960u);
        auto r = gl->convert(src, g, Rotation::None, Flip::None, crop);
        ASSERT_TRUE(r) << r.error().debug();
        CPUConverter cpu;
        ASSERT_TRUE(cpu.convert(src, c, Rotation::None, Flip::None, crop));
        Diff d = diff(read_bytes(g), read_bytes(c));
        // A difference of at most 1 per byte is allowed between the two back-ends.
        EXPECT_LE(d.max, 1);
    }
}

TEST(GlStride, ShortSourceBuffersAreRefused) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn dst = image(32, 32, PixelFormat::Rgba);
    auto pbo = gl->create_pbo_image(64, 64, PixelFormat::Rgba, ElementType::U8);
    ASSERT_TRUE(pbo);
    // A stride of 320 bytes on a 64x64 RGBA buffer of 16384 bytes: the upload needs 63 * 320 + 64
    // * 4 = 20416 bytes, as the error text reports.
    ASSERT_TRUE(pbo->set_row_stride(64 * 4 + 64));
    auto r = gl->convert(*pbo, dst, Rotation::None, Flip::None, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().debug(),
        "InvalidShape(\"PBO upload of 64x64 at row stride 320 needs 20416 bytes but the buffer has 16384\")");
    TensorDyn mem = image(64, 64, PixelFormat::Rgba);
    // The same stride on a memory tensor is accepted by set_row_stride, but the conversion then
    // fails with a Tensor-kind error rather than the PBO shape check.
    ASSERT_TRUE(mem.set_row_stride(64 * 4 + 64));
    r = gl->convert(mem, dst, Rotation::None, Flip::None, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ImageError::Kind::Tensor) << r.error().debug();
}

TEST(GlConvertBgra, BgraDestinationsSwapRedAndBlue) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = image(64, 48, PixelFormat::Rgba);
    auto in = index_pattern(64, 48, 4);
    write_bytes(src, in);
    TensorDyn dst = image(64, 48, PixelFormat::Bgra);
    auto r = gl->convert(src, dst, Rotation::None, Flip::None, {});
    // Without BGRA texture support the exact refusal text is still required before the test is
    // skipped.
    if (!r) {
        EXPECT_EQ(r.error().debug(), "NotSupported(\"Opengl doesn't support BGRA destination texture\")");
        GTEST_SKIP() << "no GL_EXT_texture_format_BGRA8888";
    }
    // Expected output: the input with bytes 0 and 2 of every pixel swapped.
    for (std::size_t i = 0; i < in.size(); i += 4) std::swap(in[i], in[i + 2]);
    EXPECT_EQ(read_bytes(dst), in);
}

TEST(GlSettingsEnv, AHugeCacheCapacityStillBuilds) {
    // A capacity of 10^12 must not stop the converter from being built; setenv changes the process
    // environment, so later tests in this process see it too.
    setenv("VELMORA_EGL_CACHE_CAPACITY", "1000000000000", 1);
    EXPECT_TRUE(make_converter());
}

TEST(GlRefusals, FormatPairsTheGpuDoesNotServe) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    struct Case {
        PixelFormat src, dst;
        ElementType dst_type;
        const char* error;
    };
    // Each case pairs a source and destination format and a destination element type with the
    // exact debug text of its refusal.
    const Case cases[] = {
        {PixelFormat::Bgra, PixelFormat::Rgba, ElementType::U8,
         "NotSupported(\"Opengl doesn't support BGRA source texture\")"},
        {PixelFormat::Rgba, PixelFormat::Grey, ElementType::U8,
         "NotSupported(\"Opengl Grey destination from RGBA would keep only the red channel; the CPU back-end "
         "writes "
         "luma\")"},
        {PixelFormat::Nv12, PixelFormat::Rgba, ElementType::U8,
         "NotSupported(\"Opengl doesn't support NV12 source texture\")"},
        {PixelFormat::Rgba, PixelFormat::PlanarRgb, ElementType::U8,
         "NotSupported(\"Opengl doesn't support PlanarRgb destination texture\")"},
        {PixelFormat::Rgba, PixelFormat::Rgba, ElementType::F32,
         "UnsupportedFormat(\"GL backend requires u8 or i8 destination, got F32\")"},
    };
    for (const auto& c : cases) {
        TensorDyn src = image(64, 48, c.src);
        TensorDyn dst = image(64, 48, c.dst, TensorMemory::Mem, c.dst_type);
        auto r = gl->convert(src, dst, Rotation::None, Flip::None, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.error);
    }
    // Grey to Grey is served, and at the same size it reproduces the source bytes exactly.
    TensorDyn grey = image(64, 48, PixelFormat::Grey);
    write_bytes(grey, index_pattern(64, 48, 1));
    EXPECT_EQ(convert_bytes(*gl, grey, 64, 48, PixelFormat::Grey, Rotation::None, Flip::None),
              read_bytes(grey));
}

}  // namespace
}  // namespace velmora::image::testing
