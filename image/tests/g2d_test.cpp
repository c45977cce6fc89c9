// The G2D back-end on the stand-in libg2d.so.2 over the fake DMA heap: pictures against OpenCV, a
// BT.709 formula and the CPU converter; the call log and surface bytes; refusals and fallbacks.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake_g2d_control.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/tensor/device_ops.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image {
namespace {

using fakes::FakeG2d;
using tensor::CpuAccess;
using tensor::ElementType;
using tensor::PixelFormat;
using tensor::TensorDyn;
using tensor::TensorMemory;

// Scope guard for one environment variable: the constructor saves any current value and overwrites
// it, and the destructor puts the old value back or unsets it. name_ is kept as a pointer, so the
// name must outlive the guard; every use here passes a literal.
class Env {
public:
    Env(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        setenv(name, value, 1);
    }
    ~Env() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    // Empty when the variable was unset before, which tells the destructor to unset rather than
    // restore.
    std::optional<std::string> old_;
};

// Allocates an image tensor, DMA-backed and U8 unless told otherwise, with CPU read-write access
// so the helpers below can map it.
TensorDyn make(std::uint64_t w, std::uint64_t h, PixelFormat f, TensorMemory mem = TensorMemory::Dma,
               ElementType t = ElementType::U8) {
    auto r = TensorDyn::image(w, h, f, t, mem, CpuAccess::ReadWrite);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return std::move(*r);
}

// Bytes of the image's rows without their padding (NV12: luma rows, then chroma rows).
std::size_t tight_row(const TensorDyn& t) {
    // NV12's chroma rows hold interleaved Cb/Cr at half horizontal resolution, so they are as many
    // bytes as a luma row; a 64-wide Rgba row is 256 bytes, Rgb 192, Yuyv 128.
    const auto f = *t.format();
    const std::size_t w = t.width().value_or(0);
    return f == PixelFormat::Nv12 ? w : w * (f == PixelFormat::Rgb ? 3 : f == PixelFormat::Yuyv ? 2 : 4);
}
std::size_t rows_of(const TensorDyn& t) {
    const std::size_t h = t.height().value_or(0);
    // NV12 adds half as many chroma rows, rounded up: 48 luma rows give 72 in all, which is why
    // the NV12 writes below pass 64 × 72 bytes.
    return *t.format() == PixelFormat::Nv12 ? h + (h + 1) / 2 : h;
}

std::vector<std::uint8_t> read(const TensorDyn& t) {
    // Copies each row without the stride padding, so the result lines up with OpenCV's tightly
    // packed Mats and with a Mem tensor whose stride may differ.
    auto m = t.core().map_with(CpuAccess::Read);
    EXPECT_TRUE(m);
    const auto* p = static_cast<const std::uint8_t*>(m->data());
    const std::size_t stride = t.core().row_stride().value_or(0), row = tight_row(t);
    std::vector<std::uint8_t> out;
    for (std::size_t r = 0; r < rows_of(t); ++r) out.insert(out.end(), p + r * stride, p + r * stride + row);
    return out;
}

void write(TensorDyn& t, const std::vector<std::uint8_t>& bytes) {
    // The inverse of read: the vector must be exactly the tight size, and padding bytes are left
    // as they were.
    auto m = t.core().map_with(CpuAccess::ReadWrite);
    ASSERT_TRUE(m);
    auto* p = static_cast<std::uint8_t*>(m->mutable_data());
    const std::size_t stride = t.core().row_stride().value_or(0), row = tight_row(t);
    ASSERT_EQ(bytes.size(), row * rows_of(t));
    for (std::size_t r = 0; r < rows_of(t); ++r) std::copy_n(bytes.begin() + r * row, row, p + r * stride);
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed, int lo = 0, int hi = 255) {
    // Seeded so every run sees the same pixels; lo and hi narrow the range, e.g. 16 to 235 keeps
    // YUV samples inside limited range.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(d(rng));
    return v;
}

int max_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    // Compares over the shorter length; a size mismatch is reported separately by the EXPECT_EQ
    // above.
    int m = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

std::vector<std::uint8_t> bytes_of(const cv::Mat& m) {
    // A non-continuous Mat, such as a view into a larger one, is cloned so its bytes form one run.
    cv::Mat c = m.isContinuous() ? m : m.clone();
    return {c.data, c.data + c.total() * c.elemSize()};
}

ImageProcessor processor(ComputeBackend b) {
    // Fast colorimetry throughout; only the backend argument varies between Auto and Cpu.
    auto p = ImageProcessor::create(ImageProcessorConfig{b, {}, ColorimetryMode::Fast});
    EXPECT_TRUE(p) << (p ? "" : p.error().debug());
    return std::move(*p);
}

// Members are built in declaration order before each test: GL is disabled through
// VELMORA_DISABLE_GL, then the DMA heap, then the G2D library in its "full" variant; they are torn
// down in reverse.
class G2dConvert : public ::testing::Test {
protected:
    Env no_gl_{"VELMORA_DISABLE_GL", "1"};
    fakes::FakeDma dma_;
    FakeG2d fake_{FAKE_G2D_DIR, "full"};

    ImageProcessor forced() {
        // The forcing variable is set only while the processor is created, so the choice is fixed
        // at creation and the variable is restored before the test goes on.
        Env force("VELMORA_FORCE_BACKEND", "g2d");
        return processor(ComputeBackend::Auto);
    }
};

TEST_F(G2dConvert, RgbaCopiesRotationsAndFlipsEqualOpenCv) {
    // Widths whose 64-byte-padded Rgb rows hold whole pixels.
    const int w = 128, h = 64;
    // At 128 pixels an Rgb row is 384 bytes, six 64-byte units, and after a quarter turn a
    // 64-pixel row is 192 bytes, three units.
    auto src = make(w, h, PixelFormat::Rgba);
    auto pixels = noise(std::size_t(w) * h * 4, 1);
    write(src, pixels);
    cv::Mat in(h, w, CV_8UC4, pixels.data());
    auto g2d = forced();
    auto cpu = processor(ComputeBackend::Cpu);
    struct Case {
        Rotation rot;
        Flip flip;
        int rot_code, flip_code;
    };
    const Case cases[] = {
        {Rotation::None, Flip::None, 0, 0},       {Rotation::Clockwise90, Flip::None, 1, 0},
        {Rotation::Rotate180, Flip::None, 2, 0},  {Rotation::CounterClockwise90, Flip::None, 3, 0},
        {Rotation::None, Flip::Vertical, 0, 5},   {Rotation::None, Flip::Horizontal, 0, 4},
        {Rotation::Clockwise90, Flip::Horizontal, 1, 4},
    };
    for (const auto& c : cases) {
        for (auto df : {PixelFormat::Rgba, PixelFormat::Rgb}) {
            SCOPED_TRACE(testing::Message() << int(c.rot) << "/" << int(c.flip) << " " << int(df));
            const bool quarter = c.rot == Rotation::Clockwise90 || c.rot == Rotation::CounterClockwise90;
            // Quarter turns swap the width and height of the destination.
            auto dst = make(quarter ? h : w, quarter ? w : h, df);
            auto ref = make(quarter ? h : w, quarter ? w : h, df, TensorMemory::Mem);
            // Clears the call log so the names check below sees only this conversion.
            fake_.reset();
            auto r = g2d.convert(src, dst, c.rot, c.flip, Crop{});
            ASSERT_TRUE(r) << r.error().debug();
            ASSERT_TRUE(cpu.convert(src, ref, c.rot, c.flip, Crop{}));
            cv::Mat m = in.clone();
            // The reference flips first and rotates second; OpenCV's flip code 0 mirrors top to
            // bottom and 1 left to right. The combined Clockwise90 with Horizontal case only
            // matches if the converter applies them in that order too.
            if (c.flip != Flip::None) cv::flip(in, m, c.flip == Flip::Vertical ? 0 : 1);
            if (c.rot != Rotation::None) {
                cv::rotate(m.clone(), m, c.rot == Rotation::Clockwise90   ? cv::ROTATE_90_CLOCKWISE
                                         : c.rot == Rotation::Rotate180 ? cv::ROTATE_180
                                                                        : cv::ROTATE_90_COUNTERCLOCKWISE);
            }
            if (df == PixelFormat::Rgb) cv::cvtColor(m.clone(), m, cv::COLOR_RGBA2RGB);
            EXPECT_EQ(read(dst), bytes_of(m));
            EXPECT_EQ(read(dst), read(ref));
            EXPECT_EQ(fake_.names(), (std::vector<std::string>{"g2d_blit", "g2d_finish"}));
            // The first surface of the blit carries the flip code at offset 72 and the second the
            // rotation code, following the table: none 0, vertical 5, horizontal 4, quarter turns
            // 1 and 3, half turn 2.
            EXPECT_EQ(fakes::field(fake_.surface("g2d_blit", 0), 72, 4), c.flip_code);
            EXPECT_EQ(fakes::field(fake_.surface("g2d_blit", 1), 72, 4), c.rot_code);
        }
    }
}

// BT.709 limited range, the float formula.
std::vector<std::uint8_t> bt709_rgba(const std::vector<std::uint8_t>& y, const std::vector<std::uint8_t>& cb,
                                     const std::vector<std::uint8_t>& cr) {
    // Expands luma from 16–235 and chroma from 16–240 to full scale, computes red and blue
    // directly and green from the luma equation, then rounds and clamps; alpha is always 255. Y 16
    // with Cb and Cr at 128 gives black, and Y 235 gives white.
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < y.size(); ++i) {
        double yy = (y[i] - 16) * 255.0 / 219, u = (cb[i] - 128) * 255.0 / 224, v = (cr[i] - 128) * 255.0 / 224;
        // Green is solved from Y = 0.2126 R + 0.7152 G + 0.0722 B.
        double r = yy + 1.5748 * v, b = yy + 1.8556 * u, g = (yy - 0.2126 * r - 0.0722 * b) / 0.7152;
        for (double c : {r, g, b}) out.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 255.0))));
        out.push_back(255);
    }
    return out;
}

TEST_F(G2dConvert, YuvToRgbaWithinOneOfOpenCvTheFormulaAndTheCpu) {
    const int w = 32, h = 16;
    // Auto, not forced: the blit count check below shows that Auto chose G2D here.
    auto g2d = processor(ComputeBackend::Auto);
    auto cpu = processor(ComputeBackend::Cpu);
    for (auto sf : {PixelFormat::Nv12, PixelFormat::Yuyv}) {
        for (std::uint8_t matrix : {0, 1}) {
            SCOPED_TRACE(testing::Message() << int(sf) << " matrix " << int(matrix));
            auto src = make(w, h, sf);
            // NV12 needs w·h·3/2 bytes, 768 at 32×16, and YUYV two bytes a pixel; every sample
            // stays in 16–235.
            auto bytes = noise(sf == PixelFormat::Nv12 ? std::size_t(w) * h * 3 / 2 : std::size_t(w) * h * 2, 7, 16, 235);
            write(src, bytes);
            // The loop's matrix value goes in the second field; 0 starts the call log with
            // g2d_enable 5 and is compared with OpenCV's YUV conversions, 1 with g2d_disable 5 and
            // the BT.709 formula.
            src.core().set_colour_description({1, matrix, 255, 255});
            auto dst = make(w, h, PixelFormat::Rgba), ref = make(w, h, PixelFormat::Rgba, TensorMemory::Mem);
            fake_.reset();
            ASSERT_TRUE(g2d.convert(src, dst, Rotation::None, Flip::None, Crop{}));
            ASSERT_EQ(fake_.count("g2d_blit"), 1u);
            EXPECT_EQ(fake_.names().front(), matrix == 0 ? "g2d_enable 5" : "g2d_disable 5");
            ASSERT_TRUE(cpu.convert(src, ref, Rotation::None, Flip::None, Crop{}));
            std::vector<std::uint8_t> oracle;
            if (matrix == 0) {
                cv::Mat in(sf == PixelFormat::Nv12 ? h * 3 / 2 : h, w, sf == PixelFormat::Nv12 ? CV_8UC1 : CV_8UC2,
                           bytes.data());
                cv::Mat out;
                cv::cvtColor(in, out, sf == PixelFormat::Nv12 ? cv::COLOR_YUV2RGBA_NV12 : cv::COLOR_YUV2RGBA_YUYV);
                oracle = bytes_of(out);
            } else {
                std::vector<std::uint8_t> y, cb, cr;
                for (int r = 0; r < h; ++r) {
                    for (int x = 0; x < w; ++x) {
                        if (sf == PixelFormat::Nv12) {
                            y.push_back(bytes[std::size_t(r) * w + x]);
                            // The NV12 chroma plane starts after w·h luma bytes; each of its rows
                            // serves two image rows, and each Cb/Cr pair serves two columns, found
                            // at the even x.
                            std::size_t c = std::size_t(w) * h + std::size_t(r / 2) * w + (x & ~1);
                            cb.push_back(bytes[c]);
                            cr.push_back(bytes[c + 1]);
                        } else {
                            // YUYV packs two pixels into four bytes, Y0 Cb Y1 Cr; the odd pixel's
                            // luma sits two bytes further on.
                            std::size_t p = (std::size_t(r) * w + (x & ~1)) * 2;
                            y.push_back(bytes[p + (x & 1) * 2]);
                            cb.push_back(bytes[p + 1]);
                            cr.push_back(bytes[p + 3]);
                        }
                    }
                }
                oracle = bt709_rgba(y, cb, cr);
            }
            // One code value of tolerance absorbs rounding differences between the converters and
            // the oracles.
            EXPECT_LE(max_diff(read(dst), oracle), 1);
            EXPECT_LE(max_diff(read(dst), read(ref)), 1);
        }
    }
}

TEST_F(G2dConvert, ScaledBlitsWithinTwoOfOpenCvLinearAndTheCpu) {
    auto g2d = processor(ComputeBackend::Auto);
    auto cpu = processor(ComputeBackend::Cpu);
    struct Case {
        int sw, sh, dw, dh;
        bool cpu_too;  // the CPU resampler widens its filter when shrinking; compare on enlargements
    };
    // One shrink by 1.6 in each direction and two enlargements, by 1.6 and by 3.
    for (auto c : {Case{64, 48, 40, 30, false}, Case{40, 30, 64, 48, true}, Case{30, 20, 90, 60, true}}) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        auto src = make(c.sw, c.sh, PixelFormat::Rgba);
        auto px = noise(std::size_t(c.sw) * c.sh * 4, 3);
        write(src, px);
        auto dst = make(c.dw, c.dh, PixelFormat::Rgba), ref = make(c.dw, c.dh, PixelFormat::Rgba, TensorMemory::Mem);
        ASSERT_TRUE(g2d.convert(src, dst, Rotation::None, Flip::None, Crop{}));
        cv::Mat out;
        cv::resize(cv::Mat(c.sh, c.sw, CV_8UC4, px.data()), out, cv::Size(c.dw, c.dh), 0, 0, cv::INTER_LINEAR);
        // Bilinear results may differ by up to 2 from OpenCV's INTER_LINEAR.
        EXPECT_LE(max_diff(read(dst), bytes_of(out)), 2);
        if (c.cpu_too) {
            ASSERT_TRUE(cpu.convert(src, ref, Rotation::None, Flip::None, Crop{}));
            EXPECT_LE(max_diff(read(dst), read(ref)), 2);
        }
    }
}

TEST_F(G2dConvert, LetterboxClearsRgbaOnG2dAndFillsRgbOnTheCpu) {
    auto g2d = processor(ComputeBackend::Auto);
    auto cpu = processor(ComputeBackend::Cpu);
    auto src = make(64, 32, PixelFormat::Rgba);
    write(src, noise(64 * 32 * 4, 5));
    // A non-grey fill, so its byte order is visible in the packed clear colour.
    const Crop lb{{}, Rgba8{114, 100, 90, 255}};
    struct Case {
        std::uint64_t dw, dh;
        PixelFormat df;
        std::vector<std::string> calls;
    };
    // Only an Rgba destination gets a g2d_clear. The Rgb destination gets no clear call and still
    // matches the CPU byte for byte, and a 64×32 source into 64×32 needs no bars at all.
    const Case cases[] = {
        {64, 64, PixelFormat::Rgba, {"g2d_clear", "g2d_blit", "g2d_finish"}},
        {64, 64, PixelFormat::Rgb, {"g2d_blit", "g2d_finish"}},
        {64, 32, PixelFormat::Rgba, {"g2d_blit", "g2d_finish"}},  // the rectangle covers the destination
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dw << "x" << c.dh << " " << int(c.df));
        auto dst = make(c.dw, c.dh, c.df), ref = make(c.dw, c.dh, c.df, TensorMemory::Mem);
        fake_.reset();
        ASSERT_TRUE(g2d.convert(src, dst, Rotation::None, Flip::None, lb));
        ASSERT_TRUE(cpu.convert(src, ref, Rotation::None, Flip::None, lb));
        EXPECT_EQ(fake_.names(), c.calls);
        EXPECT_EQ(read(dst), read(ref));
        if (c.calls.front() == "g2d_clear") {
            auto clear = fake_.surface("g2d_clear");
            // The fill 114, 100, 90, 255 packs with red in the lowest byte: 0x72, 0x64, 0x5A and
            // 0xFF from low to high.
            EXPECT_EQ(static_cast<std::uint32_t>(fakes::field(clear, 68, 4)), 0xFF5A6472u);
            EXPECT_EQ(fakes::field(clear, 44, 4), 64) << "the whole destination";
            // The clear spans all 64 rows of the destination, while the blit's destination surface
            // covers only the 32 rows of the fitted 64×32 rectangle.
            EXPECT_EQ(fakes::field(fake_.surface("g2d_blit", 1), 44, 4), 32) << "the blit into the rectangle";
        }
    }
}

// A picture whose orientation shows: a horizontal gradient, a red block at the top left and a blue
// bar along the bottom.
std::vector<std::uint8_t> marked_picture(int w, int h) {
    // The gradient runs from 0 at the first column to 255 at the last; at 128×64 the red block is
    // 32×16 and the blue bar the last 8 rows, so the two never overlap.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            const std::uint8_t g = static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[0] = g, p[1] = g, p[2] = g, p[3] = 255;
            if (x < w / 4 && y < h / 4) p[0] = 255, p[1] = 0, p[2] = 0;
            if (y >= h - h / 8) p[0] = 0, p[1] = 0, p[2] = 255;
        }
    }
    return px;
}

// With VELMORA_TEST_PNG_DIR set, writes the picture there for a person to look at.
void maybe_png(const std::string& name, const TensorDyn& t) {
    // Does nothing unless the variable is set. OpenCV's imwrite takes BGR order, hence the channel
    // swap before writing.
    const char* dir = std::getenv("VELMORA_TEST_PNG_DIR");
    if (dir == nullptr) return;
    auto bytes = read(t);
    const bool rgb = *t.format() == PixelFormat::Rgb;
    cv::Mat m(static_cast<int>(t.height().value_or(0)), static_cast<int>(t.width().value_or(0)), rgb ? CV_8UC3 : CV_8UC4,
              bytes.data());
    cv::Mat bgr;
    cv::cvtColor(m, bgr, rgb ? cv::COLOR_RGB2BGR : cv::COLOR_RGBA2BGRA);
    cv::imwrite(std::string(dir) + "/" + name + ".png", bgr);
}

TEST_F(G2dConvert, LetterboxAndRotationsMatchTheCpuOnAMarkedPicture) {
    // Uses the forced G2D so that a refusal fails the test instead of quietly falling back to the
    // CPU, which would make the comparison trivial.
    auto g2d = forced();
    auto cpu = processor(ComputeBackend::Cpu);
    auto src = make(128, 64, PixelFormat::Rgba);
    write(src, marked_picture(128, 64));
    struct Case {
        const char* name;
        std::uint64_t dw, dh;
        PixelFormat df;
        Rotation rot;
        Crop crop;
    };
    const Rgba8 grey{114, 114, 114, 255};
    // The picture is asymmetric in both directions, so a wrong turn or mirror changes bytes that
    // the CPU comparison catches.
    const Case cases[] = {
        {"letterbox_rgba", 128, 128, PixelFormat::Rgba, Rotation::None, Crop{{}, grey}},
        {"letterbox_rgb", 128, 128, PixelFormat::Rgb, Rotation::None, Crop{{}, grey}},
        {"rot0", 128, 64, PixelFormat::Rgba, Rotation::None, {}},
        {"rot90", 64, 128, PixelFormat::Rgba, Rotation::Clockwise90, {}},
        {"rot180", 128, 64, PixelFormat::Rgba, Rotation::Rotate180, {}},
        {"rot270", 64, 128, PixelFormat::Rgba, Rotation::CounterClockwise90, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dst = make(c.dw, c.dh, c.df), ref = make(c.dw, c.dh, c.df, TensorMemory::Mem);
        ASSERT_TRUE(g2d.convert(src, dst, c.rot, Flip::None, c.crop));
        ASSERT_TRUE(cpu.convert(src, ref, c.rot, Flip::None, c.crop));
        EXPECT_EQ(read(dst), read(ref));
        maybe_png(std::string(c.name) + "_g2d", dst);
        maybe_png(std::string(c.name) + "_cpu", ref);
    }
}

TEST_F(G2dConvert, RefusalsAreExactAndLeaveNoBlit) {
    auto g2d = forced();
    struct Case {
        const char* name;
        TensorDyn src, dst;
        Crop crop;
        std::string error;
    };
    // The description {0, 0, ...} is reported as Bt601 with Full range, which G2D cannot express.
    auto full_range = make(64, 48, PixelFormat::Nv12);
    full_range.core().set_colour_description({0, 0, 255, 255});
    std::vector<Case> cases;
    cases.push_back({"bgra", make(16, 16, PixelFormat::Rgba), make(16, 16, PixelFormat::Bgra), {},
                     "G2D(InvalidFormat(\"BGRA\"))"});
    cases.push_back({"full-range nv12", std::move(full_range), make(64, 48, PixelFormat::Rgba), {},
                     "NotSupported(\"G2D cannot express colorimetry Some(Bt601)/Some(Full) (matrix-only, no range "
                     "control, no BT.2020)\")"});
    // Heap memory is refused before any library call, even the letterbox clear; the check below
    // expects an empty log.
    cases.push_back({"heap source", make(16, 16, PixelFormat::Rgba, TensorMemory::Mem),
                     make(16, 16, PixelFormat::Rgba), Crop{{}, Rgba8{1, 2, 3, 4}},
                     "NotImplemented(\"g2d only supports Dma memory\")"});
    // 64×42 fitted into 32×64 scales by a half to 32×21, and 21 rows is odd.
    cases.push_back({"odd-height rectangle", make(64, 42, PixelFormat::Nv12), make(32, 64, PixelFormat::Rgba),
                     Crop{{}, Rgba8{0, 0, 0, 255}},
                     "NotSupported(\"G2D: odd-height Rgba destination cannot hold the padding row for the i.MX95 "
                     "DPU even-dimension workaround; deferring to GL/CPU\")"});
    // 42×128 fitted into 64×64 scales by a half to 21×64, and 21 columns is odd.
    cases.push_back({"odd-width rectangle", make(42, 128, PixelFormat::Yuyv), make(64, 64, PixelFormat::Rgba),
                     Crop{{}, Rgba8{0, 0, 0, 255}},
                     "NotSupported(\"G2D: odd-width Rgba destination cannot hold the padding column for the i.MX95 "
                     "DPU even-dimension workaround; deferring to GL/CPU\")"});
    cases.push_back({"pair", make(16, 16, PixelFormat::Rgb), make(16, 16, PixelFormat::Rgba), {},
                     "NotSupported(\"G2D does not support Rgb to Rgba conversion\")"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        auto r = g2d.convert(c.src, c.dst, Rotation::None, Flip::None, c.crop);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.error);
        // The letterbox clear comes before the even-size checks; nothing is ever blitted.
        EXPECT_EQ(fake_.count("g2d_blit"), 0u);
        if (std::string(c.name) == "heap source") {
            EXPECT_EQ(fake_.calls().size(), 0u);
        }
    }
}

TEST_F(G2dConvert, UnderAutoARefusalGivesTheCpuResult) {
    // Bgra is among the formats G2D refuses, so Auto returns the CPU's output instead of an error.
    auto g2d = processor(ComputeBackend::Auto);
    auto cpu = processor(ComputeBackend::Cpu);
    auto src = make(16, 16, PixelFormat::Bgra);
    write(src, noise(16 * 16 * 4, 9));
    auto dst = make(16, 16, PixelFormat::Bgra), ref = make(16, 16, PixelFormat::Bgra, TensorMemory::Mem);
    ASSERT_TRUE(g2d.convert(src, dst, Rotation::None, Flip::None, Crop{}));
    ASSERT_TRUE(cpu.convert(src, ref, Rotation::None, Flip::None, Crop{}));
    EXPECT_EQ(read(dst), read(ref));
}

TEST_F(G2dConvert, OddSizesArePaddedWhereThereIsRoom) {
    auto g2d = forced();
    // Without a rectangle an odd-height NV12 conversion takes the extra row from the page-rounded buffer.
    auto nv = make(64, 48, PixelFormat::Nv12);
    // 64 × 72 is the tight size of a 64×48 NV12 image, luma plus half-height chroma.
    write(nv, noise(64 * 72, 2, 16, 235));
    // With 256-byte rows, 47 rows are 12032 bytes; rounded up to 4096-byte pages that is 12288,
    // exactly 48 rows, which is where the padding row comes from.
    auto dst = make(64, 47, PixelFormat::Rgba);
    ASSERT_TRUE(g2d.convert(nv, dst, Rotation::None, Flip::None, Crop{}));
    auto d = fake_.surface("g2d_blit", 1);
    // Both checked fields of the destination surface read the even 48.
    EXPECT_EQ(fakes::field(d, 44, 4), 48);
    EXPECT_EQ(fakes::field(d, 56, 4), 48);
    // A 639-wide YUYV source into a 640-wide destination: both surfaces go 640 wide.
    auto yuyv = make(639, 8, PixelFormat::Yuyv);
    auto wide = make(640, 8, PixelFormat::Rgba);
    fake_.reset();
    // 639 YUYV pixels need 1278 bytes, which 64-byte row padding rounds to 1280, room for a 640th
    // pixel; if the stride is tighter, the case is skipped.
    if (yuyv.core().row_stride().value_or(0) >= 640 * 2) {
        ASSERT_TRUE(g2d.convert(yuyv, wide, Rotation::None, Flip::None, Crop{}));
        EXPECT_EQ(fakes::field(fake_.surface("g2d_blit", 0), 52, 4), 640);
        EXPECT_EQ(fakes::field(fake_.surface("g2d_blit", 1), 52, 4), 640);
    }
}

TEST_F(G2dConvert, EvenSizePaddingNeedsRoomInTheDestination) {
    auto g2d = forced();
    // Builds a DMA tensor with an explicit row stride, so the room left for padding is exact.
    auto strided = [](std::uint64_t w, std::uint64_t h, PixelFormat f, std::uint64_t stride) {
        auto r = TensorDyn::image_with_stride(w, h, f, ElementType::U8, stride, TensorMemory::Dma);
        EXPECT_TRUE(r) << (r ? "" : r.error().debug());
        return std::move(*r);
    };
    const std::string odd_width =
        "NotSupported(\"G2D: odd-width Yuyv destination cannot hold the padding column for the i.MX95 DPU "
        "even-dimension workaround; deferring to GL/CPU\")";
    const std::string odd_height =
        "NotSupported(\"G2D: odd-height Rgba destination cannot hold the padding row for the i.MX95 DPU "
        "even-dimension workaround; deferring to GL/CPU\")";
    struct Case {
        const char* name;
        TensorDyn src, dst;
        std::string error;  // empty: converted, with the padded size in the surface
        int width, height;
    };
    std::vector<Case> cases;
    // 63 YUYV pixels with a 126-byte stride leave no byte for a 64th, so the conversion is
    // refused; a 128-byte stride has room, and the surface goes 64 wide.
    cases.push_back({"rgba to yuyv, 63 wide, tight rows", make(64, 8, PixelFormat::Rgba),
                     strided(63, 8, PixelFormat::Yuyv, 126), odd_width, 0, 0});
    cases.push_back({"rgba to yuyv, 63 wide, room in the row", make(64, 8, PixelFormat::Rgba),
                     strided(63, 8, PixelFormat::Yuyv, 128), "", 64, 8});
    // Each 1024-wide Rgba row fills one 4096-byte stride, so three rows leave nothing for a
    // fourth.
    cases.push_back({"nv12, 3 rows of a page each", make(1024, 4, PixelFormat::Nv12),
                     strided(1024, 3, PixelFormat::Rgba, 4096), odd_height, 0, 0});
    cases.push_back({"nv12, 47 rows in a page-rounded buffer", make(64, 48, PixelFormat::Nv12),
                     make(64, 47, PixelFormat::Rgba), "", 64, 48});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        auto r = g2d.convert(c.src, c.dst, Rotation::None, Flip::None, Crop{});
        // Success is compared as an empty string, so one check covers both outcomes.
        EXPECT_EQ(r ? std::string() : r.error().debug(), c.error);
        EXPECT_EQ(fake_.count("g2d_blit"), c.error.empty() ? 1u : 0u);
        if (c.error.empty()) {
            auto d = fake_.surface("g2d_blit", 1);
            EXPECT_EQ(fakes::field(d, 52, 4), c.width);
            EXPECT_EQ(fakes::field(d, 56, 4), c.height);
        }
    }
}

TEST_F(G2dConvert, I8DestinationFlipsColourBytesOnly) {
    auto g2d = forced();
    auto src = make(8, 4, PixelFormat::Rgba);
    auto px = noise(8 * 4 * 4, 4);
    write(src, px);
    auto dst = make(8, 4, PixelFormat::Rgba, TensorMemory::Dma, ElementType::I8);
    ASSERT_TRUE(g2d.convert(src, dst, Rotation::None, Flip::None, Crop{}));
    auto out = read(dst);
    // Signed output flips the top bit of each colour byte, e.g. 200 becomes 0x48 = 72, that is 200
    // − 128; alpha is copied unchanged.
    for (std::size_t i = 0; i < px.size(); ++i) EXPECT_EQ(out[i], i % 4 == 3 ? px[i] : px[i] ^ 0x80) << i;
}

TEST_F(G2dConvert, ColourSpaceFollowsTheYuvSide) {
    auto g2d = forced();
    struct Case {
        const char* name;
        PixelFormat sf, df;
        std::uint64_t h;
        tensor::ColourDescription colour;  // of the YUV side
        std::vector<std::string> selection;
    };
    // The expected selection calls, which come before blit and finish in the log.
    const std::vector<std::string> bt601{"g2d_enable 5", "g2d_disable 6"};
    const std::vector<std::string> bt709{"g2d_disable 5", "g2d_disable 7", "g2d_disable 8", "g2d_enable 6"};
    // With no colour description the height decides: 16 rows get the BT.601 sequence and 720 rows
    // the BT.709 one. A pure RGB conversion makes no selection calls.
    const Case cases[] = {
        {"nv12 unset, small", PixelFormat::Nv12, PixelFormat::Rgba, 16, {255, 255, 255, 255}, bt601},
        {"nv12 unset, 720 rows", PixelFormat::Nv12, PixelFormat::Rgba, 720, {255, 255, 255, 255}, bt709},
        {"yuyv limited bt709", PixelFormat::Yuyv, PixelFormat::Rgb, 16, {1, 1, 255, 255}, bt709},
        {"rgba to yuyv: the destination's", PixelFormat::Rgba, PixelFormat::Yuyv, 16, {1, 1, 255, 255}, bt709},
        {"rgba to rgb: untouched", PixelFormat::Rgba, PixelFormat::Rgb, 16, {255, 255, 255, 255}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are 64 wide; the colour description then goes on whichever side is YUV, the
        // destination when converting from Rgba.
        auto src = make(64, c.h, c.sf);
        auto dst = make(64, c.h, c.df);
        (c.sf == PixelFormat::Rgba ? dst : src).core().set_colour_description(c.colour);
        fake_.reset();
        auto r = g2d.convert(src, dst, Rotation::None, Flip::None, Crop{});
        ASSERT_TRUE(r) << r.error().debug();
        auto names = fake_.names();
        // Drops the trailing blit and finish, leaving only the colour selection calls.
        names.resize(names.size() - 2);  // blit, finish
        EXPECT_EQ(names, c.selection);
    }
}

TEST(G2dPhysicalAddress, FakeDmaBuffersAnswerWithAGuardedMapping) {
    // Runs once with physical addresses above 4 GiB and once below, set through the DMA heap
    // configuration.
    for (bool low : {false, true}) {
        fakes::FakeDmaConfig cfg;
        cfg.phys_below_4g = low;
        fakes::FakeDma dma(cfg);
        auto t = make(64, 4, PixelFormat::Rgba);
        write(t, noise(64 * 4 * 4, 8));
        const int fd = *t.core().dmabuf();
        std::uint64_t a = 0, b = 0;
        // The physical-address request on the tensor's dmabuf descriptor goes through device_ops,
        // and asking twice must return the same address.
        ASSERT_EQ(tensor::detail::device_ops().ioctl(fd, fakes::kDmaBufIoctlPhys, &a), 0);
        ASSERT_EQ(tensor::detail::device_ops().ioctl(fd, fakes::kDmaBufIoctlPhys, &b), 0);
        EXPECT_EQ(a, b) << "one persistent mapping per buffer";
        EXPECT_EQ(a < (1ull << 32), low);
        // The address is usable directly in this process and holds the image's bytes.
        const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(a));
        auto bytes = read(t);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), p));
        // Reading the byte just before the mapping must kill the process, which shows that a guard
        // page sits in front of it.
        EXPECT_DEATH({ [[maybe_unused]] volatile std::uint8_t x = p[-1]; }, "");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        errno = 0;
        // A pipe is not a dmabuf, so the request falls through to the real ioctl and fails with
        // ENOTTY.
        EXPECT_EQ(tensor::detail::device_ops().ioctl(pipe_fds[0], fakes::kDmaBufIoctlPhys, &a), -1);
        EXPECT_EQ(errno, ENOTTY) << "other descriptors get the real ioctl's answer";
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
}

TEST(G2dFallback, LegacyLibraryAndHighAddressesGoToTheCpu) {
    // Each case builds its own DMA heap and G2D library with the version string below; the fixture
    // is not used.
    Env no_gl("VELMORA_DISABLE_GL", "1");
    struct Case {
        bool below_4g;
        std::size_t blits;
    };
    for (auto c : {Case{false, 0}, Case{true, 1}}) {
        fakes::FakeDmaConfig cfg;
        cfg.phys_below_4g = c.below_4g;
        fakes::FakeDma dma(cfg);
        FakeG2d fake(FAKE_G2D_DIR, "full");
        fake.set_version("$VERSION$6.4.11:1049710", true);
        auto src = make(64, 8, PixelFormat::Rgba);
        write(src, noise(64 * 8 * 4, 6));
        auto dst = make(64, 8, PixelFormat::Rgb), ref = make(64, 8, PixelFormat::Rgb, TensorMemory::Mem);
        {
            // Forced only for this processor; the Auto processor below is created after the
            // variable is restored.
            Env force("VELMORA_FORCE_BACKEND", "g2d");
            auto g2d = processor(ComputeBackend::Auto);
            auto r = g2d.convert(src, dst, Rotation::None, Flip::None, Crop{});
            // With addresses above 4 GiB the forced G2D reports EOVERFLOW and blits nothing; below
            // 4 GiB it converts with one blit.
            EXPECT_EQ(r ? std::string("ok") : r.error().debug(), c.below_4g ? "ok" : "G2D(IoError(EOVERFLOW))");
        }
        EXPECT_EQ(fake.count("g2d_blit"), c.blits);
        if (c.below_4g) {
            // Under this library version the recorded surface is 60 bytes long.
            EXPECT_EQ(fake.surface("g2d_blit").size(), 60u);
        }
        auto autop = processor(ComputeBackend::Auto);
        // Auto succeeds in both cases and matches the CPU, falling back where the forced G2D
        // returned an error.
        ASSERT_TRUE(autop.convert(src, dst, Rotation::None, Flip::None, Crop{}));
        ASSERT_TRUE(processor(ComputeBackend::Cpu).convert(src, ref, Rotation::None, Flip::None, Crop{}));
        EXPECT_EQ(read(dst), read(ref));
    }
}

TEST(G2dFallback, WithoutAUsableLibraryForcedFailsAndAutoUsesTheCpu) {
    Env no_gl("VELMORA_DISABLE_GL", "1");
    struct Case {
        const char* variant;  // null: no library at all
        const char* error_start;
    };
    // Only a prefix of each message is compared.
    const Case cases[] = {
        {nullptr, "ForcedBackendUnavailable(\"g2d forced but failed to initialize: G2D(LibraryError(\\\"libg2d.so.2: "},
        {"nofinish", "ForcedBackendUnavailable(\"g2d forced but failed to initialize: G2D(LibraryError(\\\"Expected "
                     "function, got error. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant ? c.variant : "none");
        // An empty optional stands for the case with no library loaded at all; otherwise the
        // variant lives for one iteration.
        std::optional<FakeG2d> fake;
        if (c.variant) fake.emplace(FAKE_G2D_DIR, c.variant);
        {
            Env force("VELMORA_FORCE_BACKEND", "g2d");
            // Default config under the forcing variable: creation itself fails when G2D cannot
            // initialise.
            auto p = ImageProcessor::create(ImageProcessorConfig{});
            ASSERT_FALSE(p);
            EXPECT_TRUE(p.error().debug().starts_with(c.error_start)) << p.error().debug();
        }
        auto p = processor(ComputeBackend::Auto);
        // Auto instead builds a processor without G2D that still converts, here two heap tensors.
        EXPECT_FALSE(p.has_g2d());
        auto src = make(8, 8, PixelFormat::Rgba, TensorMemory::Mem);
        auto dst = make(8, 8, PixelFormat::Rgb, TensorMemory::Mem);
        EXPECT_TRUE(p.convert(src, dst, Rotation::None, Flip::None, Crop{}));
    }
    // The "nocopy" variant, unlike "nofinish", still leaves Auto with G2D available.
    FakeG2d nocopy(FAKE_G2D_DIR, "nocopy");
    EXPECT_TRUE(processor(ComputeBackend::Auto).has_g2d());
}

}  // namespace
}  // namespace velmora::image
