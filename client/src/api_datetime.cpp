/*
 * Parses and formats RFC 3339 timestamps as `DateTime` values. `parse_rfc3339` drives a `Cursor`
 * through the fixed layout: four-digit year, month and day, a "T", "t" or space, then hours,
 * minutes, seconds, an optional fraction and a zone. Only the first failure is recorded, as one of
 * four fixed messages. Calendar and clock ranges are checked only after the whole text has been
 * read. `format_rfc3339` writes an instant back in UTC with a "Z" suffix, dropping trailing zeros
 * from the fraction.
 */
#include "velmora/client/api_datetime.hpp"

#include <cstdint>
#include <cstdio>

namespace velmora::client {
namespace {

// The four texts returned as errors; `Cursor::fail` keeps whichever is reported first.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

/// Walks an RFC 3339 text: fixed-width digit fields and separators.
class Cursor {
public:
    // Holds a view, not a copy, so the text must outlive the cursor.
    explicit Cursor(std::string_view text) : s_(text) {}

    /// `width` digits as a number; a short text or a non-digit sets the failure.
    int digits(int width) {
        // On a short text or a non-digit, returns 0 without moving past the bad byte. Later calls
        // then fail at the same spot, but the first reason is kept.
        int value = 0;
        for (int k = 0; k < width; ++k) {
            // The comma operator runs `fail` (which returns nothing) and then returns 0.
            if (i_ >= s_.size()) return fail(kTooShort), 0;
            const char c = s_[i_];
            if (c < '0' || c > '9') return fail(kInvalid), 0;
            value = value * 10 + (c - '0');
            ++i_;
        }
        return value;
    }
    /// One byte among `accepted`.
    char one_of(std::string_view accepted) {
        // Returns '\0' on failure, which matches none of the separators or zone letters the parser
        // tests.
        if (i_ >= s_.size()) return fail(kTooShort), '\0';
        const char c = s_[i_];
        if (accepted.find(c) == std::string_view::npos) return fail(kInvalid), '\0';
        ++i_;
        return c;
    }
    bool peek_is(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    void advance() { ++i_; }
    bool at_end() const { return i_ >= s_.size(); }
    // Keeps the first reason only, so the parser can call every step without checking in between
    // and still report where the text first went wrong.
    void fail(std::string_view why) {
        if (error_.empty()) error_ = why;
    }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    // `m` must already be in 1..12; the caller checks the month before this lookup.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    Cursor c(text);
    const int year = c.digits(4);
    c.one_of("-");
    const int month = c.digits(2);
    c.one_of("-");
    const int day = c.digits(2);
    c.one_of("Tt ");
    const int hour = c.digits(2);
    c.one_of(":");
    const int minute = c.digits(2);
    c.one_of(":");
    int second = c.digits(2);
    // Parsing continues after a failure; the values read are discarded once `failed()` is checked.
    std::int64_t micros = 0;
    if (!c.failed() && c.peek_is('.')) {
        c.advance();
        // ".Z" fails as invalid; a text ending right after "." fails as too short.
        if (!c.peek_digit()) c.fail(c.at_end() ? kTooShort : kInvalid);
        // Each digit adds `d * scale` microseconds: ".5" gives 500000 and ".25" gives 250000. From
        // the seventh digit on, scale is 0, so extra digits are accepted but ignored: ".1234567"
        // gives 123456.
        std::int64_t scale = 100000;
        while (!c.failed() && c.peek_digit()) {
            const int d = c.digits(1);
            micros += d * scale;
            scale /= 10;
        }
    }
    int offset_minutes = 0;
    if (!c.failed()) {
        const char zone = c.one_of("Zz+-");
        if (zone == '+' || zone == '-') {
            const int oh = c.digits(2);
            c.one_of(":");
            const int om = c.digits(2);
            if (!c.failed() && (oh > 23 || om > 59)) c.fail(kOutOfRange);
            // "-05:30" gives -330 minutes; subtracting it turns 10:00 local into 15:30 UTC.
            offset_minutes = (zone == '-' ? -1 : 1) * (oh * 60 + om);
        }
    }
    // Anything left after the zone, such as a second "Z", is "trailing input".
    if (!c.failed() && !c.at_end()) c.fail(kTooLong);
    if (c.failed()) return std::unexpected(c.error());
    // Day is checked against its own month and year: 2023-02-29 fails, 2024-02-29 passes. Seconds
    // up to 60 are allowed.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::unexpected(std::string(kOutOfRange));
    }
    // A leap second reads as the last second of its minute plus one more.
    const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
    const auto local = date + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
    return DateTime{local - minutes{offset_minutes}};
}

std::string format_rfc3339(DateTime instant) {
    using namespace std::chrono;
    // `floor` rounds toward earlier days, so instants before the epoch still get a time of day in
    // 0..23 h.
    const sys_days day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss time{instant - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string out(buf);
    auto fraction = time.subseconds().count();
    if (fraction != 0) {
        char frac[16];
        // The sub-second count is zero-padded to six digits before the trailing zeros are cut.
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(fraction));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "Z";
}

}  // namespace velmora::client
