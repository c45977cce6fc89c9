/*
 * Turns frame records into columnar tables and streams them to a Parquet file in batches.
 * write_prediction copies each record into a pending list. Once kBatchFrames records are waiting,
 * flush_batch turns them into one table with build_predictions_frame, appends it through the
 * ParquetWriter held in State, and adds its height to the row total. finish marks the writer
 * finished, flushes whatever is still pending and closes the file through finalize; after that,
 * writes are refused and further finish calls do nothing. A frame gives one row per detection, or
 * a single row with null detection fields when it has none.
 */
#include "velmora/vision-pipeline/session/prediction_writer.hpp"

#include <algorithm>
#include <cstring>

#include "velmora/columnar/io.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/columnar/table.hpp"
#include "velmora/common/log.hpp"

namespace velmora::vision_pipeline {
namespace {

// Log target for the flush span and the debug line written when the file is finalized.
constexpr const char* kTarget = "velmora_vision_pipeline::orchestrator::logger";
using columnar::Column;
using columnar::DataType;
using columnar::TypeId;

// Stage durations of a row, as a struct of four non-null Int64 children; build_predictions_frame
// fills them by child index in this order: load, preprocess, inference, decode.
DataType timing_type() {
    return DataType::struct_of({{"load", TypeId::Int64, false},
                                {"preprocess", TypeId::Int64, false},
                                {"inference", TypeId::Int64, false},
                                {"decode", TypeId::Int64, false}});
}

}  // namespace

// build_predictions_frame reaches these fields by position (cols[0] is name through cols[15]
// sahi_merge_ms), so inserting or reordering a field shifts every index there. create hands the
// same schema to the ParquetWriter, so every batch table must match it column for column.
std::vector<columnar::Field> prediction_schema() {
    return {
        {"name", TypeId::String, false},
        {"label", TypeId::String, true},
        {"label_index", TypeId::UInt64, true},
        {"group", TypeId::String, false},
        {"box2d", DataType::fixed_size_list(TypeId::Float32, 4), true},
        {"box2d_score", TypeId::Float32, true},
        {"size", DataType::fixed_size_list(TypeId::UInt32, 2), false},
        {"mask", TypeId::Binary, true},
        {"timing", timing_type(), false},
        {"capture_ms", TypeId::Float64, false},
        {"e2e_ms", TypeId::Float64, false},
        {"emit_ts_ns", TypeId::UInt64, false},
        {"sahi_tiles", TypeId::UInt32, false},
        {"sahi_overlap", TypeId::Float32, false},
        {"sahi_e2e_ms", TypeId::Float64, false},
        {"sahi_merge_ms", TypeId::Float64, false},
    };
}

namespace {

// A fixed-width column sized for all its rows up front and written in place; the rows of
// `null_rows` (nullable columns only) are marked invalid at the end.
template <class T>
class FixedColumn {
public:
    // resize zero-fills rows × sizeof(T) bytes, and data_ keeps a raw pointer into them. The
    // column's values buffer must not be resized while this object writes, or data_ would point
    // into freed memory.
    FixedColumn(Column& column, std::size_t rows) : column_(column) {
        column_.values.resize(rows * sizeof(T));
        data_ = column_.values.data();
    }
    // memcpy stores T into the byte buffer without a typed pointer, so the buffer's alignment does
    // not matter. row is an element index: the box child at row r uses elements 4r to 4r+3. There
    // is no bounds check, so row must be below the count given to the constructor.
    void set(std::size_t row, T value) { std::memcpy(data_ + row * sizeof(T), &value, sizeof(T)); }
    // Marks every row valid except those listed (a null row keeps its zero value).
    void finish(std::size_t rows, std::span<const std::size_t> null_rows) {
        column_.length = rows;
        // When nothing is null the validity buffer is left as Column::make created it.
        if (null_rows.empty()) return;
        // One validity byte per element. Listing an index twice is harmless, but every index must
        // be below rows.
        column_.validity.assign(rows, 1);
        for (const std::size_t r : null_rows) column_.validity[r] = 0;
    }

private:
    // A reference into the caller's column vector, which must not reallocate while this object is
    // alive.
    Column& column_;
    std::uint8_t* data_;
};

}  // namespace

// Works in two passes over frames. The first counts rows so fixed-width columns are allocated
// once; the second writes every column row by row. Example: frames with 3 detections and with none
// give 3 + 1 = 4 rows. The second frame's row gets null label, label_index, box2d, box2d_score and
// mask, and its frame-level fields are repeated like those of any other row.
Result<columnar::Table> build_predictions_frame(std::span<const FrameRecord> frames,
                                                std::span<const std::string> labels, const std::string& group) {
    const auto schema = prediction_schema();
    std::vector<Column> cols;
    cols.reserve(schema.size());
    for (const auto& f : schema) cols.push_back(Column::make(f.name, f.type, f.nullable));
    // These references stay valid because cols was reserved to the schema size, and nothing is
    // pushed into it after this point.
    Column& name = cols[0];
    Column& label = cols[1];
    Column& group_col = cols[3];
    Column& box2d = cols[4];
    Column& size = cols[6];
    Column& mask = cols[7];
    Column& timing = cols[8];

    std::size_t rows = 0;
    std::size_t name_bytes = 0;
    for (const auto& f : frames) {
        // A frame with no detections still takes one row, so the count here must match the n of
        // the second loop exactly, or the fixed-width buffers would be too small.
        const std::size_t n = std::max<std::size_t>(1, f.detections.size());
        rows += n;
        // The name bytes are counted per row, because the image name is repeated on every row of
        // its frame.
        name_bytes += n * f.image_name.size();
    }
    // These are reservations only; the variable-width columns grow through append_bytes and
    // append_null.
    for (Column* c : {&name, &label, &group_col, &mask}) c->offsets.reserve(rows + 1);
    name.values.reserve(name_bytes);
    group_col.values.reserve(rows * group.size());
    // Allows 8 bytes per label on average; a wrong estimate only costs a reallocation.
    label.values.reserve(rows * 8);

    FixedColumn<std::uint64_t> label_index(cols[2], rows);
    FixedColumn<float> score(cols[5], rows);
    // The box list's child holds four floats per row and the size list's child two, so they are
    // sized rows × 4 and rows × 2 elements.
    FixedColumn<float> box(box2d.children[0], rows * 4);
    FixedColumn<std::uint32_t> size_values(size.children[0], rows * 2);
    // Each timing child gets one value per row, so the struct's children line up by row index.
    FixedColumn<std::int64_t> t_load(timing.children[0], rows), t_pre(timing.children[1], rows),
        t_inf(timing.children[2], rows), t_dec(timing.children[3], rows);
    FixedColumn<double> capture_ms(cols[9], rows), e2e_ms(cols[10], rows);
    FixedColumn<std::uint64_t> emit_ts_ns(cols[11], rows);
    FixedColumn<std::uint32_t> sahi_tiles(cols[12], rows);
    FixedColumn<float> sahi_overlap(cols[13], rows);
    FixedColumn<double> sahi_e2e_ms(cols[14], rows), sahi_merge_ms(cols[15], rows);
    std::vector<std::size_t> empty_rows;    // frames without detections
    std::vector<std::size_t> empty_slots;   // their four box elements

    // Label text for a class index outside labels: with 5 labels, index 7 is written as this text,
    // and label_index still records 7.
    static const std::string kUnknown = "unknown";
    std::size_t r = 0;
    for (const auto& f : frames) {
        const std::size_t n = std::max<std::size_t>(1, f.detections.size());
        // Nanoseconds to milliseconds, worked out once per frame and shared by its rows: 2,500,000
        // ns gives 2.5.
        const double capture = static_cast<double>(f.capture_ns) / 1'000'000.0;
        // r advances together with k and is never reset, so it stays the global row index across
        // frames and ends equal to the row count from the first pass.
        for (std::size_t k = 0; k < n; ++k, ++r) {
            name.append_bytes(f.image_name);
            group_col.append_bytes(group);
            if (k < f.detections.size()) {
                const auto& d = f.detections[k];
                label.append_bytes(d.label < labels.size() ? labels[d.label] : kUnknown);
                label_index.set(r, d.label);
                // Corners in either order give the same centre and size.
                const float min_x = std::min(d.bbox.xmin, d.bbox.xmax), max_x = std::max(d.bbox.xmin, d.bbox.xmax);
                const float min_y = std::min(d.bbox.ymin, d.bbox.ymax), max_y = std::max(d.bbox.ymin, d.bbox.ymax);
                // The box is stored as centre x, centre y, width, height. The sum is taken in
                // double before halving: corners x 10 and 30 give centre 20 and width 20.
                box.set(4 * r + 0, static_cast<float>((double{min_x} + double{max_x}) * 0.5));
                box.set(4 * r + 1, static_cast<float>((double{min_y} + double{max_y}) * 0.5));
                box.set(4 * r + 2, max_x - min_x);
                box.set(4 * r + 3, max_y - min_y);
                score.set(r, d.score);
                // A detection takes the mask at its own position in masks. A shorter masks list,
                // or an empty optional, gives a null mask for that row.
                if (k < f.masks.size() && f.masks[k].has_value()) {
                    const auto& png = *f.masks[k];
                    mask.append_bytes(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
                } else {
                    mask.append_null();
                }
            } else {
                // The placeholder row of a frame with no detections. Its row index and its four
                // box element indices are collected so the fixed-width columns can mark them
                // invalid once every row is written.
                label.append_null();
                mask.append_null();
                empty_rows.push_back(r);
                for (std::size_t e = 0; e < 4; ++e) empty_slots.push_back(4 * r + e);
            }
            // Frame-level values from here on are written to every row of the frame, the
            // placeholder row included.
            size_values.set(2 * r, f.image_size.first);
            size_values.set(2 * r + 1, f.image_size.second);
            // Stored as the Int64 type that timing_type declares for each stage duration.
            t_load.set(r, static_cast<std::int64_t>(f.load_ns));
            t_pre.set(r, static_cast<std::int64_t>(f.preprocess_ns));
            t_inf.set(r, static_cast<std::int64_t>(f.inference_ns));
            t_dec.set(r, static_cast<std::int64_t>(f.decode_ns));
            capture_ms.set(r, capture);
            e2e_ms.set(r, f.e2e_ms);
            emit_ts_ns.set(r, f.emit_ts_ns);
            sahi_tiles.set(r, f.sahi_tiles);
            sahi_overlap.set(r, f.sahi_overlap);
            sahi_e2e_ms.set(r, f.sahi_e2e_ms);
            sahi_merge_ms.set(r, f.sahi_merge_ms);
        }
    }
    // Null rows keep the zero written by the constructor, and only their validity byte is cleared.
    label_index.finish(rows, empty_rows);
    score.finish(rows, empty_rows);
    // A null box row still holds its four (null) elements.
    box.finish(rows * 4, empty_slots);
    // The list column's own length and validity are set here, because FixedColumn only manages the
    // child. A box row is null only when its frame had no detections, so it shares empty_rows with
    // label_index and score.
    box2d.length = rows;
    if (!empty_rows.empty()) {
        box2d.validity.assign(rows, 1);
        for (const std::size_t e : empty_rows) box2d.validity[e] = 0;
    }
    // Non-nullable columns pass no null rows, so finish only sets their length.
    size_values.finish(rows * 2, {});
    size.length = rows;
    // The timing struct's length is set separately from its four children, in the same way as
    // box2d and size.
    for (auto* t : {&t_load, &t_pre, &t_inf, &t_dec}) t->finish(rows, {});
    timing.length = rows;
    capture_ms.finish(rows, {});
    e2e_ms.finish(rows, {});
    emit_ts_ns.finish(rows, {});
    sahi_tiles.finish(rows, {});
    sahi_overlap.finish(rows, {});
    sahi_e2e_ms.finish(rows, {});
    sahi_merge_ms.finish(rows, {});
    // The 16 columns go to Table::create in schema order; a failure comes back with the context
    // message added.
    return with_context(columnar::Table::create(std::move(cols)), "Failed to build predictions DataFrame");
}

// Holds the open Parquet writer. It is made once in create and then used by flush_batch and
// finalize.
struct PredictionWriter::State {
    columnar::ParquetWriter writer;
};

PredictionWriter::PredictionWriter(std::unique_ptr<State> state, std::vector<std::string> labels, std::string group)
    : state_(std::move(state)), labels_(std::move(labels)), group_(std::move(group)) {
    // Reserved for one full batch, since flush_batch clears pending_ once it reaches kBatchFrames.
    pending_.reserve(kBatchFrames);
}

PredictionWriter::~PredictionWriter() = default;

Result<std::unique_ptr<PredictionWriter>> PredictionWriter::create(const std::filesystem::path& path,
                                                                   std::vector<std::string> labels,
                                                                   std::string group) {
    // The file sink is opened first, so a bad path fails with the path in the message before any
    // writer is built.
    auto sink = columnar::open_file_sink(path.string(), 8192);
    if (!sink) return std::unexpected(ErrorReport::from(sink.error()).context("Cannot create Parquet file: " + path.string()));
    // The writer gets prediction_schema(), the same schema each batch table is built from.
    auto writer = with_context(columnar::ParquetWriter::create(std::move(*sink), prediction_schema(), {}, path.string()),
                               "Failed to create batched Parquet writer");
    if (!writer) return std::unexpected(std::move(writer).error());
    // The writer moves into State, and State is owned by the new PredictionWriter.
    auto state = std::make_unique<State>(State{std::move(*writer)});
    return std::unique_ptr<PredictionWriter>(new PredictionWriter(std::move(state), std::move(labels), std::move(group)));
}

namespace {
/// A sink error whose message is the whole chain: the Logger passes on only the message, and the
/// file and the system error are what a user needs to read.
Error sink_error(const ErrorReport& report) { return Error::wrap(ErrorKind::Sink, ErrorReport(report.format_chain())); }
}  // namespace

// The record is copied into pending_, and a batch is written only once it is full. A write error
// can therefore surface on a later record than the one that caused it. A batch that fails to write
// stays in pending_, so the list keeps growing.
std::expected<void, Error> PredictionWriter::write_prediction(const FrameRecord& record) {
    // Records arriving after finish are refused with an error rather than dropped silently.
    if (finished_) return std::unexpected(Error(ErrorKind::Sink, "parquet sink already finished"));
    FrameRecord& copy = pending_.emplace_back(record);
    copy.frame_id = 0;  // not written
    if (pending_.size() >= kBatchFrames) {
        if (auto r = flush_batch(); !r) return std::unexpected(sink_error(r.error()));
    }
    return {};
}

// An empty pending list does nothing, so finalize can call this every time. total_rows_ counts
// table rows, that is detections plus one row for each frame without any, not frames.
Result<void> PredictionWriter::flush_batch() {
    if (pending_.empty()) return {};
    VELMORA_SPAN_SCOPE(log::Level::Info, kTarget, "parquet_flush", log::field("frames", pending_.size()));
    auto table = build_predictions_frame(pending_, labels_, group_);
    if (!table) return std::unexpected(std::move(table).error());
    // pending_ is cleared only after a successful write, so a failure leaves the records in place.
    if (auto r = with_context(state_->writer.write(*table), "Failed to write prediction batch to Parquet"); !r) return r;
    total_rows_ += table->height();
    pending_.clear();
    return {};
}

// The partial last batch is written before the writer is closed; the result is the row count
// across all batches.
Result<std::uint64_t> PredictionWriter::finalize() {
    if (auto r = flush_batch(); !r) return std::unexpected(std::move(r).error());
    if (auto r = with_context(state_->writer.finish(), "Failed to finalize Parquet file"); !r) {
        return std::unexpected(std::move(r).error());
    }
    return total_rows_;
}

std::expected<void, Error> PredictionWriter::finish() {
    if (finished_) return {};
    // finished_ is set before finalizing, so a failed finalize is not retried: a second finish
    // returns success, and write_prediction refuses new records.
    finished_ = true;
    auto rows = finalize();
    // The error is flattened into a Sink error through sink_error, so the whole chain is in its
    // message.
    if (!rows) return std::unexpected(sink_error(rows.error()));
    VELMORA_DEBUG(kTarget, "predictions parquet finalized").field("rows", *rows);
    return {};
}

}  // namespace velmora::vision_pipeline
