/*
 * Turns service samples into a columnar table, with one row per annotation, or one row for a
 * sample with no annotations. Each row writes exactly one entry, a value or a null, into every
 * column, so all columns keep the same length; sample-wide values such as size, location and
 * timing repeat on each of that sample's rows. LazyColumn counts nulls until a column receives its
 * first value. finish then drops columns that never got a value, turns the label, group and
 * category frequency texts into categorical columns, folds the four timing columns into one
 * struct, and builds the table with the name column first.
 */
#include "velmora/client/dataframe.hpp"

#include <algorithm>
#include <array>

#include "velmora/client/file_names.hpp"
#include "velmora/columnar/cast.hpp"

namespace velmora::client {
namespace {

using columnar::Column;
using columnar::DataType;
using columnar::TypeId;

// Fixed-size Float32 lists, used for box2d (4), box3d (6), location (2) and pose (3).
DataType f32_list(std::int32_t size) { return DataType::fixed_size_list(TypeId::Float32, size); }

// A column that counts its leading nulls instead of storing them: most of the table's columns hold
// no value at all for samples from the service and are dropped, so they cost one count per row.
struct LazyColumn {
    Column column;
    // Nulls seen before the first value. They are written into column only when a value arrives.
    std::size_t leading_nulls = 0;
    // Set by for_value. From then on, nulls go straight into column.
    bool started = false;

    LazyColumn(std::string name, DataType type) : column(Column::make(std::move(name), std::move(type))) {}

    void append_null() {
        if (started) {
            column.append_null();
        } else {
            ++leading_nulls;
        }
    }
    /// The column to append a value to, with its leading nulls written first.
    Column& for_value() {
        // Rows null, null, 7 leave leading_nulls at 2. The third row writes two nulls and returns
        // column for the 7, giving [null, null, 7].
        if (!started) {
            started = true;
            for (std::size_t i = 0; i < leading_nulls; ++i) column.append_null();
        }
        return column;
    }
};

template <class T>
void append_optional(LazyColumn& lazy, const std::optional<T>& value) {
    if (value) {
        lazy.for_value().append(*value);
    } else {
        lazy.append_null();
    }
}

void append_text(LazyColumn& lazy, const std::optional<std::string>& value) {
    if (value) {
        // Text is stored through append_bytes as raw bytes.
        lazy.for_value().append_bytes(*value);
    } else {
        lazy.append_null();
    }
}

template <class T, std::size_t N>
void append_fixed(LazyColumn& lazy, const std::optional<std::array<T, N>>& value) {
    if (!value) {
        lazy.append_null();
        return;
    }
    // Values go into the list's child column, and append_nested closes one list entry. A box2d row
    // adds four floats to the child and one entry to the list.
    Column& column = lazy.for_value();
    for (T v : *value) column.children[0].append(v);
    column.append_nested();
}

void append_u32_list(LazyColumn& lazy, const std::optional<std::vector<std::uint32_t>>& value) {
    if (!value) {
        lazy.append_null();
        return;
    }
    Column& column = lazy.for_value();
    for (std::uint32_t v : *value) column.children[0].append(v);
    column.append_nested();
}

void append_polygon(LazyColumn& lazy, const std::optional<std::vector<Ring>>& polygon) {
    if (!polygon) {
        lazy.append_null();
        return;
    }
    Column& column = lazy.for_value();
    Column& rings = column.children[0];
    // Each ring becomes one inner list of interleaved coordinates x0, y0, x1, y1 and so on. A
    // 3-point ring adds 6 floats and one inner entry, and the polygon then closes one outer entry
    // holding all its rings. An empty polygon still adds one outer entry with no rings.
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
    // These pointer fields point into the Sample, so a SampleValues must not outlive it.
    // samples_to_dataframe builds one per sample inside its loop.
    const std::optional<std::string>* group;
    std::optional<std::array<std::uint32_t, 2>> size;
    std::optional<std::array<float, 2>> location;
    std::optional<std::array<float, 3>> pose;
    const std::optional<std::string>* degradation;
    const std::optional<std::vector<std::uint32_t>>* neg;
    const std::optional<std::vector<std::uint32_t>>* not_exhaustive;
    // A sample without timing gets a default SampleTiming, whose optional fields are appended one
    // by one.
    SampleTiming timing;

    explicit SampleValues(const Sample& s)
        : group(&s.group),
          degradation(&s.degradation),
          neg(&s.neg_label_indices),
          not_exhaustive(&s.not_exhaustive_label_indices),
          timing(s.timing.value_or(SampleTiming{})) {
        // Size is set only when both width and height are present. Either one alone gives a null
        // size.
        if (s.width && s.height) size = std::array<std::uint32_t, 2>{*s.width, *s.height};
        if (s.location && s.location->gps) {
            location = std::array<float, 2>{static_cast<float>(s.location->gps->lat),
                                            static_cast<float>(s.location->gps->lon)};
        }
        if (s.location && s.location->imu) {
            const ImuData& imu = *s.location->imu;
            // Stored in yaw, pitch, roll order, each cast to float.
            pose = std::array<float, 3>{static_cast<float>(imu.yaw), static_cast<float>(imu.pitch),
                                        static_cast<float>(imu.roll)};
        }
    }
};

std::optional<std::array<float, 4>> centre_box(const std::optional<Box2d>& box) {
    if (!box) return std::nullopt;
    // Converts a top-left box to centre form: x 10, y 20, w 4, h 6 gives [12, 23, 4, 6].
    return std::array<float, 4>{box->x + box->w * 0.5f, box->y + box->h * 0.5f, box->w, box->h};
}

std::optional<std::array<float, 6>> stored_box(const std::optional<Box3d>& box) {
    if (!box) return std::nullopt;
    // box3d is kept in its stored order x, y, z, w, h, l with no conversion.
    return std::array<float, 6>{box->x, box->y, box->z, box->w, box->h, box->l};
}

// The columns, in table order, each filled one row at a time.
struct TableBuilder {
    // name is the only plain Column. Every row added has a name, so it needs no lazy counting and
    // is always the table's first column.
    Column name = Column::make("name", TypeId::String, false);
    LazyColumn frame{"frame", TypeId::UInt32};
    LazyColumn object_id{"object_id", TypeId::String};
    LazyColumn label{"label", TypeId::String};
    LazyColumn label_index{"label_index", TypeId::UInt64};
    LazyColumn group{"group", TypeId::String};
    LazyColumn polygon{"polygon", DataType::list(DataType::list(TypeId::Float32))};
    LazyColumn box2d{"box2d", f32_list(4)};
    LazyColumn box3d{"box3d", f32_list(6)};
    LazyColumn mask{"mask", TypeId::Binary};
    LazyColumn box2d_score{"box2d_score", TypeId::Float32};
    LazyColumn box3d_score{"box3d_score", TypeId::Float32};
    LazyColumn polygon_score{"polygon_score", TypeId::Float32};
    LazyColumn mask_score{"mask_score", TypeId::Float32};
    LazyColumn size{"size", DataType::fixed_size_list(TypeId::UInt32, 2)};
    LazyColumn location{"location", f32_list(2)};
    LazyColumn pose{"pose", f32_list(3)};
    LazyColumn degradation{"degradation", TypeId::String};
    LazyColumn iscrowd{"iscrowd", TypeId::Boolean};
    LazyColumn category_frequency{"category_frequency", TypeId::String};
    LazyColumn neg_label_indices{"neg_label_indices", DataType::list(TypeId::UInt32)};
    LazyColumn not_exhaustive_label_indices{"not_exhaustive_label_indices", DataType::list(TypeId::UInt32)};
    // The four timing fields are kept separate while rows are added. timing_struct merges them
    // into one struct column.
    std::array<LazyColumn, 4> timing{
        LazyColumn{"load", TypeId::Int64}, LazyColumn{"preprocess", TypeId::Int64},
        LazyColumn{"inference", TypeId::Int64}, LazyColumn{"decode", TypeId::Int64}};

    void add_row(std::string_view row_name, std::optional<std::uint32_t> row_frame, const SampleValues& s,
                 const Annotation* a) {
        name.append_bytes(row_name);
        append_optional(frame, row_frame);
        add_sample_values(s);
        if (a != nullptr) {
            add_annotation_values(*a);
        } else {
            // A row without an annotation writes a null into each of these 13 columns, the same 13
            // that add_annotation_values fills, so column lengths stay equal.
            for (LazyColumn* c :
                 {&object_id, &label, &label_index, &polygon, &box2d, &box3d, &mask, &box2d_score,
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
            // The mask's bytes are viewed as a char string_view over its storage and stored as one
            // binary value.
            mask.for_value().append_bytes(
                std::string_view(reinterpret_cast<const char*>(a.mask->data()), a.mask->size()));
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
void add_candidate(TableBuilder& b, const std::optional<std::string>& n,
                   const std::optional<std::string>& sequence, std::optional<std::uint32_t> frame,
                   const SampleValues& values, const Annotation* a) {
    // A missing name, or one path_file_stem gives no stem for, drops the row entirely, so no
    // column is touched.
    if (!n) return;
    const auto stem = path_file_stem(*n);
    if (!stem) return;
    // With a sequence, the row is named by the sequence and keeps its frame. Without one, it is
    // named by the file stem and its frame is null even when a frame number exists.
    if (sequence) {
        b.add_row(*sequence, frame, values, a);
    } else {
        b.add_row(*stem, std::nullopt, values, a);
    }
}

ClientError frame_error(const columnar::Error& error) {
    return ClientError(DataFrameFailure{error.display()});
}

// A categorical column of the texts of `lazy` (none when it holds no text).
std::expected<std::optional<Column>, ClientError> categorical(LazyColumn& lazy, TypeId codes,
                                                              std::string_view set) {
    // A column that never got a value, or holds only nulls, yields nothing and is left out of the
    // table. codes sets the width of the category index.
    if (!lazy.started || lazy.column.null_count() == lazy.column.length) return std::nullopt;
    auto column = columnar::to_categorical(lazy.column, codes, set);
    if (!column) return std::unexpected(frame_error(column.error()));
    return std::optional<Column>(std::move(*column));
}

// The timing struct, when any of its fields holds a value (the struct itself is never null).
std::expected<std::optional<Column>, ClientError> timing_struct(std::array<LazyColumn, 4>& timing) {
    if (std::none_of(timing.begin(), timing.end(), [](const LazyColumn& f) { return f.started; }))
        return std::nullopt;
    std::vector<Column> fields;
    // for_value writes out pending leading nulls, so a field that was never set becomes a
    // full-length all-null column and the four fields match in length.
    for (LazyColumn& field : timing) fields.push_back(std::move(field.for_value()));
    auto column = columnar::make_struct("timing", std::move(fields));
    if (!column) return std::unexpected(frame_error(column.error()));
    return std::optional<Column>(std::move(*column));
}

std::optional<Column> kept(LazyColumn& lazy) {
    // Applies the same drop rule as categorical. Kept columns are moved out of the builder.
    if (!lazy.started || lazy.column.null_count() == lazy.column.length) return std::nullopt;
    return std::move(lazy.column);
}

// Moves columns out of the builder, so it can run only once per builder.
std::expected<columnar::Table, ClientError> finish(TableBuilder& b) {
    auto label = categorical(b.label, TypeId::UInt16, "labels");
    if (!label) return std::unexpected(std::move(label.error()));
    auto group = categorical(b.group, TypeId::UInt8, "groups");
    if (!group) return std::unexpected(std::move(group.error()));
    auto frequency = categorical(b.category_frequency, TypeId::UInt8, "cat_freq");
    if (!frequency) return std::unexpected(std::move(frequency.error()));
    auto timing = timing_struct(b.timing);
    if (!timing) return std::unexpected(std::move(timing.error()));
    // This order is the table's column order after name. Dropped columns leave no gap.
    std::optional<Column> columns[] = {kept(b.frame),
                                       kept(b.object_id),
                                       std::move(*label),
                                       kept(b.label_index),
                                       std::move(*group),
                                       kept(b.polygon),
                                       kept(b.box2d),
                                       kept(b.box3d),
                                       kept(b.mask),
                                       kept(b.box2d_score),
                                       kept(b.box3d_score),
                                       kept(b.polygon_score),
                                       kept(b.mask_score),
                                       kept(b.size),
                                       kept(b.location),
                                       kept(b.pose),
                                       kept(b.degradation),
                                       kept(b.iscrowd),
                                       std::move(*frequency),
                                       kept(b.neg_label_indices),
                                       kept(b.not_exhaustive_label_indices),
                                       std::move(*timing)};
    std::vector<Column> all;
    all.push_back(std::move(b.name));
    for (std::optional<Column>& c : columns) {
        if (c) all.push_back(std::move(*c));
    }
    auto table = columnar::Table::create(std::move(all));
    // Table::create errors are wrapped as a DataFrameFailure carrying the columnar message.
    if (!table) return std::unexpected(frame_error(table.error()));
    return std::move(*table);
}

}  // namespace

std::expected<columnar::Table, ClientError> samples_to_dataframe(std::span<const Sample> samples) {
    // For an empty span no column but name is started, so only the empty name column reaches
    // Table::create.
    TableBuilder builder;
    for (const Sample& sample : samples) {
        const SampleValues values(sample);
        // A sample with annotations gets no row of its own. Each annotation's name, sequence and
        // frame decide its row.
        if (sample.annotations.empty()) {
            add_candidate(builder, sample.image_name, sample.sequence_name, sample.frame_number, values,
                          nullptr);
            continue;
        }
        for (const Annotation& a : sample.annotations) {
            add_candidate(builder, a.name, a.sequence_name, a.frame_number, values, &a);
        }
    }
    return finish(builder);
}

}  // namespace velmora::client
