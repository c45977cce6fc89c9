// Prints a digest of every vector arm's output over fixed pseudo-random levels, for one tier and
// implementation: the aarch64 build under qemu (native NEON) and the x86-64 build (lane emulation)
// must print the same lines. Usage: per_scale_tier_dump native|emulated base|fp16
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "velmora/decoder/per_scale_kernels.hpp"

using namespace velmora::decoder::per_scale;

namespace {

// Fixed seed and fixed update, so every build and every run draws the same sequence. next()
// returns bits 33 to 63 of the new state, a 31-bit value. All the input levels come from this one
// generator.
struct Lcg {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(s >> 33);
    }
};

// Hashes the exact bit pattern of each float, one byte at a time with the low byte first: xor the
// byte in, then multiply. A one-bit difference in any element changes the printed digest,
// including NaN payloads or the sign of a zero, and so does a change in element order.
std::uint64_t digest(const std::vector<float>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (const float x : v) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
        for (int k = 0; k < 4; ++k) {
            h ^= (b >> (8 * k)) & 0xFF;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// Truncates each 32-bit draw to T, so the 8-bit and 16-bit kinds range over their whole type. Each
// call uses n draws from the shared generator, so the order of calls fixes every later value.
template <class T>
std::vector<T> values(Lcg& rng, std::size_t n) {
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(rng.next());
    return v;
}

// The LevelInput views v through a span, so v must outlive every dispatch that reads it.
template <class T>
LevelInput in(const std::vector<T>& v) {
    return LevelInput::of(std::span<const T>(v));
}

}  // namespace

// Exits with 2 for bad arguments or missing hardware, 1 as soon as a dispatch reports failure, 0
// once every line is printed.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s native|emulated base|fp16\n", argv[0]);
        return 2;
    }
    // Any first argument other than "native" runs the emulation, and any second other than "fp16"
    // runs the base tier.
    const bool native = std::strcmp(argv[1], "native") == 0;
    const bool fp16 = std::strcmp(argv[2], "fp16") == 0;
    // Only the native path needs these checks; the emulation runs on any processor.
    if (native && !native_vector_kernels_available()) {
        std::fprintf(stderr, "no native kernels on this processor\n");
        return 2;
    }
    if (native && fp16 && !detected_features().fp16) {
        std::fprintf(stderr, "no fp16 arithmetic on this processor\n");
        return 2;
    }
    set_vector_impl_for_testing(native ? VectorImpl::Native : VectorImpl::Emulated);
    Lcg rng;
    // 300 anchor centres on a grid 20 wide and 15 tall; i = 27 gives (7.5, 1.5).
    std::vector<float> gx(300), gy(300);
    for (int i = 0; i < 300; ++i) {
        gx[i] = static_cast<float>(i % 20) + 0.5f;
        gy[i] = static_cast<float>(i / 20) + 0.5f;
    }
    // Four consecutive box arms per tier, in the kind order of inputs below: i8, u8, i16, u16.
    const int box_base = fp16 ? 32 : 24;
    for (const float scale : {0.02f, 0.3f, 1.7f}) {
        for (const std::size_t reg_max : {1u, 2u, 4u, 7u, 8u, 12u, 16u, 17u, 64u}) {
            const BoxGeometry g{15, 20, reg_max, 16.0f, gx, gy};
            // 300 × 4 × reg_max input values; reg_max 7 gives 8400. The output always holds 300 ×
            // 4 = 1200 floats.
            const std::size_t n = 300 * 4 * reg_max;
            const auto i8 = values<std::int8_t>(rng, n);
            const auto u8 = values<std::uint8_t>(rng, n);
            const auto i16 = values<std::int16_t>(rng, n);
            const auto u16 = values<std::uint16_t>(rng, n);
            const LevelInput inputs[4] = {in(i8), in(u8), in(i16), in(u16)};
            for (int k = 0; k < 4; ++k) {
                const auto arm = static_cast<BoxLevelDispatch>(box_base + k);
                std::vector<float> out(1200);
                // 16-bit kinds get a 200-fold smaller scale, so scale 1.7 becomes 0.0085.
                const float s = k < 2 ? scale : scale / 200.0f;
                // Zero point k × 3 − 4 gives −4, −1, 2 and 5 for the four kinds.
                if (!run_box_dispatch(arm, inputs[k], k * 3 - 4, g, LevelOutput::of(std::span(out)), s)) return 1;
                std::printf("%s reg_max=%zu scale=%g %016llx\n", std::string(debug_name(arm)).c_str(), reg_max,
                            static_cast<double>(scale), static_cast<unsigned long long>(digest(out)));
            }
        }
        // 4099 leaves a remainder of 3 after any power-of-two width from 4 to 4096, so every arm
        // ends in a tail.
        const std::size_t n = 4099;
        const auto i8 = values<std::int8_t>(rng, n);
        const auto u8 = values<std::uint8_t>(rng, n);
        const auto i16 = values<std::int16_t>(rng, n);
        const auto u16 = values<std::uint16_t>(rng, n);
        const LevelInput inputs[4] = {in(i8), in(u8), in(i16), in(u16)};
        // The fp16 tier has one score family, and the base tier has two; each family spans four
        // arms, one per kind.
        const std::vector<int> arms = fp16 ? std::vector<int>{16} : std::vector<int>{12, 20};
        for (const int family : arms) {
            for (int k = 0; k < 4; ++k) {
                for (const bool sigmoid : {false, true}) {
                    const auto arm = static_cast<DequantArm>(family + k);
                    std::vector<float> out(n);
                    const float s = k < 2 ? scale : scale / 200.0f;
                    // Zero point 5 − 3k gives 5, 2, −1 and −4.
                    if (!run_score_dispatch(arm, inputs[k], {s, 5 - 3 * k}, sigmoid, LevelOutput::of(std::span(out)))) {
                        return 1;
                    }
                    std::printf("%s sigmoid=%d scale=%g %016llx\n", std::string(debug_name(arm)).c_str(), sigmoid,
                                static_cast<double>(scale), static_cast<unsigned long long>(digest(out)));
                }
            }
        }
        if (!fp16) {
            const std::size_t anchors = 299;  // not a multiple of four
            const BoxGeometry g{1, anchors, 1, 32.0f, gx, gy};
            for (int k = 0; k < 4; ++k) {
                const auto arm = static_cast<BoxLevelDispatch>(28 + k);
                std::vector<float> out(4 * anchors);
                // Reuses the first 4 × 299 = 1196 values of the 4099-long score inputs, with
                // reg_max 1. Unlike the loops above, this call passes the scale unreduced for
                // every kind.
                const LevelInput part{inputs[k].kind, inputs[k].data, 4 * anchors};
                if (!run_box_dispatch(arm, part, 2, g, LevelOutput::of(std::span(out)), scale)) return 1;
                std::printf("%s scale=%g %016llx\n", std::string(debug_name(arm)).c_str(), static_cast<double>(scale),
                            static_cast<unsigned long long>(digest(out)));
            }
        }
    }
    return 0;
}
