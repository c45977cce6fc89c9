// The x86-64 builds of the per-scale lane emulation (SSE4.1 lanes, AVX2 with FMA, AVX-512) against
// the portable emulation, bit for bit, for every kernel with a wider form: lengths around the
// register and step widths, DFL levels whose anchors fill whole groups, part groups and single
// anchors, clamps, non-finite scales, and nothing written past the output.

#include <gtest/gtest.h>

#if defined(__x86_64__)

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/per_scale/kernels.hpp"

namespace velmora::decoder::per_scale::detail {
namespace {

struct Impl {
    const char* name;
    const VectorKernels* table;
};

std::vector<Impl> wide_impls() {
    std::vector<Impl> v;
    if (cpu_has_avx2_fma()) v.push_back({"sse", &emulated_sse_kernels()});
    if (cpu_has_avx2_fma()) v.push_back({"avx2", &emulated_fma_kernels()});
    if (cpu_has_avx512()) v.push_back({"avx512", &emulated_avx512_kernels()});
    return v;
}

constexpr const char* kKindNames[4] = {"i8", "u8", "i16", "u16"};
constexpr float kSentinel = -12345.678f;

/// Raw values of the four integer kinds, drawn over each type's whole range.
struct Inputs {
    std::vector<std::int8_t> i8;
    std::vector<std::uint8_t> u8;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;

    Inputs(std::mt19937& g, std::size_t n) : i8(n), u8(n), i16(n), u16(n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t r = g();
            i8[i] = static_cast<std::int8_t>(r);
            u8[i] = static_cast<std::uint8_t>(r >> 8);
            i16[i] = static_cast<std::int16_t>(r >> 16);
            u16[i] = static_cast<std::uint16_t>(r);
        }
    }
    const void* data(int kind) const {
        switch (kind) {
            case 0:
                return i8.data();
            case 1:
                return u8.data();
            case 2:
                return i16.data();
            default:
                return u16.data();
        }
    }
    /// Sets element i of every kind to v (cast to each type).
    void set(std::size_t i, int v) {
        i8[i] = static_cast<std::int8_t>(v);
        u8[i] = static_cast<std::uint8_t>(v);
        i16[i] = static_cast<std::int16_t>(v);
        u16[i] = static_cast<std::uint16_t>(v);
    }
};

constexpr std::size_t kKindBytes[4] = {1, 1, 2, 2};

/// A copy of some bytes that ends where an inaccessible page begins: a kernel that reads past its
/// input faults.
class GuardedCopy {
  public:
    GuardedCopy(const void* src, std::size_t bytes) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = (bytes + page - 1) / page * page + page;
        base_ = static_cast<char*>(
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) std::abort();
        char* guard = base_ + size_ - page;
        if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
        data_ = guard - bytes;
        if (bytes > 0) std::memcpy(data_, src, bytes);
    }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    ~GuardedCopy() { munmap(base_, size_); }
    const void* data() const { return data_; }

  private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

/// The first index where the bit patterns differ, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i]))
            return static_cast<long>(i);
    }
    return -1;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(PerScaleX86, ElementwiseKernelsMatchThePortableEmulation) {
    const auto impls = wide_impls();
    if (impls.empty()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    const VectorKernels& ref = emulated_generic_kernels();
    std::mt19937 g(7);
    const Inputs in(g, 4100);
    struct Quant {
        float scale;
        std::int32_t zero_point;
    };
    // 3.0 on 8-bit values reaches both exponential clamps; NaN and infinite scales pass through.
    const Quant quants[] = {{0.05f, 3}, {0.9f, -7}, {3.0f, 9}, {kNaN, 0}, {kInf, 2}};
    // From 1024 values on, 8-bit scores go through a table: 1040 and 1100 end in a part block of the
    // 64-wide lookup, 4099 in a tail.
    for (const std::size_t n :
         {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 33u, 47u, 100u, 1003u, 1040u, 1100u, 4099u}) {
        for (int kind = 0; kind < 4; ++kind) {
            const GuardedCopy input(in.data(kind), n * kKindBytes[kind]);
            for (const Quant& q : quants) {
                const float scale = kind < 2 ? q.scale : q.scale / 200.0f;
                for (int mode = 0; mode < 3; ++mode) {  // dequant, scores raw, scores activated
                    // Outputs at and off a 64-byte boundary; the copy covers guard values both sides.
                    for (const std::size_t offset : {0u, 3u}) {
                        auto run = [&](const VectorKernels& t) {
                            std::vector<float> buf(n + 64 + 40, kSentinel);
                            const auto skip =
                                (64 - reinterpret_cast<std::uintptr_t>(buf.data()) % 64) % 64 / 4;
                            float* out = buf.data() + skip + 16 + offset;
                            if (mode == 0) {
                                t.dequant[kind](input.data(), n, scale, q.zero_point, out);
                            } else {
                                t.score_fused[kind](input.data(), n, scale, q.zero_point, mode == 2, out);
                            }
                            return std::vector<float>(out - 16, out + n + 20);
                        };
                        const auto want = run(ref);
                        for (const Impl& impl : impls) {
                            const long at = first_difference(want, run(*impl.table));
                            EXPECT_EQ(at, -1)
                                << impl.name << " " << kKindNames[kind] << " n=" << n << " scale=" << scale
                                << " mode=" << mode << " offset=" << offset;
                        }
                    }
                }
            }
        }
    }
}

TEST(PerScaleX86, DflKernelMatchesThePortableEmulation) {
    const auto impls = wide_impls();
    if (impls.empty()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    const VectorKernels& ref = emulated_generic_kernels();
    std::mt19937 g(11);
    std::vector<float> ax(40), ay(40);
    for (int i = 0; i < 40; ++i) {
        ax[i] = static_cast<float>(i % 7) + 0.5f;
        ay[i] = static_cast<float>(i / 7) + 0.5f;
    }
    // 40 anchors are whole groups of 16 and 8; 27 leave a group of 8 and three single anchors.
    for (const std::size_t anchors : {0u, 5u, 27u, 40u}) {
        for (const std::size_t reg_max : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 12u, 16u, 17u, 64u}) {
            const std::size_t n = 4 * reg_max;
            Inputs in(g, anchors * n + 1);
            if (anchors > 10) {
                // Anchor 3: every bin at the zero point; anchor 10: one bin far above the others.
                for (std::size_t j = 0; j < n; ++j) in.set(3 * n + j, 9);
                for (std::size_t j = 0; j < n; ++j)
                    in.set(10 * n + j, j % reg_max == reg_max / 2 ? 120 : -120);
            }
            const RawGeometry level{anchors, reg_max, 16.0f, ax.data(), anchors, ay.data(), anchors};
            for (const float scale : {0.06f, 0.9f, 3.0f, kNaN, kInf}) {
                for (int kind = 0; kind < 4; ++kind) {
                    const GuardedCopy input(in.data(kind), anchors * n * kKindBytes[kind]);
                    const float s = kind < 2 ? scale : scale / 200.0f;
                    auto run = [&](const VectorKernels& t) {
                        std::vector<float> out(4 * anchors + 20, kSentinel);
                        t.dfl_base[kind](input.data(), anchors * n, s, 9, level, out.data(), 4 * anchors);
                        return out;
                    };
                    const auto want = run(ref);
                    for (const Impl& impl : impls) {
                        const long at = first_difference(want, run(*impl.table));
                        EXPECT_EQ(at, -1) << impl.name << " " << kKindNames[kind] << " anchors=" << anchors
                                          << " reg_max=" << reg_max << " scale=" << s;
                    }
                }
            }
        }
    }
}

/// A grid shorter than the level: the grouped path must hand over to the anchor-by-anchor checks
/// rather than read past the anchor centres.
TEST(PerScaleX86DeathTest, DflGroupsStopAtTheAnchorGrid) {
    const auto impls = wide_impls();
    if (impls.empty()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::vector<std::uint8_t> q(27 * 64, 100);
    std::vector<float> ax(20, 0.5f), ay(20, 0.5f), out(27 * 4);
    const RawGeometry level{27, 16, 8.0f, ax.data(), ax.size(), ay.data(), ay.size()};
    for (const Impl& impl : impls) {
        EXPECT_DEATH(impl.table->dfl_base[1](q.data(), q.size(), 0.1f, 0, level, out.data(), out.size()),
                     "DFL anchor outside the anchor grid")
            << impl.name;
    }
}

}  // namespace
}  // namespace velmora::decoder::per_scale::detail

#endif
