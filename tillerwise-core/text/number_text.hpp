#pragma once
// Decimal text <-> IEEE-754 double, identical on every build (no libc number formatting).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tillerwise::core::text {

// Shortest decimal that reads back to the same double: value = significand * 10^exponent,
// with `digit_count` digits in `significand` (no trailing zeros; 0 for zero). Among several
// shortest candidates the one nearest to the double, ties to an even last digit. A zero is
// {0, 0, 0} with the sign of the zero.
struct ShortestDecimal {
    uint64_t significand = 0;
    int32_t exponent = 0;
    int32_t digit_count = 0;
    bool negative = false;
};

// Precondition: `value` is finite.
ShortestDecimal shortest_decimal(double value);

// Longest text that format_double writes.
inline constexpr std::size_t kMaxDoubleTextLength = 32;

// Writes `value` in the contract number form and returns one past the last byte written:
// plain notation with a fractional part when the decimal exponent of the first significant
// digit lies in [-5, 15] ("0.0", "100.0", "0.25", "0.00001", "-0.0"), otherwise exponent
// notation ("1e+16", "1.5e-6", "1.23e+22"). NaN and infinities are written as "null".
char* format_double(double value, char* out);

// Correctly rounded (round-half-to-even) conversion of decimal text to a double.
// Accepted: [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)? , the whole text.
// Values beyond the double range give +-infinity, values below it +-0.0.
// Returns nullopt when the text does not match the grammar.
std::optional<double> parse_double(std::string_view text);

// The same, and also inf, infinity and nan in any letter case, each with an optional sign.
std::optional<double> parse_float_text(std::string_view text);

// The same conversion over an already split decimal: the digits of the significand
// (ASCII '0'-'9', any count, leading zeros allowed) times 10^exponent.
double decimal_digits_to_double(bool negative, std::string_view digits, int64_t exponent);
// The same for the integer `significand` times 10^exponent.
double significand_to_double(bool negative, uint64_t significand, int64_t exponent);

}  // namespace tillerwise::core::text
