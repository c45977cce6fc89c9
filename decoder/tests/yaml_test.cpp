/*
 * Checks that YAML text converts into the JSON value type the decoder config uses: core-schema
 * scalars, tags, anchors and aliases, the reader's error text, and the bridge's rejection of keys
 * JSON cannot hold. It also checks that nesting depth and alias expansion are bounded. A decoder
 * config read from YAML must equal the one read from the matching JSON, errors included. Two
 * fixture files must read the same as JSON twins made by an external Python script. Outcomes are
 * compared as strings: the dumped JSON or the error's display text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "velmora/decoder/config_reader.hpp"

namespace velmora::decoder {
namespace {

using testing::json;
using testing::outcome;

/// The JSON text of the converted value, or the error's display text.
std::string yaml_json(std::string_view text) {
    // Success and failure both become text, so one table of expected strings covers values and
    // errors alike.
    auto value = parse_yaml_value(text);
    return value ? value->dump() : value.error().display();
}

TEST(YamlValue, CoreSchemaAndBridge) {
    struct Case {
        const char* label;
        const char* yaml;
        const char* expected;
    };
    // Among the scalars, NaN and the infinities become null, since JSON has no such numbers. 0o8,
    // 0x and 1_000 are not core-schema integers and stay strings, as does yes, while 007 reads as
    // 7. At the edges, 2^64 - 1 and -2^63 stay integers while 2^64 falls back to a double. Keys
    // are typed first and then rendered as names, so 0x10 becomes "16" and the keys 1 and "1"
    // collide.
    const std::vector<Case> cases = {
        {"core schema scalars",
         "a: .nan\nb: -.inf\nc: 0x2\nd: 0o17\ne: 0b11\nf: ~\ng: True\nh: NULL\ni: '5'\nj: 1e3\nk: -7\nl: +5\n"
         "m: 1.\nn: .5\no: 0x\np: yes\nq:\nr: \"true\"\ns: 007\nt: FALSE\nu: .Inf\nv: 1_000\nw: 0o8",
         R"({"a":null,"b":null,"c":2,"d":15,"e":3,"f":null,"g":true,"h":null,"i":"5","j":1000.0,"k":-7,"l":5,)"
         R"("m":1.0,"n":0.5,"o":"0x","p":"yes","q":null,"r":"true","s":7,"t":false,"u":null,"v":"1_000",)"
         R"("w":"0o8"})"},
        {"integers at the 64-bit edges",
         "a: 18446744073709551615\nb: -9223372036854775808\nc: 18446744073709551616\nd: -0",
         R"({"a":18446744073709551615,"b":-9223372036854775808,"c":1.8446744073709552e+19,"d":0})"},
        {"keys become member names", "true: 1\n1.5: 2\n-3: 3\n0x10: 4\n2.0: 5",
         R"({"true":1,"1.5":2,"-3":3,"16":4,"2.0":5})"},
        {"same name from different keys: later value, first place", "1: a\nb: x\n\"1\": c",
         R"({"1":"c","b":"x"})"},
        {"local tag", "!name {x: 1}", R"({"!name":{"x":1}})"},
        {"tagged scalar keeps its type", "a: !t 5\nb: !t '5'", R"({"a":{"!t":5},"b":{"!t":"5"}})"},
        {"core tags are kept as written, the value typed by its style",
         "a: !!str 5\nb: !!float 2\nc: !!int '7'\nd: ! 5\ne: !!seq [1]\nf: !!map {k: !!null ~}",
         R"({"a":{"!!str":5},"b":{"!!float":2},"c":{"!!int":"7"},"d":{"!":5},"e":{"!!seq":[1]},)"
         R"("f":{"!!map":{"k":{"!!null":null}}}})"},
        {"other core tag is kept", "a: !!binary aGk=", R"({"a":{"!!binary":"aGk="}})"},
        {"a core tag whose text is not of its type is still only a name", "a: !!int x\nb: !!str {c: 1}",
         R"({"a":{"!!int":"x"},"b":{"!!str":{"c":1}}})"},
        {"alias", "a: &x [1, {b: 2}]\nc: *x", R"({"a":[1,{"b":2}],"c":[1,{"b":2}]})"},
        {"anchor redefined: the latest wins", "a: &x 1\nb: &x 2\nc: *x", R"({"a":1,"b":2,"c":2})"},
        {"plain document marker", "---\nschema_version: 2\n...\n", R"({"schema_version":2})"},
        {"empty document is null", "---\n", "null"},
        {"block scalars are strings", "a: |\n  x\n  y\nb: >-\n  1\n  2", R"({"a":"x\ny\n","b":"1 2"})"},

        {"empty text", "", R"(Yaml("EOF while parsing a value"))"},
        {"comment only", "# nothing\n", R"(Yaml("EOF while parsing a value"))"},
        {"two documents", "a: 1\n---\nb: 2\n",
         R"(Yaml("deserializing from YAML containing more than one document is not supported"))"},
        {"duplicate key", "a: 1\na: 2\n", R"(Yaml("duplicate entry with key \"a\" at line 2 column 1"))"},
        {"duplicate integer key in other spellings", "x:\n  1: a\n  0x1: b\n",
         R"(Yaml("duplicate entry with key 1 at line 3 column 3"))"},
        {"duplicate null key", "~: 1\nnull: 2",
         R"(Yaml("duplicate entry with null key at line 2 column 1"))"},
        {"duplicate complex key", "? [1]\n: a\n? [1]\n: b",
         R"(Yaml("duplicate entry in YAML map at line 3 column 3"))"},
        {"duplicate inside a nested map only", "a: {k: 1}\nb: {k: 2}", R"({"a":{"k":1},"b":{"k":2}})"},
        {"NaN keys never repeat, then fail the bridge", ".nan: 1\n.NaN: 2",
         R"x(InvalidConfig("yaml→json bridge failed: float key must be finite (got NaN or +/-inf)"))x"},
        {"infinite key", "-.inf: 1",
         R"x(InvalidConfig("yaml→json bridge failed: float key must be finite (got NaN or +/-inf)"))x"},
        {"null key", "~: 1", R"(InvalidConfig("yaml→json bridge failed: key must be a string"))"},
        {"sequence key", "? [1, 2]\n: a",
         R"(InvalidConfig("yaml→json bridge failed: key must be a string"))"},
        {"tagged key", "!t k: a", R"(InvalidConfig("yaml→json bridge failed: key must be a string"))"},
        {"reader errors come before bridge errors", "~: 1\na: 1\na: 2",
         R"(Yaml("duplicate entry with key \"a\" at line 3 column 1"))"},
        {"unknown anchor", "a: *nope", R"(Yaml("unknown anchor *nope at line 1 column 4"))"},
        {"recursive alias", "a: &x [1, *x]", R"(Yaml("recursive alias *x at line 1 column 11"))"},
        {"syntax error", "a: [1, 2\n",
         R"(Yaml("while parsing a flow sequence at line 1 column 4, did not find expected ',' or ']' at line 2 column 1"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yaml_json(c.yaml), c.expected) << c.label;
    }
    // A view with no storage behind it at all.
    EXPECT_EQ(yaml_json(std::string_view{}), R"(Yaml("EOF while parsing a value"))");
    EXPECT_FALSE(parse_json_value(std::string_view{}).has_value());
}

TEST(YamlValue, NestingIsBounded) {
    // kMaxNesting brackets each way parse. One more opening bracket fails at the column of that
    // bracket, and 100000 unclosed ones fail at the same column, so reading stops at the limit.
    const std::string at_limit = std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']');
    EXPECT_TRUE(parse_yaml_value(at_limit).has_value());
    EXPECT_EQ(yaml_json("[" + at_limit + "]"), R"(Yaml("recursion limit exceeded at line 1 column 129"))");
    EXPECT_EQ(yaml_json(std::string(100000, '[')),
              R"(Yaml("recursion limit exceeded at line 1 column 129"))");

    // An alias of a deep node placed deep again goes over the limit even though no text nests that far.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string text = "a: &d " + deep + "\nb: " + std::string(40, '[') + "*d" + std::string(40, ']');
    const std::string result = yaml_json(text);
    EXPECT_TRUE(result.starts_with(R"(Yaml("recursion limit exceeded at line 2)")) << result;
}

TEST(YamlValue, AliasExpansionIsBounded) {
    // Each level repeats the previous ten times: nine levels would expand to 10^9 nodes.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Level n holds ten aliases of level n - 1, so l8 stands for 10^9 scalars while the text stays
    // under a kilobyte.
    for (int level = 1; level < 9; ++level) {
        // Appended rather than `"l" + std::to_string(...)`, on which GCC 12 at -O3 reports a false -Wrestrict.
        const std::string prev = std::string("*l").append(std::to_string(level - 1));
        text.append("l").append(std::to_string(level)).append(": &l").append(std::to_string(level)).append(" [");
        for (int i = 0; i < 10; ++i) {
            // The first alias in a list takes no comma before it.
            text += (i ? ", " : "") + prev;
        }
        text += "]\n";
    }
    const std::string result = yaml_json(text);
    // The first 200 characters are enough to show which error came back.
    EXPECT_TRUE(result.starts_with(R"(Yaml("alias expansion limit exceeded)")) << result.substr(0, 200);

    // Long texts count by their bytes: a few aliases of a large string are enough.
    const std::string big = "s: &s " + std::string(30000, 'x') + "\nt: [*s, *s, *s, *s]\n";
    EXPECT_TRUE(yaml_json(big).starts_with(R"(Yaml("alias expansion limit exceeded)"));
    // A moderate use of aliases stays within the bound.
    const std::string moderate = "s: &s " + std::string(1000, 'x') + "\nt: [*s, *s, *s, *s]\n";
    EXPECT_TRUE(parse_yaml_value(moderate).has_value());
}

TEST(YamlConfig, ReadsLikeJson) {
    struct Case {
        const char* label;
        const char* yaml;
        const char* json_text;
    };
    const std::vector<Case> cases = {
        {"plain version", "schema_version: 2", R"({"schema_version": 2})"},
        {"hex version", "schema_version: 0x2", R"({"schema_version": 2})"},
        {"plain enum key", "schema_version: 2\nnms: class_aware",
         R"({"schema_version": 2, "nms": "class_aware"})"},
        {"quoted version is legacy", "schema_version: '2'\nnms: auto",
         R"({"schema_version": "2", "nms": "auto"})"},
        {"null document", "---\n", "null"},
    };
    for (const auto& c : cases) {
        // Each case must give the same outcome either way: equal configs, or equal errors when
        // both fail.
        const auto from_yaml = parse_decoder_config_yaml(c.yaml);
        const auto from_json = parse_decoder_config(json(c.json_text));
        ASSERT_EQ(from_yaml.has_value(), from_json.has_value()) << c.label;
        if (from_yaml) {
            EXPECT_EQ(*from_yaml, *from_json) << c.label;
        } else {
            EXPECT_EQ(from_yaml.error(), from_json.error()) << c.label;
        }
    }
    // Version 3 passes the YAML reader and is rejected by the config check.
    EXPECT_EQ(
        outcome(parse_decoder_config_yaml("schema_version: 3")),
        "NotSupported(\"schema_version 3 is not supported by this HAL (maximum supported version is 2); "
        "upgrade the HAL or downgrade the metadata.\")");
    // A missing field reports the Json error kind even for YAML input.
    EXPECT_EQ(outcome(parse_decoder_config_yaml("schema_version: 2\noutputs: [{type: boxes}]")),
              "Json(\"missing field `shape`\")");
}

// On an open failure it adds a non-fatal failure and returns an empty string, which the parse
// checks then reject.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Each YAML fixture against its JSON twin, made at test time by an independent YAML 1.2 reader.
TEST(YamlConfig, FixturesReadLikeTheirJsonTwins) {
    // Paths are relative to the working directory, so the test must run from the directory that
    // holds tests/.
    for (const char* name : {"tests/data/seg_legacy.yaml", "tests/data/split_schema.yaml"}) {
        const std::string yaml = read_file(name);
        const std::string twin =
            testing::run_command(std::string("/usr/bin/python3 tests/yaml_to_json.py ") + name);
        ASSERT_FALSE(twin.empty()) << name;

        auto yaml_value = parse_yaml_value(yaml);
        ASSERT_TRUE(yaml_value) << name << ": " << yaml_value.error().display();
        // The converted values must match exactly before the configs built from them are compared.
        EXPECT_EQ(*yaml_value, json(twin)) << name;

        auto from_yaml = parse_decoder_config_yaml(yaml);
        auto from_json = parse_decoder_config(json(twin));
        ASSERT_TRUE(from_yaml) << name << ": " << from_yaml.error().display();
        ASSERT_TRUE(from_json) << name << ": " << from_json.error().display();
        EXPECT_EQ(*from_yaml, *from_json) << name;
        // At least three outputs, so each fixture exercises more than a trivial config.
        EXPECT_GE(from_yaml->outputs.size(), 3u) << name;
    }
}

}  // namespace
}  // namespace velmora::decoder
