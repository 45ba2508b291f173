#pragma once
// Decode errors and the one formatter of their messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::json {

// A decode failure: the message and, for decoders of text, where reading stopped
// (line from 1, column in bytes from the line start; line 0 means no position).
struct Error {
    std::string message;
    uint64_t line = 0;
    uint64_t column = 0;

    bool has_position() const { return line != 0; }
    // "message at line L column C", or the message alone without a position.
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;
};

using RecordDecodeError = Error;

// What a decoder met where it expected something else.
struct Unexpected {
    enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map, unit };
    Kind kind = Kind::null;
    bool boolean = false;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double float_value = 0.0;
    std::string string_value;

    static Unexpected null() { return {}; }
    static Unexpected of_bool(bool v) { Unexpected u; u.kind = Kind::boolean; u.boolean = v; return u; }
    static Unexpected of_unsigned(uint64_t v) { Unexpected u; u.kind = Kind::unsigned_integer; u.unsigned_value = v; return u; }
    static Unexpected of_signed(int64_t v) { Unexpected u; u.kind = Kind::signed_integer; u.signed_value = v; return u; }
    static Unexpected of_float(double v) { Unexpected u; u.kind = Kind::floating; u.float_value = v; return u; }
    static Unexpected of_string(std::string_view v) { Unexpected u; u.kind = Kind::string; u.string_value = std::string(v); return u; }
    static Unexpected sequence() { Unexpected u; u.kind = Kind::sequence; return u; }
    static Unexpected map() { Unexpected u; u.kind = Kind::map; return u; }
};

// "null", "boolean `true`", "integer `7`", "floating point `1.5`", "string \"a\\\"b\"", "sequence", "map", "unit".
std::string describe(const Unexpected& found);

// Plain decimal form of a double as the found texts show it: shortest round-trip digits,
// never an exponent, always a decimal point ("1.0", "1000.0", "-0.0", "1.5").
std::string float_found_text(double value);

// The alternatives list of unknown-field and unknown-variant messages:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

namespace messages {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected ..." or "unknown field `k`, there are no fields".
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names);
// "unknown variant `v`, expected ..." or "unknown variant `v`, there are no variants".
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names);
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(uint64_t length, std::string_view expected);
// "N elements in sequence".
std::string elements_in_sequence(std::size_t count);
// "struct T with N elements" / "struct T with 1 element".
std::string struct_with_elements(std::string_view type_name, std::size_t field_count);
inline constexpr std::string_view kFewerElementsInArray = "fewer elements in array";
inline constexpr std::string_view kFewerElementsInMap = "fewer elements in map";
inline constexpr std::string_view kMapWithSingleKey = "map with a single key";
inline constexpr std::string_view kStringOrMap = "string or map";
}  // namespace messages

}  // namespace tillerwise::core::json
