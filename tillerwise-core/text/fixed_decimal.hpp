#pragma once
// Fixed-point decimal text of doubles, identical on every build and in every locale.

#include <string>

namespace tillerwise::core::text {

// `value` with exactly `decimals` digits after the point (none and no point for 0), rounded
// from its exact binary value to the nearest, ties to even, as C's "%.*f" does: 0.25 with one
// decimal is "0.2", -0.04 is "-0.0". Non-finite values give "NaN", "inf" or "-inf".
std::string format_fixed(double value, int decimals);

}  // namespace tillerwise::core::text
