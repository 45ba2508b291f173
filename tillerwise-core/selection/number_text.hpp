#pragma once
// Rounding and number texts of the selection.

#include <cmath>
#include <cstdint>
#include <string>

namespace tillerwise::core::selection {

// Half away from zero.
inline double round_half_away(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return v;  // whole already, or not finite
    const double t = static_cast<double>(static_cast<int64_t>(v));
    const double d = v - t;  // exact
    if (d >= 0.5) return t + 1;
    if (d <= -0.5) return t - 1;
    return t == 0 ? std::copysign(0.0, v) : t;
}

// "0" for either zero; a whole number without a fractional part; any other value in the
// shortest decimal form that reads back to the same number (never with an exponent).
std::string selection_number_text(double value);

// Exactly two decimals.
std::string two_decimals_text(double value);

}  // namespace tillerwise::core::selection
