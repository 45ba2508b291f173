#pragma once
// The value conversions that the SW2 version 1-3 dictionary reader and the metadata encoder
// share: numbers from JSON numbers or numeric text, rounding, trimmed text.

#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tillerwise::core::sw2 {

// A JSON number, or a JSON string that parses as a decimal number once trimmed of Unicode
// white space; nothing unless the result is finite.
std::optional<double> finite_number_of(const json::Value& value);

// Nearest whole number, halves away from zero, saturating at the ends of the 64-bit range.
int64_t round_to_i64(double value);

// finite_number_of rounded; JSON integers are taken exactly (saturating above the range).
std::optional<int64_t> rounded_integer_of(const json::Value& value);

// A JSON string trimmed of Unicode white space, or a JSON number in its JSON text form;
// nothing for an empty result or any other JSON type.
std::optional<std::string> trimmed_text_of(const json::Value& value);

}  // namespace tillerwise::core::sw2
