// The facade over real tensors: back-end choice from the configuration and environment, the CPU
// conversion entry and planner, image creation and import, and mask materialisation.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>

#include "velmora/common/f16.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/image/masks.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image {
namespace {

using tensor::CpuAccess;
using tensor::ElementType;
using tensor::PixelFormat;
using tensor::Tensor;
using tensor::TensorDyn;
using tensor::TensorMemory;

// Sets environment variables for one test and restores them after.
class EnvGuard {
public:
    // Saves and unsets all four backend variables before setting the requested ones. A test
    // therefore sees only the variables it names, whatever the outer environment held.
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const char* name : {"VELMORA_FORCE_BACKEND", "VELMORA_DISABLE_G2D", "VELMORA_DISABLE_GL", "VELMORA_DISABLE_CPU"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (auto [n, v] : vars) setenv(n, v, 1);
    }
    // Puts each of the four variables back as it was: set to its saved value, or unset if it had
    // none.
    ~EnvGuard() {
        for (auto& [n, v] : saved_) {
            if (v) {
                setenv(n.c_str(), v->c_str(), 1);
            } else {
                unsetenv(n.c_str());
            }
        }
    }

private:
    // Variable name and previous value; nullopt records that the variable was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Builds an image tensor in plain memory with read-write CPU access. The element type is U8 unless
// another is given.
TensorDyn image(std::uint64_t w, std::uint64_t h, PixelFormat f, ElementType t = ElementType::U8) {
    auto r = TensorDyn::image(w, h, f, t, TensorMemory::Mem, CpuAccess::ReadWrite);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return std::move(*r);
}

// Maps the tensor read-write and returns its bytes. The mapping is moved into keep, which the
// caller owns, so the span is valid only while keep lives. The length is element count times
// element size, so a 640x640 RGB F32 image gives 640 * 640 * 3 * 4 bytes.
std::span<std::uint8_t> bytes_of(TensorDyn& t, std::optional<tensor::detail::MapCore>& keep) {
    auto m = t.core().map_with(CpuAccess::ReadWrite);
    EXPECT_TRUE(m);
    keep.emplace(std::move(*m));
    return {static_cast<std::uint8_t*>(keep->mutable_data()),
            static_cast<std::size_t>(keep->element_count() * tensor::element_size(t.element_type()))};
}

// Fills every byte with the top 8 bits of a seeded mt19937, so each seed gives the same picture on
// every run.
void fill_random(TensorDyn& t, unsigned seed) {
    std::optional<tensor::detail::MapCore> keep;
    auto b = bytes_of(t, keep);
    std::mt19937 rng(seed);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() >> 24);
}

// Copies the bytes out before keep is destroyed on return, which ends the mapping; the copy
// outlives it.
std::vector<std::uint8_t> copy_bytes(TensorDyn& t) {
    std::optional<tensor::detail::MapCore> keep;
    auto b = bytes_of(t, keep);
    return {b.begin(), b.end()};
}

// A processor on the CPU back end with fast colorimetry. The first BackendChoice block shows that
// this configuration ignores the environment.
ImageProcessor cpu_processor() {
    auto p = ImageProcessor::create(ImageProcessorConfig{ComputeBackend::Cpu, {}, ColorimetryMode::Fast});
    EXPECT_TRUE(p);
    return std::move(*p);
}

// Covers the configuration overriding the environment, the parsing of VELMORA_FORCE_BACKEND, and a
// forced back end that cannot start.
TEST(BackendChoice, ConfigurationAndEnvironment) {
    {
        EnvGuard env({{"VELMORA_FORCE_BACKEND", "nonsense"}, {"VELMORA_DISABLE_CPU", "1"}});
        auto p = ImageProcessor::create(ImageProcessorConfig{ComputeBackend::Cpu, {}, ColorimetryMode::Fast});
        ASSERT_TRUE(p);  // Cpu ignores every environment variable
        EXPECT_TRUE(p->has_cpu());
        EXPECT_FALSE(p->has_g2d() || p->has_gl() || p->forced_backend());
    }
    struct Case {
        const char* force;
        const char* error;  // empty: construction succeeds with a forced CPU
    };
    // A leading space is not trimmed, so " cpu" is unknown. OpenGL and CPU are matched without
    // regard to case, and of the two only the CPU one starts here.
    const Case cases[] = {
        {" cpu", "ForcedBackendUnavailable(\"unknown VELMORA_FORCE_BACKEND value: \\\" cpu\\\" (expected cpu, g2d, or opengl)\")"},
        // llvmpipe is refused unless VELMORA_ALLOW_SOFTWARE_GL=1.
        {"OpenGL", "ForcedBackendUnavailable(\"opengl forced but failed to initialize: NotSupported(\\\"software OpenGL "
                   "renderer detected (llvmpipe/softpipe/swrast); GL backend disabled — check EGL ICD configuration if a "
                   "hardware GPU is expected (set VELMORA_ALLOW_SOFTWARE_GL=1 to override, e.g. for coverage on Mesa "
                   "llvmpipe)\\\")\")"},
        {"CPU", ""},
    };
    for (const auto& c : cases) {
        EnvGuard env({{"VELMORA_FORCE_BACKEND", c.force}});
        auto p = ImageProcessor::create();
        // An empty error string marks the case where construction must succeed.
        if (*c.error) {
            ASSERT_FALSE(p) << c.force;
            EXPECT_EQ(p.error().display(), c.error);
        } else {
            ASSERT_TRUE(p);
            EXPECT_EQ(p->forced_backend(), ForcedBackend::Cpu);
            EXPECT_TRUE(p->has_cpu());
        }
    }
    {
        // Only the prefix is compared; the rest of the payload carries the G2D initialization
        // error.
        EnvGuard env({{"VELMORA_FORCE_BACKEND", "g2d"}});
        auto p = ImageProcessor::create();
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().payload().starts_with("g2d forced but failed to initialize: ")) << p.error().display();
    }
}

// An empty value, 1 and yes all disable a back end. With all three disabled, creation still
// succeeds, and only convert reports NoConverter.
TEST(BackendChoice, DisableSwitchesAndNoConverter) {
    {
        EnvGuard env({{"VELMORA_DISABLE_G2D", ""}, {"VELMORA_DISABLE_GL", "1"}, {"VELMORA_DISABLE_CPU", "yes"}});
        auto p = ImageProcessor::create();
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->has_cpu() || p->has_g2d() || p->has_gl());
        auto src = image(4, 4, PixelFormat::Rgb), dst = image(4, 4, PixelFormat::Rgb);
        auto r = p->convert(src, dst, Rotation::None, Flip::None, Crop{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "NoConverter");
    }
    {
        // "False" in any case leaves G2D enabled: it is tried, fails here and is logged.
        auto capture = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers layers({capture});
        // 0 leaves GL enabled as well, so both G2D and GL are tried. Their failures are logged as
        // warnings, and the CPU back end remains.
        EnvGuard env({{"VELMORA_DISABLE_G2D", "False"}, {"VELMORA_DISABLE_GL", "0"}});
        auto p = ImageProcessor::create();
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->has_cpu());
        bool g2d_warned = false, gl_warned = false;
        // Messages are matched by prefix, since the text after it is the back end's own error.
        for (const auto& m : capture->messages()) {
            g2d_warned |= m.starts_with("Failed to initialize G2D converter: ");
            gl_warned |= m.starts_with("Failed to initialize GL converter: ");
        }
        EXPECT_TRUE(g2d_warned);
        EXPECT_TRUE(gl_warned);
    }
}

// Checks which sources G2D accepts, given the source colour description and height. Per the case
// comments, entries of 255 leave the choice to defaults: a 480-row source counts as BT.601 and a
// 720-row one as BT.709, both limited range. Full range and BT.2020 are refused, and an RGB source
// has no YUV side to check.
TEST(BackendChoice, G2dEligibilityFromColour) {
    struct Case {
        PixelFormat src;
        std::uint64_t h;
        std::array<std::uint8_t, 4> colour;
        bool eligible;
    };
    const Case cases[] = {
        {PixelFormat::Nv12, 480, {255, 255, 255, 255}, true},   // BT.601 limited by default
        {PixelFormat::Nv12, 720, {255, 255, 255, 255}, true},   // BT.709 limited
        {PixelFormat::Nv12, 480, {0, 0, 2, 1}, false},          // full range
        {PixelFormat::Nv12, 480, {1, 2, 255, 255}, false},      // BT.2020
        {PixelFormat::Nv12, 480, {1, 1, 255, 255}, true},
        {PixelFormat::Rgb, 480, {0, 2, 255, 255}, true},        // no YUV side
    };
    for (const auto& c : cases) {
        auto src = image(640, c.h, c.src);
        src.core().set_colour_description(c.colour);
        auto dst = image(64, 64, PixelFormat::Rgb);
        // The failure message shows the first two colour entries to tell the cases apart.
        EXPECT_EQ(detail::g2d_eligible(src, dst), c.eligible) << int(c.colour[0]) << "," << int(c.colour[1]);
    }
}

// Letterboxes 1920x1080 into 640x640. The scale is 640 / 1920 = 1/3, so the picture is 640x360,
// centred in rows 140 to 499. The rows above and below hold grey 114 in all 1920 bytes of each
// row. The U8 result then serves as the reference for the other element types.
TEST(CpuConvert, LetterboxInEveryElementType) {
    auto p = cpu_processor();
    auto src = image(1920, 1080, PixelFormat::Rgb);
    fill_random(src, 3);
    Crop crop{{}, Rgba8{114, 114, 114, 255}};
    auto u8 = image(640, 640, PixelFormat::Rgb);
    ASSERT_TRUE(p.convert(src, u8, Rotation::None, Flip::None, crop));
    auto ub = copy_bytes(u8);
    for (std::size_t r = 0; r < 640; ++r) {
        bool border = r < 140 || r >= 500;
        if (!border) continue;
        for (std::size_t b = 0; b < 1920; ++b) ASSERT_EQ(ub[r * 1920 + b], 114) << r;
    }
    auto f32 = image(640, 640, PixelFormat::Rgb, ElementType::F32);
    ASSERT_TRUE(p.convert(src, f32, Rotation::None, Flip::None, crop));
    auto fb = copy_bytes(f32);
    // F32 must hold exactly u8 / 255 for each byte.
    for (std::size_t i = 0; i < ub.size(); ++i) {
        float v;
        std::memcpy(&v, &fb[4 * i], 4);
        ASSERT_EQ(v, static_cast<float>(ub[i]) / 255.0f) << i;
    }
    auto i8 = image(640, 640, PixelFormat::Rgb, ElementType::I8);
    ASSERT_TRUE(p.convert(src, i8, Rotation::None, Flip::None, crop));
    auto ib = copy_bytes(i8);
    // I8 is u8 with the top bit flipped, that is, u8 - 128 in two's complement: 114 becomes 0xF2,
    // which is -14.
    for (std::size_t i = 0; i < ub.size(); ++i) ASSERT_EQ(ib[i], ub[i] ^ 0x80) << i;
    auto f16 = image(640, 640, PixelFormat::Rgb, ElementType::F16);
    ASSERT_TRUE(p.convert(src, f16, Rotation::None, Flip::None, crop));
    auto hb = copy_bytes(f16);
    // F16 must be the half-precision bit pattern of the same u8 / 255 value.
    for (std::size_t i = 0; i < ub.size(); ++i) {
        std::uint16_t h;
        std::memcpy(&h, &hb[2 * i], 2);
        ASSERT_EQ(h, velmora::f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(static_cast<float>(ub[i]) / 255.0f))) << i;
    }
}

TEST(CpuConvert, YuyvLetterboxBorderFollowsDestinationColour) {
    // A wide picture into a square YUYV destination: the rows above the picture are border.
    auto p = cpu_processor();
    auto src = image(128, 64, PixelFormat::Rgb);
    fill_random(src, 4);
    struct Case {
        std::array<std::uint8_t, 4> colour;
        std::array<std::uint8_t, 4> border;
    };
    // For the same white fill, the border bytes depend only on the destination's colour
    // description. The first case gives luma 255, the other two give 235, and chroma is 128
    // throughout.
    for (auto c : {Case{{0, 0, 255, 255}, {255, 128, 255, 128}}, Case{{255, 255, 255, 255}, {235, 128, 235, 128}},
                   Case{{1, 1, 255, 255}, {235, 128, 235, 128}}}) {
        auto dst = image(64, 64, PixelFormat::Yuyv);
        dst.core().set_colour_description(c.colour);
        ASSERT_TRUE(p.convert(src, dst, Rotation::None, Flip::None, Crop{{}, Rgba8{255, 255, 255, 255}}));
        auto b = copy_bytes(dst);
        // 128x64 into 64x64 scales by 1/2, so the picture is 64x32 in rows 16 to 47. Each YUYV row
        // is 64 * 2 = 128 bytes, so the loop covers the 16 border rows one 4-byte group at a time.
        for (std::size_t i = 0; i < 64 * 2 * 16; i += 4) {
            ASSERT_EQ((std::array<std::uint8_t, 4>{b[i], b[i + 1], b[i + 2], b[i + 3]}), c.border) << i;
        }
    }
}

TEST(CpuConvert, PaddedDestinationRowsGiveTheSamePixels) {
    // 416x416 RGB rows padded to 1280 bytes, as recycled or DMA images have them.
    auto p = cpu_processor();
    auto src = image(1920, 1080, PixelFormat::Rgb);
    fill_random(src, 5);
    Crop crop{{}, Rgba8{1, 2, 3, 255}};
    auto tight = image(416, 416, PixelFormat::Rgb);
    // A 1280 * 416 byte buffer is reshaped as a 416x416 RGB image and given a 1280-byte stride,
    // leaving 32 bytes of padding after each 1248-byte row.
    auto raw = Tensor<std::uint8_t>::create({1280 * 416}, TensorMemory::Mem);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->reconfigure_image(416, 416, PixelFormat::Rgb));
    ASSERT_TRUE(raw->set_row_stride(1280));
    ASSERT_EQ(raw->row_stride(), 1280u);
    TensorDyn padded(std::move(*raw));
    for (auto rot : {Rotation::None, Rotation::Clockwise90}) {
        ASSERT_TRUE(p.convert(src, tight, rot, Flip::None, crop));
        ASSERT_TRUE(p.convert(src, padded, rot, Flip::None, crop));
        auto a = copy_bytes(tight), b = copy_bytes(padded);
        for (std::size_t r = 0; r < 416; ++r) {
            // Only the first 1248 bytes of each padded row are compared; the padding bytes are not
            // checked.
            ASSERT_TRUE(std::equal(a.begin() + r * 1248, a.begin() + (r + 1) * 1248, b.begin() + r * 1280)) << r;
        }
    }
}

// Each case must be refused with a message naming the element types or pixel formats involved.
TEST(CpuConvert, RefusalsNameTypesAndFormats) {
    auto p = cpu_processor();
    struct Case {
        PixelFormat sf;
        ElementType st;
        std::uint64_t sw;
        PixelFormat df;
        ElementType dt;
        std::uint64_t dw;
        const char* text;
    };
    const Case cases[] = {
        {PixelFormat::Rgb, ElementType::I8, 8, PixelFormat::Rgb, ElementType::U8, 8, "NotSupported(\"dtype i8 -> u8\")"},
        {PixelFormat::Rgb, ElementType::U8, 8, PixelFormat::Rgb, ElementType::U16, 8, "NotSupported(\"dtype u8 -> u16\")"},
        {PixelFormat::Bgra, ElementType::U8, 8, PixelFormat::Rgba, ElementType::U8, 8,
         "NotSupported(\"Conversion from BGRA to RGBA\")"},
        {PixelFormat::PlanarRgb, ElementType::U8, 8, PixelFormat::PlanarRgb, ElementType::U8, 8,
         "NotSupported(\"Conversion from PlanarRgb to PlanarRgb\")"},
        {PixelFormat::Vyuy, ElementType::U8, 8, PixelFormat::Vyuy, ElementType::U8, 4,
         "NotSupported(\"Conversion from RGBA to VYUY\")"},
        {PixelFormat::Rgb, ElementType::U8, 8, PixelFormat::Yuyv, ElementType::U8, 5,
         "NotSupported(\"YUYV destination must have width divisible by 2\")"},
    };
    // The VYUY shrink is refused with RGBA named as the source of the refused step. The odd YUYV
    // width fails the width check instead.
    for (const auto& c : cases) {
        auto src = image(c.sw, 4, c.sf, c.st);
        auto dst = image(c.dw, 4, c.df, c.dt);
        auto r = p.convert(src, dst, Rotation::None, Flip::None, Crop{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.text);
    }
    // Without a pixel format a tensor is not an image.
    auto plain = TensorDyn::create({4, 4, 3}, ElementType::U8, TensorMemory::Mem);
    ASSERT_TRUE(plain);
    auto dst = image(4, 4, PixelFormat::Rgb);
    auto r = p.convert(*plain, dst, Rotation::None, Flip::None, Crop{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "NotAnImage");
    // Crop checks come first.
    auto src = image(640, 480, PixelFormat::Rgb);
    auto out = image(64, 64, PixelFormat::Rgb);
    auto bad = p.convert(src, out, Rotation::None, Flip::None, Crop{Rect{0, 0, 700, 480}, {}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ImageError::Kind::CropInvalid);
}

// Checks that a fused or chained route gives the same bytes as its separate steps.
TEST(CpuConvert, RoutesGiveTheSameResultAsTheirSteps) {
    auto p = cpu_processor();
    // Fused NV12 -> PlanarRgb equals NV12 -> Rgb split into planes.
    auto nv12 = image(38, 6, PixelFormat::Nv12);
    fill_random(nv12, 11);
    auto planar = image(38, 6, PixelFormat::PlanarRgba);
    auto rgb = image(38, 6, PixelFormat::Rgb);
    ASSERT_TRUE(p.convert(nv12, planar, Rotation::None, Flip::None, Crop{}));
    ASSERT_TRUE(p.convert(nv12, rgb, Rotation::None, Flip::None, Crop{}));
    auto pl = copy_bytes(planar), rb = copy_bytes(rgb);
    const std::size_t plane = 38 * 6;
    // plane = 38 * 6 = 228 bytes. Planar channel c at index i must equal interleaved byte 3i + c,
    // and the fourth plane, alpha, must be 255.
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(pl[c * plane + i], rb[3 * i + c]) << i;
        ASSERT_EQ(pl[3 * plane + i], 255);
    }
    // NV12 -> YUYV goes through RGBA: the same as the two conversions by hand.
    auto yuyv = image(38, 6, PixelFormat::Yuyv);
    auto rgba = image(38, 6, PixelFormat::Rgba);
    auto yuyv2 = image(38, 6, PixelFormat::Yuyv);
    ASSERT_TRUE(p.convert(nv12, yuyv, Rotation::None, Flip::None, Crop{}));
    ASSERT_TRUE(p.convert(nv12, rgba, Rotation::None, Flip::None, Crop{}));
    ASSERT_TRUE(p.convert(rgba, yuyv2, Rotation::None, Flip::None, Crop{}));
    EXPECT_EQ(copy_bytes(yuyv), copy_bytes(yuyv2));
}

// The passes the planner runs, as its trace spans record them.
std::vector<std::string> passes(ImageProcessor& p, TensorDyn& src, TensorDyn& dst) {
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers layers({capture});
    EXPECT_TRUE(p.convert(src, dst, Rotation::None, Flip::None, Crop{}));
    std::vector<std::string> out;
    for (const auto& e : capture->span_events()) {
        if (e.kind != log::CapturedSpanEvent::Kind::New) continue;
        if (e.name == "image.convert.cpu.resize_flip_rotate") out.push_back("resize");
        for (const auto& f : e.fields) {
            if (f.name == "pass") out.push_back(f.to_string());
        }
    }
    return out;
}

// Same-size NV12 to YUYV takes a pre-resize pass and then a direct one. A smaller planar target
// adds a resize between the pre- and post-resize passes. Same-size planar and RGB targets create
// no pass spans.
TEST(CpuConvert, PlannerPassesPerRoute) {
    auto p = cpu_processor();
    auto nv12 = image(64, 48, PixelFormat::Nv12);
    auto yuyv = image(64, 48, PixelFormat::Yuyv);
    EXPECT_EQ(passes(p, nv12, yuyv), (std::vector<std::string>{"pre_resize", "direct"}));
    auto planar_small = image(32, 24, PixelFormat::PlanarRgb);
    EXPECT_EQ(passes(p, nv12, planar_small), (std::vector<std::string>{"pre_resize", "resize", "post_resize"}));
    auto planar_same = image(64, 48, PixelFormat::PlanarRgb);
    EXPECT_TRUE(passes(p, nv12, planar_same).empty());  // the fused path
    auto rgb = image(64, 48, PixelFormat::Rgb);
    EXPECT_TRUE(passes(p, nv12, rgb).empty());  // one direct kernel
}

TEST(CpuConvert, YuvResizeEqualsConvertThenResize) {
    // The resize of a YUV source converts its rows block by block; the bytes must equal a full
    // conversion followed by the resize of the converted image.
    auto p = cpu_processor();
    struct Case {
        PixelFormat src;
        PixelFormat dst;
        std::optional<Rect> src_rect;
        bool letterbox;
    };
    const Case cases[] = {
        {PixelFormat::Nv12, PixelFormat::Rgb, std::nullopt, true},
        {PixelFormat::Nv12, PixelFormat::Rgba, Rect{3, 7, 301, 183}, false},
        {PixelFormat::Nv16, PixelFormat::Rgb, Rect{1, 1, 250, 150}, true},
        {PixelFormat::Nv24, PixelFormat::Rgb, std::nullopt, false},
        {PixelFormat::Yuyv, PixelFormat::Rgba, std::nullopt, true},
        {PixelFormat::Vyuy, PixelFormat::Rgb, Rect{0, 5, 320, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(tensor::pixel_format_name(c.src)) + "->" + std::string(tensor::pixel_format_name(c.dst)));
        auto src = image(320, 240, c.src);
        fill_random(src, 9);
        // Fixes the source colour description, so both routes convert with the same matrix.
        src.core().set_colour_description({1, 1, 255, 255});
        Crop crop{c.src_rect, c.letterbox ? std::optional<Rgba8>(Rgba8{9, 8, 7, 255}) : std::nullopt};
        auto direct = image(112, 96, c.dst);
        ASSERT_TRUE(p.convert(src, direct, Rotation::None, Flip::None, crop));
        auto full = image(320, 240, c.dst);
        ASSERT_TRUE(p.convert(src, full, Rotation::None, Flip::None, Crop{}));
        auto stepwise = image(112, 96, c.dst);
        // The stepwise route resizes the full-size conversion with the same crop and letterbox.
        ASSERT_TRUE(p.convert(full, stepwise, Rotation::None, Flip::None, crop));
        EXPECT_EQ(copy_bytes(direct), copy_bytes(stepwise));
    }
}

// Uses a CPUConverter directly so its scratch buffers can be observed. A successful NV12 to
// smaller planar conversion leaves them allocated, and a refused VYUY shrink releases them.
TEST(CpuConvert, IntermediatesKeptOnSuccessReleasedOnFailure) {
    CPUConverter cpu;
    auto nv12 = image(64, 48, PixelFormat::Nv12);
    fill_random(nv12, 2);
    auto out = image(32, 24, PixelFormat::PlanarRgb);
    ASSERT_TRUE(cpu.convert(nv12, out, Rotation::None, Flip::None, Crop{}));
    EXPECT_TRUE(cpu.has_intermediates());
    auto vy = image(8, 4, PixelFormat::Vyuy), vy_small = image(4, 4, PixelFormat::Vyuy);
    ASSERT_FALSE(cpu.convert(vy, vy_small, Rotation::None, Flip::None, Crop{}));
    EXPECT_FALSE(cpu.has_intermediates());
}

// row_pitch rounds a row's byte count up to a multiple of 64. 100 RGB pixels are 300 bytes, padded
// to 320; 300 pixels are 900 bytes, padded to 960. 640 RGB and 100 RGBA F32 are already multiples
// of 64. The NV12 pitch is the luma row, 100 rounded up to 128. A width whose byte count overflows
// gives nullopt.
TEST(CreateImage, MemoryChoicesAndPitch) {
    auto p = cpu_processor();
    struct PitchCase {
        std::uint64_t w;
        PixelFormat f;
        ElementType t;
        std::uint64_t pitch;
    };
    for (auto c : {PitchCase{640, PixelFormat::Rgb, ElementType::U8, 1920}, PitchCase{100, PixelFormat::Rgb, ElementType::U8, 320},
                   PitchCase{0, PixelFormat::Rgb, ElementType::U8, 0}, PitchCase{300, PixelFormat::Rgb, ElementType::U8, 960},
                   PitchCase{100, PixelFormat::Rgba, ElementType::F32, 1600}, PitchCase{100, PixelFormat::Nv12, ElementType::U8, 128}}) {
        EXPECT_EQ(row_pitch(c.w, c.f, c.t), c.pitch) << c.w;
    }
    EXPECT_EQ(row_pitch(~0ull, PixelFormat::Rgb, ElementType::U8), std::nullopt);

    // F32 is refused for DMA memory with its own message, whether or not a DMA heap exists.
    auto f32dma = p.create_image(64, 64, PixelFormat::Rgb, ElementType::F32, TensorMemory::Dma, CpuAccess::ReadWrite);
    ASSERT_FALSE(f32dma);
    EXPECT_EQ(f32dma.error().payload(), "F32 has no 32-bit-float DRM format for DMA-BUF; use TensorMemory::Pbo for F32");
    // This machine has no DMA heap: an explicit request reports the tensor library's error, the
    // processor's own choice falls back to plain memory.
    auto dma = p.create_image(64, 64, PixelFormat::Rgb, ElementType::U8, TensorMemory::Dma, CpuAccess::ReadWrite);
    if (!dma) {
        EXPECT_EQ(dma.error().kind(), ImageError::Kind::Tensor);
    }
    // With no memory kind given, the processor picks one, and the request succeeds.
    auto chosen = p.create_image(64, 64, PixelFormat::Rgb, ElementType::U16, std::nullopt, CpuAccess::ReadWrite);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->element_type(), ElementType::U16);
    auto pbo = p.create_image(64, 64, PixelFormat::Rgb, ElementType::U8, TensorMemory::Pbo, CpuAccess::ReadWrite);
    // PBO memory is refused on this CPU-only processor.
    EXPECT_FALSE(pbo);
}

TEST(CreateImage, DmaRowsArePaddedAndConversionsHonourThePadding) {
    // On the fake heap, packed DMA images get rows padded to 64 bytes: the allocation holds the padded
    // rows, and a letterbox into the padded image gives the pixels of a tight one, row by row.
    fakes::FakeDma dev;
    auto p = cpu_processor();
    auto src = image(1920, 1080, PixelFormat::Rgb);
    fill_random(src, 9);
    Crop crop{{}, Rgba8{114, 114, 114, 255}};
    struct Case {
        std::uint64_t w, h;
        PixelFormat f;
        std::uint64_t pitch, row_bytes;
    };
    for (auto c : {Case{100, 50, PixelFormat::Rgb, 320, 300}, Case{150, 40, PixelFormat::Rgba, 640, 600},
                   Case{640, 640, PixelFormat::Rgb, 1920, 1920}}) {
        // Clears the fake's call log, so the Alloc count below belongs to this image alone.
        dev.clear();
        auto dma = p.create_image(c.w, c.h, c.f, ElementType::U8, TensorMemory::Dma, CpuAccess::ReadWrite);
        ASSERT_TRUE(dma) << dma.error().display();
        EXPECT_EQ(dma->memory(), TensorMemory::Dma);
        EXPECT_EQ(dma->core().row_stride(), c.pitch) << c.w;
        const auto allocs = dev.calls_of(fakes::DmaCall::Alloc);
        ASSERT_EQ(allocs.size(), 1u);
        // The allocation must hold all padded rows, for example 320 * 50 = 16000 bytes in the
        // first case.
        EXPECT_GE(allocs[0].value, c.pitch * c.h);

        auto tight = image(c.w, c.h, c.f);
        for (auto rot : {Rotation::None, Rotation::Rotate180}) {
            ASSERT_TRUE(p.convert(src, tight, rot, Flip::None, crop));
            auto r = p.convert(src, *dma, rot, Flip::None, crop);
            ASSERT_TRUE(r) << r.error().display();
            auto a = copy_bytes(tight), b = copy_bytes(*dma);
            // The last row needs only its pixel bytes, not its padding: pitch * (h - 1) +
            // row_bytes.
            ASSERT_GE(b.size(), c.pitch * (c.h - 1) + c.row_bytes);
            for (std::size_t y = 0; y < c.h; ++y) {
                ASSERT_TRUE(std::equal(a.begin() + y * c.row_bytes, a.begin() + (y + 1) * c.row_bytes,
                                       b.begin() + y * c.pitch))
                    << c.w << " row " << y;
            }
        }
    }
    // Every CPU access to the DMA buffers was bracketed and ended.
    EXPECT_EQ(dev.open_cpu_access(), 0u);
}

// Counts the entries in /proc/self/fd. The count includes . and .. and the directory's own
// descriptor, but these add the same amount on each call, so only differences between calls are
// meaningful.
int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A memfd is shared memory, not DMA, so import refuses it. The test closes its own fds at once.
// The final comparison with the starting count shows that the descriptors and the refused imports
// leave nothing open.
TEST(ImportImage, RefusesNonDmaAndClosesDescriptors) {
    auto p = cpu_processor();
    int before = open_fd_count();
    {
        int fd = memfd_create("plane", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 * 64 * 3), 0);
        auto luma = PlaneDescriptor::create(fd);
        close(fd);
        ASSERT_TRUE(luma);
        auto r = p.import_image(std::move(*luma), std::nullopt, 64, 64, PixelFormat::Rgb, ElementType::U8,
                                {255, 255, 255, 255});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "NotSupported(\"import_image requires DMA-backed fd, got Shm\")");
    }
    struct Case {
        PixelFormat f;
        ElementType t;
        const char* text;
    };
    // Each format and type pair fails a different import check; every case passes a chroma plane.
    for (auto c : {Case{PixelFormat::Nv16, ElementType::U8, "multiplane NV16 is not yet supported; use contiguous NV16 instead"},
                   Case{PixelFormat::Nv12, ElementType::F32, "multiplane import only supports U8/I8, got F32"},
                   Case{PixelFormat::Rgb, ElementType::U8, "import_image with chroma requires a semi-planar format, got Rgb"},
                   Case{PixelFormat::Nv24, ElementType::U8, "unsupported semi-planar format: Nv24"}}) {
        int a = memfd_create("luma", MFD_CLOEXEC), b = memfd_create("chroma", MFD_CLOEXEC);
        auto la = PlaneDescriptor::create(a), cb = PlaneDescriptor::create(b);
        close(a);
        close(b);
        ASSERT_TRUE(la && cb);
        auto r = p.import_image(std::move(*la), std::move(*cb), 64, 64, c.f, c.t, {255, 255, 255, 255});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().payload(), c.text);
    }
    EXPECT_EQ(open_fd_count(), before);
}

// Checks the validation order of materialize_masks. An empty detection list returns early, before
// the zero width is checked. Each case then breaks one rule, with five detections and height 48.
TEST(MaterializeMasks, ValidationTable) {
    auto make = [](tensor::Shape shape, ElementType t) {
        auto r = TensorDyn::create(shape, t, TensorMemory::Mem);
        EXPECT_TRUE(r);
        return std::move(*r);
    };
    std::vector<MaskBox> five(5, MaskBox{0.1f, 0.1f, 0.5f, 0.5f});
    auto coef = make({5, 32}, ElementType::F32);
    auto protos = make({160, 160, 32}, ElementType::F32);
    // No detections: empty, even with a zero width.
    auto none = materialize_masks({}, coef, protos, ProtoLayout::Nhwc, std::nullopt, 0, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    struct Case {
        tensor::Shape coef;
        ElementType ct;
        tensor::Shape protos;
        ElementType pt;
        ProtoLayout layout;
        std::uint32_t width;
        const char* text;
    };
    const Case cases[] = {
        {{5, 32}, ElementType::F32, {160, 160, 32}, ElementType::F32, ProtoLayout::Nhwc, 0,
         "InvalidShape(\"Scaled mask width/height must be positive\")"},
        {{5, 32}, ElementType::F32, {1, 32, 160, 160}, ElementType::F32, ProtoLayout::Nchw, 64,
         "InvalidShape(\"protos tensor must be rank-3, got [1, 32, 160, 160]\")"},
        {{5, 32}, ElementType::F32, {160, 160, 16}, ElementType::F32, ProtoLayout::Nhwc, 64,
         "InvalidShape(\"mask_coefficients shape [5, 32] incompatible with protos [160, 160, 16]\")"},
        {{4, 32}, ElementType::F32, {160, 160, 32}, ElementType::F32, ProtoLayout::Nhwc, 64,
         "Internal(\"mask_coefficients rows 4 != detection count 5\")"},
        {{5, 32}, ElementType::U8, {160, 160, 32}, ElementType::F32, ProtoLayout::Nhwc, 64,
         "InvalidShape(\"mask_coefficients dtype U8 not supported\")"},
        {{5, 32}, ElementType::F32, {160, 160, 32}, ElementType::I16, ProtoLayout::Nhwc, 64,
         "InvalidShape(\"proto tensor dtype I16 not supported\")"},
        {{5, 32}, ElementType::F32, {32, 160, 160}, ElementType::F32, ProtoLayout::Nchw, 64,
         "NotSupported(\"NCHW proto layout with non-I8 protos is not supported in the f32 fallback path\")"},
        {{5, 32}, ElementType::I8, {160, 160, 32}, ElementType::I8, ProtoLayout::Nhwc, 64,
         "InvalidShape(\"I8 mask_coefficients require quantization metadata\")"},
    };
    for (const auto& c : cases) {
        auto ct = make(c.coef, c.ct);
        auto pt = make(c.protos, c.pt);
        auto r = materialize_masks(five, ct, pt, c.layout, std::nullopt, c.width, 48);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
    }
    // Zero coefficient rows: an empty list even with detections.
    auto empty_rows = make({0, 32}, ElementType::F32);
    auto e = materialize_masks(five, empty_rows, protos, ProtoLayout::Nhwc, std::nullopt, 64, 48);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
}

// Uses int8 coefficients and prototypes filled with random bytes. First it covers quantization
// metadata on the integer path, then a zero prototype scale through the f32 fallback.
TEST(MaterializeMasks, QuantizedPathsAndFallbacks) {
    auto coef = TensorDyn::create({2, 4}, ElementType::I8, TensorMemory::Mem);
    auto protos = TensorDyn::create({8, 8, 4}, ElementType::I8, TensorMemory::Mem);
    ASSERT_TRUE(coef && protos);
    fill_random(*coef, 1);
    fill_random(*protos, 2);
    std::vector<MaskBox> boxes = {{0.0f, 0.0f, 1.0f, 1.0f}, {0.6f, 0.5f, 0.2f, 0.1f}};
    ASSERT_TRUE(coef->set_quantization(tensor::Quantization::per_tensor(0.1f, 3)));
    // Prototypes without quantization metadata are refused on the integer path.
    auto no_q = materialize_masks(boxes, *coef, *protos, ProtoLayout::Nhwc, std::nullopt, 32, 32);
    ASSERT_FALSE(no_q);
    EXPECT_EQ(no_q.error().payload(), "I8 protos require quantization metadata");
    ASSERT_TRUE(protos->set_quantization(tensor::Quantization::per_tensor(0.05f, -2)));
    // The letterbox runs from 0.125 to 0.875 in y. The first box covers the whole image, so its
    // tile spans all 32 columns.
    auto tiles = materialize_masks(boxes, *coef, *protos, ProtoLayout::Nhwc, std::array<float, 4>{0, 0.125f, 1, 0.875f}, 32, 32);
    ASSERT_TRUE(tiles);
    ASSERT_EQ(tiles->size(), 2u);
    EXPECT_EQ((*tiles)[0].bbox_w, 32u);
    for (const auto& t : *tiles) {
        EXPECT_EQ(t.tile.size(), t.bbox_w * t.bbox_h);
        // Tiles are binary masks, with one byte per pixel of the box, each 0 or 255.
        for (auto v : t.tile) ASSERT_TRUE(v == 0 || v == 255);
    }
    // A prototype scale of 0 reaches the f32 kernel's check through the fallback (f32 coefficients).
    auto fcoef = TensorDyn::create({2, 4}, ElementType::F32, TensorMemory::Mem);
    ASSERT_TRUE(fcoef);
    ASSERT_TRUE(protos->set_quantization(tensor::Quantization::per_tensor(0.0f, 0)));
    auto zero = materialize_masks(boxes, *fcoef, *protos, ProtoLayout::Nhwc, std::nullopt, 32, 32);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().payload(), "acc_scale must be finite and positive for sign-threshold optimization (got 0)");
}

}  // namespace
}  // namespace velmora::image
