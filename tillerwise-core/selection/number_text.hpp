#pragma once
// Rounding and number texts of the selection.

#include "base/library_math.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace tillerwise::core::selection {

// Half away from zero, as std::round.
using core::round_half_away;

// "0" for either zero; a whole number without a fractional part; any other value in the
// shortest decimal form that reads back to the same number (never with an exponent).
std::string selection_number_text(double value);

// Exactly two decimals.
std::string two_decimals_text(double value);

}  // namespace tillerwise::core::selection
