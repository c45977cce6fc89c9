#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::json {

/// A failed read: the reader's message and the place it stopped (1-based line and column of the last
/// byte looked at; line 0 when the message has no place).
struct ReadError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    /// "<message> at line <line> column <column>", or the message alone when it has no place.
    std::string display() const;
    bool operator==(const ReadError&) const = default;
};

struct ReaderOptions {
    /// How many arrays and objects may nest inside one another; the next level fails with
    /// "recursion limit exceeded".
    int max_depth = 128;
};

/// A JSON number as read: an unsigned integer, a negative integer that fits 64 bits, or anything else
/// (fraction, exponent or an integer out of range) as a double.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    /// The value as a double (integers converted to the nearest one).
    double as_double() const noexcept;
    /// How the reader's messages name it: "integer `5`", "floating point `1.0`".
    std::string describe() const;
};

/// A one-pass pull reader over a complete JSON text held in memory. Callers walk the text with
/// `peek`, the scalar readers and the container steps; the first failure is kept with its message
/// and place and every later step fails. Nothing is allocated except for decoded strings.
///
/// Places follow one rule: an error about the byte being looked at (`fail_peek`) names that byte;
/// an error about what was just read (`fail_here`) names the last byte read; an error raised above
/// the text (a missing field, say) gets its place when the enclosing value closes (`fix_position`).
class Reader {
public:
    explicit Reader(std::string_view text, ReaderOptions options = {}) noexcept
        : s_(text.data()), n_(text.size()), max_depth_(options.max_depth) {}

    // --- Looking at the text ---
    void skip_ws() noexcept {
        while (i_ < n_) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
    }
    /// Skips white space; the next byte, or '\0' at the end of the text (see `at_end`).
    char peek() noexcept {
        skip_ws();
        return i_ < n_ ? s_[i_] : '\0';
    }
    bool at_end() const noexcept { return i_ >= n_; }
    void advance() noexcept { ++i_; }
    std::size_t offset() const noexcept { return i_; }
    std::string_view text() const noexcept { return {s_, n_}; }
    std::string_view slice(std::size_t from, std::size_t to) const noexcept { return {s_ + from, to - from}; }

    // --- Scalars; each expects `peek()` to have shown its first byte ---
    /// Reads `word` ("true", "false", "null") from the current byte on.
    bool parse_ident(std::string_view word);
    /// Reads a number in full; a value too large for a double fails with "number out of range".
    bool parse_number(Number& out);
    /// Reads a string (the current byte is its opening quotation mark), decoding escapes into `out`;
    /// text that is not UTF-8 fails with "invalid unicode code point".
    bool parse_string(std::string& out);
    /// As `parse_string`, but `out` views the text itself when the string has no escapes; otherwise it
    /// views `scratch`.
    bool parse_string_view(std::string_view& out, std::string& scratch);
    /// Checks and passes over one value of any kind, nested values included. Strings are not decoded
    /// and numbers not converted.
    bool skip_value();

    // --- Containers ---
    /// Enters the array or object whose opening byte is current, counting its nesting level.
    bool enter() noexcept;
    /// Leaves the container entered last (its closing byte already read).
    void leave() noexcept { --depth_; }
    /// The next member of the object being read: 1 when a key was read into `key` (the colon is not
    /// yet read), 0 at the closing brace (not read), -1 on failure. `first` starts true.
    int next_key(bool& first, std::string_view& key, std::string& scratch);
    /// Reads the colon after a key.
    bool colon();
    /// The next element of the array being read: 1 when an element follows, 0 at the closing bracket
    /// (not read), -1 on failure. `first` starts true.
    int next_element(bool& first);
    /// Reads the closing byte of the container (']' or '}') and leaves it.
    bool close(char closing);
    /// After a failure inside a container: reads on to its closing byte when that comes next, leaves
    /// the container, and gives a failure without place the place reached.
    void close_after_failure(char closing);
    /// After the top-level value: only white space may follow ("trailing characters").
    bool finish();

    // --- Failures ---
    bool fail_peek(std::string_view message);
    bool fail_here(std::string_view message);
    /// A failure whose place is set later by `fix_position`.
    bool fail_unplaced(std::string message);
    /// Gives an unplaced failure the place of the last byte read.
    void fix_position();
    /// "invalid type: <what comes next>, expected <expected>": reads the offending scalar first (so
    /// the place is its last byte); names an array "sequence", an object "map", null "null".
    bool invalid_type(std::string_view expected);
    /// "invalid value: <number>, expected <expected>", placed at the number's last byte.
    bool invalid_value(const Number& found, std::string_view expected);

    /// A place to come back to: `restore` returns there and `clear_failure` forgets a failure, so
    /// that a value can be read once more in another way.
    struct Mark {
        std::size_t offset = 0;
        int depth = 0;
    };
    Mark mark() const noexcept { return {i_, depth_}; }
    void restore(Mark mark) noexcept {
        i_ = mark.offset;
        depth_ = mark.depth;
    }
    void clear_failure() noexcept {
        failed_ = false;
        unplaced_ = false;
        error_ = {};
    }
    /// Whether the kept failure still waits for its place.
    bool unplaced() const noexcept { return unplaced_; }

    bool failed() const noexcept { return failed_; }
    const ReadError& error() const noexcept { return error_; }
    ReadError take_error() noexcept { return std::move(error_); }

    /// Line and column of the byte before `index` (the last byte read when `index` is the offset).
    ReadError place(std::string message, std::size_t index) const;

private:
    bool parse_string_raw(std::string* out, std::string_view* view, std::string* scratch);
    bool hex4(std::uint32_t& out);
    bool skip_object();
    bool skip_array();
    bool skip_number();

    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    int depth_ = 0;
    int max_depth_;
    bool failed_ = false;
    bool unplaced_ = false;
    ReadError error_;
};

/// Why `text` is not one well-formed JSON value surrounded by optional white space, in the reader's
/// wording with its place ("EOF while parsing an object at line 1 column 9"); nothing for well-formed text.
std::optional<ReadError> syntax_error(std::string_view text, ReaderOptions options = {});

}  // namespace velmora::json
