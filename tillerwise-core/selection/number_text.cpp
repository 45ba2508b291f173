/*
 * Formats numbers as plain decimal text, either in shortest form from a significand and a power of
 * ten, or with two fixed decimals.
 */
#include "selection/number_text.hpp"

#include "text/number_text.hpp"

#include <cstdio>

namespace tillerwise::core::selection {

std::string selection_number_text(double value) {
    // Negative zero also compares equal to 0, so it gets no minus sign.
    if (value == 0) return "0";
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    const text::ShortestDecimal d = text::shortest_decimal(value);
    const std::string digits = std::to_string(d.significand);
    std::string out = d.negative ? "-" : "";
    if (d.exponent >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(d.exponent), '0');
        return out;
    }
    // Number of digits before the decimal point. 12.5 is 125 with exponent -1, so point is 2; 0.05
    // is 5 with exponent -2, so point is -1 and one zero is padded in.
    const int64_t point = static_cast<int64_t>(digits.size()) + d.exponent;
    if (point > 0) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    }
    return out;
}

std::string two_decimals_text(double value) {
    // The largest double needs 309 integer digits plus sign, point and two decimals, which fits.
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof(buffer), "%.2f", value);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tillerwise::core::selection
