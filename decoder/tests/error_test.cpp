/*
 * Pins the text and kind produced by every DecoderError constructor. For each case display() and
 * debug() must give the same string, and kind() must give the listed Kind. text() is then checked
 * on its own to give only the inner message. The strings follow a Rust-like debug form: a tuple
 * variant wraps its message in quotes, a struct variant lists its named fields in braces, and a
 * unit variant is its bare name.
 */
#include "velmora/decoder/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::decoder {
namespace {

TEST(DecoderError, DisplayIsTheDebugForm) {
    struct Case {
        DecoderError error;
        DecoderError::Kind kind;
        const char* display;
    };
    const std::vector<Case> cases = {
        {DecoderError::no_config(), DecoderError::Kind::NoConfig, "NoConfig"},
        {DecoderError::invalid_config("No outputs found in config"), DecoderError::Kind::InvalidConfig,
         R"(InvalidConfig("No outputs found in config"))"},
        {DecoderError::invalid_config("a \"q\" \\ b\nc\td\x01"), DecoderError::Kind::InvalidConfig,
         R"(InvalidConfig("a \"q\" \\ b\nc\td\u{1}"))"},
        {DecoderError::internal("per_scale mutex poisoned: x"), DecoderError::Kind::Internal,
         R"(Internal("per_scale mutex poisoned: x"))"},
        {DecoderError::not_supported("n"), DecoderError::Kind::NotSupported, R"(NotSupported("n"))"},
        {DecoderError::invalid_shape("End-to-end detection output requires at least 6 rows, got 5"),
         DecoderError::Kind::InvalidShape,
         R"(InvalidShape("End-to-end detection output requires at least 6 rows, got 5"))"},
        {DecoderError::json(JsonError{"missing field `shape`"}), DecoderError::Kind::Json,
         R"(Json("missing field `shape`"))"},
        {DecoderError::yaml(YamlError{"EOF while parsing a value"}), DecoderError::Kind::Yaml,
         R"(Yaml("EOF while parsing a value"))"},
        {DecoderError::ndarray_shape(ShapeErrorKind::IncompatibleShape), DecoderError::Kind::NDArrayShape,
         "NDArrayShape(IncompatibleShape)"},
        {DecoderError::dtype_mismatch(tensor::ElementType::F32, tensor::ElementType::U8, "scores", 1),
         DecoderError::Kind::DtypeMismatch,
         R"(DtypeMismatch { expected: F32, actual: U8, role: "scores", level: 1 })"},
        {DecoderError::quant_missing(tensor::ElementType::I8, "boxes", 2), DecoderError::Kind::QuantMissing,
         R"(QuantMissing { dtype: I8, role: "boxes", level: 2 })"},
        {DecoderError::quant_missing(tensor::ElementType::F64, "mask_coefs", 0),
         DecoderError::Kind::QuantMissing, R"(QuantMissing { dtype: F64, role: "mask_coefs", level: 0 })"},
        {DecoderError::kernel_dispatch_unreachable("arm i8/f32"),
         DecoderError::Kind::KernelDispatchUnreachable, R"(KernelDispatchUnreachable("arm i8/f32"))"},
        {DecoderError::forced_kernel_unavailable("neon_fp16", "fp16"),
         DecoderError::Kind::ForcedKernelUnavailable,
         R"(ForcedKernelUnavailable { tier: "neon_fp16", missing_feature: "fp16" })"},
        {DecoderError::boxes_child_missing_quant_dtype(), DecoderError::Kind::InvalidConfig,
         R"(InvalidConfig("per-scale boxes child missing quantization dtype"))"},
        {DecoderError::scores_child_missing_quant_dtype(), DecoderError::Kind::InvalidConfig,
         R"(InvalidConfig("per-scale scores child missing quantization dtype"))"},
        {DecoderError::mask_coefs_child_missing_quant_dtype(), DecoderError::Kind::InvalidConfig,
         R"(InvalidConfig("per-scale mask_coefs child missing quantization dtype"))"},
        {DecoderError::protos_missing_quant_dtype(), DecoderError::Kind::InvalidConfig,
         R"(InvalidConfig("per-scale protos missing quantization dtype"))"},
        {DecoderError::tensor_map_failed("boxes", 2, "no memory"), DecoderError::Kind::Internal,
         R"(Internal("tensor map failed for boxes (level 2): no memory"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.display);
        EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    }
    // text() drops the variant wrapper and quotes and gives the raw message. A variant without a
    // message, such as NoConfig, gives an empty string.
    EXPECT_EQ(DecoderError::invalid_config("x").text(), "x");
    EXPECT_EQ(DecoderError::json(JsonError{"m"}).text(), "m");
    EXPECT_EQ(DecoderError::no_config().text(), "");
}

}  // namespace
}  // namespace velmora::decoder
