#include "velmora/common/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace velmora {

namespace {

struct Decimal {
    bool negative = false;
    std::string digits;  // shortest round-trip significant digits, no leading zeros
    int exponent = 0;    // value = d.ddd x 10^exponent
};

Decimal shortest_decimal(double value) {
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    Decimal d;
    std::size_t i = 0;
    if (text[i] == '-') {
        d.negative = true;
        ++i;
    }
    const std::size_t e_at = text.find('e');
    for (; i < e_at; ++i) {
        if (text[i] != '.') d.digits.push_back(text[i]);
    }
    std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), d.exponent);
    return d;
}

// Scientific layout: first digit, optional point and the rest, "e" and the exponent. With
// `yaml_safe` the point is always present and the exponent signed ("1.0e-7", "2.5e+20"): YAML 1.1
// readers only take those as floats.
std::string scientific(const Decimal& d, bool yaml_safe) {
    std::string out = d.negative ? "-" : "";
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    } else if (yaml_safe) {
        out += ".0";
    }
    out.push_back('e');
    if (yaml_safe && d.exponent >= 0) out.push_back('+');
    out += std::to_string(d.exponent);
    return out;
}

}  // namespace

std::string format_float(double value, bool yaml_safe) {
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    const Decimal d = shortest_decimal(value);
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    std::string out = d.negative ? "-" : "";
    if (e >= 0 && e >= n - 1 && e + 1 <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        out += ".0";
        return out;
    }
    const double mag = std::fabs(value);
    if (mag >= 1e-5 && mag < 1e16) {
        if (e >= 0) {
            out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(d.digits, static_cast<std::size_t>(e + 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d.digits;
        }
        return out;
    }
    return scientific(d, yaml_safe);
}

}  // namespace velmora
