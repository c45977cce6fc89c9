#include "velmora/client/dataframe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/client/datasets.hpp"
#include "velmora/client/file_names.hpp"

namespace velmora::client {
namespace {

using columnar::Column;
using columnar::Table;
using columnar::TypeId;

std::vector<std::string> column_names(const Table& table) {
    std::vector<std::string> out;
    for (const Column& c : table.columns()) out.push_back(c.name);
    return out;
}

Annotation box_annotation(std::optional<std::string> name, float x, float y, float w, float h) {
    Annotation a;
    a.name = std::move(name);
    a.label_name = "car";
    a.label_index = 0;
    a.box2d = Box2d{h, w, x, y};
    return a;
}

TEST(FileNamesTest, NamesFollowTheirRules) {
    struct Case {
        std::optional<std::string> image_name;
        std::optional<std::string> base;
    };
    for (const Case& c : {Case{"seq_0001.camera.jpeg", "seq_0001"}, Case{"x.jpg", "x"},
                          Case{"camera", "camera"}, Case{".camera", ".camera"}, Case{"a.camera.x.jpg", "a"},
                          Case{".hidden", ".hidden"}, Case{std::nullopt, std::nullopt}}) {
        Sample s;
        s.image_name = c.image_name;
        EXPECT_EQ(sample_image_name(s), c.base) << c.image_name.value_or("(none)");
    }
    struct StemCase {
        const char* name;
        bool flatten;
        std::optional<std::string> sequence;
        std::optional<std::uint32_t> frame;
        const char* expected;
    };
    for (const StemCase& c :
         {StemCase{"img.jpg", true, "s1", 7, "s1_7_img.jpg"},
          StemCase{"s1_img.jpg", true, "s1", 7, "s1_img.jpg"},
          StemCase{"img.jpg", true, "s1", std::nullopt, "s1_img.jpg"},
          StemCase{"img.jpg", true, "s1", 0, "s1_0_img.jpg"}, StemCase{"img.jpg", false, "s1", 7, "img.jpg"},
          StemCase{"img.jpg", true, std::nullopt, 7, "img.jpg"}}) {
        EXPECT_EQ(sample_file_stem(c.name, c.flatten, c.sequence, c.frame), c.expected) << c.name;
    }
    struct PathCase {
        const char* path;
        std::optional<std::string_view> stem;
    };
    for (const PathCase& c :
         {PathCase{"a/b/c.jpg", "c"}, PathCase{"a.b.jpg", "a.b"}, PathCase{"a.", "a"},
          PathCase{"frames/000123/", "000123"}, PathCase{"a/..", std::nullopt}, PathCase{"/", std::nullopt},
          PathCase{"", std::nullopt}, PathCase{"x/./.", "x"}, PathCase{".hidden", ".hidden"}}) {
        EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
    }
}

TEST(FileNamesTest, SensorFilesMatchByTypeTextInListOrder) {
    const std::vector<SampleFile> files{{"image", {}, {}, {}},
                                        {"depthmap", "u1", {}, {}},
                                        {"lidar.depth", "u2", {}, {}},
                                        {"LIDAR.PCD", "u3", {}, {}},
                                        {"cube", "u4", {}, {}}};
    struct Case {
        FileType type;
        std::optional<std::string> url;
    };
    for (const Case& c : {Case{FileType::LidarDepth, "u1"}, Case{FileType::Image, std::nullopt},
                          Case{FileType::All, std::nullopt}, Case{FileType::LidarPcd, std::nullopt},
                          Case{FileType::RadarPng, "u4"}}) {
        const SampleFile* found = sensor_file_names(c.type, files);
        EXPECT_EQ(found ? found->url : std::nullopt, c.url) << file_type_text(c.type);
    }
}

TEST(SampleCompletionTest, FramesNamesAndLabelIndicesComeFromTheSample) {
    struct Case {
        std::optional<std::string> image_name;
        std::optional<std::string> sequence;
        std::optional<std::uint32_t> own_frame;
        std::optional<std::uint32_t> frame;
    };
    for (const Case& c :
         {Case{"cam/run1_17.jpg", "run1", std::nullopt, 17}, Case{"run1.jpg", "run1", std::nullopt, {}},
          Case{"run1_x.jpg", "run1", std::nullopt, {}}, Case{"run10_3.jpg", "run1", std::nullopt, {}},
          Case{"run1_+007.jpg", "run1", std::nullopt, 7}, Case{"run1_4294967296.jpg", "run1", {}, {}},
          Case{"run1_5.jpg", std::nullopt, std::nullopt, {}}, Case{"run1_5.jpg", "run1", 9, 9}}) {
        SCOPED_TRACE(c.image_name.value_or(""));
        Sample s;
        s.image_name = c.image_name;
        s.sequence_name = c.sequence;
        s.frame_number = c.own_frame;
        s.group = "val";
        Annotation named = box_annotation("own name", 0, 0, 1, 1);
        named.label_name = "car";
        named.label_index = 7;
        Annotation unknown = box_annotation(std::nullopt, 0, 0, 1, 1);
        unknown.label_name = "truck";
        unknown.label_index = 4;
        Annotation unlabelled = box_annotation(std::nullopt, 0, 0, 1, 1);
        unlabelled.label_name.reset();
        unlabelled.label_index = 2;
        s.annotations = {named, unknown, unlabelled};
        complete_sample(s, LabelIndexMap{{"car", 5}});
        EXPECT_EQ(s.frame_number, c.frame);
        for (const Annotation& a : s.annotations) {
            EXPECT_EQ(a.name, sample_image_name(s));
            EXPECT_EQ(a.sequence_name, c.sequence);
            EXPECT_EQ(a.group_name, "val");
            EXPECT_EQ(a.frame_number, c.frame);
        }
        // A known name gets the dataset's index; an unknown one and none keep theirs.
        EXPECT_EQ(s.annotations[0].label_index, 5u);
        EXPECT_EQ(s.annotations[1].label_index, 4u);
        EXPECT_EQ(s.annotations[2].label_index, 2u);
    }
}

TEST(SampleCompletionTest, TypeNamesInlineDataAndImageTypes) {
    EXPECT_EQ(
        annotation_type_names({AnnotationType::Box2d, AnnotationType::Polygon, AnnotationType::Mask}, {}),
        (std::vector<std::string>{"box2d", "mask", "mask"}));
    EXPECT_EQ(annotation_type_names({AnnotationType::Box3d}, {FileType::Image, FileType::LidarPcd}),
              (std::vector<std::string>{"box3d", "image", "lidar.pcd"}));
    struct Case {
        const char* data;
        const char* content;
    };
    for (const Case& c :
         {Case{"e30=", "{}"}, Case{"plain text", "plain text"}, Case{"aGk=", "hi"},
          Case{R"({"url":"x"})", "x"}, Case{R"({"n":1})", R"({"n":1})"}, Case{"{not json", "{not json"}}) {
        EXPECT_EQ(inline_file_content(c.data), c.content) << c.data;
    }
    EXPECT_EQ(detect_image_extension("\xFF\xD8\xFF\xE0"), "jpg");
    EXPECT_EQ(detect_image_extension("\x89PNG\r\n\x1A\n...."), "png");
    EXPECT_EQ(detect_image_extension("not a picture"), std::nullopt);
}

TEST(DataFrameTest, RowsAreNamedBySequenceOrStem) {
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        std::vector<std::string> names;
        std::vector<std::optional<std::uint32_t>> frames;  // empty: no "frame" column
    };
    Sample plain;
    plain.image_name = "frames/000123.jpg";
    Sample sequence;
    sequence.image_name = "drive01_000017.jpg";
    sequence.sequence_name = "drive01";
    sequence.frame_number = 17;
    sequence.annotations = {box_annotation("drive01_000017", 0, 0, 1, 1),
                            box_annotation("drive01_000017", 0, 0, 1, 1)};
    for (Annotation& a : sequence.annotations) {
        a.sequence_name = "drive01";
        a.frame_number = 17;
    }
    Sample unsettled = sequence;
    unsettled.frame_number.reset();
    for (Annotation& a : unsettled.annotations) a.frame_number.reset();
    Sample nameless_annotations;
    nameless_annotations.annotations = {box_annotation(std::nullopt, 0, 0, 1, 1)};
    Sample nameless;
    Sample dotted;
    dotted.image_name = "a.b.jpg";
    Sample dotted_annotated = dotted;
    dotted_annotated.annotations = {box_annotation("a.b", 0, 0, 1, 1)};
    const Case cases[] = {
        {"no samples", {}, {}, {}},
        {"unannotated, no sequence", {plain}, {"000123"}, {}},
        {"sequence with two annotations", {sequence}, {"drive01", "drive01"}, {17, 17}},
        {"sequence frame not settled", {unsettled}, {"drive01", "drive01"}, {}},
        {"nameless annotations and sample", {nameless_annotations, nameless}, {}, {}},
        {"several dots", {dotted, dotted_annotated}, {"a.b", "a"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto table = samples_to_dataframe(c.samples);
        ASSERT_TRUE(table) << table.error().display();
        ASSERT_EQ(table->height(), c.names.size());
        const Column* name = *table->column("name");
        for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(name->bytes(i), c.names[i]);
        ASSERT_EQ(table->has_column("frame"), !c.frames.empty());
        if (c.frames.empty()) continue;
        const Column* frame = *table->column("frame");
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(frame->value<std::uint32_t>(i), *c.frames[i]);
    }
    EXPECT_EQ(column_names(*samples_to_dataframe({})), std::vector<std::string>{"name"});
}

TEST(DataFrameTest, ColumnsCarryTheirValuesAndEmptyOnesAreDropped) {
    Sample s;
    s.image_name = "img.jpg";
    s.group = "val";
    s.width = 640;
    s.height = 480;
    s.location = Location{GpsData{1.25, 2.5}, std::nullopt};
    Annotation a = box_annotation("img", 0.1f, 0.2f, 0.4f, 0.2f);
    a.polygon = std::vector<Ring>{};
    a.iscrowd = true;
    s.annotations = {a};
    Sample timed;
    timed.image_name = "t.jpg";
    timed.timing = SampleTiming{3, std::nullopt, std::nullopt, std::nullopt};
    auto table = samples_to_dataframe(std::vector<Sample>{s, timed});
    ASSERT_TRUE(table) << table.error().display();
    EXPECT_EQ(column_names(*table),
              (std::vector<std::string>{"name", "label", "label_index", "group", "polygon", "box2d", "size",
                                        "location", "iscrowd", "timing"}));
    const Column* box = *table->column("box2d");
    const Column& coords = box->children[0];
    EXPECT_EQ(coords.value<float>(0), 0.1f + 0.4f * 0.5f);
    EXPECT_EQ(coords.value<float>(1), 0.2f + 0.2f * 0.5f);
    EXPECT_EQ(coords.value<float>(2), 0.4f);
    EXPECT_FALSE(box->is_valid(1));
    // A polygon without rings is an empty list, not a null.
    const Column* polygon = *table->column("polygon");
    EXPECT_TRUE(polygon->is_valid(0));
    EXPECT_EQ(polygon->offsets[1], 0);
    const Column* label = *table->column("label");
    EXPECT_EQ(label->type.id(), TypeId::Categorical);
    EXPECT_EQ(label->type.index_type(), TypeId::UInt16);
    EXPECT_EQ(label->type.category_set(), "labels");
    EXPECT_EQ((*table->column("group"))->type.index_type(), TypeId::UInt8);
    const Column* location = *table->column("location");
    EXPECT_EQ(location->children[0].value<float>(1), 2.5f);
    // Sample-level values repeat on the sample's rows; annotation-level ones are null without one.
    EXPECT_FALSE((*table->column("size"))->is_valid(1));
    EXPECT_FALSE((*table->column("label_index"))->is_valid(1));
}

TEST(DataFrameTest, TooManyCategoriesFailTheTable) {
    struct Case {
        const char* what;
        std::size_t count;
        bool group;
    };
    for (const Case& c : {Case{"256 groups", 256, true}, Case{"256 category frequencies", 256, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<Sample> samples(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            samples[i].image_name = "i" + std::to_string(i) + ".jpg";
            if (c.group) {
                samples[i].group = "g" + std::to_string(i);
            } else {
                Annotation a = box_annotation("i", 0, 0, 1, 1);
                a.category_frequency = "f" + std::to_string(i);
                samples[i].annotations = {a};
            }
        }
        auto table = samples_to_dataframe(samples);
        ASSERT_FALSE(table);
        ASSERT_TRUE(table.error().is<ClientError::DataFrameError>()) << table.error().debug();
        EXPECT_EQ(table.error().get_if<ClientError::DataFrameError>()->error.message,
                  "attempted to insert more categories than the maximum allowed");
    }
}

}  // namespace
}  // namespace velmora::client
