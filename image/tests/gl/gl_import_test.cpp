// Zero-copy paths through the texture-backed stand-in importer over the fake DMA heap: packed-RGB
// two-pass, import caching, sweeps, views and teardown.

#include <algorithm>

#include "gl/processor.hpp"
#include "gl/standin/texture_importer.hpp"
#include "gl_test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/gl_binding/egl.hpp"
#include "velmora/gl_binding/gles_counting.hpp"

namespace velmora::image::testing {
namespace {

// The fake heap, the stand-in importer and the DMA-BUF transfer for the engines built meanwhile.
class GlImport : public ::testing::Test {
  protected:
    // Runs before each test body, so the engine each test builds sees software GL allowed and the
    // DMA-BUF transfer forced; the fake heap and the importer are members and live for the whole
    // test.
    void SetUp() override {
        allow_software_gl();
        setenv("VELMORA_FORCE_TRANSFER", "dmabuf", 1);
    }
    fakes::FakeDma dma_;
    gl::standin::ScopedTextureImporter importer_;
};

// Routes the GLES table through counting trampolines (before the first engine of the process).
void count_gles_calls() {
    // An ASSERT here only returns from this helper; the caller goes on to build a converter either
    // way.
    auto lib = velmora::gl::open_egl_library();
    ASSERT_TRUE(lib);
    auto egl = velmora::gl::load_egl_functions(*lib);
    ASSERT_TRUE(egl);
    auto table = *egl;
    // Each GLES name is resolved through egl_get_proc_address on a copy of the loaded table,
    // wrapped by the counting loader so call_count can report how often an entry was called.
    gl::detail::set_gles_loader(velmora::gl::testing::counting_loader(
        [table](const char* n) { return velmora::gl::egl_get_proc_address(*table, n); }));
}

// Fills a tensor with the index pattern shifted by seed, wrapping modulo 256, so sources with
// different seeds hold different bytes at the same size.
TensorDyn filled(std::uint64_t w, std::uint64_t h, PixelFormat f, TensorMemory m, int seed = 0) {
    TensorDyn t = image(w, h, f, m);
    auto p = index_pattern(w, h, channels(f));
    for (auto& b : p) b = static_cast<std::uint8_t>(b + seed);
    write_bytes(t, p);
    return t;
}

TEST_F(GlImport, PackedRgbTwoPassEqualsTheTextureTargetAndNeedsAWidthOfFourTexels) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    // The fixture's forced transfer must have taken effect.
    ASSERT_EQ(gl->capabilities().transfer, TransferBackend::DmaBuf);
    TensorDyn src = filled(320, 240, PixelFormat::Rgba, TensorMemory::Mem);
    Crop letterbox{std::nullopt, Rgba8{114, 114, 114, 255}};
    // 640 is a multiple of 4, so the packed-RGB DMA destination is accepted; the memory
    // destination of the same size gives the reference.
    TensorDyn mem = image(640, 400, PixelFormat::Rgb, TensorMemory::Mem);
    TensorDyn dma = image(640, 400, PixelFormat::Rgb, TensorMemory::Dma);
    ASSERT_TRUE(gl->convert(src, mem, Rotation::None, Flip::None, letterbox));
    auto r = gl->convert(src, dma, Rotation::None, Flip::None, letterbox);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(read_bytes(dma), read_bytes(mem));
    // The importer must have written the result back at least once.
    EXPECT_GE(importer_->write_backs(), 1u);
    // i8: the pack pass flips the top bit of every byte, the fill's included.
    TensorDyn dma8 = image(640, 400, PixelFormat::Rgb, TensorMemory::Dma, ElementType::I8);
    ASSERT_TRUE(gl->convert(src, dma8, Rotation::None, Flip::None, letterbox));
    // The u8 bytes become the expected i8 bytes by flipping the top bit of each one; byte 0 lies
    // in the pad, and 114 ^ 0x80 = 242.
    auto u8 = read_bytes(mem), i8 = read_bytes(dma8);
    for (auto& b : u8) b ^= 0x80;
    EXPECT_EQ(i8, u8);
    EXPECT_EQ(i8[0], 242);

    // 642 % 4 = 2, so 642 * 3 = 1926 bytes do not split into 4-byte texels and the conversion is
    // refused.
    TensorDyn narrow = image(642, 400, PixelFormat::Rgb, TensorMemory::Dma);
    r = gl->convert(src, narrow, Rotation::None, Flip::None, letterbox);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(),
              "NotSupported(\"Packed RGB requires width%4==0 (W*3 bytes must divide into whole RGBA8888 "
              "texels), got "
              "width=642\")");
}

TEST_F(GlImport, SourcesAreImportedOnceAndRepeatedSourcesAreNotReattached) {
    count_gles_calls();
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    std::vector<TensorDyn> sources;
    for (int i = 0; i < 3; ++i)
        sources.push_back(filled(64, 48, PixelFormat::Rgba, TensorMemory::Dma, i * 40));
    TensorDyn dst = image(32, 24, PixelFormat::Rgba, TensorMemory::Mem);
    // Thirty conversions cycle through the three sources, ten each.
    for (int i = 0; i < 30; ++i) {
        auto r = gl->convert(sources[i % 3], dst, Rotation::None, Flip::None, {});
        ASSERT_TRUE(r) << r.error().debug();
    }
    auto stats = gl->cache_stats();
    ASSERT_TRUE(stats);
    // Each source misses once and then hits: 27 hits, 3 misses and 3 entries in cache 0, in the
    // order hits, misses, entries.
    EXPECT_EQ((*stats)[0], (ImportCacheStats{27, 3, 3}));
    auto feeds = gl->feed_stats();
    ASSERT_TRUE(feeds);
    // All 30 source feeds land in the first feed counter and none in the other three.
    EXPECT_EQ(*feeds, (FeedStats{30, 0, 0, 0}));

    auto attaches = [] { return velmora::gl::testing::call_count("glEGLImageTargetTexture2DOES"); };
    // Makes sources[0] the current source so the count taken next starts from it.
    ASSERT_TRUE(gl->convert(sources[0], dst, Rotation::None, Flip::None, {}));
    auto before = attaches();
    ASSERT_TRUE(gl->convert(sources[0], dst, Rotation::None, Flip::None, {}));
    // Repeating the current source attaches nothing new; switching to sources[1] costs exactly one
    // attach.
    EXPECT_EQ(attaches(), before);
    ASSERT_TRUE(gl->convert(sources[1], dst, Rotation::None, Flip::None, {}));
    EXPECT_EQ(attaches(), before + 1);
    // The imported picture is the source's: equal to the upload of the same bytes.
    TensorDyn mem_src = filled(64, 48, PixelFormat::Rgba, TensorMemory::Mem, 40);
    TensorDyn via_upload = image(32, 24, PixelFormat::Rgba, TensorMemory::Mem);
    ASSERT_TRUE(gl->convert(mem_src, via_upload, Rotation::None, Flip::None, {}));
    EXPECT_EQ(read_bytes(dst), read_bytes(via_upload));
}

TEST_F(GlImport, AFreedBufferIsSweptAndTeardownLogsTheThreeCachesBeforeTheContext) {
    log::ScopedCapture capture;
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn keep = filled(64, 48, PixelFormat::Rgba, TensorMemory::Dma);
    TensorDyn dst = image(64, 48, PixelFormat::Rgba, TensorMemory::Mem);
    {
        // This DMA tensor is freed at the end of the block while its import is still cached.
        TensorDyn gone = filled(64, 48, PixelFormat::Rgba, TensorMemory::Dma, 9);
        ASSERT_TRUE(gl->convert(gone, dst, Rotation::None, Flip::None, {}));
    }
    // The next conversion sweeps the dead entry, leaving only the import of keep in cache 0 and
    // one live image in the importer.
    ASSERT_TRUE(gl->convert(keep, dst, Rotation::None, Flip::None, {}));
    auto stats = gl->cache_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)[0].entries, 1u);
    EXPECT_EQ(importer_->live_images(), 1u);
    // Destroying the converter releases the remaining import.
    gl.reset();
    EXPECT_EQ(importer_->live_images(), 0u);
    std::vector<std::string> lines;
    // Keeps only the import-cache lines and the context-destroyed lines from the captured log.
    for (const auto& m : capture->messages()) {
        if (m.starts_with("ImportCache") || (m.starts_with("ctx: ") && m.ends_with(" destroyed")))
            lines.push_back(m);
    }
    // Expected order: the sweep, the stats of the three caches (the first with its 2 misses and 1
    // remaining entry), and the context destruction last.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "ImportCache: swept 1 dead entries");
    EXPECT_EQ(lines[1], "ImportCache stats: 0 hits, 2 misses, 1 entries remaining");
    EXPECT_EQ(lines[2], "ImportCache stats: 0 hits, 0 misses, 0 entries remaining");
    EXPECT_EQ(lines[3], "ImportCache stats: 0 hits, 0 misses, 0 entries remaining");
    EXPECT_TRUE(lines[4].ends_with(" destroyed"));
}

TEST_F(GlImport, TheImportDescribesTheBufferWithTheDmaBufAttributes) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = filled(64, 48, PixelFormat::Rgba, TensorMemory::Dma);
    TensorDyn dst = image(64, 48, PixelFormat::Rgba, TensorMemory::Mem);
    ASSERT_TRUE(gl->convert(src, dst, Rotation::None, Flip::None, {}));
    // One conversion of one source gives exactly one attribute list.
    auto lists = importer_->attribute_lists();
    ASSERT_EQ(lists.size(), 1u);
    auto fd = src.core().dmabuf();
    ASSERT_TRUE(fd);
    // The pitch is taken from the tensor's own row stride, and the list ends with EGL_NONE.
    const std::vector<EGLAttrib> want = {EGL_LINUX_DRM_FOURCC_EXT,
                                         gl::kFourccAB24,
                                         EGL_WIDTH,
                                         64,
                                         EGL_HEIGHT,
                                         48,
                                         EGL_DMA_BUF_PLANE0_PITCH_EXT,
                                         static_cast<EGLAttrib>(*src.core().row_stride()),
                                         EGL_DMA_BUF_PLANE0_OFFSET_EXT,
                                         0,
                                         EGL_DMA_BUF_PLANE0_FD_EXT,
                                         *fd,
                                         EGL_IMAGE_PRESERVED_KHR,
                                         EGL_TRUE,
                                         EGL_NONE};
    EXPECT_EQ(lists[0], want);
    // Same size and no rotation or flip, so the output equals the source bytes.
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
}

TEST_F(GlImport, RenderbufferDestinationsAndPlaneBounds) {
    // Set before make_converter so this engine takes the renderbuffer path for DMA destinations;
    // the variable stays set for later tests in the process.
    setenv("VELMORA_OPENGL_RENDERSURFACE", "1", 1);
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = filled(64, 48, PixelFormat::Rgba, TensorMemory::Mem);
    TensorDyn dst = image(64, 48, PixelFormat::Rgba, TensorMemory::Dma);
    for (int i = 0; i < 2; ++i) {
        auto r = gl->convert(src, dst, Rotation::None, Flip::None, {});
        ASSERT_TRUE(r) << r.error().debug();
    }
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
    // Two conversions into the same destination: one miss, then one hit, and one entry in cache 1.
    EXPECT_EQ((*gl->cache_stats())[1], (ImportCacheStats{1, 1, 1}));
    // A row stride beyond the buffer: the import is refused before EGL sees it.
    auto small = TensorDyn::create({48, 64, 4}, ElementType::U8, TensorMemory::Dma);
    ASSERT_TRUE(small);
    ASSERT_TRUE(small->set_format(PixelFormat::Rgba));
    // A stride of 512 needs 47 * 512 + 64 * 4 = 24320 bytes, more than the 12288 in the buffer, as
    // the error text states.
    ASSERT_TRUE(small->set_row_stride(64 * 4 * 2));
    auto r = gl->convert(src, *small, Rotation::None, Flip::None, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(),
              "InvalidShape(\"RGBA plane offset 0 + required 24320 bytes exceeds fd buffer size 12288\")");
}

// Without the stand-in the driver itself refuses the DMA-BUF, and the source is uploaded instead.
TEST(GlImportReal, LlvmpipeRefusesDmaBufImportsAndTheSourceIsUploaded) {
    // Set up by hand, as this test has no fixture and so no texture importer.
    allow_software_gl();
    setenv("VELMORA_FORCE_TRANSFER", "dmabuf", 1);
    fakes::FakeDma dma;
    log::ScopedCapture capture;
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = filled(64, 48, PixelFormat::Rgba, TensorMemory::Dma);
    TensorDyn dst = image(64, 48, PixelFormat::Rgba, TensorMemory::Mem);
    // Two conversions of one DMA source; the uploaded output must still equal the source bytes.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(gl->convert(src, dst, Rotation::None, Flip::None, {}));
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
    // Both feeds are counted in the last two feed counters and none in the first two.
    EXPECT_EQ(*gl->feed_stats(), (FeedStats{0, 0, 2, 2}));
    auto msgs = capture->messages();
    // The first failed import logs the fallback warning and the second logs the shorter repeat
    // line, each exactly once.
    auto warned =
        std::count(msgs.begin(), msgs.end(),
                   "EGL image creation failed for RGBA (64x48), falling back to texture upload (slower): "
                   "EGL(BadParameter)");
    auto repeated = std::count(msgs.begin(), msgs.end(),
                               "EGL image creation failed for RGBA (64x48) (repeat): EGL(BadParameter)");
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(repeated, 1);
}

}  // namespace
}  // namespace velmora::image::testing
