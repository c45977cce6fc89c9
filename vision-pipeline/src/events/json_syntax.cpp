/*
 * Checks, without building any values, whether a text is exactly one JSON value with optional
 * white space around it, and if not, says why and where. json_syntax_error runs a Checker, a
 * recursive-descent walker over a string view. Each parse method starts at the shared index and
 * moves it past what it accepts. On failure it records one message with the line and column of the
 * index and returns false, which every caller passes straight up, so only the first failure is
 * reported. Nesting past a fixed depth fails with its own message.
 */
#include "json_syntax.hpp"

#include <cstdint>

namespace velmora::vision_pipeline::detail {
namespace {

// Object and array calls receive their own nesting level, the outermost being 1, so 128 nested
// containers pass and the 129th fails with "recursion limit exceeded".
constexpr int kMaxDepth = 128;

class Checker {
public:
    explicit Checker(std::string_view text) : s_(text) {}

    std::optional<std::string> run() {
        skip_ws();
        if (!value(0)) return error_;
        skip_ws();
        if (i_ < s_.size()) {
            fail_here("trailing characters");
            return error_;
        }
        return std::nullopt;
    }

private:
    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }

    /// Line and column of the byte at `pos` (1-based); at the end, the column of the last byte.
    std::string at(std::size_t pos) const {
        std::uint64_t line = 1, column = 0;
        const std::size_t end = pos < s_.size() ? pos + 1 : s_.size();
        for (std::size_t k = 0; k < end; ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    bool fail_here(const char* message) {
        error_ = std::string(message) + at(i_);
        return false;
    }

    bool value(int depth) {
        if (eof()) return fail_here("EOF while parsing a value");
        switch (peek()) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': ++i_; return string();
            case 't': return ident("true");
            case 'f': return ident("false");
            case 'n': return ident("null");
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                return fail_here("expected value");
        }
    }

    // Matches the literal byte by byte, so "nul" at the end fails with EOF and "nulx" fails with
    // "expected ident" at the x.
    bool ident(std::string_view word) {
        for (char c : word) {
            if (eof()) return fail_here("EOF while parsing a value");
            if (peek() != c) return fail_here("expected ident");
            ++i_;
        }
        return true;
    }

    bool digits() {
        const std::size_t from = i_;
        while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        return i_ > from;
    }

    // Follows JSON's number grammar: an optional minus, then a lone 0 or a run of digits, then an
    // optional fraction and exponent, each needing at least one digit. "01" fails at the 1, "-",
    // "1." and "1e+" fail at the end, and "1.e5" fails at the e.
    bool number() {
        if (peek() == '-') {
            ++i_;
            if (eof()) return fail_here("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
        }
        if (peek() == '0') {
            ++i_;
            if (!eof() && peek() >= '0' && peek() <= '9') return fail_here("invalid number");
        } else {
            digits();
        }
        if (!eof() && peek() == '.') {
            ++i_;
            if (eof()) return fail_here("EOF while parsing a value");
            if (!digits()) return fail_here("invalid number");
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (eof()) return fail_here("EOF while parsing a value");
            if (!digits()) return fail_here("invalid number");
        }
        return true;
    }

    // Four hex digits of either case make one UTF-16 code unit, e.g. "00E9" gives 0xE9.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail_here("EOF while parsing a string");
            const char c = peek();
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail_here("invalid escape");
            out = out * 16 + d;
            ++i_;
        }
        return true;
    }

    /// After the opening quotation mark.
    bool string() {
        for (;;) {
            if (eof()) return fail_here("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            // Any other byte from 0x20 up, including the bytes of multi-byte UTF-8, is passed over
            // one at a time.
            if (c != '\\') {
                ++i_;
                continue;
            }
            ++i_;
            if (eof()) return fail_here("EOF while parsing a string");
            switch (peek()) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++i_; break;
                case 'u': {
                    ++i_;
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (eof()) return fail_here("EOF while parsing a string");
                        if (peek() != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
                            return fail_here("unexpected end of hex escape");
                        }
                        i_ += 2;
                        std::uint32_t low;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    }
                    break;
                }
                default: return fail_here("invalid escape");
            }
        }
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
        ++i_;
        skip_ws();
        if (eof()) return fail_here("EOF while parsing a list");
        if (peek() == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            skip_ws();
            if (eof()) return fail_here("EOF while parsing a list");
            if (peek() == ']') {
                ++i_;
                return true;
            }
            if (peek() != ',') return fail_here("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (eof()) return fail_here("EOF while parsing a value");
            // A comma must be followed by another element: "[1,]" fails with "trailing comma" at
            // the bracket, column 4.
            if (peek() == ']') return fail_here("trailing comma");
        }
    }

    bool object(int depth) {
        if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
        ++i_;
        skip_ws();
        if (eof()) return fail_here("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            if (eof()) return fail_here("EOF while parsing an object");
            // Keys must be strings, so "{1:2}" fails here at the 1.
            if (peek() != '"') return fail_here("key must be a string");
            ++i_;
            if (!string()) return false;
            skip_ws();
            if (eof()) return fail_here("EOF while parsing an object");
            if (peek() != ':') return fail_here("expected `:`");
            ++i_;
            skip_ws();
            if (!value(depth)) return false;
            skip_ws();
            if (eof()) return fail_here("EOF while parsing an object");
            if (peek() == '}') {
                ++i_;
                return true;
            }
            if (peek() != ',') return fail_here("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (eof()) return fail_here("EOF while parsing an object");
            if (peek() == '}') return fail_here("trailing comma");
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;
};

}  // namespace

std::optional<std::string> json_syntax_error(std::string_view text) { return Checker(text).run(); }

}  // namespace velmora::vision_pipeline::detail
