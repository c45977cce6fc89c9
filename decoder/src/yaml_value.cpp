// YAML text to a JSON value. libyaml's event parser gives the document's structure, scalar styles,
// tags, anchors and positions; this file builds a typed YAML value from the events (YAML 1.2 core
// schema, duplicate keys refused, nesting and alias expansion bounded) and then bridges it to JSON.

#include <locale.h>
#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "read.hpp"
#include "velmora/decoder/config_reader.hpp"

namespace velmora::decoder {
namespace {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

/// A typed YAML value. Aliases share their anchor's node, so a document is a DAG whose expanded
/// size (`weight`) and nesting (`height`) are tracked as it is built.
struct Node {
    // make_unsigned stores only non-zero negatives as Int and everything else as Uint, so one
    // integer value always has one kind.
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Sequence, Mapping, Tagged };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0.0;
    /// The text of a string, or the member name of a tagged node ("!name").
    std::string text;
    /// Sequence items; mapping keys and values alternating; the one value of a tagged node.
    std::vector<NodePtr> children;
    /// Nodes plus bytes of text below and including this one, aliases expanded.
    std::size_t weight = 1;
    /// Collections below and including this one on the deepest path.
    std::size_t height = 0;
};

// Tags starting with this prefix are shown with the "!!" handle, so "tag:yaml.org,2002:str"
// becomes "!!str".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string at(const yaml_mark_t& mark) {
    // libyaml marks count from zero, so one is added for human-readable positions.
    return "at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    // An empty text counts as no match, so "+", "-" or "0x" with nothing after is never read as a
    // number.
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers check the character with is_dec, is_oct, is_bin or is_hex first; other characters give
// meaningless values.
int digit_value(char c) {
    if (is_dec(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

/// Text to double in the C locale, whatever the process locale is.
double to_double(const std::string& text) {
    // The C locale is created once, on first call, and reused. This keeps '.' as the decimal point
    // even if the process locale uses another separator.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

std::shared_ptr<Node> make(Node::Kind kind) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    return node;
}

std::shared_ptr<Node> make_float(double v) {
    auto node = make(Node::Kind::Float);
    node->number = v;
    return node;
}

/// Digits in `base` as an unsigned integer, or as a float when they overflow 64 bits.
std::shared_ptr<Node> make_unsigned(std::string_view digits, unsigned base, bool negative) {
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : digits) {
        const auto d = static_cast<std::uint64_t>(digit_value(c));
        // Stops as soon as value * base + d would exceed UINT64_MAX; the digits are then read
        // again as a double, with possible loss of precision.
        if (value > (UINT64_MAX - d) / base) {
            overflow = true;
            break;
        }
        value = value * base + d;
    }
    if (overflow) {
        double v = 0.0;
        for (const char c : digits) {
            v = v * base + digit_value(c);
        }
        return make_float(negative ? -v : v);
    }
    // Magnitudes up to 2^63 fit an int64. Exactly 2^63 is stored as INT64_MIN because negating it
    // would overflow, so "-9223372036854775808" is an Int and "-9223372036854775809" a Float. "-0"
    // stays Uint 0.
    if (negative && value != 0) {
        if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) {
            return make_float(-static_cast<double>(value));
        }
        auto node = make(Node::Kind::Int);
        node->integer = value == static_cast<std::uint64_t>(INT64_MAX) + 1
                            ? INT64_MIN
                            : -static_cast<std::int64_t>(value);
        return node;
    }
    auto node = make(Node::Kind::Uint);
    node->unsigned_integer = value;
    return node;
}

bool is_core_float(std::string_view s) {
    // Accepts "1", "1.", ".5", "1e3" and "-2.5E-3", and rejects ".", "e3" and "1e". Plain integers
    // never get here because resolve_plain takes them first.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t int_digits = 0;
    while (i < s.size() && is_dec(s[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
        dot = true;
        ++i;
        while (i < s.size() && is_dec(s[i])) {
            ++i;
            ++frac_digits;
        }
    }
    // [0-9]+ (. [0-9]*)?  or  . [0-9]+
    if (int_digits == 0 && !(dot && frac_digits > 0)) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < s.size() && is_dec(s[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return false;
        }
    }
    return i == s.size();
}

/// Types a plain scalar by the YAML 1.2 core schema.
std::shared_ptr<Node> resolve_plain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return make(Node::Kind::Null);
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        auto node = make(Node::Kind::Bool);
        node->boolean = s[0] == 't' || s[0] == 'T';
        return node;
    }
    {
        // The empty string has already returned, so s[0] exists. Decimal integers are taken before
        // the float test, which would also accept "12"; "+12" gives Uint 12.
        const bool signed_form = s[0] == '+' || s[0] == '-';
        const std::string_view digits = signed_form ? s.substr(1) : s;
        if (all_of(digits, is_dec)) {
            return make_unsigned(digits, 10, s[0] == '-');
        }
    }
    // Prefixed forms take no sign, so "-0x1F" and a bare "0x" stay strings; "0o17" gives 15.
    if (s.size() > 2 && s[0] == '0') {
        const std::string_view rest = s.substr(2);
        if (s[1] == 'x' && all_of(rest, is_hex)) return make_unsigned(rest, 16, false);
        if (s[1] == 'o' && all_of(rest, is_oct)) return make_unsigned(rest, 8, false);
        if (s[1] == 'b' && all_of(rest, is_bin)) return make_unsigned(rest, 2, false);
    }
    if (is_core_float(s)) {
        return make_float(to_double(std::string(s)));
    }
    {
        const bool signed_form = s[0] == '+' || s[0] == '-';
        const std::string_view body = signed_form ? s.substr(1) : s;
        if (body == ".inf" || body == ".Inf" || body == ".INF") {
            return make_float(s[0] == '-' ? -HUGE_VAL : HUGE_VAL);
        }
    }
    // Unlike .inf, NaN has no signed form, so "-.nan" stays a string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return make_float(std::nan(""));
    }
    auto node = make(Node::Kind::String);
    node->text = std::string(s);
    return node;
}

/// The member name a tag becomes: local tags as written ("!name"), the YAML core handle as "!!x",
/// any other global tag after one "!".
std::string tag_name(std::string_view tag) {
    if (tag.starts_with(kCoreTagPrefix)) {
        return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
    }
    if (tag.starts_with("!")) {
        return std::string(tag);
    }
    return "!" + std::string(tag);
}

class YamlReader {
  public:
    explicit YamlReader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        // libyaml refuses a null input pointer, which an empty view may hold.
        static constexpr unsigned char kEmpty[] = "";
        const auto* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&parser_, input, text.size());
    }
    // Copying is deleted because two copies would delete the same libyaml parser.
    ~YamlReader() { yaml_parser_delete(&parser_); }
    YamlReader(const YamlReader&) = delete;
    YamlReader& operator=(const YamlReader&) = delete;

    std::expected<NodePtr, YamlError> read();

  private:
    // One open collection. Its anchor and tag are held until the end event, so the anchor names
    // the finished, possibly tagged node, and on_alias can see anchors of collections still open.
    // keys holds the canonical texts of the mapping's keys read so far.
    struct Frame {
        std::shared_ptr<Node> node;
        std::string anchor;
        /// The tag to wrap the finished collection in; empty for none.
        std::string tag;
        yaml_mark_t start{};
        bool mapping = false;
        bool expect_key = true;
        std::unordered_set<std::string> keys;
    };

    /// One parser event, released when it goes out of scope.
    struct Event {
        yaml_event_t raw{};
        // Set only after a successful parse, so a failed parse never deletes an event it did not
        // fill.
        bool live = false;
        ~Event() {
            if (live) {
                yaml_event_delete(&raw);
            }
        }
    };

    std::expected<void, YamlError> on_scalar(const yaml_event_t& ev);
    std::expected<void, YamlError> on_alias(const yaml_event_t& ev);
    std::expected<void, YamlError> on_start(const yaml_event_t& ev, bool mapping);
    std::expected<void, YamlError> on_end();
    std::expected<void, YamlError> add(NodePtr node, const yaml_mark_t& mark);
    YamlError parser_error() const;

    yaml_parser_t parser_{};
    std::vector<Frame> stack_;
    // A repeated anchor name replaces the earlier node for later aliases.
    std::unordered_map<std::string, NodePtr> anchors_;
    NodePtr root_;
    // Running total of the weights of every alias expanded in the document, checked against
    // kMaxAliasExpansion.
    std::size_t expansion_ = 0;
    // Shared counter that gives every NaN key a different canonical text.
    std::size_t nan_keys_ = 0;
};

YamlError fail(std::string message) { return YamlError{std::move(message)}; }

YamlError YamlReader::parser_error() const {
    if (parser_.error == YAML_MEMORY_ERROR) {
        return fail("out of memory while parsing YAML");
    }
    std::string problem = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    // Reader errors carry no line mark, so they are located by byte offset. Other errors show the
    // context position, when there is one, followed by the problem position.
    if (parser_.error == YAML_READER_ERROR) {
        return fail(problem + " at byte offset " + std::to_string(parser_.problem_offset));
    }
    std::string message;
    if (parser_.context != nullptr) {
        message = std::string(parser_.context) + " " + at(parser_.context_mark) + ", ";
    }
    return fail(message + problem + " " + at(parser_.problem_mark));
}

std::expected<NodePtr, YamlError> YamlReader::read() {
    // Each loop pass frees its event through Event's destructor. An empty stream has no document
    // and is reported as EOF. A second document start is refused before any of its content is
    // read.
    std::size_t documents = 0;
    while (true) {
        Event event;
        if (yaml_parser_parse(&parser_, &event.raw) == 0) {
            return std::unexpected(parser_error());
        }
        event.live = true;
        const yaml_event_t& ev = event.raw;
        // Default-constructed as success, so events that set nothing pass the check below.
        std::expected<void, YamlError> step;
        switch (ev.type) {
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_END_EVENT:
            case YAML_NO_EVENT:
                break;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) {
                    return std::unexpected(
                        fail("deserializing from YAML containing more than one document is not supported"));
                }
                break;
            case YAML_STREAM_END_EVENT:
                if (documents == 0) {
                    return std::unexpected(fail("EOF while parsing a value"));
                }
                return root_;
            case YAML_SCALAR_EVENT:
                step = on_scalar(ev);
                break;
            case YAML_ALIAS_EVENT:
                step = on_alias(ev);
                break;
            case YAML_SEQUENCE_START_EVENT:
                step = on_start(ev, false);
                break;
            case YAML_MAPPING_START_EVENT:
                step = on_start(ev, true);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                step = on_end();
                break;
        }
        if (!step) {
            return std::unexpected(std::move(step).error());
        }
    }
}

std::expected<void, YamlError> YamlReader::on_scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    // Only plain scalars are typed: plain 12 becomes Uint 12, while quoted "12" stays the String
    // "12".
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    auto typed = [&] {
        if (plain) {
            return resolve_plain(value);
        }
        auto node = make(Node::Kind::String);
        node->text = std::string(value);
        return node;
    };
    // Every tagged node, the core tags included, becomes a one-member object named by the tag;
    // the scalar inside keeps the type its style gives it.
    std::shared_ptr<Node> node = typed();
    // Non-string kinds have empty text, so they weigh 1.
    node->weight = 1 + node->text.size();
    if (s.tag != nullptr) {
        auto tagged = make(Node::Kind::Tagged);
        tagged->text = tag_name(reinterpret_cast<const char*>(s.tag));
        tagged->children.push_back(std::move(node));
        tagged->weight = 1 + tagged->text.size() + tagged->children[0]->weight;
        node = std::move(tagged);
    }
    if (s.anchor != nullptr) {
        // The anchor names the node after tag wrapping, so an alias reproduces the tag too.
        anchors_[reinterpret_cast<const char*>(s.anchor)] = node;
    }
    return add(std::move(node), ev.start_mark);
}

std::expected<void, YamlError> YamlReader::on_alias(const yaml_event_t& ev) {
    const std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
    // An alias to an anchor on a collection still being read would make the node contain itself,
    // so it is refused. This check runs before anchors_ is consulted, because that map may still
    // hold an older node with the same name.
    for (const auto& frame : stack_) {
        if (frame.anchor == name) {
            return std::unexpected(fail("recursive alias *" + name + " " + at(ev.start_mark)));
        }
    }
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) {
        return std::unexpected(fail("unknown anchor *" + name + " " + at(ev.start_mark)));
    }
    NodePtr node = found->second;
    // Every alias adds the full weight of the shared node, so repeats multiply: ten aliases to a
    // node of weight 1000 add 10000.
    expansion_ += node->weight;
    if (expansion_ > kMaxAliasExpansion) {
        return std::unexpected(fail("alias expansion limit exceeded (more than " +
                                    std::to_string(kMaxAliasExpansion) + " nodes and bytes) " +
                                    at(ev.start_mark)));
    }
    // The node will sit at depth stack_.size(), so its own height must still fit under
    // kMaxNesting.
    if (stack_.size() + node->height > kMaxNesting) {
        return std::unexpected(fail("recursion limit exceeded " + at(ev.start_mark)));
    }
    return add(std::move(node), ev.start_mark);
}

std::expected<void, YamlError> YamlReader::on_start(const yaml_event_t& ev, bool mapping) {
    // Checked before pushing, so at most kMaxNesting frames are ever open.
    if (stack_.size() >= kMaxNesting) {
        return std::unexpected(fail("recursion limit exceeded " + at(ev.start_mark)));
    }
    const yaml_char_t* raw_tag = mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
    const yaml_char_t* raw_anchor = mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
    Frame frame;
    frame.node = make(mapping ? Node::Kind::Mapping : Node::Kind::Sequence);
    frame.node->height = 1;
    frame.mapping = mapping;
    frame.start = ev.start_mark;
    if (raw_anchor != nullptr) {
        frame.anchor = reinterpret_cast<const char*>(raw_anchor);
    }
    if (raw_tag != nullptr) {
        frame.tag = tag_name(reinterpret_cast<const char*>(raw_tag));
    }
    stack_.push_back(std::move(frame));
    return {};
}

std::expected<void, YamlError> YamlReader::on_end() {
    // libyaml balances start and end events, so a frame is open whenever this runs.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    NodePtr node = frame.node;
    if (!frame.tag.empty()) {
        auto tagged = make(Node::Kind::Tagged);
        tagged->text = std::move(frame.tag);
        tagged->weight = 1 + tagged->text.size() + node->weight;
        // The wrapper adds no collection level, matching the meaning of height.
        tagged->height = node->height;
        tagged->children.push_back(std::move(node));
        node = std::move(tagged);
    }
    if (!frame.anchor.empty()) {
        anchors_[frame.anchor] = node;
    }
    // Uses the collection's start mark, so a duplicate collection key is reported where that
    // collection began.
    return add(std::move(node), frame.start);
}

/// The key's identity for duplicate detection: equal YAML values give equal texts. NaN equals
/// nothing, not even itself.
void canonical(const Node& node, std::string& out, std::size_t& nan_count) {
    switch (node.kind) {
        case Node::Kind::Null:
            out += 'n';
            return;
        case Node::Kind::Bool:
            out += node.boolean ? "b1" : "b0";
            return;
        case Node::Kind::Int:
            out += "i" + std::to_string(node.integer) + ";";
            return;
        case Node::Kind::Uint:
            out += "u" + std::to_string(node.unsigned_integer) + ";";
            return;
        case Node::Kind::Float:
            if (std::isnan(node.number)) {
                out += "nan" + std::to_string(nan_count++) + ";";
            } else {
                out += "f" + detail::format_float(node.number == 0.0 ? 0.0 : node.number) + ";";
            }
            return;
        case Node::Kind::String:
            out += "s" + std::to_string(node.text.size()) + ":" + node.text;
            return;
        case Node::Kind::Tagged:
            out += "t" + std::to_string(node.text.size()) + ":" + node.text;
            break;
        case Node::Kind::Sequence:
            out += '[';
            break;
        case Node::Kind::Mapping:
            out += '{';
            break;
    }
    for (const auto& child : node.children) {
        canonical(*child, out, nan_count);
    }
    out += ')';
}

// Collection and tagged keys fall to the generic text.
std::string describe_key(const Node& key) {
    switch (key.kind) {
        case Node::Kind::String:
            return "with key " + quote_text(key.text);
        case Node::Kind::Null:
            return "with null key";
        case Node::Kind::Bool:
            return std::string("with key ") + (key.boolean ? "true" : "false");
        case Node::Kind::Int:
            return "with key " + std::to_string(key.integer);
        case Node::Kind::Uint:
            return "with key " + std::to_string(key.unsigned_integer);
        case Node::Kind::Float:
            return "with key " + detail::format_float(key.number);
        default:
            return "in YAML map";
    }
}

std::expected<void, YamlError> YamlReader::add(NodePtr node, const yaml_mark_t& mark) {
    // With no collection open, the node is the document's root.
    if (stack_.empty()) {
        root_ = std::move(node);
        return {};
    }
    Frame& top = stack_.back();
    // expect_key starts true and flips on each child, so only even-position children are checked
    // as keys.
    if (top.mapping && top.expect_key) {
        std::string id;
        canonical(*node, id, nan_keys_);
        if (!top.keys.insert(std::move(id)).second) {
            return std::unexpected(fail("duplicate entry " + describe_key(*node) + " " + at(mark)));
        }
    }
    if (top.mapping) {
        top.expect_key = !top.expect_key;
    }
    // Parent totals grow as children arrive, so a collection's weight and height are complete when
    // on_end closes it; on_alias relies on those totals.
    top.node->weight += node->weight;
    top.node->height = std::max(top.node->height, node->height + 1);
    top.node->children.push_back(std::move(node));
    return {};
}

// The bridge from the YAML value to JSON.

std::expected<std::string, std::string> member_name(const Node& key) {
    // JSON member names are strings, so scalar keys are rendered as text: true gives "true" and -3
    // gives "-3". Null, collection and tagged keys are refused, as are non-finite floats.
    switch (key.kind) {
        case Node::Kind::String:
            return key.text;
        case Node::Kind::Bool:
            return std::string(key.boolean ? "true" : "false");
        case Node::Kind::Int:
            return std::to_string(key.integer);
        case Node::Kind::Uint:
            return std::to_string(key.unsigned_integer);
        case Node::Kind::Float:
            if (!std::isfinite(key.number)) {
                return std::unexpected(std::string("float key must be finite (got NaN or +/-inf)"));
            }
            return detail::format_float(key.number);
        default:
            return std::unexpected(std::string("key must be a string"));
    }
}

std::expected<Json, std::string> to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return Json(nullptr);
        case Node::Kind::Bool:
            return Json(node.boolean);
        case Node::Kind::Int:
            return Json(node.integer);
        case Node::Kind::Uint:
            return Json(node.unsigned_integer);
        case Node::Kind::Float:
            // JSON has no infinity or NaN, so such values become null; for example, .inf becomes
            // null.
            return std::isfinite(node.number) ? Json(node.number) : Json(nullptr);
        case Node::Kind::String:
            return Json(node.text);
        case Node::Kind::Sequence: {
            Json out = Json::array();
            for (const auto& child : node.children) {
                auto v = to_json(*child);
                if (!v) {
                    return v;
                }
                out.push_back(std::move(*v));
            }
            return out;
        }
        case Node::Kind::Mapping: {
            Json out = Json::object();
            // Children alternate key and value. Keys 1 and "1" pass the duplicate check but render
            // to the same name "1".
            for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
                auto name = member_name(*node.children[i]);
                if (!name) {
                    return std::unexpected(std::move(name).error());
                }
                auto v = to_json(*node.children[i + 1]);
                if (!v) {
                    return v;
                }
                // A later key with the same name replaces the value and keeps the first place.
                out[*name] = std::move(*v);
            }
            return out;
        }
        case Node::Kind::Tagged: {
            // A tagged node becomes a one-member object. For example, "!!str 5" gives {"!!str":
            // 5}, because the plain scalar keeps its own type.
            auto v = to_json(*node.children.front());
            if (!v) {
                return v;
            }
            Json out = Json::object();
            out[node.text] = std::move(*v);
            return out;
        }
    }
    return Json(nullptr);
}

}  // namespace

std::expected<Json, DecoderError> parse_yaml_value(std::string_view text) {
    NodePtr root;
    {
        // The reader lives in an inner scope, so the libyaml parser is released before the
        // conversion to JSON.
        YamlReader reader(text);
        auto read = reader.read();
        if (!read) {
            return std::unexpected(DecoderError::yaml(std::move(read).error()));
        }
        root = std::move(*read);
    }
    if (!root) {
        return Json(nullptr);
    }
    auto json = to_json(*root);
    // Parse errors are reported as YAML errors; failures converting the YAML value to JSON are
    // reported as invalid config.
    if (!json) {
        return std::unexpected(DecoderError::invalid_config("yaml→json bridge failed: " + json.error()));
    }
    return std::move(*json);
}

}  // namespace velmora::decoder
