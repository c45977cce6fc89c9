// The texts of the GL back-end: display and context failures, shader and GL errors, the worker's
// fault barrier, and the settings read from the environment.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "gl/context.hpp"
#include "gl/processor.hpp"
#include "gl/shaders.hpp"
#include "gl/worker.hpp"
#include "gl_test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/gl_binding/gles_counting.hpp"
#include "velmora/image/processor.hpp"

namespace velmora::image::testing {
namespace {

// Whole-message match against everything the capture has collected so far.
bool logged(log::ScopedCapture& c, std::string_view text) {
    for (const auto& m : c->messages()) {
        if (m == text) return true;
    }
    return false;
}

// Resolves each GLES name through the loaded EGL library's proc-address lookup.
velmora::gl::GlesLoader egl_loader() {
    auto lib = velmora::gl::open_egl_library();
    auto egl = velmora::gl::load_egl_functions(*lib);
    auto table = *egl;
    return [table](const char* n) { return velmora::gl::egl_get_proc_address(*table, n); };
}

// Compared whole, so any change to the refusal wording fails the test.
const char* kSoftwareRefusal =
    "NotSupported(\"software OpenGL renderer detected (llvmpipe/softpipe/swrast); GL backend disabled — "
    "check EGL ICD "
    "configuration if a hardware GPU is expected (set VELMORA_ALLOW_SOFTWARE_GL=1 to override, e.g. for "
    "coverage on "
    "Mesa llvmpipe)\")";

TEST(GlTexts, SoftwareRendererIsRefusedUnlessAllowedWithOne) {
    // Unset, "true" and "0" are all refused; only the "1" that allow_software_gl sets lets
    // creation through at the end.
    for (const char* value : {static_cast<const char*>(nullptr), "true", "0"}) {
        if (value) {
            setenv("VELMORA_ALLOW_SOFTWARE_GL", value, 1);
        } else {
            unsetenv("VELMORA_ALLOW_SOFTWARE_GL");
        }
        auto c = GLConverter::create(std::nullopt);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().debug(), kSoftwareRefusal);
    }
    // Forcing the backend turns the refusal into ForcedBackendUnavailable; only the payload prefix
    // is checked since the wrapped refusal text follows it.
    setenv("VELMORA_FORCE_BACKEND", "opengl", 1);
    auto p = ImageProcessor::create();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ImageError::Kind::ForcedBackendUnavailable);
    EXPECT_TRUE(p.error().payload().starts_with(
        "opengl forced but failed to initialize: NotSupported(\"software OpenGL"))
        << p.error().payload();
    // Cleared before re-enabling so later tests are not forced onto this backend.
    unsetenv("VELMORA_FORCE_BACKEND");
    // Leaves the variable at "1" for the rest of the process.
    allow_software_gl();
    EXPECT_TRUE(GLConverter::create(std::nullopt));
}

TEST(GlWorker, TheSerializationPolicyFollowsTheEnvironment) {
    // Started before both converters so each one's policy line is collected.
    log::ScopedCapture capture;
    {
        auto lifecycle = make_converter();
        ASSERT_TRUE(lifecycle);
        // The policy is chosen after the start reply, before the first request is taken.
        ASSERT_TRUE(lifecycle->feed_stats());
        // Set only while the second converter starts, then cleared so later converters get the
        // default policy.
        setenv("VELMORA_GL_SERIALIZE", "full", 1);
        auto full = make_converter();
        ASSERT_TRUE(full);
        ASSERT_TRUE(full->feed_stats());
        unsetenv("VELMORA_GL_SERIALIZE");
    }
    EXPECT_TRUE(logged(capture, "GL serialization policy: LifecycleOnly (parallel across processors)"));
    EXPECT_TRUE(logged(capture, "GL serialization policy: Full (per-message global lock)"));
}

TEST(GlTexts, MissingDrmNodeAndNoDisplay) {
    // The test expects no render node here, so the open fails with NotFound naming the path.
    auto fd = gl::open_device_node("/dev/dri/renderD128");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().debug(), "NotFound(\"File not found: /dev/dri/renderD128\")");
    log::ScopedCapture capture;
    allow_software_gl();
    // With GBM requested explicitly the caller sees only the generic EGL failure; the GBM cause
    // appears only in the log.
    auto c = GLConverter::create(EglDisplayKind::Gbm);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().debug(), "OpenGl(\"Could not initialize EGL with any known method\")");
    EXPECT_TRUE(logged(capture,
                       "Shared display: GBM display creation failed: NotFound(\"File not found: "
                       "/dev/dri/renderD128\")"));
}

TEST(GlTexts, GbmOverDevNullRenders) {
    // Overrides the node list GBM opens; with /dev/null the display still comes up and renders.
    gl::detail::set_drm_node_paths({"/dev/null"});
    log::ScopedCapture capture;
    auto gl = make_converter(EglDisplayKind::Gbm);
    ASSERT_TRUE(gl);
    EXPECT_TRUE(logged(capture, "Shared EGL display initialized: kind=GBM, transfer=Sync"));
    TensorDyn src = image(64, 48, PixelFormat::Rgba);
    // index_pattern makes pixels distinct, so the identity conversion must reproduce the source
    // byte for byte.
    write_bytes(src, index_pattern(64, 48, 4));
    TensorDyn dst = image(64, 48, PixelFormat::Rgba);
    ASSERT_TRUE(gl->convert(src, dst, Rotation::None, Flip::None, {}));
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
}

TEST(GlTexts, GbmOverAPlainFileFailsWithTheOsError) {
    // mkstemp replaces the X's with a unique suffix; the descriptor is closed at once since only
    // the path is used.
    char path[] = "/tmp/velmora-gl-node-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    gl::detail::set_drm_node_paths({path});
    log::ScopedCapture capture;
    allow_software_gl();
    auto c = GLConverter::create(EglDisplayKind::Gbm);
    // Removed before the assertions so an early return cannot leave the file behind.
    unlink(path);
    ASSERT_FALSE(c);
    bool io = false;
    // Only the prefix up to the OS error code is compared; the rest of the Io text is not checked.
    for (const auto& m : capture->messages())
        io |= m.starts_with("Shared display: GBM display creation failed: Io(Os { code: 22");
    EXPECT_TRUE(io);
}

TEST(GlTexts, ASecondDisplayKindIsRefused) {
    // After PlatformDevice is active, an explicit Default is refused while no preference (nullopt)
    // still succeeds.
    auto first = make_converter(EglDisplayKind::PlatformDevice);
    ASSERT_TRUE(first);
    auto second = GLConverter::create(EglDisplayKind::Default);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().debug(),
              "OpenGl(\"Requested EGL display kind Default but shared display is PlatformDevice (only one "
              "display type "
              "can be active per process to avoid Vivante galcore deadlocks)\")");
    EXPECT_TRUE(GLConverter::create(std::nullopt));
}

// An engine on the test thread, with every GLES call counted.
std::unique_ptr<gl::GLProcessorST> counted_engine() {
    allow_software_gl();
    // Every GLES call goes through the counting wrapper around the real EGL loader, so call_count
    // reports per-name totals; the loader is installed before the engine is created.
    gl::detail::set_gles_loader(velmora::gl::testing::counting_loader(egl_loader()));
    auto p = gl::GLProcessorST::create(std::nullopt);
    EXPECT_TRUE(p) << (p ? "" : p.error().debug());
    return p ? std::move(*p) : nullptr;
}

TEST(GlTexts, ShaderCompileFailureLeavesNoObjectAndGlErrorsNameTheirCode) {
    auto engine = counted_engine();
    ASSERT_TRUE(engine);
    using velmora::gl::testing::call_count;
    // Counts are taken as deltas because creating the engine has already made calls.
    auto created = call_count("glCreateShader"), deleted = call_count("glDeleteShader");
    // A valid vertex shader with a broken fragment shader: the error names the shader kind in hex
    // and carries a non-empty compiler log.
    auto r = gl::link_program(gl::sources::kVertex,
                              "#version 300 es\nprecision mediump float;\nvoid main() { oops }\n");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().payload().starts_with("shader compile failed (kind=0x8b30): "))
        << r.error().payload();
    EXPECT_GT(r.error().payload().size(), std::string("shader compile failed (kind=0x8b30): ").size());
    // Both shaders are created and both deleted even though linking stops at the compile failure.
    EXPECT_EQ(call_count("glCreateShader") - created, 2u);
    EXPECT_EQ(call_count("glDeleteShader") - deleted, 2u);
    // Creations exceed deletions by exactly the engine's six programs, so the failed link left no
    // program behind.
    EXPECT_EQ(call_count("glCreateProgram"),
              call_count("glDeleteProgram") + 6);  // the engine's six programs live

    // GL_RGB into a PBO from an RGBA framebuffer: legal only as the implementation's read format.
    using namespace velmora::gl;
    GLuint tex = 0, fbo = 0, pbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    // Confirms nothing is pending, so the next check sees only the read's error.
    ASSERT_TRUE(gl::check_gl_error("setup", 0));
    glReadPixels(0, 0, 2, 2, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    auto e = gl::check_gl_error("test", 1);
    ASSERT_FALSE(e);
    // The text is the GL error code in hex, here GL_INVALID_OPERATION.
    EXPECT_EQ(e.error().debug(), "OpenGl(\"0x502\")");
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteBuffers(1, &pbo);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
}

TEST(GlTexts, AnOddTargetRewritesAGlFailure) {
    auto engine = counted_engine();
    ASSERT_TRUE(engine);
    TensorDyn src = image(64, 48, PixelFormat::Rgba);
    struct Case {
        std::uint64_t w, h;
        const char* error;
    };
    // The same pending error reads differently by target size: odd width 641 adds the NotSupported
    // wrapper naming 641x480, while 640x480 passes the raw error through.
    const Case cases[] = {
        {641, 480,
         "NotSupported(\"Conversion failed with OpenGl(\\\"0x500\\\") and target tensor has odd dimensions "
         "641x480, which is not supported by all platforms\")"},
        {640, 480, "OpenGl(\"0x500\")"},
    };
    for (const auto& c : cases) {
        TensorDyn dst = image(c.w, c.h, PixelFormat::Rgba);
        velmora::gl::glEnable(0xFFFF);  // leaves GL_INVALID_ENUM pending
        // convert_impl reports the pending error as its own failure.
        auto r = engine->convert_impl(src, dst, Rotation::None, Flip::None, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.error);
    }
}

TEST(GlTexts, SteadyStateReusesTheSourceTextureAndTheScratch) {
    auto engine = counted_engine();
    ASSERT_TRUE(engine);
    using velmora::gl::testing::call_count;
    TensorDyn src = image(320, 240, PixelFormat::Rgb);
    TensorDyn other = image(160, 120, PixelFormat::Rgb);
    TensorDyn dst = image(160, 120, PixelFormat::Rgb);
    // The first conversion specifies the textures and sizes the scratch buffer.
    ASSERT_TRUE(engine->convert_impl(src, dst, Rotation::None, Flip::None, {}));
    auto scratch = engine->scratch_capacity();
    EXPECT_GT(scratch, 0u) << "RGB is read through the RGBA scratch on llvmpipe";
    auto specified = call_count("glTexImage2D"), replaced = call_count("glTexSubImage2D");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine->convert_impl(src, dst, Rotation::None, Flip::None, {}));
    // Neither the source nor the destination texture is re-specified; the source is only replaced.
    EXPECT_EQ(call_count("glTexImage2D") - specified, 0u);
    EXPECT_EQ(call_count("glTexSubImage2D") - replaced, 5u);
    // A source of a new size makes exactly one re-specification; dst is unchanged, so the scratch
    // capacity stays the same.
    ASSERT_TRUE(engine->convert_impl(other, dst, Rotation::None, Flip::None, {}));
    EXPECT_EQ(call_count("glTexImage2D") - specified, 1u);
    EXPECT_EQ(engine->scratch_capacity(), scratch);
}

TEST(GlWorker, AFaultFailsTheRequestAndPoisonsTheWorker) {
    // glvnd answers unknown names with stubs, so the missing command is made by the loader.
    auto inner = egl_loader();
    // Returns nullptr for any name beginning with glReadPixels and forwards every other name to
    // the real loader.
    gl::detail::set_gles_loader([inner](const char* n) -> void* {
        return std::string_view(n).starts_with("glReadPixels") ? nullptr : inner(n);
    });
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = image(64, 48, PixelFormat::Rgba);
    TensorDyn dst = image(64, 48, PixelFormat::Rgba);
    // The first conversion reaches the unloaded command on the worker; the fault becomes an
    // Internal error naming the request kind.
    auto r = gl->convert(src, dst, Rotation::None, Flip::None, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(),
              "Internal(\"GL thread panicked during ImageConvert: gles2 function was not loaded\")");
    // Every later request, conversions and stats alike, is refused with the poisoned text instead
    // of running.
    r = gl->convert(src, dst, Rotation::None, Flip::None, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "Internal(\"GL context is poisoned after a prior panic\")");
    auto stats = gl->cache_stats();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().debug(), "Internal(\"GL context is poisoned after a prior panic\")");
}

TEST(GlSettings, EnvironmentValues) {
    struct Capacity {
        std::optional<std::string> value;
        std::size_t expected;
    };
    // A leading '+' is accepted, while whitespace, suffixes, zero, empty text, a lone sign and a
    // value past 64 bits fall back to 64; 10^12, beyond 32 bits, is kept.
    const Capacity capacities[] = {{std::nullopt, 64},
                                   {"+16", 16},
                                   {"16", 16},
                                   {" 16", 64},
                                   {"16k", 64},
                                   {"0", 64},
                                   {"", 64},
                                   {"+", 64},
                                   {"1000000000000", 1000000000000ull},
                                   {"99999999999999999999999", 64}};
    for (const auto& c : capacities)
        EXPECT_EQ(gl::parse_cache_capacity(c.value), c.expected) << c.value.value_or("unset");
    // A huge capacity reserves a bounded table.
    gl::ImportCache huge(1000000000000ull);
    // capacity() reports the requested value even though the reserved table is bounded.
    EXPECT_EQ(huge.capacity(), 1000000000000ull);

    struct Transfer {
        const char* value;
        std::optional<TransferBackend> expected;
    };
    // Lowercase and capitalised spellings both map, "DMA" as an alias of DmaBuf; an unknown name
    // gives nullopt.
    const Transfer transfers[] = {{"dmabuf", TransferBackend::DmaBuf},
                                  {"DMA", TransferBackend::DmaBuf},
                                  {"pbo", TransferBackend::Pbo},
                                  {"Sync", TransferBackend::Sync},
                                  {"zero-copy", std::nullopt}};
    for (const auto& t : transfers) EXPECT_EQ(gl::parse_transfer(t.value), t.expected) << t.value;

    struct Policy {
        bool special;
        std::optional<std::string> env;
        gl::GlSerializePolicy expected;
    };
    using P = gl::GlSerializePolicy;
    // Without the special flag the default is LifecycleOnly and only the exact "full" switches;
    // with it the default is Full and only the exact "lifecycle" switches, so "Full", a trailing
    // space or an empty value keep the default.
    const Policy policies[] = {{false, std::nullopt, P::LifecycleOnly},
                               {false, "full", P::Full},
                               {false, "Full", P::LifecycleOnly},
                               {true, std::nullopt, P::Full},
                               {true, "lifecycle", P::LifecycleOnly},
                               {true, "lifecycle ", P::Full},
                               {true, "", P::Full}};
    for (const auto& p : policies)
        EXPECT_EQ(gl::choose_policy(p.special, p.env), p.expected) << p.env.value_or("unset");
    EXPECT_EQ(gl::policy_name(P::Full), "Full (per-message global lock)");

    struct Renderer {
        const char* name;
        bool vivante, software, virtualized;
    };
    const Renderer renderers[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", false, true, false},
                                  {"Vivante GC7000UL", true, false, false},
                                  {"virtio_gpu", false, false, true},
                                  {"Mali-G310", false, false, false}};
    // Each shown renderer sets at most one of the three flags; the plain hardware name sets none.
    for (const auto& r : renderers) {
        auto c = gl::classify_renderer(r.name);
        EXPECT_EQ(c.vivante, r.vivante) << r.name;
        EXPECT_EQ(c.software, r.software) << r.name;
        EXPECT_EQ(c.virtualized, r.virtualized) << r.name;
    }
}

TEST(GlImportCache, EvictionStampsAndSweeps) {
    // Capacity 1, so inserting a second key evicts the first.
    gl::ImportCache cache(1);
    auto alive = std::make_shared<char>(0);
    gl::EglImageKey a, b;
    a.buffer_id = 1;
    b.buffer_id = 2;
    EXPECT_EQ(cache.get(a), nullptr);
    cache.insert(a, {false, 0, nullptr, alive, 0});
    // After one miss and one insert the clock reads 2.
    EXPECT_EQ(cache.clock(), 2u);
    EXPECT_NE(cache.get(a), nullptr);
    cache.insert(b, {false, 0, nullptr, alive, 0});
    EXPECT_EQ(cache.get(a), nullptr);
    EXPECT_EQ(cache.stats(), (ImportCacheStats{1, 2, 1}));
    // The same buffer with packed set is a different key, so peek finds nothing.
    gl::EglImageKey packed = b;
    packed.packed = true;
    EXPECT_EQ(cache.peek(packed), nullptr) << "the packed re-description has its own key";
    // Nothing is swept while the shared owner held by the entry lives; after reset the sweep
    // reports a removal and the cache is empty.
    EXPECT_FALSE(cache.sweep_dead());
    alive.reset();
    EXPECT_TRUE(cache.sweep_dead());
    EXPECT_EQ(cache.stats().entries, 0u);
}

// Every program source is valid GLSL ES for an independent compiler; a broken one is not.
TEST(GlShaders, SourcesPassGlslangValidator) {
    // Skips when the validator is not on PATH.
    if (std::system("command -v glslangValidator > /dev/null") != 0)
        GTEST_SKIP() << "glslangValidator not installed";
    struct Source {
        std::string_view text;
        const char* stage;
        int status;
    };
    const Source sources[] = {
        {gl::sources::kVertex, "vert", 0},
        {gl::sources::kExternalCopy, "frag", 0},
        {gl::sources::kExternalCopyInt8, "frag", 0},
        {gl::sources::kCopy2d, "frag", 0},
        {gl::sources::kCopy2dInt8, "frag", 0},
        {gl::sources::kPackRgb, "frag", 0},
        {gl::sources::kPackRgbInt8, "frag", 0},
        {"#version 300 es\nprecision mediump float;\nvoid main() { oops }\n", "frag", 2}};
    for (const auto& s : sources) {
        // The pid keeps concurrent runs apart, and the stage suffix tells the validator which
        // stage to compile.
        std::string path = std::string("/tmp/velmora-gl-shader-") + std::to_string(getpid()) + "." + s.stage;
        std::ofstream(path) << s.text;
        int rc = std::system(("glslangValidator " + path + " > /dev/null").c_str());
        std::remove(path.c_str());
        // WEXITSTATUS extracts the validator's exit code from the wait status that system returns;
        // the broken source must exit with 2.
        EXPECT_EQ(WEXITSTATUS(rc), s.status) << s.text;
    }
}

}  // namespace
}  // namespace velmora::image::testing
