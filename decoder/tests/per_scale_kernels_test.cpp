// The per-scale level kernels: tier and arm selection, the fixed values of each kernel family, the
// agreement of the tiers within their stated tolerances, and (on aarch64) the bit identity of the
// NEON kernels with their lane emulation.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "velmora/decoder/per_scale_kernels.hpp"

namespace velmora::decoder::per_scale {
namespace {

using tensor::ElementType;

// Renders an error through its display() text so that a success and a failure can both be compared
// as plain strings.
std::string text(const DecoderError& e) { return e.display(); }

// The cases show the rules of select_kernel_tier. An unset name keeps the detected features, but
// neon stays set even when nothing was detected. Names match case-insensitively. A forced name
// keeps only that tier's flags and errors if its feature is missing. A leading space or an empty
// name is refused as unknown. A value that is not UTF-8 falls back to automatic selection.
TEST(PerScaleTier, ForcedNamesAndFeatures) {
    const KernelTier all{true, true, true, true};
    const KernelTier none{};
    struct Case {
        std::optional<std::string_view> value;
        KernelTier features;
        std::string expected;  // "neon fp16 dotprod i8mm" flags as 0/1, or the error text
    };
    // Encodes a tier as four 0/1 digits in the order neon, fp16, dotprod, i8mm; for example, neon
    // plus fp16 gives "1100". This lets a tier and an error text share one expected column.
    auto flags = [](const KernelTier& t) {
        return std::to_string(t.neon) + std::to_string(t.fp16) + std::to_string(t.dotprod) + std::to_string(t.i8mm);
    };
    const std::vector<Case> cases = {
        {std::nullopt, all, "1111"},
        {std::nullopt, none, "1000"},
        {"scalar", all, "0000"},
        {"SCALAR", all, "0000"},
        {"neon", all, "1000"},
        {"neon_baseline", all, "1000"},
        {"NEON_FP16", all, "1100"},
        {"neon_dotprod", all, "1010"},
        {"neon_fp16", none, R"(ForcedKernelUnavailable { tier: "neon_fp16", missing_feature: "fp16" })"},
        {"neon_dotprod", none, R"(ForcedKernelUnavailable { tier: "neon_dotprod", missing_feature: "dotprod" })"},
        {" neon", all, R"(ForcedKernelUnavailable { tier: "unknown", missing_feature: "unknown tier name" })"},
        {"", all, R"(ForcedKernelUnavailable { tier: "unknown", missing_feature: "unknown tier name" })"},
        {"\xff\xfe", none, "1000"},  // not UTF-8: automatic
    };
    // A success compares the flag digits and a failure compares the error text; the streamed value
    // names the failing case, with "<unset>" standing for nullopt.
    for (const Case& c : cases) {
        auto t = select_kernel_tier(c.value, c.features);
        EXPECT_EQ(t ? flags(*t) : text(t.error()), c.expected) << (c.value ? *c.value : "<unset>");
    }
}

// The expectations depend on the build target: on aarch64 detection must report neon and native
// kernels, and elsewhere it must report the all-false tier with no native kernels.
TEST(PerScaleTier, ProcessorFeaturesOnThisMachine) {
    const KernelTier f = detected_features();
#if defined(__aarch64__)
    EXPECT_TRUE(f.neon);
    EXPECT_TRUE(native_vector_kernels_available());
#else
    EXPECT_EQ(f, KernelTier{});
    EXPECT_FALSE(native_vector_kernels_available());
    // Forcing a half-precision tier where the processor has no fp16 arithmetic fails the build.
    auto t = select_kernel_tier("neon_fp16", f);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), DecoderError::Kind::ForcedKernelUnavailable);
#endif
}

// The rows show these rules. An f16 output always selects a Scalar arm, even on the fp16 tier.
// Direct boxes stay on NeonBase where Dfl boxes reach NeonFp16. Float inputs select Scalar.
// Combinations outside the matrix return NotSupported naming the encoding and the input.
TEST(PerScaleArms, SelectionMatrix) {
    // The three tiers are no features, neon only, and neon with fp16, with flags in the same order
    // as in ForcedNamesAndFeatures.
    const KernelTier scalar{}, neon{true, false, false, false}, fp16{true, true, false, false};
    struct Case {
        int role;  // 0 box, 1 score, 2 dequant
        BoxEncoding enc;
        ElementType type;
        bool f16_out;
        KernelTier tier;
        std::string expected;
    };
    // Arms selected for the Direct encoding carry the Ltrb prefix in their debug names.
    const auto D = BoxEncoding::Dfl, L = BoxEncoding::Direct;
    const std::vector<Case> cases = {
        {0, D, ElementType::U8, false, fp16, "DflU8ToF32NeonFp16"},
        {0, L, ElementType::U8, false, fp16, "LtrbU8ToF32NeonBase"},
        {0, D, ElementType::I16, false, neon, "DflI16ToF32NeonBase"},
        {0, D, ElementType::U8, false, scalar, "DflU8ToF32Scalar"},
        {0, D, ElementType::U8, true, fp16, "DflU8ToF16Scalar"},
        {0, L, ElementType::F32, false, fp16, "LtrbF32ToF32Scalar"},
        {0, L, ElementType::F16, true, neon, "LtrbF16ToF16Scalar"},
        {0, D, ElementType::I32, false, neon,
         R"(NotSupported("per-scale BoxLevelDispatch: encoding Dfl + input I32 not in fast-path matrix"))"},
        {0, BoxEncoding::Anchor, ElementType::U8, false, neon,
         R"(NotSupported("per-scale BoxLevelDispatch: encoding Anchor + input U8 not in fast-path matrix"))"},
        {1, D, ElementType::I8, false, fp16, "I8ToF32NeonFp16"},
        {1, D, ElementType::I8, false, neon, "I8ToF32NeonFused"},
        {1, D, ElementType::I8, true, neon, "I8ToF16Scalar"},
        {1, D, ElementType::U16, false, scalar, "U16ToF32Scalar"},
        {1, D, ElementType::F16, false, fp16, "F16ToF32Scalar"},
        {1, D, ElementType::U64, false, neon,
         R"(NotSupported("per-scale ScoreLevelDispatch: input U64 not in current matrix"))"},
        {2, D, ElementType::U8, false, fp16, "U8ToF32NeonBase"},
        {2, D, ElementType::I16, true, fp16, "I16ToF16Scalar"},
        {2, D, ElementType::F32, false, fp16, "F32ToF32Scalar"},
        {2, D, ElementType::I32, false, neon,
         R"(NotSupported("per-scale ScoreLevelDispatch: input I32 not in current matrix"))"},
    };
    for (const Case& c : cases) {
        std::string got;
        // Only the box selector takes an encoding, so enc is ignored for roles 1 and 2. Dequant
        // failures report the ScoreLevelDispatch text.
        if (c.role == 0) {
            auto a = select_box_dispatch(c.enc, c.type, c.f16_out, c.tier);
            got = a ? std::string(debug_name(*a)) : text(a.error());
        } else {
            auto a = c.role == 1 ? select_score_dispatch(c.type, c.f16_out, c.tier)
                                 : select_dequant_dispatch(c.type, c.f16_out, c.tier);
            got = a ? std::string(debug_name(*a)) : text(a.error());
        }
        // The failure message shows the role and the input type name.
        EXPECT_EQ(got, c.expected) << c.role << " " << tensor::element_type_name(c.type);
    }
}

// ---- kernel values ----

std::vector<float> grid_x = {0.5f, 1.5f, 2.5f}, grid_y = {0.5f, 0.5f, 0.5f};

// Builds one row (h = 1) of `anchors` anchors whose centres come from the shared grid_x and
// grid_y. Since those hold three entries, anchors must be at most 3 for first() to be valid.
BoxGeometry geometry(std::size_t anchors, std::size_t reg_max, float stride) {
    return BoxGeometry{1, anchors, reg_max, stride, std::span(grid_x).first(anchors), std::span(grid_y).first(anchors)};
}

template <class T>
LevelInput input_of(const std::vector<T>& v) {
    // The span is typed as const T, so the element type of the LevelInput follows the vector's
    // element type.
    return LevelInput::of(std::span<const T>(v));
}

// Runs one box arm and returns four floats per anchor (n = 4·h·w), with f16 output widened back to
// f32 so every arm can be compared alike. The output is prefilled with -1, so anything left
// unwritten shows up.
std::vector<float> run_box(BoxLevelDispatch arm, const LevelInput& in, std::int32_t zp, float scale,
                           const BoxGeometry& g) {
    const std::size_t n = 4 * g.h * g.w;
    // Relies on the arm numbering used throughout this file. Arms 0–23 form four blocks of six
    // input types: Dfl f32, Dfl f16, Ltrb f32 and Ltrb f16. Positions 6–11 of each twelve are half
    // output, so arm 7 gives 7 % 12 = 7, which is half. Every arm from 24 on writes f32.
    const bool half = static_cast<int>(arm) < 24 && static_cast<int>(arm) % 12 >= 6;
    std::vector<float> out(n, -1.0f);
    if (half) {
        std::vector<f16> h(n);
        // EXPECT rather than ASSERT, so a failed dispatch still returns the -1 filled vector for
        // the caller's comparison.
        EXPECT_TRUE(run_box_dispatch(arm, in, zp, g, LevelOutput::of(std::span(h)), scale).has_value());
        f16_to_f32(h, out);
    } else {
        EXPECT_TRUE(run_box_dispatch(arm, in, zp, g, LevelOutput::of(std::span(out)), scale).has_value());
    }
    return out;
}

TEST(PerScaleBoxes, EqualBinsGiveTheCentreBoxOnEveryArm) {
    // Every bin equal (the zero point): probabilities 1/16, distance 7.5 per side, box (4, 4, 120, 120).
    const std::vector<std::int8_t> i8(64, 3);
    const std::vector<std::uint8_t> u8(64, 3);
    const std::vector<std::int16_t> i16(64, 3);
    const std::vector<std::uint16_t> u16(64, 3);
    const std::vector<f16> h16(64, f16::from_f32(0.25f));
    const std::vector<float> f32(64, 0.25f);
    const LevelInput inputs[6] = {input_of(i8), input_of(u8), input_of(i16), input_of(u16), input_of(h16), input_of(f32)};
    const BoxGeometry g = geometry(1, 16, 8.0f);
    // Covers every Dfl arm: 0–11 scalar, 24–27 NeonBase and 32–35 NeonFp16. Direct arms are
    // skipped because one value per side would not give this box.
    for (int arm = 0; arm < 36; ++arm) {
        if (arm >= 12 && arm < 24) continue;  // direct-distance arms
        if (arm >= 28 && arm < 32) continue;
        // Scalar arms cycle through six input types and vector arms through four. For example, arm
        // 33 gives (33 − 24) % 4 = 1, which selects the U8 input.
        const int type = arm < 24 ? arm % 6 : (arm - 24) % 4;
        const auto a = static_cast<BoxLevelDispatch>(arm);
        // With a zero point of 3, each integer bin dequantizes to (3 − 3) × 0.1 = 0, and float
        // bins are the constant 0.25, so every bin is equal. The mean bin index is 7.5, giving a
        // centre of 0.5 × 8 = 4 and a width of (7.5 + 7.5) × 8 = 120.
        const std::int32_t zp = type < 4 ? 3 : 0;
        EXPECT_EQ(run_box(a, inputs[type], zp, 0.1f, g), (std::vector<float>{4, 4, 120, 120})) << debug_name(a);
    }
    // The per-channel path gets the U8 input with the same scale and zero point on all 64 channels
    // (4 sides × 16 bins), and must give the same box for f32 and f16 output.
    for (bool half : {false, true}) {
        const std::vector<float> scales(64, 0.1f);
        const std::vector<std::int32_t> zps(64, 3);
        std::vector<float> out(4);
        std::vector<f16> h(4);
        ASSERT_TRUE(dispatch_dfl_per_channel(inputs[1], scales, zps, g,
                                             half ? LevelOutput::of(std::span(h)) : LevelOutput::of(std::span(out)))
                        .has_value());
        if (half) f16_to_f32(h, out);
        EXPECT_EQ(out, (std::vector<float>{4, 4, 120, 120})) << half;
    }
}

TEST(PerScaleBoxes, DirectDistancesScalarAndVector) {
    // (10, 20, 30, 40) x 0.5 around anchor (2.5, 3.5) at stride 16: (120, 136, 320, 480).
    std::vector<float> ax = {2.5f}, ay = {3.5f};
    // With reg_max 1 there is one value per side and no bin distribution.
    const BoxGeometry g{1, 1, 1, 16.0f, ax, ay};
    const std::vector<std::uint8_t> q = {10, 20, 30, 40};
    for (auto arm : {BoxLevelDispatch::LtrbU8ToF32Scalar, BoxLevelDispatch::LtrbU8ToF32NeonBase,
                     BoxLevelDispatch::LtrbU8ToF16Scalar}) {
        // Trace: the sides dequantize to 5, 10, 15 and 20. Centre x = (2.5 + (15 − 5) / 2) × 16 =
        // 120, and width = (5 + 15) × 16 = 320. The same formulas give 136 and 480 vertically.
        EXPECT_EQ(run_box(arm, input_of(q), 0, 0.5f, g), (std::vector<float>{120, 136, 320, 480})) << debug_name(arm);
    }
    // A level of 9 anchors: the ninth decodes as it would inside a group of four.
    std::vector<float> gx(9), gy(9);
    std::vector<std::uint8_t> nine(36);
    for (int i = 0; i < 9; ++i) {
        gx[i] = static_cast<float>(i % 3) + 0.5f;
        gy[i] = static_cast<float>(i / 3) + 0.5f;
        // The values 7i + 3k + 1 differ for each anchor and side, and the largest, 7·8 + 3·3 + 1 =
        // 66, fits in uint8.
        for (int k = 0; k < 4; ++k) nine[4 * i + k] = static_cast<std::uint8_t>(7 * i + 3 * k + 1);
    }
    const BoxGeometry g9{3, 3, 1, 8.0f, gx, gy};
    // The comparison is exact, so the vector Direct arm must reproduce the scalar arm's bits,
    // including for the ninth anchor left over after the groups of four.
    EXPECT_EQ(run_box(BoxLevelDispatch::LtrbU8ToF32NeonBase, input_of(nine), 2, 0.25f, g9),
              run_box(BoxLevelDispatch::LtrbU8ToF32Scalar, input_of(nine), 2, 0.25f, g9));
}

TEST(PerScaleBoxes, DominantBinAndHalfPrecisionWeights) {
    // Bin 5 lies 100 above the others: NeonBase gives exactly 5, the half-precision exponential gives
    // the other 15 bins e^-10 each.
    std::vector<std::int16_t> q(64, 0);
    // Layout is side-major within an anchor: side s uses entries 16s to 16s + 15, so bin 5
    // dominates on every side.
    for (int side = 0; side < 4; ++side) q[16 * side + 5] = 100;
    const BoxGeometry g = geometry(1, 16, 1.0f);
    const auto base = run_box(BoxLevelDispatch::DflI16ToF32NeonBase, input_of(q), 0, 1.0f, g);
    // Trace: with the other weights gone, each distance is exactly 5. The anchor at 0.5 with
    // stride 1 gives centres of 0.5 and sizes of 5 + 5 = 10.
    EXPECT_EQ(base, (std::vector<float>{0.5f, 0.5f, 10.0f, 10.0f}));
    const auto half = run_box(BoxLevelDispatch::DflI16ToF32NeonFp16, input_of(q), 0, 1.0f, g);
    EXPECT_GT(half[2], 10.0f);
    // Trace: the mean is (5 + 115·e^-10) / (1 + 15·e^-10) ≈ 5.0018, where 115 is the sum of the
    // indices other than 5. The width is twice that, about 10.004.
    EXPECT_NEAR(half[2], 10.004f, 0.002f);
    const auto scalar = run_box(BoxLevelDispatch::DflI16ToF32Scalar, input_of(q), 0, 1.0f, g);
    // The scalar exponential keeps e^-100 as a tiny f32, so its effect on the mean stays below
    // 1e-6.
    EXPECT_NEAR(scalar[2], 10.0f, 1e-6f);
}

TEST(PerScaleBoxes, NonFiniteBinsAndEmptyLevels) {
    std::vector<float> q(64, 0.0f);
    q[3] = NAN;  // left side
    const BoxGeometry g = geometry(1, 16, 1.0f);
    const auto s = run_box(BoxLevelDispatch::DflF32ToF32Scalar, input_of(q), 0, 1.0f, g);
    EXPECT_TRUE(std::isnan(s[0]) && std::isnan(s[2]));  // centre x and width use the left side
    // Top and bottom are both uniform zero bins, so the centre is 0.5 + (7.5 − 7.5) / 2 = 0.5 and
    // NaN does not reach it.
    EXPECT_EQ(s[1], 0.5f);
    // The vector kernels give a non-finite side distance 0 (here through a NaN scale).
    const std::vector<std::uint8_t> u(64, 1);
    const auto v = run_box(BoxLevelDispatch::DflU8ToF32NeonBase, input_of(u), 0, NAN, g);
    // A zero distance on every side leaves the box at the anchor centre (0.5, 0.5) with zero width
    // and height.
    EXPECT_EQ(v, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
    // A level of no anchors writes nothing.
    std::vector<float> out(4, -1.0f);
    // A geometry of zero rows and columns with empty centre spans; the output still has room for
    // one box, so any write would show.
    const BoxGeometry empty{0, 0, 16, 8.0f, {}, {}};
    for (auto arm : {BoxLevelDispatch::DflU8ToF32NeonBase, BoxLevelDispatch::LtrbU8ToF32NeonBase,
                     BoxLevelDispatch::DflU8ToF32Scalar}) {
        ASSERT_TRUE(run_box_dispatch(arm, input_of(u), 0, empty, LevelOutput::of(std::span(out)), 1.0f).has_value());
        EXPECT_EQ(out, std::vector<float>(4, -1.0f));
    }
}

// At magnitudes from 256 to 512 the f16 step is 0.25, so 256.125 and 256.375 are exact ties. Ties
// to even pick 256 and 256.5.
TEST(PerScaleBoxes, HalfOutputRoundsTiesToEven) {
    // Direct distances whose width is 256.125 and 256.375 at stride 1: stored as 256 and 256.5.
    std::vector<float> ax = {0.5f, 0.5f}, ay = {0.5f, 0.5f};
    const BoxGeometry g{1, 2, 1, 1.0f, ax, ay};
    // Sides are stored anchor by anchor (left, top, right, bottom). The second anchor's bottom
    // side of 70000 gives a height above the f16 maximum of 65504, so the height becomes infinite.
    const std::vector<float> q = {128.0f, 0.0f, 128.125f, 0.0f, 128.0f, 0.0f, 128.375f, 70000.0f};
    const auto out = run_box(BoxLevelDispatch::LtrbF32ToF16Scalar, input_of(q), 0, 1.0f, g);
    EXPECT_EQ(out[2], 256.0f);
    EXPECT_EQ(out[6], 256.5f);
    EXPECT_TRUE(std::isinf(out[7]));
}

TEST(PerScaleBoxes, PerChannelScalesAndRefusals) {
    std::vector<std::uint8_t> q(64);
    std::vector<float> scales(64);
    // The fixed seed keeps the random codes the same from run to run.
    std::mt19937 rng(7);
    for (int c = 0; c < 64; ++c) {
        q[c] = static_cast<std::uint8_t>(rng() % 256);
        scales[c] = 0.01f + 0.001f * static_cast<float>(c);
    }
    // With no zero points every channel dequantizes as q x s_c: the same as the per-tensor kernel
    // fed those features directly.
    std::vector<float> features(64);
    for (int c = 0; c < 64; ++c) features[c] = static_cast<float>(q[c]) * scales[c];
    const BoxGeometry g = geometry(1, 16, 8.0f);
    std::vector<float> out(4);
    ASSERT_TRUE(dispatch_dfl_per_channel(input_of(q), scales, {}, g, LevelOutput::of(std::span(out))).has_value());
    // The comparison is exact, so the per-channel kernel must form q × s_c with the same rounding
    // as the precomputed features fed through scale 1 and zero point 0.
    EXPECT_EQ(out, run_box(BoxLevelDispatch::DflF32ToF32Scalar, input_of(features), 0, 1.0f, g));
    // A longer scale list decodes as its first 64 entries.
    std::vector<float> longer = scales;
    // The entries past 64 are set to 99, so any use of them would change the box.
    longer.resize(80, 99.0f);
    std::vector<float> out2(4);
    ASSERT_TRUE(dispatch_dfl_per_channel(input_of(q), longer, {}, g, LevelOutput::of(std::span(out2))).has_value());
    EXPECT_EQ(out2, out);
    std::vector<float> keep(4, -1.0f);
    auto r = dispatch_dfl_per_channel(input_of(features), scales, {}, g, LevelOutput::of(std::span(keep)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()),
              R"(KernelDispatchUnreachable("dispatch_dfl_per_channel: float inputs do not support per-channel quant"))");
    // A refused call must leave the output untouched.
    EXPECT_EQ(keep, std::vector<float>(4, -1.0f));
}

TEST(PerScaleArms, MismatchedArmsWriteNothing) {
    std::vector<float> out(4, -1.0f);
    const std::vector<std::uint16_t> u16(4, 1);
    const std::vector<float> f32(4, 1.0f);
    const std::vector<std::uint8_t> u8(4, 1);
    const LevelQuant q{};
    struct Case {
        std::expected<void, DecoderError> result;
        std::string expected;
    };
    const BoxGeometry g = geometry(1, 1, 1.0f);
    // The calls run while the array is built, so all five dispatches write into the same buffer
    // before any check. A case can match its arm's element types and still be refused by that
    // dispatcher, as U8ToF32NeonFused with U8 input is for mask coefficients.
    const Case cases[] = {
        {run_mask_coef_dispatch(DequantArm::U8ToF32NeonFused, input_of(u8), q, LevelOutput::of(std::span(out))),
         R"(KernelDispatchUnreachable("MaskCoefDispatch::run mismatched arms for U8ToF32NeonFused"))"},
        {run_score_dispatch(DequantArm::I16ToF32NeonBase, input_of(u16), q, false, LevelOutput::of(std::span(out))),
         R"(KernelDispatchUnreachable("ScoreLevelDispatch::run mismatched arms for I16ToF32NeonBase"))"},
        {run_score_dispatch(DequantArm::I8ToF16Scalar, input_of(u8), q, false, LevelOutput::of(std::span(out))),
         R"(KernelDispatchUnreachable("ScoreLevelDispatch::run mismatched arms for I8ToF16Scalar"))"},
        {run_proto_dispatch(DequantArm::F32ToF16Scalar, input_of(f32), q, LevelOutput::of(std::span(out))),
         R"(KernelDispatchUnreachable("ProtoDispatch::run mismatched arms for F32ToF16Scalar"))"},
        {run_box_dispatch(BoxLevelDispatch::DflI8ToF32Scalar, input_of(u8), 0, g, LevelOutput::of(std::span(out)), 1),
         R"(KernelDispatchUnreachable("BoxLevelDispatch::run mismatched arms for DflI8ToF32Scalar"))"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(text(c.result.error()), c.expected);
    }
    // After all five refusals the shared buffer must still hold its initial -1 values.
    EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

// ---- scores ----

std::vector<float> run_scores(DequantArm arm, const LevelInput& in, LevelQuant q, bool sigmoid) {
    // Scores always come back as f32, one per input element; the sigmoid flag chooses whether the
    // activation is applied.
    std::vector<float> out(in.size);
    EXPECT_TRUE(run_score_dispatch(arm, in, q, sigmoid, LevelOutput::of(std::span(out))).has_value());
    return out;
}

TEST(PerScaleScores, DequantizationBodyAndTail) {
    // 17 I8 values: 16 from the fused body, the last from the scalar formula; 9 I16: 8 and 1.
    std::vector<std::int8_t> i8(17);
    std::vector<std::int16_t> i16(9);
    // The I8 codes run from −90 to 86 and the I16 codes from −5000 to 4872, so both signs are
    // exercised.
    for (int i = 0; i < 17; ++i) i8[i] = static_cast<std::int8_t>(11 * i - 90);
    for (int i = 0; i < 9; ++i) i16[i] = static_cast<std::int16_t>(1234 * i - 5000);
    const LevelQuant q{0.0173f, -7};
    // The body computes fma(q, s, −zp·s) with one rounding. The tail and the scalar arm compute (q
    // − zp)·s with two roundings. Comparing bits pins the split at element 16 for I8 and element 8
    // for I16.
    const float zp = -7.0f, bias = -(zp * q.scale);
    const auto a = run_scores(DequantArm::I8ToF32NeonBase, input_of(i8), q, false);
    for (int i = 0; i < 17; ++i) {
        const float expected = i < 16 ? std::fma(static_cast<float>(i8[i]), q.scale, bias)
                                      : (static_cast<float>(i8[i]) - zp) * q.scale;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(expected)) << i;
    }
    const auto b = run_scores(DequantArm::I16ToF32NeonFused, input_of(i16), q, false);
    for (int i = 0; i < 9; ++i) {
        const float expected = i < 8 ? std::fma(static_cast<float>(i16[i]), q.scale, bias)
                                     : (static_cast<float>(i16[i]) - zp) * q.scale;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(b[i]), std::bit_cast<std::uint32_t>(expected)) << i;
    }
    // The scalar arm is the two-rounding formula everywhere.
    const auto s = run_scores(DequantArm::I8ToF32Scalar, input_of(i8), q, false);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(s[i], (static_cast<float>(i8[i]) - zp) * q.scale);
}

TEST(PerScaleScores, ActivationPathsOfSevenScores) {
    const std::vector<std::int8_t> q = {-40, -3, 0, 2, 9, 25, 60};
    const LevelQuant quant{0.1f, 0};
    std::vector<float> deq(7);
    for (int i = 0; i < 7; ++i) deq[i] = static_cast<float>(q[i]) * 0.1f;
    std::array<float, 4> first4;
    for (int i = 0; i < 4; ++i) first4[i] = deq[i];
    // The reference for NeonBase's first four lanes is the native f32 vector sigmoid applied to
    // the same dequantized values.
    const auto lanes = sigmoid_neon_f32_lanes(VectorImpl::Native, first4);
    const auto base = run_scores(DequantArm::I8ToF32NeonBase, input_of(q), quant, true);
    const auto half = run_scores(DequantArm::I8ToF32NeonFp16, input_of(q), quant, true);
    const auto fused = run_scores(DequantArm::I8ToF32NeonFused, input_of(q), quant, true);
    for (int i = 0; i < 7; ++i) {
        const float scalar = sigmoid_f32((static_cast<float>(q[i]) - 0.0f) * 0.1f);
        // NeonBase processes groups of four: elements 0–3 take the vector path and 4–6 take the
        // scalar sigmoid.
        EXPECT_EQ(base[i], i < 4 ? lanes[i] : sigmoid_f32(deq[i])) << i;
        EXPECT_EQ(half[i], sigmoid_f32(deq[i])) << i;  // fewer than eight: all scalar
        EXPECT_EQ(fused[i], scalar) << i;             // fewer than sixteen: all scalar
    }
}

TEST(PerScaleScores, SpecialValuesOnEveryPath) {
    const std::array<float, 8> x = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, -87.7f, 10.0f, -20.0f};
    const std::array<float, 4> a = {x[0], x[1], x[2], x[3]}, b = {x[4], x[5], x[6], x[7]};
    // lo and hi cover the eight inputs through native f32 lanes, four at a time, and h covers all
    // eight through the emulated half-precision lanes.
    const auto lo = sigmoid_neon_f32_lanes(VectorImpl::Native, a), hi = sigmoid_neon_f32_lanes(VectorImpl::Native, b);
    const auto h = sigmoid_neon_f16_lanes(VectorImpl::Emulated, x);
    EXPECT_EQ(sigmoid_f32(0.0f), 0.5f);
    EXPECT_EQ(sigmoid_f32(-0.0f), 0.5f);
    EXPECT_EQ(lo[0], 0.5f);
    EXPECT_EQ(lo[1], 0.5f);
    EXPECT_EQ(h[0], 0.5f);
    EXPECT_EQ(h[1], 0.5f);
    EXPECT_TRUE(std::isnan(sigmoid_f32(NAN)) && std::isnan(lo[2]) && std::isnan(h[2]));
    EXPECT_EQ(sigmoid_f32(INFINITY), 1.0f);
    EXPECT_EQ(lo[3], 1.0f);
    EXPECT_EQ(sigmoid_f32(-INFINITY), 0.0f);
    EXPECT_EQ(hi[0], 0.0f);
    // The vector exponential flushes at -87.7 where libm still gives about 8.2e-39.
    EXPECT_EQ(hi[1], 0.0f);
    EXPECT_GT(sigmoid_f32(-87.7f), 0.0f);
    // sigmoid(−20) ≈ e^-20 ≈ 2.06e-9, which the f32 vector path still resolves.
    EXPECT_NEAR(hi[3], 2.06e-9f, 0.01e-9f);
    // The half-precision logistic saturates at +-10.
    EXPECT_NEAR(h[3], 0.9999546f, 1e-6f);
    // +∞ and 10 both become sigmoid(10) ≈ 0.9999546, while −∞ and −20 both become sigmoid(−10) ≈
    // 4.54e-5.
    EXPECT_EQ(h[3], h[6]);
    EXPECT_NEAR(h[4], 4.54e-5f, 0.02e-5f);
    EXPECT_EQ(h[4], h[7]);
}

TEST(PerScaleScores, FloatIdentityAndHalfOutputRounding) {
    const std::vector<float> f = {-0.0f, std::bit_cast<float>(0x7fc01234u), 2.5f};
    const auto copy = run_scores(DequantArm::F32ToF32Scalar, input_of(f), {}, false);
    // With a default LevelQuant, the float arm returns each value bit for bit, including negative
    // zero and the constructed bit pattern.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(copy[i]), std::bit_cast<std::uint32_t>(f[i]));
    const auto shifted = run_scores(DequantArm::F32ToF32Scalar, input_of(f), {1.0f, 1}, false);
    // Scale 1 and zero point 1 subtract the zero point: 2.5 − 1 = 1.5.
    EXPECT_EQ(shifted[2], 1.5f);
    // f16 output: the dequantized value is rounded to half before the activation reads it back.
    const std::vector<float> one = {1.0001f};
    std::vector<f16> out(1);
    ASSERT_TRUE(run_score_dispatch(DequantArm::F32ToF16Scalar, input_of(one), {}, true, LevelOutput::of(std::span(out)))
                    .has_value());
    // Near 1 the f16 step is 2^-10 ≈ 0.000977, so 1.0001 rounds to 1.0 before the sigmoid is
    // applied.
    EXPECT_EQ(out[0].bits, f16::from_f32(sigmoid_f32(1.0f)).bits);
}

// ---- tiers against each other ----

struct Rng {
    // The fixed seed makes every random input reproducible.
    std::mt19937 gen{12345};
    template <class T>
    std::vector<T> ints(std::size_t n) {
        // Draws uniformly over the whole range of T through an int distribution, so T must fit in
        // int; only 8- and 16-bit types are used.
        std::uniform_int_distribution<int> d(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        std::vector<T> v(n);
        for (auto& x : v) x = static_cast<T>(d(gen));
        return v;
    }
};

/// Agreement of the vector tiers with the scalar arms: the f32 vector bodies differ only by fused
/// rounding and the polynomial exponential (relative 1e-5 on boxes, 2e-6 absolute on scores); the
/// half-precision exponential is good to about 1e-3 relative, with scores saturating beyond +-10.
TEST(PerScaleTiers, VectorArmsAgreeWithScalarWithinTolerance) {
    Rng rng;
    std::vector<float> gx(64), gy(64);
    for (int i = 0; i < 64; ++i) {
        gx[i] = static_cast<float>(i % 8) + 0.5f;
        gy[i] = static_cast<float>(i / 8) + 0.5f;
    }
    // The level is 8 × 8 anchors with 16 bins at stride 16, fed 64 × 64 = 4096 codes (64 anchors ×
    // 4 sides × 16 bins).
    const BoxGeometry g{8, 8, 16, 16.0f, gx, gy};
    const auto q = rng.ints<std::uint8_t>(64 * 64);
    const auto scalar = run_box(BoxLevelDispatch::DflU8ToF32Scalar, input_of(q), 128, 0.06f, g);
    const auto base = run_box(BoxLevelDispatch::DflU8ToF32NeonBase, input_of(q), 128, 0.06f, g);
    const auto half = run_box(BoxLevelDispatch::DflU8ToF32NeonFp16, input_of(q), 128, 0.06f, g);
    for (std::size_t i = 0; i < scalar.size(); ++i) {
        EXPECT_NEAR(base[i], scalar[i], 1e-5f * std::fabs(scalar[i]) + 1e-4f) << i;
        // Each tolerance has a relative part and an absolute floor, so boxes near zero still get a
        // usable margin.
        EXPECT_NEAR(half[i], scalar[i], 2e-3f * std::fabs(scalar[i]) + 0.05f) << i;
    }
    const auto s = rng.ints<std::int8_t>(1000);
    // With zero point 5 and scale 0.08, the I8 codes dequantize from (−128 − 5) × 0.08 = −10.64 to
    // (127 − 5) × 0.08 = 9.76, so some inputs go past the half-precision clamp at −10.
    const LevelQuant sq{0.08f, 5};
    const auto ss = run_scores(DequantArm::I8ToF32Scalar, input_of(s), sq, true);
    const auto sb = run_scores(DequantArm::I8ToF32NeonBase, input_of(s), sq, true);
    const auto sf = run_scores(DequantArm::I8ToF32NeonFused, input_of(s), sq, true);
    const auto sh = run_scores(DequantArm::I8ToF32NeonFp16, input_of(s), sq, true);
    for (std::size_t i = 0; i < ss.size(); ++i) {
        EXPECT_NEAR(sb[i], ss[i], 2e-6f) << i;
        EXPECT_EQ(sb[i], sf[i]) << i;  // same body, one pass or two
        // The sigmoid output is positive, so 2e-3·ss[i] acts as a relative bound, with 5e-5 as its
        // floor.
        EXPECT_NEAR(sh[i], ss[i], 2e-3f * ss[i] + 5e-5f) << i;
    }
}

/// On aarch64 the NEON kernels give the bits of their lane emulation, arm by arm, on random data
/// that reaches the clamps (scales large enough for arguments beyond +-88 and +-10).
TEST(PerScaleTiers, NativeKernelsMatchTheirEmulationBitForBit) {
    // Bit identity needs real NEON kernels to compare against the emulation, so the test is
    // skipped without them.
    if (!native_vector_kernels_available()) GTEST_SKIP() << "no native NEON kernels on this processor";
    Rng rng;
    std::vector<float> gx(200), gy(200);
    for (int i = 0; i < 200; ++i) {
        gx[i] = static_cast<float>(i % 20) + 0.5f;
        gy[i] = static_cast<float>(i / 20) + 0.5f;
    }
    // The NeonFp16 arms are run only when the processor reports fp16.
    const bool fp16 = detected_features().fp16;
    // Runs f once natively and once emulated, always leaving the Native implementation selected
    // afterwards. It then compares bits. An ASSERT failure returns only from this lambda, so the
    // loops carry on with the next case.
    auto both = [&](auto&& f) {
        set_vector_impl_for_testing(VectorImpl::Native);
        auto a = f();
        set_vector_impl_for_testing(VectorImpl::Emulated);
        auto b = f();
        set_vector_impl_for_testing(VectorImpl::Native);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << i;
        }
    };
    // The largest scales push arguments past ±88 and ±10. For example, U8 codes at zero point 7
    // and scale 3 reach (255 − 7) × 3 = 744.
    for (const float scale : {0.05f, 0.9f, 3.0f}) {
        // The reg_max values sit below, at and above 4 and 16.
        for (const std::size_t reg_max : {1u, 3u, 4u, 12u, 16u, 17u}) {
            // The level is 10 rows × 20 columns = 200 anchors, matching the 200 centres built
            // above.
            const BoxGeometry g{10, 20, reg_max, 8.0f, gx, gy};
            const auto u8 = rng.ints<std::uint8_t>(200 * 4 * reg_max);
            const auto i16 = rng.ints<std::int16_t>(200 * 4 * reg_max);
            // Under the numbering used by run_box, arms 25 and 26 are NeonBase with U8 and I16
            // input, and arms 33 and 34 are NeonFp16 with the same inputs.
            for (int arm : {25, 26, 33, 34}) {  // U8 and I16 cover both widths and signs
                if (arm >= 32 && !fp16) continue;
                const auto a = static_cast<BoxLevelDispatch>(arm);
                // I16 codes reach ±32767, so their scale is cut a hundredfold: at 3.0 that still
                // gives about 983, beyond both clamps.
                const bool wide = (arm - 24) % 4 == 2;
                both([&] { return run_box(a, wide ? input_of(i16) : input_of(u8), 7, scale * (wide ? 0.01f : 1), g); });
            }
        }
        const BoxGeometry g{10, 20, 1, 8.0f, gx, gy};
        const auto l8 = rng.ints<std::int8_t>(800);
        // The Direct I8 arm needs 200 anchors × 4 sides = 800 codes, one per side, here with zero
        // point −3.
        both([&] { return run_box(BoxLevelDispatch::LtrbI8ToF32NeonBase, input_of(l8), -3, scale, g); });
        // 1003 scores is not a multiple of 4, 8 or 16, so every arm also runs its scalar tail.
        const auto s8 = rng.ints<std::uint8_t>(1003);
        const auto s16 = rng.ints<std::int16_t>(1003);
        for (int arm = 12; arm < 24; ++arm) {
            // Arms 16–19 are the fp16 score arms and are skipped when the processor lacks fp16.
            if (arm >= 16 && arm < 20 && !fp16) continue;
            const auto a = static_cast<DequantArm>(arm);
            const int type = (arm - 12) % 4;
            if (type == 0 || type == 3) continue;  // U8 and I16 cover both widths and signs
            both([&] {
                // Type 1 reads the U8 scores and type 2 the I16 scores, whose scale is again cut a
                // hundredfold; all use zero point 9 with the sigmoid applied.
                return run_scores(a, type == 1 ? input_of(s8) : input_of(s16), {scale * (type == 1 ? 1 : 0.01f), 9}, true);
            });
        }
    }
}

}  // namespace
}  // namespace velmora::decoder::per_scale
