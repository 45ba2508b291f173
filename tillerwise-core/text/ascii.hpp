#pragma once
// ASCII character classes and letter case, and keys folded to lower-case ASCII words.
// Bytes outside ASCII are never letters or digits here.

#include <string>
#include <string_view>

namespace tillerwise::core::text {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char to_lower_ascii(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper_ascii(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Same length and the same bytes once ASCII letters are lower-cased.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

// Unicode white space trimmed and ASCII letters lower-cased; other bytes unchanged.
std::string trimmed_lower_ascii(std::string_view text);

// Unicode white space trimmed, ASCII letters lower-cased and kept with digits, and every run
// of other bytes (non-ASCII characters included) between two kept ones one "_"; runs at
// either end are dropped. "Course Over Ground (M)" gives "course_over_ground_m"; idempotent.
std::string ascii_word_key(std::string_view text);

// The same with "_" kept as a character of its own, then leading and trailing "_" removed:
// "__a__b__" gives "a__b", "a_-_b" gives "a___b", "Boat Speed (kn)" gives "boat_speed_kn".
std::string ascii_field_key(std::string_view text);

}  // namespace tillerwise::core::text
