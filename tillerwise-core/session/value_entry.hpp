#pragma once
// Manual value entry: checks a value typed by hand (a number, a clock time, a time offset or
// duration, a number list, a latitude, a longitude or a position) and answers the canonical
// stored value with what an editor draws, or one English message; and turns a stored value
// back into the text an editor starts with. Pure: no state, no clock, no session.
//
// Request: {descriptor: {kind, label, unit, optional, min, max, signed, secondsPerUnit,
// fractionalSeconds, maxCount, numericInputScale}, text, fields, value, action, format,
// candidateTimestamps}. Result: {valid false, message}, {valid true, value, timestampMs} for a
// chosen local-time candidate, or {valid true, value, text, segments, preview, hint, previews}.

#include "base/result.hpp"
#include "json/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::value_entry {

// Any JSON value in, a result document out; never fails otherwise.
json::Value validate(const json::Value& request);

// The request's trimmed text read by its descriptor's kind: a number, an array of numbers,
// an object {latitude, longitude}, or null for an empty optional entry; else the message.
Result<json::Value> prepare_value(const json::Value& request);

// Optional sign, digits with at most one "," or "." (no exponent); a finite double or the message.
Result<double> parse_entry_number(std::string_view text);

// Seconds as [Nd ]hh:mm:ss, mm:ss or ss with the fraction of their number text; "−" (U+2212)
// in front when the sign bit is set.
std::string format_duration_preview(double seconds);
// Seconds as hh:mm:ss with the fraction of their number text; hours are not limited to 23.
std::string format_clock_text(double seconds);

// Signed degrees of one latitude or longitude in decimal degrees, degrees and minutes, or
// degrees, minutes and seconds, with symbols, a sign, a hemisphere letter or a label.
Result<double> parse_coordinate(std::string_view text, bool latitude);
struct Position {
    double latitude = 0;
    double longitude = 0;
};
// The first text is read as the longitude when it is labelled or marked as one.
Result<Position> parse_coordinate_pair(std::string_view first, std::string_view second);
// The segment texts of one coordinate in "dd", "dm" or "dms" as one coordinate text.
Result<std::string> join_coordinate_fields(std::string_view format, const std::vector<std::string>& fields);
// Appends the degree parts and the hemisphere segment of `value` in `format` ("dd" for any
// other text).
void coordinate_segments(std::string_view format, bool latitude, double value, json::Array& out);
// The preview of `value`: 43.50833333° N, 43° 30.500000′ N or 43° 30′ 30.0000″ N.
std::string format_coordinate(bool latitude, std::string_view format, double value);

// Shortest decimal that reads back to `value`, never with an exponent and without a fraction
// part when whole ("120", "12.5", "0.0000001", "-0").
std::string number_text(double value);

}  // namespace tillerwise::core::value_entry
