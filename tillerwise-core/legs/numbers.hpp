#pragma once
// Small numeric helpers of the leg code: rounding halves away from zero and the JSON number
// readers that tolerate any input.

#include "base/bit_cast.hpp"
#include "base/library_math.hpp"
#include "base/total_order.hpp"
#include "json/value.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::legs {

// Nearest integer, halves away from zero (as std::round, without the library call), a zero
// result always +0.0 where std::round may give -0.0. NaN and infinities come back unchanged.
inline double round_half_away(double v) { return core::round_half_away(v) + 0.0; }

// A JSON number as f64 when the value is a number (unsigned, signed or floating).
inline std::optional<double> json_number(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// Index into a series with rows beyond it as NaN.
template <typename Rows>
double at_or_nan(const Rows& v, std::size_t i) {
    return i < v.size() ? v[i] : std::nan("");
}

// The decimal text of an integral f64 (|v| < 2^63 assumed by the caller's clamp).
std::string integer_text(double v);

}  // namespace tillerwise::core::legs
