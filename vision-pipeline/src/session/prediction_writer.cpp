#include "velmora/vision-pipeline/session/prediction_writer.hpp"

#include <algorithm>

#include "velmora/columnar/io.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/columnar/table.hpp"
#include "velmora/common/log.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr const char* kTarget = "velmora_vision_pipeline::orchestrator::logger";
using columnar::Column;
using columnar::DataType;
using columnar::TypeId;

DataType timing_type() {
    return DataType::struct_of({{"load", TypeId::Int64, false},
                                {"preprocess", TypeId::Int64, false},
                                {"inference", TypeId::Int64, false},
                                {"decode", TypeId::Int64, false}});
}

// Reserves room for `rows` fixed-width values of the column's type.
void reserve_fixed(Column& c, std::size_t rows) { c.values.reserve(rows * c.type.byte_width()); }

}  // namespace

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

Result<columnar::Table> build_predictions_frame(std::span<const FrameRecord> frames,
                                                std::span<const std::string> labels, const std::string& group) {
    const auto schema = prediction_schema();
    std::vector<Column> cols;
    cols.reserve(schema.size());
    for (const auto& f : schema) cols.push_back(Column::make(f.name, f.type, f.nullable));
    Column& name = cols[0];
    Column& label = cols[1];
    Column& label_index = cols[2];
    Column& group_col = cols[3];
    Column& box2d = cols[4];
    Column& score = cols[5];
    Column& size = cols[6];
    Column& mask = cols[7];
    Column& timing = cols[8];
    Column& capture_ms = cols[9];
    Column& e2e_ms = cols[10];
    Column& emit_ts_ns = cols[11];
    Column& sahi_tiles = cols[12];
    Column& sahi_overlap = cols[13];
    Column& sahi_e2e_ms = cols[14];
    Column& sahi_merge_ms = cols[15];

    std::size_t rows = 0;
    for (const auto& f : frames) rows += std::max<std::size_t>(1, f.detections.size());
    for (Column* c : {&label_index, &score, &capture_ms, &e2e_ms, &emit_ts_ns, &sahi_tiles, &sahi_overlap,
                      &sahi_e2e_ms, &sahi_merge_ms}) {
        reserve_fixed(*c, rows);
    }
    for (Column* c : {&name, &label, &group_col, &mask}) c->offsets.reserve(rows + 1);
    box2d.children[0].values.reserve(rows * 4 * sizeof(float));
    size.children[0].values.reserve(rows * 2 * sizeof(std::uint32_t));
    for (auto& t : timing.children) reserve_fixed(t, rows);

    static const std::string kUnknown = "unknown";
    for (const auto& f : frames) {
        const std::size_t n = std::max<std::size_t>(1, f.detections.size());
        for (std::size_t k = 0; k < n; ++k) {
            name.append_bytes(f.image_name);
            group_col.append_bytes(group);
            if (k < f.detections.size()) {
                const auto& d = f.detections[k];
                label.append_bytes(d.label < labels.size() ? labels[d.label] : kUnknown);
                label_index.append<std::uint64_t>(d.label);
                // Corners in either order give the same centre and size.
                const float min_x = std::min(d.bbox.xmin, d.bbox.xmax), max_x = std::max(d.bbox.xmin, d.bbox.xmax);
                const float min_y = std::min(d.bbox.ymin, d.bbox.ymax), max_y = std::max(d.bbox.ymin, d.bbox.ymax);
                auto& el = box2d.children[0];
                el.append<float>(static_cast<float>((double{min_x} + double{max_x}) * 0.5));
                el.append<float>(static_cast<float>((double{min_y} + double{max_y}) * 0.5));
                el.append<float>(max_x - min_x);
                el.append<float>(max_y - min_y);
                box2d.append_nested();
                score.append<float>(d.score);
                if (k < f.masks.size() && f.masks[k].has_value()) {
                    const auto& png = *f.masks[k];
                    mask.append_bytes(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
                } else {
                    mask.append_null();
                }
            } else {
                label.append_null();
                label_index.append_null();
                box2d.append_null();
                score.append_null();
                mask.append_null();
            }
            size.children[0].append<std::uint32_t>(f.image_size.first);
            size.children[0].append<std::uint32_t>(f.image_size.second);
            size.append_nested();
            timing.children[0].append<std::int64_t>(static_cast<std::int64_t>(f.load_ns));
            timing.children[1].append<std::int64_t>(static_cast<std::int64_t>(f.preprocess_ns));
            timing.children[2].append<std::int64_t>(static_cast<std::int64_t>(f.inference_ns));
            timing.children[3].append<std::int64_t>(static_cast<std::int64_t>(f.decode_ns));
            timing.append_nested();
            capture_ms.append<double>(static_cast<double>(f.capture_ns) / 1'000'000.0);
            e2e_ms.append<double>(f.e2e_ms);
            emit_ts_ns.append<std::uint64_t>(f.emit_ts_ns);
            sahi_tiles.append<std::uint32_t>(f.sahi_tiles);
            sahi_overlap.append<float>(f.sahi_overlap);
            sahi_e2e_ms.append<double>(f.sahi_e2e_ms);
            sahi_merge_ms.append<double>(f.sahi_merge_ms);
        }
    }
    return with_context(columnar::Table::create(std::move(cols)), "Failed to build predictions DataFrame");
}

struct PredictionWriter::State {
    columnar::ParquetWriter writer;
};

PredictionWriter::PredictionWriter(std::unique_ptr<State> state, std::vector<std::string> labels, std::string group)
    : state_(std::move(state)), labels_(std::move(labels)), group_(std::move(group)) {
    pending_.reserve(kBatchFrames);
}

PredictionWriter::~PredictionWriter() = default;

Result<std::unique_ptr<PredictionWriter>> PredictionWriter::create(const std::filesystem::path& path,
                                                                   std::vector<std::string> labels,
                                                                   std::string group) {
    auto sink = columnar::open_file_sink(path.string(), 8192);
    if (!sink) return std::unexpected(ErrorReport::from(sink.error()).context("Cannot create Parquet file: " + path.string()));
    auto writer = with_context(columnar::ParquetWriter::create(std::move(*sink), prediction_schema(), {}, path.string()),
                               "Failed to create batched Parquet writer");
    if (!writer) return std::unexpected(std::move(writer).error());
    auto state = std::make_unique<State>(State{std::move(*writer)});
    return std::unique_ptr<PredictionWriter>(new PredictionWriter(std::move(state), std::move(labels), std::move(group)));
}

std::expected<void, Error> PredictionWriter::write_prediction(const FrameRecord& record) {
    if (finished_) return std::unexpected(Error(ErrorKind::Sink, "parquet sink already finished"));
    FrameRecord& copy = pending_.emplace_back(record);
    copy.frame_id = 0;  // not written
    if (pending_.size() >= kBatchFrames) {
        if (auto r = flush_batch(); !r) return std::unexpected(Error::wrap(ErrorKind::Sink, std::move(r).error()));
    }
    return {};
}

Result<void> PredictionWriter::flush_batch() {
    if (pending_.empty()) return {};
    VELMORA_SPAN_SCOPE(log::Level::Info, kTarget, "parquet_flush", log::field("frames", pending_.size()));
    auto table = build_predictions_frame(pending_, labels_, group_);
    if (!table) return std::unexpected(std::move(table).error());
    if (auto r = with_context(state_->writer.write(*table), "Failed to write prediction batch to Parquet"); !r) return r;
    total_rows_ += table->height();
    pending_.clear();
    return {};
}

Result<std::uint64_t> PredictionWriter::finalize() {
    if (auto r = flush_batch(); !r) return std::unexpected(std::move(r).error());
    if (auto r = with_context(state_->writer.finish(), "Failed to finalize Parquet file"); !r) {
        return std::unexpected(std::move(r).error());
    }
    return total_rows_;
}

std::expected<void, Error> PredictionWriter::finish() {
    if (finished_) return {};
    finished_ = true;
    auto rows = finalize();
    if (!rows) return std::unexpected(Error::wrap(ErrorKind::Sink, std::move(rows).error()));
    VELMORA_DEBUG(kTarget, "predictions parquet finalized").field("rows", *rows);
    return {};
}

}  // namespace velmora::vision_pipeline
