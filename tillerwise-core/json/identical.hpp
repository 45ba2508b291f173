#pragma once
// Equality of value trees that also holds for their text.

#include "json/value.hpp"

namespace tillerwise::core::json {

// Equal and written as the same text: doubles are compared by their bits (0.0 and -0.0
// differ), so that an answer remembered for one value holds for the other.
bool identical(const Value& a, const Value& b);

}  // namespace tillerwise::core::json
