#pragma once
// Numbers as the host writes them into identity and action texts.

#include <string>

namespace tillerwise::host {

// The shortest decimal that reads back to the same double, never an exponent, whole values
// without a fraction part ("100", "12.5").
std::string plain_decimal_text(double value);

// Degrees reduced into [0, 360): the remainder with the dividend's sign, plus 360 when negative
// (never -0, and a tiny negative remainder that would round to 360 gives 0).
double normalize_degrees(double deg);

}  // namespace tillerwise::host
