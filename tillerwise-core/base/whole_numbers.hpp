#pragma once
// Whether b is the whole number after a, decided without rounding: a whole number below 2^52 in
// magnitude and b exactly a + 1. Both then round (any way) to neighbouring integers, so a caller
// that compares rounded values can skip its rounding when this holds and round only otherwise.

#include <cmath>

namespace tillerwise::core {

inline bool is_next_whole_number(double a, double b) {
    return b == a + 1.0 && a == std::trunc(a) && std::fabs(a) < 0x1p52;
}

}  // namespace tillerwise::core
