#pragma once

#include <string>

namespace velmora {

/// A finite double in the shortest form that reads back to the same value: a whole number of at
/// most 16 digits gets ".0" (100.0), other values from 1e-5 to below 1e16 in magnitude are plain
/// (0.00001), the rest are d[.ddd]e<exp> (1.5e-7, 2.5e20). Zero is 0.0 and -0.0. With `yaml_safe`
/// the exponent form always has a point and a signed exponent ("1.0e-7", "2.5e+20"), the only
/// forms YAML 1.1 readers take as floats.
std::string format_float(double value, bool yaml_safe = false);

}  // namespace velmora
