// The sample data set of examples/make-sample, made on the fly and run for real: the ONNX Runtime
// engine, the decoder built from the model's own metadata, letterboxing by the image library and
// the COCO evaluation of the metrics library over the ground-truth table.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/codec/codec.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/metrics/dataset/loader.hpp"
#include "velmora/tensor/tensor_dyn.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

// ONNX Runtime keeps a few bytes of its process-wide environment until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace {

namespace fs = std::filesystem;
using velmora::columnar::Column;
using velmora::columnar::DataType;
using velmora::columnar::Table;
using velmora::columnar::TypeId;
using velmora::tensor::ElementType;
using velmora::tensor::PixelFormat;
using velmora::tensor::TensorDyn;

// The side of the square model input in pixels: `run` checks the model's input shape against it,
// and the letterbox arithmetic scales each picture to fit inside it.
constexpr std::uint64_t kInput = 640;

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and the shell passes it through as one word.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// A scratch directory removed with its files at the end.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in the writable buffer with a unique suffix and creates
    // that directory.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "velmora_sample_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Runs make-sample into `dir`; the exit status and what it printed.
int make_sample(const fs::path& dir, int seed, std::string* output = nullptr) {
    // 2>&1 sends the script's stderr into the pipe as well, so its error messages reach `output`.
    const std::string cmd = "/usr/bin/python3 " + shell_quote(VELMORA_MAKE_SAMPLE) + " --output " +
                            shell_quote(dir.string()) + " --seed " + std::to_string(seed) + " --table-tool " +
                            shell_quote(VELMORA_SAMPLE_TABLE) + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) text += buf;
    // pclose returns the wait status of the shell, so 0 means the script exited with 0; -1 is
    // returned above when the pipe cannot be opened.
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return status;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// directory_iterator gives no particular order; sorting makes the picture order the same on every
// run and lets two sample directories be compared file by file.
std::vector<fs::path> image_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "images")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

/// One detection in picture fractions, as the predictions table holds it.
struct Found {
    std::string name;
    std::uint64_t label = 0;
    float score = 0;
    // Corners: (x0, y0) top left and (x1, y1) bottom right, each a fraction of the picture's width
    // or height.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A decoded picture's file stem and its pixel size, used to undo the letterbox and to fill the
// size column.
struct Picture {
    std::string name;
    std::uint32_t width = 0, height = 0;
};

// A ground-truth object, with its centre/size box turned into corners by read_truth.
struct Truth {
    std::string name;
    std::uint64_t label = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Intersection over union of two corner boxes. Example: (0,0,1,1) and (0.5,0,1.5,1) give iw 0.5,
// ih 1, inter 0.5, uni 1 + 1 - 0.5 = 1.5, so 1/3. A zero or negative union gives 0 rather than a
// division.
double iou(double ax0, double ay0, double ax1, double ay1, double bx0, double by0, double bx1, double by1) {
    const double iw = std::max(0.0, std::min(ax1, bx1) - std::max(ax0, bx0));
    const double ih = std::max(0.0, std::min(ay1, by1) - std::max(ay0, by0));
    const double inter = iw * ih;
    const double uni = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

/// Runs the sample's model over its pictures the way a profiling run does: decode, letterbox into
/// the 640x640 planar RGB f32 input with grey 114, infer, decode the output with the thresholds,
/// and bring the boxes from the model input back to picture fractions.
class SampleRunner {
public:
    explicit SampleRunner(const fs::path& dir) : dir_(dir) {}

    ::testing::AssertionResult run(float conf, float iou_threshold, std::vector<Found>& found,
                                   std::vector<Picture>& pictures) {
        auto engine = velmora::vision_pipeline::inference::create_backend(dir_ / "model.onnx", "", "cpu", 1, 1, false);
        if (!engine) return ::testing::AssertionFailure() << engine.error().format_chain();
        const auto& info = (*engine)->info();
        // The decoder below is configured from this metadata text, so a model without it cannot be
        // run.
        if (!info.metadata) return ::testing::AssertionFailure() << "model without metadata";
        // The labels must come from the model itself; the evaluation tests compare them with the
        // ground-truth categories.
        if (info.labels != std::vector<std::string>{"red", "green", "blue"}) {
            return ::testing::AssertionFailure() << "labels not read from the model";
        }
        const auto in_shape = (*engine)->input_shape(0);
        if (std::vector<std::uint64_t>(in_shape.begin(), in_shape.end()) !=
            std::vector<std::uint64_t>{1, 3, kInput, kInput}) {
            return ::testing::AssertionFailure() << "unexpected input shape";
        }
        // The thresholds come from the caller; the other limits are the same for every run.
        velmora::decoder::DecoderBuilder builder;
        builder.config = velmora::decoder::ConfigSource{velmora::decoder::ConfigSource::JsonText{*info.metadata}};
        builder.input_size = velmora::decoder::InputSize{kInput, kInput};
        builder.score_threshold = conf;
        builder.iou_threshold = iou_threshold;
        builder.pre_nms_top_k = 8400;
        builder.max_det = 300;
        builder.multi_label = true;
        auto decoder = velmora::decoder::build_decoder(std::move(builder));
        if (!decoder) return ::testing::AssertionFailure() << decoder.error().display();

        velmora::image::ImageProcessorConfig config;
        config.backend = velmora::image::ComputeBackend::Cpu;
        auto processor = velmora::image::ImageProcessor::create(config);
        if (!processor) return ::testing::AssertionFailure() << processor.error().display();
        auto input = TensorDyn::image(kInput, kInput, PixelFormat::PlanarRgb, ElementType::F32);
        // One flat byte buffer of 3*1280*1280 bytes is reused as the decode target for every
        // picture.
        auto decoded = TensorDyn::create({3 * 1280 * 1280}, ElementType::U8);
        if (!input || !decoded) return ::testing::AssertionFailure() << "cannot allocate images";
        const auto out_shape = (*engine)->output_shape(0);
        // A float tensor shaped like the engine's first output, in plain memory, wrapped below as
        // the TensorDyn the decoder reads.
        auto output = velmora::tensor::Tensor<float>::create(
            velmora::tensor::Shape(out_shape.begin(), out_shape.end()), velmora::tensor::TensorMemory::Mem);
        if (!output) return ::testing::AssertionFailure() << "cannot allocate the output";
        TensorDyn output_dyn(std::move(*output));
        velmora::codec::ImageDecoder codec;

        for (const auto& path : image_files(dir_)) {
            const auto bytes = read_bytes(path);
            auto image = codec.decode_image(bytes, *decoded);
            if (!image) return ::testing::AssertionFailure() << path << ": " << image.error().display();
            const auto w = static_cast<std::uint32_t>(image->width);
            const auto h = static_cast<std::uint32_t>(image->height);
            pictures.push_back({path.stem().string(), w, h});
            // Scales the decoded picture into the planar float input; the Crop carries the fill
            // colour for the letterbox bars.
            auto converted = processor->convert(*decoded, *input, velmora::image::Rotation::None,
                                                velmora::image::Flip::None,
                                                velmora::image::Crop{{}, velmora::image::Rgba8{114, 114, 114, 255}});
            if (!converted) return ::testing::AssertionFailure() << path << ": " << converted.error().display();
            {
                // The block limits both mappings to the copy. The check compares bytes: the input
                // holds 3*640*640 = 1,228,800 floats, so the slot must hold 4,915,200 bytes.
                auto src = input->get<float>()->map_read();
                auto dst = (*engine)->slot_input(0, 0).map_mut();
                if (!src || !dst) return ::testing::AssertionFailure() << "cannot map the input";
                const auto from = src->as_slice();
                auto to = dst->as_mut_slice();
                if (to.size() != from.size() * sizeof(float)) return ::testing::AssertionFailure() << "input size";
                std::memcpy(to.data(), from.data(), to.size());
            }
            if (auto phases = (*engine)->invoke(); !phases) {
                return ::testing::AssertionFailure() << phases.error().format_chain();
            }
            {
                // Copies the engine's output into the decoder's tensor; the byte count is taken
                // from the source mapping.
                auto src = (*engine)->slot_output(0, 0).map_read();
                auto dst = output_dyn.get<float>()->map_write();
                if (!src || !dst) return ::testing::AssertionFailure() << "cannot map the output";
                std::memcpy(dst->as_mut_slice().data(), src->as_slice().data(), src->as_slice().size());
            }
            std::vector<velmora::decoder::DetectBox> boxes;
            const TensorDyn* outputs[] = {&output_dyn};
            // Fills `boxes` with scored, labelled boxes whose coordinates are fractions of the
            // model input.
            if (auto r = decoder->decode_proto(outputs, boxes); !r) {
                return ::testing::AssertionFailure() << r.error().display();
            }
            // The letterbox content rectangle, in model-input fractions, as the pipeline works it out.
            const float scale = std::min(static_cast<float>(kInput) / static_cast<float>(w),
                                         static_cast<float>(kInput) / static_cast<float>(h));
            const auto new_w = static_cast<std::uint64_t>(std::round(scale * static_cast<float>(w)));
            const auto new_h = static_cast<std::uint64_t>(std::round(scale * static_cast<float>(h)));
            const double left = static_cast<double>((kInput - new_w) / 2) / kInput;
            const double top = static_cast<double>((kInput - new_h) / 2) / kInput;
            const double sx = static_cast<double>(kInput) / static_cast<double>(new_w);
            const double sy = static_cast<double>(kInput) / static_cast<double>(new_h);
            // Removes the top/left padding offset and stretches by sx, sy to get picture
            // fractions.
            for (const auto& b : boxes) {
                // Boxes reaching into the grey bars would map outside the picture, so coordinates
                // are clamped to [0, 1].
                auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
                found.push_back({path.stem().string(), b.label, b.score, clamp((b.bbox.xmin - left) * sx),
                                 clamp((b.bbox.ymin - top) * sy), clamp((b.bbox.xmax - left) * sx),
                                 clamp((b.bbox.ymax - top) * sy)});
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    fs::path dir_;
};

/// The predictions in the evaluation layout: one row per detection, and one without a box for a
/// picture with none.
Table predictions_table(const std::vector<Found>& found, const std::vector<Picture>& pictures) {
    // Same layout as the ground truth plus a box2d_score column; the box is stored as cx, cy, w,
    // h.
    Column name = Column::make("name", TypeId::String);
    Column label_index = Column::make("label_index", TypeId::UInt64);
    Column box2d = Column::make("box2d", DataType::fixed_size_list(TypeId::Float32, 4));
    Column score = Column::make("box2d_score", TypeId::Float32);
    Column size = Column::make("size", DataType::fixed_size_list(TypeId::UInt32, 2));
    // Rows are grouped by picture in the order of `pictures`; a detection whose name matches no
    // picture gets no row.
    for (const auto& p : pictures) {
        bool any = false;
        // Appends one row for picture p. A null `f` gives a row whose label, box and score are
        // null, but whose name and size are filled in.
        auto row = [&](const Found* f) {
            name.append_bytes(p.name);
            size.children[0].append(p.width);
            size.children[0].append(p.height);
            size.append_nested();
            if (!f) {
                label_index.append_null();
                box2d.append_null();
                score.append_null();
                return;
            }
            label_index.append(f->label);
            // Corners to centre and size, for example x0 0.2 and x1 0.6 give cx 0.4 and w 0.4.
            for (double v : {(f->x0 + f->x1) / 2, (f->y0 + f->y1) / 2, f->x1 - f->x0, f->y1 - f->y0}) {
                box2d.children[0].append(static_cast<float>(v));
            }
            box2d.append_nested();
            score.append(f->score);
        };
        for (const auto& f : found) {
            if (f.name != p.name) continue;
            any = true;
            row(&f);
        }
        if (!any) row(nullptr);
    }
    // The column order here is the one handed to the evaluation loader.
    return *Table::create({std::move(name), std::move(label_index), std::move(box2d), std::move(score), std::move(size)});
}

// Rows with a null box are skipped, so the row of a picture without objects gives no Truth. The
// stored cx, cy, w, h become corners.
std::vector<Truth> read_truth(const Table& table) {
    std::vector<Truth> out;
    const auto names = velmora::metrics::read_text_column(table, "name");
    const auto labels = velmora::metrics::read_u64_column(table, "label_index");
    const auto boxes = velmora::metrics::read_fixed_list_column(table, "box2d", 4);
    // A missing column records a test failure here and the function returns an empty list.
    EXPECT_TRUE(names && labels && boxes);
    if (!names || !labels || !boxes) return out;
    for (std::size_t i = 0; i < names->size(); ++i) {
        if (!(*boxes)[i]) continue;
        const auto& b = *(*boxes)[i];
        out.push_back({*(*names)[i], *(*labels)[i], b[0] - b[2] / 2, b[1] - b[3] / 2, b[0] + b[2] / 2, b[1] + b[3] / 2});
    }
    return out;
}

class Sample : public ::testing::Test {
protected:
    // The sample is made once, with seed 1, for the whole suite. Its status and printed text are
    // kept so that each test's SetUp can report a failure with the script's output.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        status_ = make_sample(dir_->path(), 1, &output_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The skip comes before the status check, so without ONNX Runtime every test of this fixture
    // is skipped, including those that only read files.
    void SetUp() override {
        if (auto found = velmora::vision_pipeline::inference::find_onnxruntime_library(); !found) {
            GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh): " << found.error().display();
        }
        ASSERT_EQ(status_, 0) << output_;
    }
    static const fs::path& dir() { return dir_->path(); }

    // Static so that all tests of the suite share the one directory made in SetUpTestSuite.
    static inline TempDir* dir_ = nullptr;
    static inline int status_ = -1;
    static inline std::string output_;
};

TEST_F(Sample, IsSmallAndHoldsJpegPngAndOtherSizes) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
        if (e.is_regular_file()) total += e.file_size();
    }
    // 4u << 20 is 4,194,304 bytes, summed over every regular file in the sample directory.
    EXPECT_LT(total, 4u << 20);
    std::map<std::string, int> kinds;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> sizes;
    for (const auto& path : image_files(dir())) {
        ++kinds[path.extension().string()];
        const auto bytes = read_bytes(path);
        auto info = velmora::codec::probe_image(bytes);
        ASSERT_TRUE(info) << path;
        ++sizes[{info->width, info->height}];
    }
    EXPECT_GE(kinds[".jpg"], 10);
    EXPECT_GE(kinds[".png"], 3);
    // At least ten pictures are 640x640, and at least four distinct sizes occur in all.
    EXPECT_GE((sizes[{640, 640}]), 10);
    EXPECT_GE(sizes.size(), 4u);
    EXPECT_TRUE(fs::exists(dir() / "model.onnx"));
    EXPECT_FALSE(fs::exists(dir() / "ground_truth.json"));  // the intermediate rows are removed
}

TEST_F(Sample, GroundTruthLoadsInTheEvaluationLayout) {
    auto truth = velmora::metrics::open_eval_file((dir() / "ground_truth.parquet").string());
    ASSERT_TRUE(truth) << truth.error().format_chain();
    const auto objects = read_truth(*truth);
    EXPECT_GE(objects.size(), 60u);
    auto categories = velmora::metrics::build_categories(*truth);
    ASSERT_TRUE(categories) << categories.error().format_chain();
    // The ground truth's categories must match the labels the model carries.
    EXPECT_EQ(categories->names(), (std::vector<std::string>{"red", "green", "blue"}));
    // Every picture has rows, and the picture without squares has one row without a box.
    const auto names = velmora::metrics::read_text_column(*truth, "name");
    ASSERT_TRUE(names);
    std::map<std::string, int> boxes_per_picture;
    // The += 0 adds every picture name with a count of zero, so a picture whose only row has no
    // box still appears; the next line adds one per object.
    for (const auto& n : *names) boxes_per_picture[*n] += 0;
    for (const auto& o : objects) ++boxes_per_picture[o.name];
    EXPECT_EQ(boxes_per_picture.size(), image_files(dir()).size());
    // Exactly one picture has no objects.
    EXPECT_EQ(std::count_if(boxes_per_picture.begin(), boxes_per_picture.end(), [](auto& e) { return e.second == 0; }),
              1);
}

TEST_F(Sample, DefaultThresholdsFindTheSquaresTightly) {
    std::vector<Found> found;
    std::vector<Picture> pictures;
    // Confidence 0.25 and NMS IoU 0.7.
    ASSERT_TRUE(SampleRunner(dir()).run(0.25f, 0.7f, found, pictures));
    auto truth_table = velmora::metrics::open_eval_file((dir() / "ground_truth.parquet").string());
    ASSERT_TRUE(truth_table);
    const auto truth = read_truth(*truth_table);
    ASSERT_FALSE(truth.empty());

    // Greedy one-to-one matching by score, same class, IoU of 0.5 or more.
    std::vector<const Found*> ranked;
    for (const auto& f : found) ranked.push_back(&f);
    // Detections are taken from the highest score down, so a stronger detection claims a truth
    // before a weaker one can.
    std::sort(ranked.begin(), ranked.end(), [](auto* a, auto* b) { return a->score > b->score; });
    std::vector<double> best(truth.size(), 0.0);
    std::vector<bool> taken(truth.size(), false);
    std::size_t false_positives = 0;
    for (const Found* f : ranked) {
        double top = 0.0;
        std::size_t at = truth.size();
        for (std::size_t j = 0; j < truth.size(); ++j) {
            const auto& t = truth[j];
            // A candidate truth must be unclaimed, in the same picture and of the same class.
            if (taken[j] || t.name != f->name || t.label != f->label) continue;
            const double v = iou(f->x0, f->y0, f->x1, f->y1, t.x0, t.y0, t.x1, t.y1);
            // The strict comparison keeps the first truth on ties. `at` stays out of range only
            // while `top` is 0, and then the 0.5 test below fails, so `taken[at]` is never indexed
            // out of range.
            if (v > top) top = v, at = j;
        }
        if (top >= 0.5) {
            taken[at] = true;
            best[at] = top;
        } else {
            ++false_positives;
        }
    }
    const auto tight = static_cast<std::size_t>(std::count_if(best.begin(), best.end(), [](double v) { return v >= 0.8; }));
    // Integer form of "at least 85% tight". For example, 70 truths need tight * 100 >= 5950, which
    // means at least 60 matches with IoU of 0.8 or more.
    EXPECT_GE(tight * 100, truth.size() * 85) << tight << " of " << truth.size() << " found with IoU >= 0.8";
    // At most one detection in ten may go unmatched.
    EXPECT_LE(false_positives * 10, found.size()) << false_positives << " of " << found.size();
    // The picture without squares gives nothing.
    auto empty = std::find_if(pictures.begin(), pictures.end(), [&](const Picture& p) {
        return std::none_of(truth.begin(), truth.end(), [&](const Truth& t) { return t.name == p.name; });
    });
    ASSERT_NE(empty, pictures.end());
    EXPECT_TRUE(std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.name == empty->name; }));
}

TEST_F(Sample, ValidationThresholdsGiveAHighButImperfectPrecisionRecallCurve) {
    std::vector<Found> found;
    std::vector<Picture> pictures;
    // A confidence of 0.001 keeps nearly every candidate, so the precision/recall curves span the
    // full score range.
    ASSERT_TRUE(SampleRunner(dir()).run(0.001f, 0.7f, found, pictures));
    auto truth = velmora::metrics::open_eval_file((dir() / "ground_truth.parquet").string());
    ASSERT_TRUE(truth) << truth.error().format_chain();
    auto predictions = velmora::metrics::load_eval_frame(predictions_table(found, pictures));
    ASSERT_TRUE(predictions) << predictions.error().format_chain();
    velmora::metrics::TableEvaluationOptions options;
    options.pr_curves = true;
    auto evaluation = velmora::metrics::evaluate_frames(*truth, *predictions, "", options);
    ASSERT_TRUE(evaluation) << evaluation.error().format_chain();
    // Every prediction's picture has ground truth, and every label resolves to a category.
    EXPECT_EQ(evaluation->predictions_missing_gt_image, 0u);
    EXPECT_EQ(evaluation->unresolved_categories, 0u);
    const auto& summary = evaluation->results.detection.summary;
    // Faded squares score among the neighbour windows of the others: high, not perfect.
    EXPECT_GT(summary.AP50, 0.9);
    EXPECT_LT(summary.AP50, 0.999);
    EXPECT_GT(summary.AP, 0.8);
    EXPECT_LT(summary.AP, 0.99);
    EXPECT_GT(summary.AR100, 0.9);
    // Each class's curve starts at full precision and drops before full recall.
    ASSERT_EQ(evaluation->results.detection.pr_curves.size(), 3u);
    bool drops = false;
    for (const auto& curve : evaluation->results.detection.pr_curves) {
        const auto& p = curve.second.precision_at_50;
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.front(), 1.0) << curve.first;
        // `drops` becomes true when any class's curve dips below full precision somewhere.
        drops = drops || *std::min_element(p.begin(), p.end()) < 1.0;
    }
    EXPECT_TRUE(drops);
}

TEST_F(Sample, SameSeedSameFilesOtherSeedOtherSet) {
    TempDir again, other;
    // Seed 1 again must give byte-identical pictures, model and ground truth; seed 2 must give a
    // different ground truth.
    ASSERT_EQ(make_sample(again.path(), 1), 0);
    std::string printed;
    ASSERT_EQ(make_sample(other.path(), 2, &printed), 0) << printed;
    const auto files = image_files(dir());
    ASSERT_EQ(image_files(again.path()).size(), files.size());
    for (const auto& f : files) {
        EXPECT_EQ(read_bytes(f), read_bytes(again.path() / "images" / f.filename())) << f;
    }
    for (const char* name : {"model.onnx", "ground_truth.parquet"}) {
        EXPECT_EQ(read_bytes(dir() / name), read_bytes(again.path() / name)) << name;
    }
    EXPECT_NE(read_bytes(dir() / "ground_truth.parquet"), read_bytes(other.path() / "ground_truth.parquet"));
    auto t1 = velmora::metrics::open_eval_file((dir() / "ground_truth.parquet").string());
    auto t2 = velmora::metrics::open_eval_file((other.path() / "ground_truth.parquet").string());
    ASSERT_TRUE(t1 && t2);
    const auto a = read_truth(*t1);
    const auto b = read_truth(*t2);
    std::size_t same = 0;
    for (const auto& x : a) {
        // Counts the seed-1 objects that overlap, with IoU above 0.5, any seed-2 object of the
        // same picture name.
        same += std::any_of(b.begin(), b.end(), [&](const Truth& y) {
            return x.name == y.name && iou(x.x0, x.y0, x.x1, x.y1, y.x0, y.y0, y.x1, y.y1) > 0.5;
        });
    }
    // Fewer than one in five may coincide; for example, with 70 objects at most 13 may.
    EXPECT_LT(same * 5, a.size()) << same << " of " << a.size() << " objects in the same place";
}

// No fixture is used, so this runs without ONNX Runtime. The table tool points at a path that does
// not exist, and the script must exit nonzero with a message naming velmora-sample-table.
TEST(MakeSample, NamesTheMissingTableTool) {
    TempDir dir;
    const std::string cmd = "/usr/bin/python3 " + shell_quote(VELMORA_MAKE_SAMPLE) + " --output " +
                            shell_quote(dir.path().string()) + " --table-tool " +
                            shell_quote((dir.path() / "absent").string()) + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) text += buf;
    EXPECT_NE(::pclose(pipe), 0);
    EXPECT_NE(text.find("Error: Failed to find velmora-sample-table"), std::string::npos) << text;
}

}  // namespace
