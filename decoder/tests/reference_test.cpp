// Whole decodes against a numpy + torchvision reference over the same tensors.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>
#include <sstream>

#include "decode_util.hpp"
#include "test_util.hpp"

namespace velmora::decoder {
namespace {

using testing::make_tensor;
using testing::pointers;

std::string hex(float v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<std::uint32_t>(v));
    return buf;
}

/// A [1, 4 + classes + protos, n] output of clustered boxes and distinct class scores: multiples of
/// 2^-24 below 0.04, one in a hundred lifted by 0.5 above the threshold (all exact in f32).
std::vector<float> random_output(std::uint64_t classes, std::uint64_t protos, std::uint64_t n, unsigned seed) {
    // The seeded generator makes the same fixture come out on every run. The reference script
    // reads the written .npy files, so both sides see identical tensors either way.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const std::uint64_t rows = 4 + classes + protos;
    std::vector<float> v(rows * n);
    // A shuffled permutation of 0 to classes*n-1 gives every score a distinct base value. Ranking
    // and suppression order therefore never rest on how either side breaks ties.
    std::vector<std::uint32_t> rank(classes * n);
    for (std::uint32_t i = 0; i < rank.size(); ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    for (std::uint64_t a = 0; a < n; ++a) {
        // Data is stored row by row: row r, anchor a sits at r*n + a. The first two box rows fall
        // within [40, 600) and the next two within [10, 160).
        v[0 * n + a] = 40.0f + 560.0f * u(rng);
        v[1 * n + a] = 40.0f + 560.0f * u(rng);
        v[2 * n + a] = 10.0f + 150.0f * u(rng);
        v[3 * n + a] = 10.0f + 150.0f * u(rng);
        for (std::uint64_t c = 0; c < classes; ++c) {
            const float base = static_cast<float>(rank[a * classes + c]) * 0x1p-24f;
            // About one score in a hundred gets 0.5 added, which lifts it past the 0.25 threshold.
            // The rest stay far below the threshold and are filtered out.
            v[(4 + c) * n + a] = rng() % 100 == 0 ? base + 0.5f : base;
        }
        // Prototype coefficients are spread over [-0.5, 0.5).
        for (std::uint64_t p = 0; p < protos; ++p) v[(4 + classes + p) * n + a] = u(rng) - 0.5f;
    }
    return v;
}

// Formats one kept box as the route tag, label, score and four corners in hex, then p
// coefficients. Detection rows pass nullptr with p = 0, so coefs is never read for them.
std::string line(const char* route, const DetectBox& d, const float* coefs, std::uint64_t p) {
    std::ostringstream s;
    s << route << " " << d.label << " " << hex(d.score) << " " << hex(d.bbox.xmin) << " " << hex(d.bbox.ymin) << " "
      << hex(d.bbox.xmax) << " " << hex(d.bbox.ymax);
    for (std::uint64_t k = 0; k < p; ++k) s << " " << hex(coefs[k]);
    return s.str();
}

TEST(ReferenceDecode, DetectionAndSegmentationMatchNumpyAndTorchvisionBitForBit) {
    // 84 = 4 + 80 and 116 = 4 + 80 + 32 match the shapes in the JSON configurations below.
    const std::uint64_t n = 8400, classes = 80, protos = 32;
    testing::TempDir dir;
    const auto det = random_output(classes, 0, n, 11);
    const auto seg = random_output(classes, protos, n, 12);
    // A constant protos tensor; only the per-box coefficients vary.
    std::vector<float> proto_values(160 * 160 * protos, 0.25f);
    testing::write_npy<float>(dir.file("det.npy"), {1, 4 + classes, n}, det);
    testing::write_npy<float>(dir.file("seg.npy"), {1, 4 + classes + protos, n}, seg);
    testing::write_npy<float>(dir.file("protos.npy"), {1, 160, 160, protos}, proto_values);
    // The script receives the same confidence and IoU thresholds that configure sets below. Its
    // output is compared with ours as one whole text.
    const std::string reference = testing::run_command("/usr/bin/python3 tests/scripts/reference_decode.py " + dir.path +
                                                       " 0.25 0.7 300");

    // The session's settings: class-aware suppression, conf 0.25, IoU 0.7.
    auto configure = [](const std::string& text) {
        auto b = testing::json_builder(text);
        b.score_threshold = 0.25f;
        b.iou_threshold = 0.7f;
        b.nms_override = 2;
        // Equal to n, so no candidate is dropped before suppression.
        b.pre_nms_top_k = 8400;
        auto d = build_decoder(std::move(b));
        // EXPECT rather than ASSERT, because ASSERT needs a void function and this lambda returns
        // a Decoder.
        EXPECT_TRUE(d.has_value());
        return std::move(*d);
    };
    const Decoder det_decoder = configure(R"({"outputs":[{"type":"detection","shape":[1,84,8400]}]})");
    const Decoder seg_decoder = configure(
        R"({"outputs":[{"type":"detection","shape":[1,116,8400]},{"type":"protos","shape":[1,160,160,32]}]})");
    std::ostringstream ours;
    std::vector<DetectBox> out;
    std::vector<tensor::TensorDyn> det_tensors;
    det_tensors.push_back(make_tensor<float>({1, 84, n}, det));
    ASSERT_TRUE(det_decoder.decode_proto(pointers(det_tensors), out).has_value());
    for (const auto& d : out) ours << line("det", d, nullptr, 0) << "\n";
    const std::size_t det_count = out.size();
    std::vector<tensor::TensorDyn> seg_tensors;
    // The protos tensor is pushed before the detection tensor, the reverse of the order in the
    // outputs listing.
    seg_tensors.push_back(make_tensor<float>({1, 160, 160, protos}, proto_values));
    seg_tensors.push_back(make_tensor<float>({1, 116, n}, seg));
    auto proto = seg_decoder.decode_proto(pointers(seg_tensors), out);
    // The outer check is the call's success; the inner one is that prototype data came back.
    ASSERT_TRUE(proto.has_value() && proto->has_value());
    auto coefs = (*proto)->mask_coefficients.get<float>()->map_read();
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The coefficients hold one row of protos floats per kept box, in the same order as out,
        // so box i starts at i * protos.
        ours << line("seg", out[i], coefs->as_slice().data() + i * protos, protos) << "\n";
    }
    // Counts above 20 keep the comparison from passing trivially on empty or near-empty results.
    EXPECT_GT(det_count, 20u);
    EXPECT_GT(out.size(), 20u);
    EXPECT_EQ(ours.str(), reference);
}

}  // namespace
}  // namespace velmora::decoder
