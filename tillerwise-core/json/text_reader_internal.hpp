/*
 * Gives the reader's source files one wording for each error and the number helpers they have in
 * common. The messages are views of string literals, and TextReader::fail_at copies them into an
 * Error together with the line and column it computes. The helpers keep no state: is_digit steers
 * the scanning loops, while the two conversions turn a scanned Number into a double and narrow a
 * double to float.
 */
#pragma once
// Shared by the files of the text reader only: its messages and small helpers.

#include "json/text_reader.hpp"

#include <limits>
#include <string_view>

namespace tillerwise::core::json::detail {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// A character below '0' wraps to a large unsigned value ('/' gives 255) and ':' gives 10, so one
// comparison covers both ends.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Integers beyond 2^53 may be rounded: 9007199254740993 has no exact double.
inline double number_to_double(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer: return static_cast<double>(n.u64);
        case Number::Kind::signed_integer: return static_cast<double>(n.i64);
        case Number::Kind::floating: return n.f64;
    }
    return 0.0;
}

// Nearest single-precision value; magnitudes from the midpoint between the largest float and
// 2^128 upwards become infinite.
inline float double_to_float(double v) {
    // The cases beyond the float range are settled before the cast, because C++ does not define a
    // conversion of such values. For example, 3.4028235e38 lies between the largest float and this
    // midpoint and becomes the largest float, while 3.41e38 becomes infinity. NaN fails all four
    // comparisons and reaches the cast.
    constexpr double kInfinityThreshold = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    if (v >= kInfinityThreshold) return std::numeric_limits<float>::infinity();
    if (v <= -kInfinityThreshold) return -std::numeric_limits<float>::infinity();
    if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::max();
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

}  // namespace tillerwise::core::json::detail
