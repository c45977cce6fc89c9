/*
 * Implements a pull-style JSON reader over the bytes s_[0, n_) with the cursor i_. Callers walk
 * objects with enter, next_key, colon and close, and arrays with enter, next_element and close,
 * while skip_value checks and steps over anything they do not map. Failure is sticky: the first
 * fail_* call sets failed_ and error_, and every later one returns false without touching them.
 * The line and column are computed from the input only when a failure is recorded. Numbers come
 * back as unsigned, signed or float, and strings either decoded into a std::string or as views.
 * syntax_error checks a whole text this way.
 */
#include "velmora/common/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

#include "velmora/common/text.hpp"

namespace velmora::json {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

/// The double nearest to the JSON number text [first, last); too small a magnitude gives zero, too
/// large an infinity.
double to_double(const char* first, const char* last) {
#if defined(__GLIBCXX__)  // libc++ 16 has no floating-point from_chars
    double value = 0;
    // libstdc++'s from_chars rounds to the nearest double. Only an out-of-range result, which
    // leaves value unset, falls through to strtod_l, which gives zero or infinity.
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc::result_out_of_range) return value;
#endif
    // The C locale's strtod: JSON numbers always use a full stop.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a NUL-terminated string, and [first, last) lies inside the larger input, so
    // the number is copied. The locale above is created on the first call and kept.
    const std::string copy(first, last);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

/// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

/// A double in plain decimal (no exponent) with the fewest significant digits that read back, always
/// with a decimal point: 1e3 is "1000.0", 2^64 is "18446744073709552000.0".
std::string float_text(double v) {
    // NaN and the infinities have no decimal form, so they are written as words.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    std::string text;
    if (!mantissa.empty() && mantissa.front() == '-') {
        text.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // The decimal point stands after digit number exponent + 1.
    const int point = exponent + 1;
    if (point <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

}  // namespace

std::string ReadError::display() const {
    // A line of 0 marks an unplaced error, which is shown as the bare message.
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

double Number::as_double() const noexcept {
    switch (kind) {
        case Kind::Unsigned: return static_cast<double>(u);
        case Kind::Signed: return static_cast<double>(i);
        case Kind::Float: break;
    }
    return f;
}

std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
        case Kind::Signed: return "integer `" + std::to_string(i) + "`";
        case Kind::Float: break;
    }
    return "floating point `" + float_text(f) + "`";
}

// Counts newlines from the start of the input up to index, so the line is counted from 1 and the
// column is the offset from the byte after the last newline. This is O(index) and runs only on
// failure.
ReadError Reader::place(std::string message, std::size_t index) const {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return ReadError{std::move(message), line, index - line_start};
}

bool Reader::fail_peek(std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    // fail_peek reports one byte past the cursor, clamped to n_ at the end of the input.
    // fail_here, below, reports the cursor itself.
    error_ = place(std::string(message), i_ < n_ ? i_ + 1 : n_);
    return false;
}

bool Reader::fail_here(std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    error_ = place(std::string(message), i_);
    return false;
}

bool Reader::fail_unplaced(std::string message) {
    if (failed_) return false;
    failed_ = true;
    // The message is kept without a position. unplaced_ lets fix_position place it later, at
    // wherever close_after_failure leaves the cursor.
    unplaced_ = true;
    error_ = ReadError{std::move(message), 0, 0};
    return false;
}

void Reader::fix_position() {
    if (!unplaced_) return;
    unplaced_ = false;
    error_ = place(std::move(error_.message), i_);
}

bool Reader::parse_ident(std::string_view word) {
    for (char c : word) {
        if (i_ >= n_) return fail_peek("EOF while parsing a value");
        if (s_[i_] != c) return fail_peek("expected ident");
        ++i_;
    }
    return true;
}

bool Reader::skip_number() {
    // Precondition: the current byte is '-' or a digit, as skip_value and invalid_type check
    // first. A leading 0 may not be followed by a digit ("01" fails). A fraction or exponent needs
    // at least one digit after '.', 'e' or its sign.
    if (s_[i_] == '-') {
        ++i_;
        if (i_ >= n_) return fail_peek("EOF while parsing a value");
        if (!is_digit(s_[i_])) return fail_peek("invalid number");
    }
    if (s_[i_] == '0') {
        ++i_;
        if (i_ < n_ && is_digit(s_[i_])) return fail_peek("invalid number");
    } else {
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && s_[i_] == '.') {
        ++i_;
        if (i_ >= n_) return fail_peek("EOF while parsing a value");
        if (!is_digit(s_[i_])) return fail_peek("invalid number");
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= n_) return fail_peek("EOF while parsing a value");
        if (!is_digit(s_[i_])) return fail_peek("invalid number");
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    return true;
}

bool Reader::parse_number(Number& out) {
    const std::size_t from = i_;
    const bool negative = s_[i_] == '-';
    // Integer part first: most numbers of the service are plain integers.
    std::size_t k = from + (negative ? 1 : 0);
    std::uint64_t value = 0;
    bool overflow = false;
    while (k < n_ && is_digit(s_[k])) {
        const auto d = static_cast<std::uint64_t>(s_[k] - '0');
        // Overflow is only noted. value keeps wrapping, but it is then ignored because the number
        // takes the float path.
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
        ++k;
    }
    if (!skip_number()) return false;
    // Integral only when skip_number stopped right at the end of the digit run, meaning there is
    // no fraction or exponent. "12" stays an integer, while "12.0" and "12e0" become floats.
    const bool integral = (i_ == k) && !overflow;
    if (integral && !negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = value;
        return true;
    }
    // value != 0 sends "-0" to the float path, as -0.0. The bound admits magnitudes up to 2^63, so
    // "-9223372036854775808" becomes INT64_MIN directly, because negating 2^63 as int64 is
    // impossible.
    if (integral && value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = Number::Kind::Signed;
        out.i = value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
        return true;
    }
    out.kind = Number::Kind::Float;
    out.f = to_double(s_ + from, s_ + i_);
    // Only overflow to infinity fails. A magnitude too small for a double reads as zero and is
    // accepted.
    if (std::isinf(out.f)) return fail_here("number out of range");
    return true;
}

// Reads exactly four hex digits of either case, advancing i_ past each. A non-hex byte or the end
// of the input fails.
bool Reader::hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= n_) return fail_peek("EOF while parsing a string");
        const char c = s_[i_];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail_peek("invalid escape");
        }
        out = out * 16 + d;
        ++i_;
    }
    return true;
}

// One loop for the three uses: skipping (no output), decoding into `out`, and viewing (`view`, with
// `scratch` for strings that need decoding). The current byte is the opening quotation mark.
bool Reader::parse_string_raw(std::string* out, std::string_view* view, std::string* scratch) {
    ++i_;
    const std::size_t start = i_;
    // sink receives the decoded bytes. It is out when decoding. It is nullptr while skipping, and
    // while a viewed string still points into the input. It becomes scratch once a viewed string
    // meets its first escape.
    std::string* sink = out;
    bool high_bytes = false;
    std::size_t run = i_;  // start of the bytes not yet copied to the sink
    for (;;) {
        // Fast scan over plain bytes.
        while (i_ < n_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            high_bytes |= c >= 0x80;
            ++i_;
        }
        if (i_ >= n_) return fail_peek("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            // A viewed string without escapes points straight into the input, with nothing copied.
            if (view != nullptr && sink == nullptr) {
                *view = std::string_view(s_ + start, i_ - start);
            } else if (sink != nullptr) {
                sink->append(s_ + run, i_ - run);
                if (view != nullptr) *view = *sink;
            }
            ++i_;
            // UTF-8 is checked only when a byte of 0x80 or above appeared and the text is kept, so
            // skipping does not run the check. Escapes are appended through append_utf8, so any
            // invalid sequence comes from raw bytes.
            if (high_bytes && (out != nullptr || view != nullptr)) {
                const std::string_view decoded = sink != nullptr ? std::string_view(*sink) : *view;
                if (!is_valid_utf8(decoded)) return fail_here("invalid unicode code point");
            }
            return true;
        }
        if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
        // An escape: strings being viewed switch to the scratch buffer from here on.
        if (view != nullptr && sink == nullptr) {
            sink = scratch;
            sink->clear();
        }
        // Flushes the plain bytes before the backslash, from run to i_, before handling the
        // escape.
        if (sink != nullptr) sink->append(s_ + run, i_ - run);
        ++i_;
        if (i_ >= n_) return fail_peek("EOF while parsing a string");
        const char e = s_[i_];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail_peek("invalid escape");
        }
        ++i_;
        if (plain != 0) {
            if (sink != nullptr) sink->push_back(plain);
            run = i_;
            continue;
        }
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate (DC00..DFFF) on its own is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_peek("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= n_) return fail_peek("EOF while parsing a string");
            if (s_[i_] != '\\' || i_ + 1 >= n_ || s_[i_ + 1] != 'u') {
                return fail_peek("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_peek("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (sink != nullptr) append_utf8(*sink, cp);
        run = i_;
    }
}

bool Reader::parse_string(std::string& out) {
    // out is cleared first, so the decoded string replaces its earlier content rather than
    // extending it.
    out.clear();
    return parse_string_raw(&out, nullptr, nullptr);
}

// out may point into the input or into scratch, so it stays valid only while both are unchanged.
bool Reader::parse_string_view(std::string_view& out, std::string& scratch) {
    return parse_string_raw(nullptr, &out, &scratch);
}

bool Reader::enter() noexcept {
    // The depth is checked before the bracket is consumed. Each successful enter must be matched
    // by a leave, as close, close_after_failure, skip_array and skip_object do.
    if (depth_ >= max_depth_) {
        fail_peek("recursion limit exceeded");
        return false;
    }
    ++depth_;
    ++i_;
    return true;
}

// Returns 1 with key set when a key follows, 0 at a '}' left unconsumed for close, and -1 after a
// failure. first must start true and is cleared on the first call, so every later call requires a
// comma before the key.
int Reader::next_key(bool& first, std::string_view& key, std::string& scratch) {
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing an object"), -1;
    if (first) {
        first = false;
        if (s_[i_] == '}') return 0;
    } else {
        if (s_[i_] == '}') return 0;
        if (s_[i_] != ',') return fail_peek("expected `,` or `}`"), -1;
        ++i_;
        skip_ws();
        if (i_ >= n_) return fail_peek("EOF while parsing an object"), -1;
        if (s_[i_] == '}') return fail_peek("trailing comma"), -1;
    }
    if (s_[i_] != '"') return fail_peek("key must be a string"), -1;
    return parse_string_view(key, scratch) ? 1 : -1;
}

bool Reader::colon() {
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing an object");
    if (s_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
}

// Returns 1 when an element follows, with the cursor on it. Returns 0 at a ']' left unconsumed,
// and -1 after a failure. The comma between elements is consumed here.
int Reader::next_element(bool& first) {
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a list"), -1;
    if (s_[i_] == ']') {
        // Only the first look may find the bracket directly; after a comma it is a trailing comma.
        first = false;
        return 0;
    }
    if (first) {
        first = false;
        return 1;
    }
    if (s_[i_] != ',') return fail_peek("expected `,` or `]`"), -1;
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a value"), -1;
    if (s_[i_] == ']') return fail_peek("trailing comma"), -1;
    return 1;
}

bool Reader::close(char closing) {
    skip_ws();
    if (i_ < n_ && s_[i_] == closing) {
        ++i_;
        leave();
        return true;
    }
    // Reached only when a record given as an array has more elements than fields.
    if (i_ >= n_) return fail_peek(closing == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    // In an array, a comma followed by ']' is reported as a trailing comma, and a comma followed
    // by anything else as trailing characters.
    if (s_[i_] == ',' && closing == ']') {
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == closing) return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (s_[i_] == ',') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
}

void Reader::close_after_failure(char closing) {
    // Only an unplaced failure is repositioned. The cursor first moves past the closing bracket,
    // or past a comma and white space in an array, and then fix_position places the message there.
    // The depth is unwound in every case.
    if (unplaced_) {
        skip_ws();
        if (i_ < n_ && s_[i_] == closing) {
            ++i_;
        } else if (closing == ']' && i_ < n_ && s_[i_] == ',') {
            ++i_;
            skip_ws();
        }
        fix_position();
    }
    leave();
}

// After a complete value, only white space may remain. A failure recorded earlier is returned
// unchanged.
bool Reader::finish() {
    if (failed_) return false;
    skip_ws();
    if (i_ < n_) return fail_peek("trailing characters");
    return true;
}

bool Reader::skip_array() {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
        const int more = next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        if (!skip_value()) return false;
    }
    // next_element returned 0 on ']', which is consumed here.
    ++i_;
    leave();
    return true;
}

bool Reader::skip_object() {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
        skip_ws();
        if (i_ >= n_) return fail_peek("EOF while parsing an object");
        if (first) {
            first = false;
            if (s_[i_] == '}') break;
        } else {
            if (s_[i_] == '}') break;
            if (s_[i_] != ',') return fail_peek("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (i_ >= n_) return fail_peek("EOF while parsing an object");
            if (s_[i_] == '}') return fail_peek("trailing comma");
        }
        if (s_[i_] != '"') return fail_peek("key must be a string");
        // Keys are skipped without decoding or UTF-8 checking, as values are.
        if (!parse_string_raw(nullptr, nullptr, nullptr)) return false;
        if (!colon()) return false;
        if (!skip_value()) return false;
    }
    ++i_;
    leave();
    return true;
}

bool Reader::skip_value() {
    const char c = peek();
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    switch (c) {
        case '{': return skip_object();
        case '[': return skip_array();
        case '"': return parse_string_raw(nullptr, nullptr, nullptr);
        case 't': return parse_ident("true");
        case 'f': return parse_ident("false");
        case 'n': return parse_ident("null");
        default:
            // Any other start byte, such as '+' or '.', cannot begin a value.
            if (c == '-' || is_digit(c)) return skip_number();
            return fail_peek("expected value");
    }
}

// Scalars are fully consumed so the message can show them, e.g. "invalid type: string \"x\",
// expected " followed by expected. For '[' and '{', only the kind is named and nothing is
// consumed. A syntax error met on the way is reported instead of the type error.
bool Reader::invalid_type(std::string_view expected) {
    const char c = peek();
    std::string found;
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            if (!parse_ident("null")) return false;
            found = "null";
            break;
        case 't':
            if (!parse_ident("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!parse_ident("false")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string text;
            if (!parse_string(text)) return false;
            found = "string " + debug_quote(text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return fail_peek("expected value");
            Number number;
            if (!parse_number(number)) return false;
            found = number.describe();
        }
    }
    return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::invalid_value(const Number& found, std::string_view expected) {
    return fail_here("invalid value: " + found.describe() + ", expected " + std::string(expected));
}

// Runs a full skip and then finish. The result is none only when text is one valid JSON value with
// nothing but white space around it.
std::optional<ReadError> syntax_error(std::string_view text, ReaderOptions options) {
    Reader reader(text, options);
    if (reader.skip_value() && reader.finish()) return std::nullopt;
    return reader.take_error();
}

}  // namespace velmora::json
