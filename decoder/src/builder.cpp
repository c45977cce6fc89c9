// The decoder builder.

#include <nlohmann/json.hpp>

#include <string>

#include "velmora/decoder/config_reader.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/per_scale.hpp"

namespace velmora::decoder {
namespace {

// Turns a builder's configuration into a ready `Decoder`. YAML or JSON text is parsed into a
// version-2 schema; a schema is validated, may yield a per-scale plan or a merge program for split
// outputs, and is then converted to the legacy output list that a caller may also supply directly.
// Every output in that list must pass the named-axis checks before `validate_decoder_outputs`
// fixes the model type. The suppression code, input size and normalisation flag come from the
// builder or the document, with the builder's values taking precedence; thresholds and limits are
// copied from the builder unchanged.
std::unexpected<DecoderError> invalid(std::string text) {
    return std::unexpected(DecoderError::invalid_config(std::move(text)));
}

/// The named-axis checks of one output entry.
std::expected<void, DecoderError> check_named_dims(const configs::ConfigOutput& output) {
    const std::string kind(configs::kind_name(output));
    const auto [shape, dshape] =
        std::visit([](const auto& r) { return std::pair<const Shape&, const DShape&>(r.shape, r.dshape); }, output);
    // An output without a dshape is not checked at all; only its plain shape is used.
    if (dshape.empty()) return {};
    if (dshape.size() != shape.size()) {
        return invalid(kind + " output: dshape has " + std::to_string(dshape.size()) + " entries but shape has " +
                       std::to_string(shape.size()) +
                       " entries — shape and dshape must describe the same axes in the same order");
    }
    for (std::size_t i = 0; i < dshape.size(); ++i) {
        const DimEntry& e = dshape[i];
        if (e.size != shape[i]) {
            return invalid(kind + " output: dshape[" + std::to_string(i) + "] = (" + std::string(display_text(e.name)) +
                           ", " + std::to_string(e.size) + ") does not match shape[" + std::to_string(i) +
                           "] = " + std::to_string(shape[i]) +
                           " — declare shape and dshape in the same physical order (outermost axis first)");
        }
        if (e.name == DimName::Padding && e.size != 1) {
            return invalid(kind + " output: `padding` axis must have size 1, got " + std::to_string(e.size));
        }
        if (e.name == DimName::BoxCoords && e.size != 4) {
            return invalid(kind + " output: `box_coords` axis must have size 4, got " + std::to_string(e.size));
        }
    }
    // Duplicate names are found by comparing every pair, and `Unknown` counts as a name, so two
    // unnamed axes in one dshape are also rejected.
    for (std::size_t i = 0; i < dshape.size(); ++i) {
        for (std::size_t j = i + 1; j < dshape.size(); ++j) {
            if (dshape[i].name == dshape[j].name) {
                return invalid(kind + " output: dshape axis `" + std::string(display_text(dshape[i].name)) +
                               "` appears at both index " + std::to_string(i) + " and " + std::to_string(j));
            }
        }
    }
    return {};
}

std::optional<InputSize> document_input_size(const SchemaV2& schema) {
    if (!schema.input) return std::nullopt;
    std::optional<std::uint64_t> h, w;
    // The first Height and the first Width entries win; if either one is missing, the dshape is
    // not used.
    for (const DimEntry& e : schema.input->dshape) {
        if (e.name == DimName::Height && !h) h = e.size;
        if (e.name == DimName::Width && !w) w = e.size;
    }
    if (h && w) return InputSize{*w, *h};
    // Falls back to reading a 4-axis shape as N, H, W, C. For example, [1, 640, 480, 3] gives
    // width 480 and height 640, returned width first.
    if (schema.input->shape.size() == 4) return InputSize{schema.input->shape[2], schema.input->shape[1]};
    return std::nullopt;
}

// True when some logical output of `type` is built from physical child tensors.
bool has_children(const SchemaV2& schema, LogicalType type) {
    for (const LogicalOutput& lo : schema.outputs) {
        if (lo.type == type && !lo.outputs.empty()) return true;
    }
    return false;
}

}  // namespace

std::expected<Decoder, DecoderError> build_decoder(DecoderBuilder builder) {
    if (!builder.config) return std::unexpected(DecoderError::no_config());
    Decoder decoder;
    configs::ConfigOutputs outputs;
    std::optional<InputSize> document_size;
    // The configuration's mode as a code: the schema carries class_agnostic as 1, class_aware as 2
    // and an absent mode as 255.
    std::uint8_t config_nms = kNmsNone;
    std::optional<SchemaV2> schema;
    auto& source = builder.config->value;
    if (auto* yaml = std::get_if<ConfigSource::YamlText>(&source)) {
        auto parsed = parse_decoder_config_yaml(yaml->text);
        if (!parsed) return std::unexpected(std::move(parsed).error());
        schema = std::move(*parsed);
    } else if (auto* json = std::get_if<ConfigSource::JsonText>(&source)) {
        auto value = parse_json_value(json->text);
        if (!value) return std::unexpected(DecoderError::json(std::move(value).error()));
        auto parsed = parse_decoder_config(*value);
        if (!parsed) return std::unexpected(std::move(parsed).error());
        schema = std::move(*parsed);
    } else if (auto* doc = std::get_if<SchemaV2>(&source)) {
        schema = std::move(*doc);
    } else {
        // A legacy output list carries its own mode, already stored in the same numeric code.
        outputs = std::move(std::get<configs::ConfigOutputs>(source));
        if (outputs.nms) config_nms = static_cast<std::uint8_t>(*outputs.nms);
    }
    builder.config.reset();
    if (schema) {
        if (auto ok = validate_schema_v2(*schema); !ok) return std::unexpected(std::move(ok).error());
        // Only the first Boxes output decides the encoding, and a missing encoding counts as DFL.
        const BoxEncoding encoding = [&] {
            for (const LogicalOutput& lo : schema->outputs) {
                if (lo.type == LogicalType::Boxes) return lo.encoding.value_or(BoxEncoding::Dfl);
            }
            return BoxEncoding::Dfl;
        }();
        // Per-scale decoding needs both boxes and scores split into children. Anchor encodings
        // never take this path, and a plan that comes back empty leaves `per_scale` unset.
        if (has_children(*schema, LogicalType::Boxes) && has_children(*schema, LogicalType::Scores) &&
            encoding != BoxEncoding::Anchor) {
            auto plan = per_scale::build_per_scale_plan(*schema, builder.per_scale_f16);
            if (!plan) return std::unexpected(std::move(plan).error());
            if (*plan) decoder.per_scale = per_scale::make_state(std::move(**plan));
        }
        bool split = false;
        for (const LogicalOutput& lo : schema->outputs) split = split || (lo.type && !lo.outputs.empty());
        // Any split output that is not covered by a per-scale state is reassembled by the merge
        // program instead.
        if (split && !decoder.per_scale) {
            auto program = build_merge_program(schema->outputs);
            if (!program) return std::unexpected(std::move(program).error());
            decoder.merge_program = std::move(*program);
        }
        document_size = document_input_size(*schema);
        auto legacy = schema_to_legacy_outputs(*schema);
        if (!legacy) return std::unexpected(std::move(legacy).error());
        outputs = std::move(*legacy);
        // Any schema mode other than ClassAware maps to 1, which is class-agnostic suppression.
        if (schema->nms) config_nms = *schema->nms == NmsMode::ClassAware ? 2 : 1;
        schema.reset();
    }
    // An input size given to the builder overrides the one read from the document.
    decoder.input_size = builder.input_size ? builder.input_size : document_size;
    for (const configs::ConfigOutput& o : outputs.outputs) {
        if (auto ok = check_named_dims(o); !ok) return std::unexpected(std::move(ok).error());
    }
    // The first Detection or Boxes output in list order supplies the normalised flag, and later
    // ones are ignored.
    for (const configs::ConfigOutput& o : outputs.outputs) {
        if (const auto* d = std::get_if<configs::Detection>(&o)) {
            decoder.normalized = d->normalized;
            break;
        }
        if (const auto* b = std::get_if<configs::Boxes>(&o)) {
            decoder.normalized = b->normalized;
            break;
        }
    }
    auto model_type = validate_decoder_outputs(std::move(outputs));
    if (!model_type) return std::unexpected(std::move(model_type).error());
    decoder.model_type = std::move(*model_type);
    if (builder.nms_override != 0) {
        decoder.nms = builder.nms_override;
    } else {
        // The code is read as signed, so only 2 to 127 survive. The absent mode 255 becomes -1 and
        // falls back to 1, as do 0 and 1, so suppression defaults to class-agnostic.
        decoder.nms = static_cast<std::int8_t>(config_nms) > 1 ? config_nms : 1;
    }
    decoder.pre_nms_top_k = builder.pre_nms_top_k;
    decoder.max_det = builder.max_det;
    decoder.iou_threshold = builder.iou_threshold;
    decoder.score_threshold = builder.score_threshold;
    decoder.multi_label = builder.multi_label;
    return decoder;
}

}  // namespace velmora::decoder
