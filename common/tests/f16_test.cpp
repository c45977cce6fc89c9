/*
 * Tests the f16 conversions against three references: a table of hand-picked bit patterns, numpy
 * run as a subprocess, and the scalar per-value functions. Each kernel that
 * detail::f16_kernel_supported reports for this machine runs through detail::f16_to_f32_with and
 * f32_to_f16_with and must match bit for bit, NaN payloads included. The NEON kernels are checked
 * separately: f16_neon_check.cpp is cross-compiled for aarch64 and run under qemu-user, and that
 * test is skipped when those tools are absent.
 */
#include "velmora/common/f16.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

using detail::F16Kernel;

// numpy is the reference: these tests write inputs, let numpy convert them, and compare every bit.
class NumpyOracle {
  public:
    // mkdtemp replaces the XXXXXX in place with a fresh directory name; if it fails, dir_ stays
    // empty.
    NumpyOracle() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-f16-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    }
    ~NumpyOracle() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Runs numpy's `astype(to)` over raw little-endian values of dtype `from`.
    template <class In, class Out>
    std::vector<Out> convert(const std::vector<In>& input, const char* from, const char* to) {
        const auto in_path = dir_ / "in.bin";
        const auto out_path = dir_ / "out.bin";
        {
            std::ofstream f(in_path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * sizeof(In)));
        }
        // The two paths arrive as sys.argv[1] and sys.argv[2], single-quoted for the shell. The
        // dtype strings such as '<f2' and '<f4' name little-endian half and single precision.
        const std::string cmd = std::string("/usr/bin/python3 -W ignore -c \"import numpy as np, sys; ") +
                                "np.fromfile(sys.argv[1], dtype='" + from + "').astype('" + to +
                                "').tofile(sys.argv[2])\" '" + in_path.string() + "' '" + out_path.string() +
                                "'";
        // Any failure yields an empty vector, so callers detect that numpy did not run by
        // comparing sizes.
        if (std::system(cmd.c_str()) != 0) return {};
        std::vector<Out> out(input.size());
        std::ifstream f(out_path, std::ios::binary);
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(Out)));
        // A short output file also counts as a failure.
        if (std::size_t(f.gcount()) != out.size() * sizeof(Out)) return {};
        return out;
    }

  private:
    std::filesystem::path dir_;
};

// Only the kernels supported on the running machine are returned, in the order Scalar, F16c, Neon.
std::vector<F16Kernel> supported_kernels() {
    std::vector<F16Kernel> kernels;
    for (const F16Kernel k : {F16Kernel::Scalar, F16Kernel::F16c, F16Kernel::Neon}) {
        if (detail::f16_kernel_supported(k)) kernels.push_back(k);
    }
    return kernels;
}

// f32 bit patterns covering every class: each sign, exponent and kept mantissa with the discarded
// bits at 0, 1, just below/at/above the halfway point and all ones; the same around every rounding
// boundary of the f16 subnormal range (where more bits are discarded); and pseudo-random patterns.
std::vector<std::uint32_t> f32_sample() {
    std::vector<std::uint32_t> v;
    v.reserve(4'600'000);
    // First group: all 2^19 combinations of sign, exponent and the ten mantissa bits f16 keeps.
    // Each is paired with six choices for the 13 discarded bits: 0, 1, 0x0fff just below half,
    // 0x1000 exactly half, 0x1001 just above half, and 0x1fff all ones. That makes 3,145,728
    // patterns.
    for (std::uint32_t prefix = 0; prefix < (1u << 19); ++prefix) {
        for (const std::uint32_t low : {0x0000u, 0x0001u, 0x0fffu, 0x1000u, 0x1001u, 0x1fffu}) {
            v.push_back((prefix << 13) | low);
        }
    }
    for (const std::uint32_t sign : {0u, 0x80000000u}) {
        // Biased f32 exponents 96 to 113, i.e. 2^-31 to 2^-14, where the f16 result is subnormal,
        // zero or the smallest normal.
        for (std::uint32_t exp = 96; exp <= 113; ++exp) {
            // Bits of the 24-bit significand (implicit one included) that the conversion discards.
            const std::uint32_t shift = exp >= 113 ? 13 : exp < 102 ? 24 : 126 - exp;
            const std::uint32_t half = 1u << (shift - 1);
            // Example: with shift 13, kept runs up to 0x7ff, but only 0x400 to 0x7ff pass the
            // implicit-bit check below.
            for (std::uint32_t kept = 0; kept <= (0x00ffffffu >> shift); ++kept) {
                for (const std::uint32_t rem : {0u, 1u, half - 1, half, half + 1, 2 * half - 1}) {
                    const std::uint32_t full = (kept << shift) | rem;
                    if ((full >> 23) != 1) continue;  // the implicit bit must be the top bit
                    v.push_back(sign | (exp << 23) | (full & 0x007fffffu));
                }
            }
        }
    }
    // xorshift64 with a fixed seed, so the random group is the same on every run: 2^20 values
    // taken from bits 16 to 47.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < (1 << 20); ++i) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        v.push_back(static_cast<std::uint32_t>(s >> 16));
    }
    return v;
}

TEST(F16, ScalarMatchesKnownValues) {
    struct Case {
        std::uint32_t f32;
        std::uint16_t f16;
        bool exact;  // representable in f16, so it converts back unchanged
        const char* what;
    };
    const Case cases[] = {
        {0x00000000, 0x0000, true, "+0"},
        {0x80000000, 0x8000, true, "-0"},
        {0x3f800000, 0x3c00, true, "1"},
        {0xc0000000, 0xc000, true, "-2"},
        {0x477fe000, 0x7bff, true, "65504, largest finite"},
        {0x477fefff, 0x7bff, false, "just below 65520 stays finite"},
        {0x477ff000, 0x7c00, false, "65520 ties to even: infinity"},
        {0x7f7fffff, 0x7c00, false, "f32 max overflows"},
        {0x7f800000, 0x7c00, true, "+inf"},
        {0xff800000, 0xfc00, true, "-inf"},
        {0x38800000, 0x0400, true, "2^-14, smallest normal"},
        {0x387fc000, 0x03ff, true, "largest subnormal"},
        {0x387fe000, 0x0400, false, "halfway below the smallest normal rounds up to it (odd)"},
        {0x33800000, 0x0001, true, "2^-24, smallest subnormal"},
        {0x33000000, 0x0000, false, "2^-25 ties to zero"},
        {0x33000001, 0x0001, false, "just above 2^-25 rounds up"},
        {0x33c00000, 0x0002, false, "1.5 * 2^-24 ties to even (2)"},
        {0x34200000, 0x0002, false, "2.5 * 2^-24 ties to even (2)"},
        {0x3f801000, 0x3c00, false, "1 + 2^-11 ties to even (down)"},
        {0x3f803000, 0x3c02, false, "1 + 3*2^-11 ties to even (up)"},
        {0x3f008081, 0x3804, false, "128/255 as f32"},
        {0x7fc00000, 0x7e00, true, "quiet NaN"},
        {0xffc00000, 0xfe00, true, "negative quiet NaN"},
        {0x7f800001, 0x7c01, false, "signalling NaN with low payload only stays NaN"},
        {0x7fa00000, 0x7d00, true, "signalling NaN keeps its payload and stays signalling"},
        {0x7fffffff, 0x7fff, false, "all-ones NaN"},
    };
    // Inexact cases are checked only in the narrowing direction, since widening returns the
    // rounded f16 value, not the original f32.
    for (const Case& c : cases) {
        EXPECT_EQ(f32_bits_to_f16_bits(c.f32), c.f16) << c.what;
        if (c.exact) {
            EXPECT_EQ(f16_bits_to_f32_bits(c.f16), c.f32) << c.what;
        }
    }
    EXPECT_EQ(f16::from_f32(1.0f).bits, 0x3c00);
    EXPECT_EQ(f16::from_bits(0xbc00).to_f32(), -1.0f);
}

TEST(F16, EveryF16ValueWidensLikeNumpy) {
    std::vector<std::uint16_t> all(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
    NumpyOracle numpy;
    const auto expected = numpy.convert<std::uint16_t, std::uint32_t>(all, "<f2", "<f4");
    ASSERT_EQ(expected.size(), all.size()) << "numpy (/usr/bin/python3) did not run";

    for (const F16Kernel kernel : supported_kernels()) {
        std::vector<float> out(all.size());
        detail::f16_to_f32_with(kernel, all.data(), out.data(), all.size());
        int mismatches = 0;
        // Reporting stops after ten mismatches per kernel, so a broken kernel does not flood the
        // log.
        for (std::size_t i = 0; i < all.size() && mismatches < 10; ++i) {
            if (std::bit_cast<std::uint32_t>(out[i]) != expected[i]) {
                ++mismatches;
                ADD_FAILURE() << "kernel " << int(kernel) << " f16 0x" << std::hex << i << " -> 0x"
                              << std::bit_cast<std::uint32_t>(out[i]) << ", numpy 0x" << expected[i];
            }
        }
    }
    // The scalar bit function is checked on its own, with ASSERT stopping at the first difference.
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(f16_bits_to_f32_bits(all[i]), expected[i]) << std::hex << i;
    }
}

TEST(F16, F32SampleNarrowsLikeNumpy) {
    const std::vector<std::uint32_t> input = f32_sample();
    NumpyOracle numpy;
    const auto expected = numpy.convert<std::uint32_t, std::uint16_t>(input, "<f4", "<f2");
    ASSERT_EQ(expected.size(), input.size()) << "numpy (/usr/bin/python3) did not run";

    for (const F16Kernel kernel : supported_kernels()) {
        std::vector<std::uint16_t> out(input.size());
        detail::f32_to_f16_with(kernel, reinterpret_cast<const float*>(input.data()), out.data(),
                                input.size());
        int mismatches = 0;
        for (std::size_t i = 0; i < input.size() && mismatches < 10; ++i) {
            if (out[i] != expected[i]) {
                ++mismatches;
                ADD_FAILURE() << "kernel " << int(kernel) << " f32 0x" << std::hex << input[i] << " -> 0x"
                              << out[i] << ", numpy 0x" << expected[i];
            }
        }
    }
}

// The round trip f16 -> f32 -> f16 is the identity on every f16 pattern, NaNs included.
TEST(F16, RoundTripKeepsEveryPattern) {
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const auto h = static_cast<std::uint16_t>(i);
        ASSERT_EQ(f32_bits_to_f16_bits(f16_bits_to_f32_bits(h)), h) << std::hex << i;
    }
}

// Slices of every length up to a few vector widths, with a NaN at each position, so that the
// vector body, the NaN fix-up and the scalar tail each meet every lane.
TEST(F16, SlicesAgreeWithScalarAtEveryLengthAndNanPosition) {
    // nan_at == n places no NaN, so each length is also tested without one; n = 0 covers empty
    // slices.
    for (std::size_t n = 0; n <= 35; ++n) {
        for (std::size_t nan_at = 0; nan_at <= n; ++nan_at) {
            std::vector<float> src(n);
            std::vector<f16> halves(n);
            // Values run from -1.0 upward in steps of 0.1 and are mostly inexact in f16, so every
            // lane also exercises rounding.
            for (std::size_t i = 0; i < n; ++i) src[i] = 0.1f * float(i) - 1.0f;
            if (nan_at < n) src[nan_at] = std::bit_cast<float>(0xff812345u);  // signalling, negative
            // The return value is the number of elements converted.
            ASSERT_EQ(f32_to_f16(src, halves), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(halves[i].bits, f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(src[i])))
                    << "n=" << n << " i=" << i;
            }
            if (nan_at < n) halves[nan_at] = f16::from_bits(0x7c01);  // signalling f16 NaN
            std::vector<float> back(n);
            ASSERT_EQ(f16_to_f32(halves, back), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), f16_bits_to_f32_bits(halves[i].bits))
                    << "n=" << n << " i=" << i;
            }
        }
    }
}

bool on_path(const char* tool) {
    // Asks the shell's command -v; exit status 0 means the tool was found.
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The NEON kernels only run on aarch64: cross-compile a checker and run it under qemu-user.
TEST(F16, NeonKernelsMatchTheScalarReferenceOnAarch64) {
    if (!on_path("aarch64-linux-gnu-g++") || !on_path("qemu-aarch64")) {
        GTEST_SKIP() << "g++-aarch64-linux-gnu or qemu-user is not installed";
    }
    // The macro names the common directory that holds include/, src/ and tests/.
    const std::filesystem::path src = VELMORA_COMMON_SOURCE_DIR;
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-neon-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string exe = (dir / "f16_neon_check").string();
    // -ffp-contract=off stops the compiler fusing multiplies and adds, so floating-point steps
    // round as written. -Werror turns any warning into a build failure.
    const std::string build =
        "aarch64-linux-gnu-g++ -std=c++23 -O2 -ffp-contract=off -Wall -Wextra -Werror -I'" +
        (src / "include").string() + "' '" + (src / "tests/f16_neon_check.cpp").string() + "' '" +
        (src / "src/f16.cpp").string() + "' -o '" + exe + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    // -L points qemu at the aarch64 sysroot for the dynamic loader and libraries.
    const std::string run = "qemu-aarch64 -L /usr/aarch64-linux-gnu '" + exe + "'";
    // The checker exits 0 only when nothing mismatched. It exits 1 on mismatches and 2 when NEON
    // is not the active kernel.
    EXPECT_EQ(std::system(run.c_str()), 0) << run;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(F16, SlicesOfDifferentLengthsConvertTheShorter) {
    const std::vector<float> src = {1.0f, 2.0f, 3.0f};
    std::vector<f16> dst(5, f16::from_bits(0xdead));
    // Only min(3, 5) elements are converted; 3.0f is 0x4200 in f16.
    EXPECT_EQ(f32_to_f16(src, dst), 3u);
    EXPECT_EQ(dst[2].bits, 0x4200);
    // Elements past the shorter slice keep their old bits.
    EXPECT_EQ(dst[3].bits, 0xdead);
    std::vector<float> narrow(2, -7.0f);
    // In this direction only two elements fit in narrow, so only two are widened.
    EXPECT_EQ(f16_to_f32(dst, narrow), 2u);
    EXPECT_EQ(narrow[1], 2.0f);
}

}  // namespace
}  // namespace velmora
