#pragma once
// Shortest round-trip decimal text of IEEE-754 single-precision values (no libc formatting).

#include "text/number_text.hpp"

#include <cstddef>

namespace tillerwise::core::text {

// Shortest decimal that reads back (correctly rounded to single precision) to the same float;
// of several such decimals the one closest to the value, an exact tie to the even last digit.
// Precondition: `value` is finite.
ShortestDecimal shortest_decimal_f32(float value);

// Longest text that format_float writes.
inline constexpr std::size_t kMaxFloatTextLength = 24;

// Writes `value` in the contract number form and returns one past the last byte written: plain
// notation with a fractional part when the decimal exponent of the first significant digit lies
// in [-5, 15] ("0.1", "100.0", "-0.0"), otherwise exponent notation ("1e+16", "1.5e-6").
// NaN and infinities are written as "null".
char* format_float(float value, char* out);

}  // namespace tillerwise::core::text
