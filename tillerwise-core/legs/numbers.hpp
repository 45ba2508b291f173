#pragma once
// Small numeric helpers of the leg code: rounding halves away from zero and the JSON number
// readers that tolerate any input.

#include "json/value.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace tillerwise::core::legs {

// std::round rounds halves away from zero.
inline double round_half_away(double v) { return std::round(v); }

// A JSON number as f64 when the value is a number (unsigned, signed or floating).
inline std::optional<double> json_number(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// Index into a series with rows beyond it as NaN.
inline double at_or_nan(const std::vector<double>& v, std::size_t i) {
    return i < v.size() ? v[i] : std::nan("");
}

// The decimal text of an integral f64 (|v| < 2^63 assumed by the caller's clamp).
std::string integer_text(double v);

}  // namespace tillerwise::core::legs
