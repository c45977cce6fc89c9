/*
 * Turns schema-2 JSON into Quantization, PhysicalOutput, LogicalOutput, InputSpec and SchemaV2
 * records, each driven by a constant field table. A table entry pairs a JSON key with a boolean
 * flag and an assign instantiation that binds one member to one reader, and detail::read_record
 * walks the table for the record it builds. Optional members go through small opt_ wrappers around
 * detail::read_optional. Records nest: a logical output reads its children through
 * PhysicalOutput::deserialize, and a schema reads its input and its outputs through the InputSpec
 * and LogicalOutput readers.
 */
#include "velmora/decoder/schema.hpp"

#include <array>

#include "read.hpp"

namespace velmora::decoder {
namespace {

using detail::assign;
using detail::Field;

// Wraps deserialize_enum in read_optional, so the member becomes an optional enum; the other opt_
// helpers follow the same pattern with other readers.
template <class E>
JsonRead<std::optional<E>> opt_enum(const Json& v) {
    return detail::read_optional(v, deserialize_enum<E>);
}
JsonRead<std::optional<std::string>> opt_string(const Json& v) {
    return detail::read_optional(v, detail::read_string);
}
JsonRead<std::optional<std::uint64_t>> opt_u64(const Json& v) {
    return detail::read_optional(v, detail::read_u64);
}
JsonRead<std::optional<bool>> opt_bool(const Json& v) { return detail::read_optional(v, detail::read_bool); }
JsonRead<std::optional<Stride>> opt_stride(const Json& v) {
    return detail::read_optional(v, deserialize_stride);
}
JsonRead<std::optional<Quantization>> opt_quant(const Json& v) {
    return detail::read_optional(v, Quantization::deserialize);
}
JsonRead<std::optional<InputSpec>> opt_input(const Json& v) {
    return detail::read_optional(v, InputSpec::deserialize);
}
// An optional list of anchor pairs. Each element is read by read_anchor_pair, along with the
// message text it reports for a short pair.
JsonRead<std::optional<std::vector<AnchorPair>>> opt_anchors(const Json& v) {
    return detail::read_optional(v, [](const Json& list) {
        return detail::read_list(
            list, [](const Json& pair) { return detail::read_anchor_pair(pair, "fewer elements in array"); });
    });
}
// Reads a list of logical outputs, or, below, of physical outputs; these readers are not wrapped
// in read_optional.
JsonRead<std::vector<LogicalOutput>> logical_list(const Json& v) {
    return detail::read_list(v, LogicalOutput::deserialize);
}
JsonRead<std::vector<PhysicalOutput>> physical_list(const Json& v) {
    return detail::read_list(v, PhysicalOutput::deserialize);
}

using Q = Quantization;
// The count in each array type must equal its number of entries, so adding a key means raising
// that count.
constexpr std::array<Field<Q>, 4> kQuantizationFields{{
    {"scale", true, assign<&Q::scale, deserialize_scales, Q>},
    {"zero_point", false, assign<&Q::zero_point, deserialize_zero_points, Q>},
    {"axis", false, assign<&Q::axis, opt_u64, Q>},
    {"dtype", false, assign<&Q::dtype, opt_enum<DType>, Q>},
}};

using P = PhysicalOutput;
// name, shape and dtype carry the flag; dtype is read with deserialize_enum directly, not through
// an optional wrapper.
constexpr std::array<Field<P>, 10> kPhysicalFields{{
    {"name", true, assign<&P::name, detail::read_string, P>},
    {"type", false, assign<&P::type, opt_enum<PhysicalType>, P>},
    {"shape", true, assign<&P::shape, deserialize_shape, P>},
    {"dshape", false, assign<&P::dshape, deserialize_dshape, P>},
    {"dtype", true, assign<&P::dtype, deserialize_enum<DType>, P>},
    {"quantization", false, assign<&P::quantization, opt_quant, P>},
    {"stride", false, assign<&P::stride, opt_stride, P>},
    {"scale_index", false, assign<&P::scale_index, opt_u64, P>},
    {"activation_applied", false, assign<&P::activation_applied, opt_enum<Activation>, P>},
    {"activation_required", false, assign<&P::activation_required, opt_enum<Activation>, P>},
}};

using L = LogicalOutput;
// Only shape carries the flag. Child physical outputs are read through physical_list into outputs.
constexpr std::array<Field<L>, 15> kLogicalFields{{
    {"name", false, assign<&L::name, opt_string, L>},
    {"type", false, assign<&L::type, opt_enum<LogicalType>, L>},
    {"shape", true, assign<&L::shape, deserialize_shape, L>},
    {"dshape", false, assign<&L::dshape, deserialize_dshape, L>},
    {"decoder", false, assign<&L::decoder, opt_enum<DecoderKind>, L>},
    {"encoding", false, assign<&L::encoding, opt_enum<BoxEncoding>, L>},
    {"score_format", false, assign<&L::score_format, opt_enum<ScoreFormat>, L>},
    {"normalized", false, assign<&L::normalized, opt_bool, L>},
    {"anchors", false, assign<&L::anchors, opt_anchors, L>},
    {"stride", false, assign<&L::stride, opt_stride, L>},
    {"dtype", false, assign<&L::dtype, opt_enum<DType>, L>},
    {"quantization", false, assign<&L::quantization, opt_quant, L>},
    {"outputs", false, assign<&L::outputs, physical_list, L>},
    {"activation_applied", false, assign<&L::activation_applied, opt_enum<Activation>, L>},
    {"activation_required", false, assign<&L::activation_required, opt_enum<Activation>, L>},
}};

using I = InputSpec;
constexpr std::array<Field<I>, 3> kInputFields{{
    {"shape", true, assign<&I::shape, deserialize_shape, I>},
    {"dshape", false, assign<&I::dshape, deserialize_dshape, I>},
    {"cameraadaptor", false, assign<&I::cameraadaptor, opt_string, I>},
}};

using S = SchemaV2;
// schema_version is read as a plain u32; validate_schema_v2 later limits it to 1 or 2.
constexpr std::array<Field<S>, 5> kSchemaFields{{
    {"schema_version", true, assign<&S::schema_version, detail::read_u32, S>},
    {"input", false, assign<&S::input, opt_input, S>},
    {"outputs", false, assign<&S::outputs, logical_list, S>},
    {"nms", false, assign<&S::nms, opt_enum<NmsMode>, S>},
    {"decoder_version", false, assign<&S::decoder_version, opt_enum<DecoderVersion>, S>},
}};

}  // namespace

// Each deserialize hands read_record its table and the type's name string.
JsonRead<Quantization> Quantization::deserialize(const Json& value) {
    return detail::read_record<Q>(value, kQuantizationFields, "Quantization");
}

JsonRead<PhysicalOutput> PhysicalOutput::deserialize(const Json& value) {
    return detail::read_record<P>(value, kPhysicalFields, "PhysicalOutput");
}

JsonRead<LogicalOutput> LogicalOutput::deserialize(const Json& value) {
    return detail::read_record<L>(value, kLogicalFields, "LogicalOutput");
}

JsonRead<InputSpec> InputSpec::deserialize(const Json& value) {
    return detail::read_record<I>(value, kInputFields, "InputSpec");
}

JsonRead<SchemaV2> SchemaV2::deserialize(const Json& value) {
    return detail::read_record<S>(value, kSchemaFields, "SchemaV2");
}

}  // namespace velmora::decoder
