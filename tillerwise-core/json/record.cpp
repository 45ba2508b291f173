/*
 * Out-of-line helpers that the record decoders share. The text helpers open an array and, when a
 * field fails, settle the enclosing object or array before the error gets its position. The others
 * narrow numbers to float, sort buffered values into trees and check the payload of unit variants.
 */
#include "json/record.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::json::detail {

// An error without a position first lets the reader end the object; a failure there is dropped, so
// the field's own error is reported.
Error finish_object_error(TextReader& reader, Error error) {
    if (!error.has_position()) (void)reader.end_record_object();
    return reader.positioned(std::move(error));
}

Error finish_array_error(TextReader& reader, Error error) {
    if (!error.has_position()) (void)reader.end_record_array();
    return reader.positioned(std::move(error));
}

Status<Error> begin_array(TextReader& reader, std::string_view expected) {
    const int next = reader.peek_after_whitespace();
    if (next == '[') {
        // The level is entered before the bracket is consumed, so a refusal returns with the
        // bracket unread.
        auto level = reader.enter_container();
        if (!level) return level;
        reader.advance();
        return unit;
    }
    if (next < 0) return Err<Error>{reader.error_at_next("EOF while parsing a value")};
    // A failure while reading the unexpected value replaces the type mismatch.
    auto found = reader.peek_unexpected();
    if (!found) return fail(found);
    return Err<Error>{reader.error_at_cursor(messages::invalid_type(*found, expected))};
}

float to_f32(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    const double magnitude = std::fabs(value);
    if (magnitude > kMax) {
        // Halfway between the largest float and the next power of two rounds to infinity
        // (the largest float has an odd significand).
        const double halfway = kMax + std::ldexp(1.0, 103);
        // Casting a double beyond float's range is undefined, so it is rounded by hand:
        // 3.4028235e38 gives the largest float, 3.5e38 infinity.
        const float limit = magnitude >= halfway ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
        return value < 0 ? -limit : limit;
    }
    return static_cast<float>(value);
}

double quiet_nan() { return std::numeric_limits<double>::quiet_NaN(); }

Value to_tree(Value&& value) {
    if (value.is_array()) {
        for (Value& item : value.as_array()) item = to_tree(std::move(item));
        return std::move(value);
    }
    if (!value.is_object()) return std::move(value);
    // Children are converted first, even under an already sorted object, which may hold ordered
    // ones.
    for (Member& member : value.members()) member.second = to_tree(std::move(member.second));
    if (value.kind() == Value::Kind::ordered_object) return std::move(value).to_sorted_object();
    return std::move(value);
}

Status<Error> check_unit_payload(const Value& payload, ValueMode mode) {
    if (payload.is_null()) return unit;
    // Flattened mode accepts the empty object as well as buffered mode.
    if (mode != ValueMode::tree && payload.is_object() && payload.members().empty()) return unit;
    return fail_with(messages::invalid_type(payload.unexpected(), "unit"));
}

}  // namespace tillerwise::core::json::detail
