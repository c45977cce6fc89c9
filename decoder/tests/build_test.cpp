// Building decoders from configurations, with the engine's output shapes decoded once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_util.hpp"
#include "test_util.hpp"

namespace velmora::decoder {
namespace {

using testing::json_builder;
using testing::make_tensor;
using testing::outcome;
using testing::pointers;

// Record snippets of the legacy list.
const std::string kDet =
    R"({"type":"detection","shape":[1,84,8400],"dshape":[["batch",1],["num_features",84],["num_boxes",8400]]})";
// The 116 features are 4 box rows, 80 class rows and 32 mask coefficients, matching the 32
// channels of kProtos.
const std::string kDetSeg = R"({"type":"detection","shape":[1,116,8400]})";
// Channels last: the 32 prototype channels are on the final axis.
const std::string kProtos = R"({"type":"protos","shape":[1,160,160,32]})";
const std::string kBoxes = R"({"type":"boxes","shape":[1,4,8400]})";
const std::string kScores = R"({"type":"scores","shape":[1,80,8400]})";
const std::string kMask = R"({"type":"mask_coefficients","shape":[1,32,8400]})";
// Three anchor pairs, so a Quillon level of 255 channels splits into 3 times 85 values, 80 of them
// classes.
const std::string kAnchors = R"("anchors":[[10,13],[16,30],[33,23]])";

// Wraps comma-joined output records in a legacy document; extra is spliced in after the list for
// top-level keys such as the decoder version.
std::string legacy(const std::string& outputs, const std::string& extra = "") {
    return R"({"outputs":[)" + outputs + "]" + extra + "}";
}
// Builds a Quillon detection level that carries the shared anchors and the given shape.
std::string quillon_level(const std::string& shape) {
    return R"({"type":"detection","decoder":"quillon",)" + kAnchors + R"(,"shape":)" + shape + "}";
}
// Builds the display form of an expected error, so that cases can be compared as plain strings.
std::string ic(const std::string& text) { return "InvalidConfig(\"" + text + "\")"; }
std::string ns(const std::string& text) { return "NotSupported(\"" + text + "\")"; }

// One build case: the configuration plus either the model type it resolves to or the error it
// fails with.
struct Case {
    // Streamed with each failing expectation to identify the case.
    const char* label;
    std::string config;
    /// The engine's output shapes (f32), decoded once when the build succeeds.
    std::vector<tensor::Shape> engine;
    /// The model type's name, or the build error's display form.
    std::string expected;
};

// Every configuration is built. A failed build must match its message, and a successful one must
// name its model type and then decode tensors of the engine shapes.
TEST(BuildDecoder, ConfigurationsResolveToTheirModelTypeOrFailWithTheirMessage) {
    // Spliced in as a top-level key to select the end-to-end decoders.
    const std::string e2e = R"(,"decoder_version":"yolo26")";
    // Successful cases come first, then failing ones. Several engine lists are in a different
    // order from the configuration, so these cases check that decoding succeeds whatever order the
    // engine lists outputs in. Boundary cases: 15 Quillon channels with 3 anchors equal 3 times 5
    // and fail, 80 segmentation channels with 80 classes fail while 81 pass, and 36 features with
    // 32 protos leave no class row.
    const std::vector<Case> cases = {
        {"flat detection with dshape", legacy(kDet), {{1, 84, 8400}}, "YoloDet"},
        {"flat detection without dshape", legacy(R"({"type":"detection","shape":[1,84,8400]})"), {{1, 84, 8400}},
         "YoloDet"},
        {"flat detection stored anchors first",
         legacy(R"({"type":"detection","shape":[1,8400,84],"dshape":[["batch",1],["num_boxes",8400],["num_features",84]]})",
                R"(,"decoder_version":"yolov8")"),
         {{1, 8400, 84}}, "YoloDet"},
        {"the later of two detections is used",
         legacy(kDet + R"(,{"type":"detection","shape":[1,85,8400]})"), {{1, 85, 8400}}, "YoloDet"},
        {"segmentation, protos channels last", legacy(kDetSeg + "," + kProtos), {{1, 116, 8400}, {1, 160, 160, 32}},
         "YoloSegDet"},
        {"segmentation, protos channels first without dshape",
         legacy(kDetSeg + R"(,{"type":"protos","shape":[1,32,160,160]})"), {{1, 32, 160, 160}, {1, 116, 8400}},
         "YoloSegDet"},
        {"split boxes and scores, engine order reversed", legacy(kBoxes + "," + kScores), {{1, 80, 8400}, {1, 4, 8400}},
         "YoloSplitDet"},
        {"split segmentation", legacy(kBoxes + "," + kScores + "," + kMask + "," + kProtos),
         {{1, 4, 8400}, {1, 80, 8400}, {1, 32, 8400}, {1, 160, 160, 32}}, "YoloSplitSegDet"},
        {"two-way segmentation", legacy(kDet + "," + kMask + "," + kProtos),
         {{1, 84, 8400}, {1, 32, 8400}, {1, 160, 160, 32}}, "YoloSegDet2Way"},
        {"end-to-end by version", legacy(R"({"type":"detection","shape":[1,300,6]})", e2e), {{1, 300, 6}},
         "YoloEndToEndDet"},
        {"end-to-end: an axis of 6 anywhere", legacy(R"({"type":"detection","shape":[6,300,7]})", e2e), {{6, 300, 7}},
         "YoloEndToEndDet"},
        {"end-to-end by dshape order",
         legacy(R"({"type":"detection","shape":[1,300,6],"dshape":[["batch",1],["num_boxes",300],["num_features",6]]})"),
         {{1, 300, 6}}, "YoloEndToEndDet"},
        {"end-to-end segmentation", legacy(R"({"type":"detection","shape":[1,300,38]},)" + kProtos, e2e),
         {{1, 300, 38}, {1, 160, 160, 32}}, "YoloEndToEndSegDet"},
        {"split end-to-end",
         legacy(R"({"type":"boxes","shape":[1,300,4]},{"type":"scores","shape":[1,300,1]},{"type":"classes","shape":[1,300,1]})",
                e2e),
         {{1, 300, 4}, {1, 300, 1}, {1, 300, 1}}, "YoloSplitEndToEndDet"},
        {"split end-to-end segmentation",
         legacy(R"({"type":"boxes","shape":[1,300,4]},{"type":"scores","shape":[1,300,1]},{"type":"classes","shape":[1,300,1]},)"
                R"({"type":"mask_coefficients","shape":[1,300,32]},)" + kProtos, e2e),
         {{1, 300, 4}, {1, 300, 1}, {1, 300, 1}, {1, 300, 32}, {1, 160, 160, 32}}, "YoloSplitEndToEndSegDet"},
        {"quillon levels", legacy(quillon_level("[1,80,80,255]") + "," + quillon_level("[1,40,40,255]")),
         {{1, 40, 40, 255}, {1, 80, 80, 255}}, "QuillonSplitDet"},
        {"quillon levels of equal shape", legacy(quillon_level("[1,20,20,255]") + "," + quillon_level("[1,20,20,255]")),
         {{1, 20, 20, 255}, {1, 20, 20, 255}}, "QuillonSplitDet"},
        {"quillon masks output ignored", legacy(R"({"type":"masks","decoder":"quillon","shape":[1,2]},)" +
                                                quillon_level("[1,20,20,255]")),
         {{1, 20, 20, 255}}, "QuillonSplitDet"},
        {"quillon boxes and scores",
         legacy(R"({"type":"boxes","decoder":"quillon","shape":[1,8400,1,4]},{"type":"scores","decoder":"quillon","shape":[1,8400,80]})"),
         {{1, 8400, 80}, {1, 8400, 1, 4}}, "QuillonDet"},
        {"quillon boxes, scores and segmentation",
         legacy(R"({"type":"boxes","decoder":"quillon","shape":[1,8400,1,4]},{"type":"scores","decoder":"quillon","shape":[1,8400,80]},)"
                R"({"type":"segmentation","decoder":"quillon","shape":[1,160,160,81]})"),
         {{1, 8400, 1, 4}, {1, 8400, 80}, {1, 160, 160, 81}}, "QuillonDetSegmentation"},
        {"quillon segmentation alone", legacy(R"({"type":"segmentation","decoder":"quillon","shape":[1,160,160,81]})"),
         {{1, 160, 160, 81}}, "QuillonSegmentation"},
        {"schema 2, scores split into two children",
         R"({"schema_version":2,"outputs":[{"type":"boxes","shape":[1,4,8400],"encoding":"direct"},)"
         R"({"type":"scores","shape":[1,80,8400],"dshape":[["batch",1],["num_classes",80],["num_boxes",8400]],)"
         R"("outputs":[{"name":"s0","shape":[1,40,8400],"dtype":"float32"},{"name":"s1","shape":[1,40,8400],"dtype":"float32"}]}]})",
         {{1, 40, 8400}, {1, 4, 8400}, {1, 40, 8400}}, "YoloSplitDet"},

        {"no outputs", legacy(""), {}, ic("No outputs found in config")},
        {"both families", legacy(kDet + "," + quillon_level("[1,20,20,255]")), {},
         ic("Both Quillon and Yolo outputs found in config")},
        {"mask with the yolo decoder", legacy(kDet + R"(,{"type":"masks","shape":[1,2]})"), {},
         ic("Invalid Mask output with Yolo decoder")},
        {"protos alone", legacy(kProtos), {}, ic("Invalid Yolo model outputs")},
        {"end-to-end boxes alone", legacy(kBoxes, e2e), {}, ic("Invalid Yolo end-to-end model outputs")},
        {"end-to-end with 7 features", legacy(R"({"type":"detection","shape":[1,300,7]})", e2e), {},
         ic("Yolo26 Detection must have 6 features")},
        {"segmentation without a class row", legacy(R"({"type":"detection","shape":[1,36,8400]},)" + kProtos), {},
         ic("Invalid shape: Yolo num_features 36 must be greater than 36")},
        {"split anchors differ", legacy(kBoxes + R"(,{"type":"scores","shape":[1,80,8000]})"), {},
         ic("Yolo Split Detection Boxes num 8400 incompatible with Scores num 8000")},
        {"box_coords of 3",
         legacy(R"({"type":"boxes","shape":[1,3,8400],"dshape":[["batch",1],["box_coords",3],["num_boxes",8400]]},)" +
                kScores),
         {}, ic("boxes output: `box_coords` axis must have size 4, got 3")},
        {"quillon channels not a multiple of the anchors", legacy(quillon_level("[1,20,20,256]")), {},
         ic("Invalid Quillon Split Detection shape: anchors_x_features 256 not a multiple of number of anchors 3")},
        {"quillon channels too few", legacy(quillon_level("[1,20,20,15]")), {},
         ic("Invalid Quillon Split Detection shape: anchors_x_features 15 not greater than number of anchors * 5 = 15")},
        {"quillon level without anchors", legacy(R"({"type":"detection","decoder":"quillon","shape":[1,20,20,255]})"), {},
         ic("Quillon Split Detection missing anchors")},
        {"quillon protos", legacy(quillon_level("[1,20,20,255]") + R"(,{"type":"protos","decoder":"quillon","shape":[1,2,2,2]})"),
         {}, ic("Quillon should not have protos")},
        {"quillon segmentation without background",
         legacy(R"({"type":"boxes","decoder":"quillon","shape":[1,8400,1,4]},{"type":"scores","decoder":"quillon","shape":[1,8400,80]},)"
                R"({"type":"segmentation","decoder":"quillon","shape":[1,160,160,80]})"),
         {}, ic("Quillon Segmentation channels 80 incompatible with number of classes 80")},
        {"split end-to-end scores of two classes",
         legacy(R"({"type":"boxes","shape":[1,300,4]},{"type":"scores","shape":[2,300,2]},{"type":"classes","shape":[1,300,1]})",
                e2e),
         {}, ic("Split end-to-end scores must be [batch, N, 1], got [2, 300, 2]")},
        {"dshape shorter than the shape",
         legacy(R"({"type":"scores","shape":[1,80,80,84],"dshape":[["batch",1],["height",80],["width",80]]},)" + kBoxes), {},
         ic("scores output: dshape has 3 entries but shape has 4 entries — shape and dshape must describe the same axes "
            "in the same order")},
        {"dshape size against the shape",
         legacy(R"({"type":"scores","shape":[1,80,80,84],"dshape":[["batch",1],["height",80],["width",80],["num_classes",80]]})"),
         {},
         ic("scores output: dshape[3] = (num_classes, 80) does not match shape[3] = 84 — declare shape and dshape in the "
            "same physical order (outermost axis first)")},
        {"padding of 2",
         legacy(R"({"type":"boxes","decoder":"quillon","shape":[1,8400,2,4],"dshape":[["batch",1],["num_boxes",8400],["padding",2],["box_coords",4]]})"),
         {}, ic("boxes output: `padding` axis must have size 1, got 2")},
        {"repeated axis",
         legacy(R"({"type":"protos","shape":[1,8,8,8],"dshape":[["batch",1],["height",8],["width",8],["height",8]]})"), {},
         ic("protos output: dshape axis `height` appears at both index 1 and 3")},
        {"objectness has no legacy form", R"({"schema_version":2,"outputs":[{"type":"objectness","shape":[1,1,8400]}]})",
         {}, ns("logical type Objectness has no legacy v1 equivalent; use the native v2 decoder path")},
        {"per-channel quantization",
         R"({"schema_version":2,"outputs":[{"name":"d","type":"detection","shape":[1,84,8400],"quantization":{"scale":[0.1,0.2],"axis":1}}]})",
         {}, ns("logical `d` uses per-channel quantization (axis Some(1), 2 scales); the v1 decoder only supports "
                "per-tensor quantization")},
        {"schema version out of range", R"({"schema_version":2,"outputs":[]})", {}, ic("No outputs found in config")},
        {"channel split without a channel axis",
         R"({"schema_version":2,"outputs":[{"name":"sc","type":"scores","shape":[1,80,8400],)"
         R"("outputs":[{"name":"a","shape":[1,40,8400],"dtype":"float32"},{"name":"b","shape":[1,40,8400],"dtype":"float32"}]}]})",
         {}, ic("logical `sc` has channel-sub-split children; `dshape` must name a channel axis (box_coords, num_features, "
                "num_classes, num_protos)")},
        {"boxes and scores split per scale, channels first without a dshape",
         R"({"schema_version":2,"outputs":[{"type":"boxes","shape":[1,64,8400],"outputs":[{"name":"b0","shape":[1,64,80,80],"stride":8,"dtype":"float32"}]},)"
         R"({"type":"scores","shape":[1,80,8400],"outputs":[{"name":"s0","shape":[1,80,80,80],"stride":8,"dtype":"float32"}]}]})",
         {}, ic("scores child of stride 8 has shape [1, 80, 80, 80] (512000 values) but its level needs h*w*c = "
                "64*80*80")},
        {"an integer output with an empty scale list",
         R"({"schema_version":2,"outputs":[{"name":"d","type":"detection","shape":[1,84,8400],"dtype":"int8","quantization":{"scale":[]}}]})",
         {}, ic("output `d` is quantized but its quantization `scale` list is empty; give one scale")},
        {"a float output with an empty scale list builds",
         R"({"schema_version":2,"outputs":[{"name":"d","type":"detection","shape":[1,84,8400],"dtype":"float32","quantization":{"scale":[]}}]})",
         {{1, 84, 8400}}, "YoloDet"},
        {"boxes without dshape whose axis 1 is not 4", legacy(R"({"type":"boxes","shape":[1,5,8400]},)" + kScores), {},
         ic("Boxes shape [1, 5, 8400] has no dshape and axis 1 is not 4 box coordinates; declare a dshape naming "
            "box_coords")},
        {"quillon boxes without dshape whose last axis is not 4",
         legacy(R"({"type":"boxes","decoder":"quillon","shape":[1,8400,1,3]},{"type":"scores","decoder":"quillon","shape":[1,8400,80]})"),
         {}, ic("Quillon Boxes shape [1, 8400, 1, 3] has no dshape and its last axis is not 4 box coordinates; declare "
                "a dshape naming box_coords")},
        {"zero-sized axis",
         legacy(R"({"type":"boxes","shape":[1,0,4]},{"type":"scores","shape":[1,0,1]},{"type":"classes","shape":[1,0,1]})", e2e),
         {}, ic("boxes output shape [1, 0, 4] has a zero-sized axis")},
        {"element count beyond addressing", legacy(R"({"type":"detection","shape":[1,84,1152921504606846976]})"), {},
         ic("detection output shape [1, 84, 1152921504606846976] has more elements than can be addressed")},
        {"invalid JSON text", "{", {}, "Json"},
    };
    // Each case is judged on its own, and the continue after a failed build keeps one case from
    // hiding the rest.
    for (const Case& c : cases) {
        auto decoder = build_decoder(json_builder(c.config));
        if (!decoder) {
            const std::string got = decoder.error().display();
            // Invalid JSON is checked by error kind only, so the parser's message text is not
            // pinned.
            if (c.expected == "Json") {
                EXPECT_EQ(decoder.error().kind(), DecoderError::Kind::Json) << c.label;
            } else {
                EXPECT_EQ(got, c.expected) << c.label;
            }
            continue;
        }
        EXPECT_EQ(debug_name(decoder->model_type.kind), c.expected) << c.label;
        std::vector<tensor::TensorDyn> tensors;
        for (const auto& shape : c.engine) tensors.push_back(make_tensor<float>(shape));
        // out starts with three entries; only whether decode_proto succeeds is checked, not the
        // boxes it writes.
        std::vector<DetectBox> out(3);
        auto decoded = decoder->decode_proto(pointers(tensors), out);
        EXPECT_TRUE(decoded.has_value()) << c.label << ": " << outcome(decoded);
    }
}

TEST(BuildDecoder, SettingsAndSuppressionMode) {
    // A builder with no configuration fails with the no-config error.
    EXPECT_EQ(build_decoder(DecoderBuilder{}).error(), DecoderError::no_config());
    struct ModeCase {
        std::string nms;
        // 0 leaves the configured mode in place; any other value replaces it, even a code outside
        // 1 and 2, as the 255 case shows.
        std::uint8_t override_code;
        std::uint8_t expected;
    };
    const std::string outputs = R"("outputs":[{"type":"detection","shape":[1,84,8400]}])";
    // An absent nms resolves to code 1 and class_aware to 2; an override of 2 wins over
    // class_agnostic in the document.
    for (const ModeCase& m : std::vector<ModeCase>{{"", 0, 1}, {R"(,"nms":"class_aware")", 0, 2},
                                                   {R"(,"nms":"class_agnostic")", 0, 1}, {R"(,"nms":"class_agnostic")", 2, 2},
                                                   {"", 255, 255}}) {
        auto b = json_builder(R"({"schema_version":2,)" + outputs + m.nms + "}");
        b.nms_override = m.override_code;
        auto d = build_decoder(std::move(b));
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->nms, m.expected) << m.nms << " override " << int(m.override_code);
    }
    // A legacy list handed over as such: auto and absent both suppress across classes.
    for (const auto& [nms, expected] : std::vector<std::pair<std::optional<Nms>, std::uint8_t>>{
             {std::nullopt, 1}, {Nms::Auto, 1}, {Nms::ClassAware, 2}}) {
        configs::ConfigOutputs list;
        configs::Detection det;
        det.shape = {1, 84, 8400};
        list.outputs.emplace_back(det);
        list.nms = nms;
        DecoderBuilder b;
        // Here the configuration is given as an already-built list rather than as JSON text.
        b.config = ConfigSource{list};
        auto d = build_decoder(std::move(b));
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->nms, expected);
    }
    // The builder's input size wins over the document's; the first detection or boxes entry decides
    // whether boxes are normalised.
    const std::string doc =
        R"({"schema_version":2,"input":{"shape":[1,640,640,3],"dshape":[["batch",1],["height",640],["width",640],["num_features",3]]},)"
        R"("outputs":[{"type":"detection","shape":[1,84,8400],"normalized":true},{"type":"boxes","shape":[1,4,8400],"normalized":false}]})";
    // Without overrides, the input size comes from the document's input shape and dshape, 640 by
    // 640.
    auto from_doc = build_decoder(json_builder(doc));
    ASSERT_TRUE(from_doc.has_value());
    EXPECT_EQ(from_doc->input_size, (InputSize{640, 640}));
    EXPECT_EQ(from_doc->normalized, true);
    auto b = json_builder(doc);
    // Builder fields set before building override the document: input size, max_det and score
    // threshold.
    b.input_size = InputSize{1280, 736};
    b.max_det = 7;
    b.score_threshold = 0.25f;
    auto overridden = build_decoder(std::move(b));
    ASSERT_TRUE(overridden.has_value());
    EXPECT_EQ(overridden->input_size, (InputSize{1280, 736}));
    EXPECT_EQ(overridden->max_det, 7u);
    EXPECT_EQ(overridden->score_threshold, 0.25f);
}

}  // namespace
}  // namespace velmora::decoder
