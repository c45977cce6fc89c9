/*
 * Scalar models of the four-lane vector operations, each computing per lane what the named AArch64
 * instruction computes, so kernels written against the shared operation set give the same bits on
 * any platform. Floats live in plain arrays of four, and the fbits/bitsf helpers reinterpret bits
 * for sign, NaN and exponent work. Half-precision values are uint16_t bit patterns: each half
 * operation widens exactly to double, computes there, and rounds once with round_half. exp_f16x8
 * chains those operations in the same order as Neon::exp_f16x8.
 */
#pragma once
// Lane emulation of the AArch64 Advanced SIMD instructions the vector kernels use: each operation
// gives the bits the instruction gives (NaN-propagating max/min, round-to-nearest-even conversions
// with NaN giving 0, fused multiply-add with one rounding, half-precision arithmetic rounded once
// per operation). Included only inside the per-implementation translation units.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

// Copying through memcpy reinterprets a float or double's bits without breaking aliasing rules;
// the sign, NaN and exponent tricks below rely on these four helpers.
inline std::uint32_t fbits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}
inline float bitsf(std::uint32_t u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}
inline std::uint64_t dbits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, 8);
    return u;
}
inline double bitsd(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, 8);
    return x;
}

// Sets the top mantissa bit, which turns a signaling NaN into a quiet one; only NaN inputs reach
// it.
inline float quiet(float x) { return bitsf(fbits(x) | 0x00400000u); }

// F4, I4 and M4 are four-lane arrays standing in for the float, int32 and mask vectors. Operations
// work lane by lane, except maxv, sum_pairs and the interleaving load4/store4.
struct Emu {
    struct F4 {
        float v[4];
    };
    struct I4 {
        std::int32_t v[4];
    };
    struct M4 {
        bool v[4];
    };

    static F4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static void store(float* p, const F4& a) {
        for (int i = 0; i < 4; ++i) p[i] = a.v[i];
    }
    static F4 dup(float x) { return {{x, x, x, x}}; }
    static F4 lanes(float a, float b, float c, float d) { return {{a, b, c, d}}; }
    static F4 add(const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] + b.v[i];
        return r;
    }
    static F4 sub(const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] - b.v[i];
        return r;
    }
    static F4 mul(const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] * b.v[i];
        return r;
    }
    static F4 div(const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] / b.v[i];
        return r;
    }
    /// acc + a * b with one rounding (FMLA).
    static F4 fma(const F4& acc, const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = __builtin_fmaf(a.v[i], b.v[i], acc.v[i]);
        return r;
    }
    static float max1(float a, float b) {
        // A NaN in either operand wins, the first one checked and quieted, as FMAX/FMIN return a
        // NaN rather than the other number.
        if (a != a) return quiet(a);
        if (b != b) return quiet(b);
        if (a == b) return bitsf(fbits(a) & fbits(b));  // max(+0, -0) is +0
        return a > b ? a : b;
    }
    static float min1(float a, float b) {
        if (a != a) return quiet(a);
        if (b != b) return quiet(b);
        if (a == b) return bitsf(fbits(a) | fbits(b));  // min(+0, -0) is -0
        return a < b ? a : b;
    }
    static F4 max(const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = max1(a.v[i], b.v[i]);
        return r;
    }
    static F4 min(const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = min1(a.v[i], b.v[i]);
        return r;
    }
    /// min(max(a, lo), hi) for finite bounds (FMAX then FMIN).
    static F4 clamp(const F4& a, float lo, float hi) { return min(max(a, dup(lo)), dup(hi)); }
    // Reduces as a tree of pairs, (0,1) then (2,3), so a NaN in any lane comes back.
    static float maxv(const F4& a) { return max1(max1(a.v[0], a.v[1]), max1(a.v[2], a.v[3])); }
    // The fixed pairing fixes the rounding order; Neon::sum_pairs adds in the same order, so sums
    // agree bit for bit.
    static float sum_pairs(const F4& a) { return (a.v[0] + a.v[1]) + (a.v[2] + a.v[3]); }
    static F4 neg(const F4& a) {
        F4 r;
        // Flips only the sign bit, so NaN payloads keep their bits and -(+0) is -0.
        for (int i = 0; i < 4; ++i) r.v[i] = bitsf(fbits(a.v[i]) ^ 0x80000000u);
        return r;
    }
    /// FCVTNS: nearest, ties to even, saturating; NaN gives 0.
    static I4 cvtn(const F4& a) {
        I4 r;
        for (int i = 0; i < 4; ++i) {
            const float x = a.v[i];
            if (x != x) {
                r.v[i] = 0;
            } else if (x >= 2147483648.0f) {
                r.v[i] = INT32_MAX;
            } else if (x < -2147483648.0f) {
                r.v[i] = INT32_MIN;
            } else {
                // roundevenf ties to even whatever the current rounding mode: 2.5 gives 2, 3.5
                // gives 4.
                r.v[i] = static_cast<std::int32_t>(__builtin_roundevenf(x));
            }
        }
        return r;
    }
    static F4 cvt(const I4& k) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = static_cast<float>(k.v[i]);
        return r;
    }
    /// 2^k through the exponent field: (k << 23) + bits of 1.0, as 32-bit integers.
    static F4 pow2(const I4& k) {
        F4 r;
        for (int i = 0; i < 4; ++i) {
            // Shifting as unsigned keeps negative k defined: k = -1 lowers the exponent of 1.0 by
            // one, giving 0.5, and k = 3 gives 8.0.
            r.v[i] = bitsf((static_cast<std::uint32_t>(k.v[i]) << 23) + 0x3F800000u);
        }
        return r;
    }
    static M4 ge_zero(const F4& a) {
        M4 m;
        // NaN compares false, so select takes the second operand for NaN lanes.
        for (int i = 0; i < 4; ++i) m.v[i] = a.v[i] >= 0.0f;
        return m;
    }
    static F4 select(const M4& m, const F4& a, const F4& b) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = m.v[i] ? a.v[i] : b.v[i];
        return r;
    }
    /// Sixteen interleaved values (l, t, r, b per anchor) into one vector per component (LD4).
    static void load4(const float* p, F4& l, F4& t, F4& r, F4& b) {
        // Lane i takes anchor i's four consecutive floats, so p must hold sixteen; store4 is the
        // exact inverse.
        for (int i = 0; i < 4; ++i) {
            l.v[i] = p[4 * i];
            t.v[i] = p[4 * i + 1];
            r.v[i] = p[4 * i + 2];
            b.v[i] = p[4 * i + 3];
        }
    }
    static void store4(float* p, const F4& a, const F4& b, const F4& c, const F4& d) {
        for (int i = 0; i < 4; ++i) {
            p[4 * i] = a.v[i];
            p[4 * i + 1] = b.v[i];
            p[4 * i + 2] = c.v[i];
            p[4 * i + 3] = d.v[i];
        }
    }

    /// Widening loads: 16 8-bit or 8 16-bit values into exact f32 lanes.
    template <class T>
    static void widen(const T* q, F4* out) {
        // One-byte types fill out[0..3], two-byte types out[0..1]; every integer of these widths
        // converts to f32 exactly.
        constexpr int n = sizeof(T) == 1 ? 16 : 8;
        for (int i = 0; i < n; ++i) out[i / 4].v[i % 4] = static_cast<float>(q[i]);
    }

    // ---- half precision, one rounding per operation ----

    /// Nearest binary16 (ties to even) of a double; NaN is quieted.
    static std::uint16_t round_half(double x) {
        const std::uint64_t b = dbits(x);
        const auto sign = static_cast<std::uint16_t>((b >> 48) & 0x8000u);
        const double ax = __builtin_fabs(x);
        // NaN keeps its sign and the top ten mantissa bits of the double, with the quiet bit
        // 0x0200 forced on.
        if (ax != ax) return static_cast<std::uint16_t>(sign | 0x7E00u | ((b >> 42) & 0x3FFu));
        // 65520 lies halfway between the largest finite half, 65504, and 65536; ties to even round
        // it up, so everything from there on becomes infinity.
        if (ax >= 65520.0) return static_cast<std::uint16_t>(sign | 0x7C00u);
        // Below the smallest normal the result is a whole count of 2^-24 steps; rounding can reach
        // 1024, which carries into exponent field 1 by itself.
        if (ax < 0x1p-14) {
            const double q = __builtin_nearbyint(ax * 0x1p24);
            return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(q));
        }
        // frexp gives ax = m * 2^e2 with m in [0.5, 1), so ax lies in [2^e, 2^(e+1)) and scaling
        // by 2^(10-e) lands in [1024, 2048): for ax = 1.0, e = 0, q = 1024 and the result is
        // 0x3C00.
        int e2 = 0;
        (void)__builtin_frexp(ax, &e2);
        int e = e2 - 1;
        double q = __builtin_nearbyint(__builtin_ldexp(ax, 10 - e));
        // Rounding up to 2048 reaches the next power of two: restart the mantissa at 1024 and
        // raise the exponent, which the next line may then find overflowed.
        if (q >= 2048.0) {
            q = 1024.0;
            ++e;
        }
        if (e > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);
        // Subtracting 1024 drops the implicit leading bit; the biased exponent goes in bits 10 to
        // 14.
        return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (static_cast<std::uint32_t>(q) - 1024u));
    }
    // Every half is exactly a float: the bias moves from 15 to 127 (add 112), the mantissa shifts
    // up 13 bits, infinities and NaNs keep their payload, and subnormals are mant * 2^-24.
    static double widen_half(std::uint16_t h) {
        const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
        const std::uint32_t exp = (h >> 10) & 0x1fu;
        const std::uint32_t mant = h & 0x03ffu;
        float f;
        if (exp == 0x1fu) {
            f = bitsf(sign | 0x7f800000u | (mant << 13));
        } else if (exp == 0) {
            f = static_cast<float>(mant) * 0x1p-24f;
            if (sign) f = -f;
        } else {
            f = bitsf(sign | ((exp + 112u) << 23) | (mant << 13));
        }
        return f;
    }
    static std::uint16_t narrow(float x) { return round_half(static_cast<double>(x)); }
    static std::uint16_t hmul(std::uint16_t a, std::uint16_t b) {
        return round_half(widen_half(a) * widen_half(b));  // exact in double
    }
    static std::uint16_t hadd(std::uint16_t a, std::uint16_t b) {
        return round_half(widen_half(a) + widen_half(b));  // exact in double
    }
    /// c + a * b rounded once: the exact value rounded to odd in double, then to half.
    static std::uint16_t hfma(std::uint16_t c, std::uint16_t a, std::uint16_t b) {
        const double p = widen_half(a) * widen_half(b);
        const double cd = widen_half(c);
        // A half product plus a half need not be exact in double, so the rounding error of s is
        // recovered exactly below.
        const double s = p + cd;
        if (!__builtin_isfinite(s) || !__builtin_isfinite(p) || !__builtin_isfinite(cd)) return round_half(s);
        // Two-sum: err is the exact rounding error of s, so p + cd equals s + err.
        const double bp = s - cd;
        const double ap = s - bp;
        const double err = (p - ap) + (cd - bp);
        // An exact sum needs only the one rounding to half.
        if (err == 0.0) return round_half(s);
        // Round to odd: truncate s toward zero (step back only when err points the other way),
        // then set the lowest bit; a double has more than the 2 * 11 + 2 bits this needs, so the
        // final rounding to half equals rounding the exact value once.
        double rz = s;
        if ((err > 0.0) != (s > 0.0) && s != 0.0) rz = __builtin_nextafter(s, 0.0);
        if (s == 0.0) return round_half(err);  // cannot happen for halves; kept for totality
        return round_half(bitsd(dbits(rz) | 1u));
    }
    // Half to int16 as FCVTNS on halves: nearest, ties to even in the default rounding mode,
    // saturating, NaN giving 0.
    static std::int16_t hcvtn_s16(std::uint16_t h) {
        const double x = widen_half(h);
        if (x != x) return 0;
        const double r = __builtin_nearbyint(x);
        if (r > 32767.0) return 32767;
        if (r < -32768.0) return -32768;
        return static_cast<std::int16_t>(r);
    }

    /// exp of eight lanes in half precision; the inputs are f32, already clamped.
    static void exp_f16x8(const F4& lo, const F4& hi, F4& out_lo, F4& out_hi) {
        // Half bit patterns; Neon::exp_f16x8 writes the same values inline.
        constexpr std::uint16_t log2e = 0x3DC5, ln2_hi = 0x398C, ln2_lo = 0x8AF4, p5 = 0x0A83, p4 = 0x15BA,
                                p3 = 0x2044, p2 = 0x2955, p1 = 0x3155, p0 = 0x3800, one = 0x3C00;
        for (int i = 0; i < 8; ++i) {
            const float x = i < 4 ? lo.v[i] : hi.v[i - 4];
            // Every step rounds to half in the same order as the NEON half-precision code, and the
            // bit-for-bit match depends on that order; reordering or fusing steps differently
            // changes results.
            const std::uint16_t r = narrow(x);
            // k is r * log2e rounded to an integer; u is then r minus k times ln2_hi and ln2_lo,
            // subtracted in two fused steps.
            const std::int16_t k = hcvtn_s16(hmul(r, log2e));
            const std::uint16_t t = round_half(static_cast<double>(k));
            const std::uint16_t neg_t = static_cast<std::uint16_t>(t ^ 0x8000u);
            std::uint16_t u = hfma(r, neg_t, ln2_hi);  // r - t * ln2_hi
            u = hfma(u, neg_t, ln2_lo);               // u - t * ln2_lo
            // Horner evaluation from p5 down to p0, then e = u + u*u*p + one.
            std::uint16_t p = hfma(p4, u, p5);
            p = hfma(p3, u, p);
            p = hfma(p2, u, p);
            p = hfma(p1, u, p);
            p = hfma(p0, u, p);
            const std::uint16_t uu = hmul(u, u);
            std::uint16_t e = hfma(u, uu, p);
            e = hadd(e, one);
            // 2^k as a half: k shifted into the five-bit exponent field plus the bits of one, the
            // half counterpart of pow2; k must keep that field in range.
            const auto pow = static_cast<std::uint16_t>(static_cast<std::uint16_t>(k << 10) + 0x3C00u);
            const auto result = static_cast<float>(widen_half(hmul(e, pow)));
            if (i < 4) {
                out_lo.v[i] = result;
            } else {
                out_hi.v[i - 4] = result;
            }
        }
    }
};

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS
