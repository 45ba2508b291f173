#pragma once
// Rounding and number texts of the selection.

#include <cmath>
#include <string>

namespace tillerwise::core::selection {

// Half away from zero.
inline double round_half_away(double v) { return std::round(v); }

// "0" for either zero; a whole number without a fractional part; any other value in the
// shortest decimal form that reads back to the same number (never with an exponent).
std::string selection_number_text(double value);

// Exactly two decimals.
std::string two_decimals_text(double value);

}  // namespace tillerwise::core::selection
