// Built for aarch64 and run under qemu by f16_test: the NEON kernels against the scalar reference,
// every f16 pattern and an evenly spread sample of f32 patterns with the rounding and NaN edges.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "velmora/common/f16.hpp"

int main() {
    using namespace velmora;
    if (detail::f16_active_kernel() != detail::F16Kernel::Neon) {
        std::puts("NEON kernel not active");
        return 2;
    }
    long mismatches = 0;
    std::vector<std::uint16_t> halves(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) halves[i] = static_cast<std::uint16_t>(i);
    std::vector<float> widened(halves.size());
    detail::f16_to_f32_with(detail::F16Kernel::Neon, halves.data(), widened.data(), halves.size());
    for (std::uint32_t i = 0; i < 65536; ++i) {
        mismatches += std::bit_cast<std::uint32_t>(widened[i]) != f16_bits_to_f32_bits(halves[i]);
    }
    std::vector<std::uint32_t> bits;
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << 32); i += 251)
        bits.push_back(static_cast<std::uint32_t>(i));
    for (const std::uint32_t v :
         {0x7f800001u, 0xff812345u, 0x7fa00000u, 0x7fc00000u, 0x477ff000u, 0x477fefffu, 0x33000000u,
          0x33000001u, 0x387fe000u, 0x3f801000u, 0x3f803000u}) {
        bits.push_back(v);
    }
    std::vector<std::uint16_t> narrowed(bits.size());
    detail::f32_to_f16_with(detail::F16Kernel::Neon, reinterpret_cast<const float*>(bits.data()),
                            narrowed.data(), bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) mismatches += narrowed[i] != f32_bits_to_f16_bits(bits[i]);
    std::printf("%zu values, %ld mismatches\n", bits.size() + halves.size(), mismatches);
    return mismatches == 0 ? 0 : 1;
}
