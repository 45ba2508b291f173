/*
 * Converts loosely typed JSON metadata into numbers and text, returning nothing when a value
 * doesn't fit. Integer conversion falls back on finite_number_of and then round_to_i64.
 */
#include "sw2/legacy_values.hpp"

#include "json/writer.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::sw2 {

std::optional<double> finite_number_of(const json::Value& value) {
    std::optional<double> number;
    if (value.is_number()) {
        number = value.to_double();
    } else if (value.is_string()) {
        number = text::parse_double(text::trim_unicode_whitespace(value.as_string()));
    }
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// The value must not be NaN, which neither range test catches; rounded_integer_of ensures this
// through finite_number_of.
int64_t round_to_i64(double value) {
    const double r = std::round(value);
    // The bound is 2^63, as the largest int64_t has no exact double. The lower test is strict
    // because -2^63 itself fits.
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

std::optional<int64_t> rounded_integer_of(const json::Value& value) {
    // Integers bypass double, which would alter values such as 2^53 + 1.
    if (value.kind() == json::Value::Kind::signed_integer) return value.as_signed();
    if (value.kind() == json::Value::Kind::unsigned_integer) {
        const uint64_t u = value.as_unsigned();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                  : static_cast<int64_t>(u);
    }
    const std::optional<double> number = finite_number_of(value);
    if (!number) return std::nullopt;
    return round_to_i64(*number);
}

std::optional<std::string> trimmed_text_of(const json::Value& value) {
    std::string out;
    if (value.is_string()) {
        out = std::string(text::trim_unicode_whitespace(value.as_string()));
    } else if (value.is_number()) {
        out = json::to_text(value);
    }
    // A string of white space alone ends here as absent.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace tillerwise::core::sw2
