#pragma once
// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace tillerwise::core::text {

// Returned by the decoders for a byte that does not begin (or end) a well-formed sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

inline constexpr std::size_t kMaxUtf8Length = 4;

inline bool is_scalar_value(char32_t code_point) {
    return code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
}

// Decodes the sequence that starts at text[pos] and moves `pos` past it. When no
// well-formed sequence starts there, returns kInvalidCodePoint and moves `pos` on by one
// byte; at or beyond the end, returns kInvalidCodePoint and leaves `pos` as it is.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Decodes the sequence that ends just before text[pos] and moves `pos` back to its first
// byte. When no well-formed sequence ends there, returns kInvalidCodePoint and moves `pos`
// back by one byte; at pos == 0 (or pos beyond the end), returns kInvalidCodePoint and
// leaves `pos` as it is. Agrees with decode_utf8 read from the front.
char32_t decode_utf8_before(std::string_view text, std::size_t& pos);

// Writes the UTF-8 form of `code_point` to `out` (room for kMaxUtf8Length bytes) and
// returns the number of bytes written: 0 when `code_point` is not a Unicode scalar value.
std::size_t encode_utf8(char32_t code_point, char* out);

// Appends the UTF-8 form of `code_point`; false (and nothing appended) when it is not a
// Unicode scalar value.
bool append_utf8(char32_t code_point, std::string& out);

// Offset of the first byte that is not part of a well-formed sequence, or text.size().
std::size_t find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == text.size(); }

// `text` with every maximal ill-formed subpart (a lead byte and the continuation bytes that
// still fit its sequence, or one stray byte) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace tillerwise::core::text
