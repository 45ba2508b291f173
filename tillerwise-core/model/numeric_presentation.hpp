#pragma once
// Numbers written as text with a fixed count of decimals, the way the front end's own number
// formatting writes them, for payloads that carry numbers already formatted.

#include <cstdint>
#include <string>

namespace tillerwise::core::model {

// "-" for a non-finite value. From 1e21 on: the shortest round-trip decimal in exponent form
// ("1e+21", "-1.5e+22"). Otherwise the exact binary value rounded to min(digits, 8) decimals,
// ties away from zero (1.005 with 2 decimals is "1.00": the double lies just below), with a
// leading "-" for negatives except, with `drop_negative_zero`, when every written digit is 0.
std::string format_numeric_text(uint64_t digits, bool drop_negative_zero, double value);

}  // namespace tillerwise::core::model
