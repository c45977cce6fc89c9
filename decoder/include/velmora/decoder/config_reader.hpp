#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/decoder/configs.hpp"
#include "velmora/decoder/error.hpp"
#include "velmora/decoder/json_error.hpp"
#include "velmora/decoder/schema.hpp"

namespace velmora::decoder {

/// The highest schema version this decoder reads.
inline constexpr std::uint64_t kMaxSchemaVersion = 2;
/// The deepest nesting of arrays and objects (JSON) or sequences and mappings (YAML) accepted.
inline constexpr std::size_t kMaxNesting = 128;
/// The most nodes and bytes of text that YAML aliases may add when they are expanded.
inline constexpr std::size_t kMaxAliasExpansion = 100'000;

/// Turns legacy output records into schema-2 logical outputs, one each, in order. Never fails
/// today; the result type leaves room for a record kind with no schema-2 form.
std::expected<std::vector<LogicalOutput>, DecoderError> legacy_to_schema_v2(
    std::span<const configs::ConfigOutput> outputs);

/// Reads a decoder configuration from a JSON value. The version is the "schema_version" member
/// when it is an integer of 0 or more, else 1: version 2 reads as `SchemaV2`, 0 and 1 as the legacy
/// output list converted to schema 2, above 2 fails with `NotSupported`. Reading errors are `Json`.
std::expected<SchemaV2, DecoderError> parse_decoder_config(const Json& value);

/// Parses JSON text holding one value, after which only blanks, tabs, line feeds and carriage
/// returns may follow ("trailing characters at line L column C" otherwise). Nesting deeper than
/// `kMaxNesting` fails.
std::expected<Json, JsonError> parse_json_value(std::string_view text);

/// Reads YAML text holding exactly one document and turns it into a JSON value: `Yaml` for text
/// the YAML reader refuses (syntax, a second document, nesting, a repeated key, alias expansion),
/// `InvalidConfig` ("yaml→json bridge failed: ...") for a value with no JSON form.
std::expected<Json, DecoderError> parse_yaml_value(std::string_view text);

/// `parse_yaml_value` followed by `parse_decoder_config`.
std::expected<SchemaV2, DecoderError> parse_decoder_config_yaml(std::string_view text);

}  // namespace velmora::decoder
