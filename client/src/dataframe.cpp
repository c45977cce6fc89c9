#include "velmora/client/dataframe.hpp"

#include <array>

#include "velmora/client/file_names.hpp"
#include "velmora/columnar/cast.hpp"

namespace velmora::client {
namespace {

using columnar::Column;
using columnar::DataType;
using columnar::TypeId;

DataType f32_list(std::int32_t size) { return DataType::fixed_size_list(TypeId::Float32, size); }

template <class T>
void append_optional(Column& column, const std::optional<T>& value) {
    if (value) {
        column.append(*value);
    } else {
        column.append_null();
    }
}

void append_text(Column& column, const std::optional<std::string>& value) {
    if (value) {
        column.append_bytes(*value);
    } else {
        column.append_null();
    }
}

template <class T, std::size_t N>
void append_fixed(Column& column, const std::optional<std::array<T, N>>& value) {
    if (!value) {
        column.append_null();
        return;
    }
    for (T v : *value) column.children[0].append(v);
    column.append_nested();
}

void append_u32_list(Column& column, const std::optional<std::vector<std::uint32_t>>& value) {
    if (!value) {
        column.append_null();
        return;
    }
    for (std::uint32_t v : *value) column.children[0].append(v);
    column.append_nested();
}

void append_polygon(Column& column, const std::optional<std::vector<Ring>>& polygon) {
    if (!polygon) {
        column.append_null();
        return;
    }
    Column& rings = column.children[0];
    for (const Ring& ring : *polygon) {
        for (const Point& p : ring) {
            rings.children[0].append(p.x);
            rings.children[0].append(p.y);
        }
        rings.append_nested();
    }
    column.append_nested();
}

// The values shared by every row of one sample.
struct SampleValues {
    const std::optional<std::string>* group;
    std::optional<std::array<std::uint32_t, 2>> size;
    std::optional<std::array<float, 2>> location;
    std::optional<std::array<float, 3>> pose;
    const std::optional<std::string>* degradation;
    const std::optional<std::vector<std::uint32_t>>* neg;
    const std::optional<std::vector<std::uint32_t>>* not_exhaustive;
    SampleTiming timing;

    explicit SampleValues(const Sample& s)
        : group(&s.group), degradation(&s.degradation), neg(&s.neg_label_indices),
          not_exhaustive(&s.not_exhaustive_label_indices), timing(s.timing.value_or(SampleTiming{})) {
        if (s.width && s.height) size = std::array<std::uint32_t, 2>{*s.width, *s.height};
        if (s.location && s.location->gps) {
            location = std::array<float, 2>{static_cast<float>(s.location->gps->lat),
                                            static_cast<float>(s.location->gps->lon)};
        }
        if (s.location && s.location->imu) {
            const ImuData& imu = *s.location->imu;
            pose = std::array<float, 3>{static_cast<float>(imu.yaw), static_cast<float>(imu.pitch),
                                        static_cast<float>(imu.roll)};
        }
    }
};

std::optional<std::array<float, 4>> centre_box(const std::optional<Box2d>& box) {
    if (!box) return std::nullopt;
    return std::array<float, 4>{box->x + box->w * 0.5f, box->y + box->h * 0.5f, box->w, box->h};
}

std::optional<std::array<float, 6>> stored_box(const std::optional<Box3d>& box) {
    if (!box) return std::nullopt;
    return std::array<float, 6>{box->x, box->y, box->z, box->w, box->h, box->l};
}

// The columns, in table order, each filled one row at a time.
struct TableBuilder {
    Column name = Column::make("name", TypeId::String, false);
    Column frame = Column::make("frame", TypeId::UInt32);
    Column object_id = Column::make("object_id", TypeId::String);
    Column label = Column::make("label", TypeId::String);
    Column label_index = Column::make("label_index", TypeId::UInt64);
    Column group = Column::make("group", TypeId::String);
    Column polygon = Column::make("polygon", DataType::list(DataType::list(TypeId::Float32)));
    Column box2d = Column::make("box2d", f32_list(4));
    Column box3d = Column::make("box3d", f32_list(6));
    Column mask = Column::make("mask", TypeId::Binary);
    Column box2d_score = Column::make("box2d_score", TypeId::Float32);
    Column box3d_score = Column::make("box3d_score", TypeId::Float32);
    Column polygon_score = Column::make("polygon_score", TypeId::Float32);
    Column mask_score = Column::make("mask_score", TypeId::Float32);
    Column size = Column::make("size", DataType::fixed_size_list(TypeId::UInt32, 2));
    Column location = Column::make("location", f32_list(2));
    Column pose = Column::make("pose", f32_list(3));
    Column degradation = Column::make("degradation", TypeId::String);
    Column iscrowd = Column::make("iscrowd", TypeId::Boolean);
    Column category_frequency = Column::make("category_frequency", TypeId::String);
    Column neg_label_indices = Column::make("neg_label_indices", DataType::list(TypeId::UInt32));
    Column not_exhaustive_label_indices = Column::make("not_exhaustive_label_indices", DataType::list(TypeId::UInt32));
    std::array<Column, 4> timing{Column::make("load", TypeId::Int64), Column::make("preprocess", TypeId::Int64),
                                 Column::make("inference", TypeId::Int64), Column::make("decode", TypeId::Int64)};

    void add_row(std::string_view row_name, std::optional<std::uint32_t> row_frame, const SampleValues& s,
                 const Annotation* a) {
        name.append_bytes(row_name);
        append_optional(frame, row_frame);
        add_sample_values(s);
        if (a != nullptr) {
            add_annotation_values(*a);
        } else {
            for (Column* c : {&object_id, &label, &label_index, &polygon, &box2d, &box3d, &mask, &box2d_score,
                              &box3d_score, &polygon_score, &mask_score, &iscrowd, &category_frequency}) {
                c->append_null();
            }
        }
    }

    void add_sample_values(const SampleValues& s) {
        append_text(group, *s.group);
        append_fixed(size, s.size);
        append_fixed(location, s.location);
        append_fixed(pose, s.pose);
        append_text(degradation, *s.degradation);
        append_u32_list(neg_label_indices, *s.neg);
        append_u32_list(not_exhaustive_label_indices, *s.not_exhaustive);
        append_optional(timing[0], s.timing.load);
        append_optional(timing[1], s.timing.preprocess);
        append_optional(timing[2], s.timing.inference);
        append_optional(timing[3], s.timing.decode);
    }

    void add_annotation_values(const Annotation& a) {
        append_text(object_id, a.object_id);
        append_text(label, a.label_name);
        append_optional(label_index, a.label_index);
        append_polygon(polygon, a.polygon);
        append_fixed(box2d, centre_box(a.box2d));
        append_fixed(box3d, stored_box(a.box3d));
        if (a.mask) {
            mask.append_bytes(std::string_view(reinterpret_cast<const char*>(a.mask->data()), a.mask->size()));
        } else {
            mask.append_null();
        }
        append_optional(box2d_score, a.box2d_score);
        append_optional(box3d_score, a.box3d_score);
        append_optional(polygon_score, a.polygon_score);
        append_optional(mask_score, a.mask_score);
        append_optional(iscrowd, a.iscrowd);
        append_text(category_frequency, a.category_frequency);
    }
};

// A candidate row: kept when its name has a file stem; named by its sequence when it has one.
void add_candidate(TableBuilder& b, const std::optional<std::string>& n, const std::optional<std::string>& sequence,
                   std::optional<std::uint32_t> frame, const SampleValues& values, const Annotation* a) {
    if (!n) return;
    const auto stem = path_file_stem(*n);
    if (!stem) return;
    if (sequence) {
        b.add_row(*sequence, frame, values, a);
    } else {
        b.add_row(*stem, std::nullopt, values, a);
    }
}

bool carries_values(const Column& column) {
    if (column.type.id() == TypeId::Struct) {
        for (const Column& field : column.children) {
            if (carries_values(field)) return true;
        }
        return false;
    }
    return column.length > 0 && column.null_count() < column.length;
}

ClientError frame_error(const columnar::Error& error) { return ClientError(DataFrameFailure{error.display()}); }

std::expected<columnar::Table, ClientError> finish(TableBuilder& b) {
    auto label = columnar::to_categorical(b.label, TypeId::UInt16, "labels");
    if (!label) return std::unexpected(frame_error(label.error()));
    auto group = columnar::to_categorical(b.group, TypeId::UInt8, "groups");
    if (!group) return std::unexpected(frame_error(group.error()));
    auto frequency = columnar::to_categorical(b.category_frequency, TypeId::UInt8, "cat_freq");
    if (!frequency) return std::unexpected(frame_error(frequency.error()));
    std::vector<Column> fields(std::make_move_iterator(b.timing.begin()), std::make_move_iterator(b.timing.end()));
    auto timing = columnar::make_struct("timing", std::move(fields));
    if (!timing) return std::unexpected(frame_error(timing.error()));
    std::vector<Column> all;
    all.push_back(std::move(b.name));
    for (Column* c : {&b.frame, &b.object_id, &*label, &b.label_index, &*group, &b.polygon, &b.box2d, &b.box3d,
                      &b.mask, &b.box2d_score, &b.box3d_score, &b.polygon_score, &b.mask_score, &b.size,
                      &b.location, &b.pose, &b.degradation, &b.iscrowd, &*frequency, &b.neg_label_indices,
                      &b.not_exhaustive_label_indices, &*timing}) {
        if (carries_values(*c)) all.push_back(std::move(*c));
    }
    auto table = columnar::Table::create(std::move(all));
    if (!table) return std::unexpected(frame_error(table.error()));
    return std::move(*table);
}

}  // namespace

std::expected<columnar::Table, ClientError> samples_to_dataframe(std::span<const Sample> samples) {
    TableBuilder builder;
    for (const Sample& sample : samples) {
        const SampleValues values(sample);
        if (sample.annotations.empty()) {
            add_candidate(builder, sample.image_name, sample.sequence_name, sample.frame_number, values, nullptr);
            continue;
        }
        for (const Annotation& a : sample.annotations) {
            add_candidate(builder, a.name, a.sequence_name, a.frame_number, values, &a);
        }
    }
    return finish(builder);
}

}  // namespace velmora::client
