/*
 * Builds the wording of JSON decoding errors as plain strings, holding no state between calls. The
 * builders in `messages` assemble whole sentences: type and value mismatches pass the found value
 * through `describe`, which quotes strings with escapes and spells floats in full decimal form,
 * while unknown names list the accepted ones through `one_of`. Positions are not part of those
 * builders; `Error::text` appends line and column when the error has them.
 */
#include "json/error.hpp"

#include "text/number_text.hpp"
#include "text/text_buffer.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tillerwise::core::json {

namespace {

#include "json/escape_debug_table.inc"

// Binary search over the half-open index window [lo, hi). Both bounds of a table row are
// inclusive, and the rows must be sorted and must not overlap, or matches are missed. An empty
// window means the code point lies in a gap between rows.
bool is_escaped_code_point(char32_t c) {
    std::size_t lo = 0;
    std::size_t hi = sizeof(kEscapedRanges) / sizeof(kEscapedRanges[0]);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (c < kEscapedRanges[mid][0]) {
            hi = mid;
        } else if (c > kEscapedRanges[mid][1]) {
            lo = mid + 1;
        } else {
            return true;
        }
    }
    return false;
}

void append_hex_escape(std::string& out, uint32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 28;
    while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    out += '}';
}

// The string between double quotes, escaped the way found-value texts show it.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        // Printable ASCII is copied without decoding; the quote and backslash are left out because
        // they need escapes, and 0x7F because it is a control character.
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out += static_cast<char>(b);
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        // The decoder moves `pos` past what it consumed, which is what advances the loop here;
        // `pos - start` is then the byte length of this sequence.
        char32_t c = text::decode_utf8(text, pos);
        if (c == text::kInvalidCodePoint) c = 0xFFFD;  // only text input that was not UTF-8
        switch (c) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_escaped_code_point(c)) {
                    append_hex_escape(out, static_cast<uint32_t>(c));
                } else if (c == 0xFFFD && pos - start == 1) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(text.data() + start, pos - start);
                }
        }
    }
    out += '"';
}

// `write_u64` returns the end of the digits it wrote, hence the subtraction. The largest 64-bit
// value has 20 digits, so 24 bytes are enough.
void append_u64(std::string& out, uint64_t v) {
    char scratch[24];
    out.append(scratch, static_cast<std::size_t>(core::text::write_u64(v, scratch) - scratch));
}

void append_i64(std::string& out, int64_t v) {
    char scratch[24];
    out.append(scratch, static_cast<std::size_t>(core::text::write_i64(v, scratch) - scratch));
}

}  // namespace

// Without a position the message is returned unchanged, with no suffix.
std::string Error::text() const {
    if (!has_position()) return message;
    std::string out = message;
    out += " at line ";
    append_u64(out, line);
    out += " column ";
    append_u64(out, column);
    return out;
}

// Never uses exponent notation, so 1e20 is written as a 1, twenty zeros and `.0`. Finite values
// always carry a decimal point, which tells them apart from integers in a message.
std::string float_found_text(double value) {
    std::string out;
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const text::ShortestDecimal d = text::shortest_decimal(value);
    // The sign goes out before the zero test, so a zero flagged negative reads `-0.0`.
    if (d.negative) out += '-';
    if (d.significand == 0) {
        out += "0.0";
        return out;
    }
    char digits[24];
    const int count = static_cast<int>(core::text::write_u64(d.significand, digits) - digits);
    // value = 0.digits * 10^point
    const int64_t point = static_cast<int64_t>(count) + d.exponent;
    // 0.001 has digits `1` and exponent -3, so point is 1 - 3 = -2 and two zeros go between `0.`
    // and the digit.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else if (point >= count) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(count - point));
    }
    return out;
}

// Scalars show their value, while sequences and maps give only their kind, so their contents never
// enter the message.
std::string describe(const Unexpected& found) {
    std::string out;
    switch (found.kind) {
        case Unexpected::Kind::null: return "null";
        case Unexpected::Kind::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
        case Unexpected::Kind::unsigned_integer:
            out = "integer `";
            append_u64(out, found.unsigned_value);
            out += '`';
            return out;
        case Unexpected::Kind::signed_integer:
            out = "integer `";
            append_i64(out, found.signed_value);
            out += '`';
            return out;
        case Unexpected::Kind::floating:
            out = "floating point `";
            out += float_found_text(found.float_value);
            out += '`';
            return out;
        case Unexpected::Kind::string:
            out = "string ";
            append_quoted(out, found.string_value);
            return out;
        case Unexpected::Kind::sequence: return "sequence";
        case Unexpected::Kind::map: return "map";
        case Unexpected::Kind::unit: return "unit";
    }
    // Reached only when `kind` matches none of the cases; the text is then empty.
    return out;
}

// The form depends on the count: one name stands alone, two read "`a` or `b`", and three or more
// read "one of `a`, `b`, `c`". An empty list gives empty text, so `unknown_field` and
// `unknown_variant` handle that case before calling. Names keep the order of the list.
std::string one_of(const std::vector<std::string_view>& names) {
    std::string out;
    if (names.empty()) return out;
    if (names.size() == 1) {
        out += '`';
        out += names[0];
        out += '`';
        return out;
    }
    if (names.size() == 2) {
        out += '`';
        out += names[0];
        out += "` or `";
        out += names[1];
        out += '`';
        return out;
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

namespace messages {

std::string missing_field(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    out += '`';
    return out;
}

std::string duplicate_field(std::string_view key) {
    std::string out = "duplicate field `";
    out += key;
    out += '`';
    return out;
}

// The backtick opened before the key is closed by the literal in either branch, so both must keep
// it.
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names) {
    std::string out = "unknown field `";
    out += key;
    if (names.empty()) {
        out += "`, there are no fields";
    } else {
        out += "`, expected ";
        out += one_of(names);
    }
    return out;
}

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
    std::string out = "unknown variant `";
    out += name;
    if (names.empty()) {
        out += "`, there are no variants";
    } else {
        out += "`, expected ";
        out += one_of(names);
    }
    return out;
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += describe(found);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += describe(found);
    out += ", expected ";
    out += expected;
    return out;
}

// The plural is fixed, so a count of 1 reads "1 elements in sequence", unlike
// `struct_with_elements`.
std::string elements_in_sequence(std::size_t count) {
    std::string out;
    append_u64(out, count);
    out += " elements in sequence";
    return out;
}

// `expected` is inserted as given, so it must be a noun phrase; with length 3 and the text of
// `elements_in_sequence(2)` the result is "invalid length 3, expected 2 elements in sequence".
std::string invalid_length(uint64_t length, std::string_view expected) {
    std::string out = "invalid length ";
    append_u64(out, length);
    out += ", expected ";
    out += expected;
    return out;
}

std::string struct_with_elements(std::string_view type_name, std::size_t field_count) {
    std::string out = "struct ";
    out += type_name;
    out += " with ";
    append_u64(out, field_count);
    // Only a count of exactly 1 takes the singular; zero reads "0 elements".
    out += field_count == 1 ? " element" : " elements";
    return out;
}

}  // namespace messages

}  // namespace tillerwise::core::json
