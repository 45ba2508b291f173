#pragma once
// The IEEE-754 total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < NaN); the libc++
// of the wasm build has no std::strong_order for floating types.

#include "base/bit_cast.hpp"

#include <cstdint>

namespace tillerwise::core {

// A key whose integer order is the total order of the doubles.
inline int64_t total_order_key(double v) {
    const auto bits = bit_cast<int64_t>(v);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

// -1, 0 or 1 as a is before, equal to or after b in the total order.
inline int total_order_compare(double a, double b) {
    const int64_t ka = total_order_key(a);
    const int64_t kb = total_order_key(b);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace tillerwise::core
