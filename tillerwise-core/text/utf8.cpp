/*
 * Decodes, encodes, checks and repairs UTF-8. The forward decoder holds the rules for a
 * well-formed sequence, and the backward decoder and the validity scan rely on it, so they agree
 * on what is valid. The lossy conversion uses the scan to find the first bad byte, then decodes
 * from there and repeats the lead-byte ranges to measure how much each replacement covers. A
 * change to those ranges has to be made in both places.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tillerwise::core::text {

namespace {

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return kInvalidCodePoint;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data()) + pos;
    const std::size_t available = text.size() - pos;
    const uint8_t lead = bytes[0];
    if (lead < 0x80) {
        pos += 1;
        return lead;
    }

    // Well-formed sequences: the lead byte fixes the length and the range of the second byte,
    // which rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    uint8_t second_min = 0x80;
    uint8_t second_max = 0xBF;
    char32_t value = 0;
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which take one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // E0 A0 80 is U+0800, the first value that needs three bytes; a smaller second byte would
        // be overlong. ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last code point.
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;
    } else {
        pos += 1;
        return kInvalidCodePoint;
    }
    // The length test has to come first, as bytes[1] may lie beyond the text.
    if (available < length || bytes[1] < second_min || bytes[1] > second_max) {
        // Moving on by one byte keeps a good character after a broken lead: C3 41 gives one
        // invalid result and then 'A'.
        pos += 1;
        return kInvalidCodePoint;
    }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = value << 6 | (bytes[1] & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(bytes[i])) {
            pos += 1;
            return kInvalidCodePoint;
        }
        value = value << 6 | (bytes[i] & 0x3F);
    }
    pos += length;
    return value;
}

char32_t decode_utf8_before(std::string_view text, std::size_t& pos) {
    if (pos == 0 || pos > text.size()) return kInvalidCodePoint;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // A well-formed sequence ending here starts at the nearest byte that is not a
    // continuation byte, at most kMaxUtf8Length bytes back.
    std::size_t start = pos - 1;
    while (is_continuation(bytes[start])) {
        // A sequence has at most three continuation bytes, so a fourth in a row, or one at the
        // start of the text, cannot end a character.
        if (start == 0 || pos - start >= kMaxUtf8Length) {
            pos -= 1;
            return kInvalidCodePoint;
        }
        --start;
    }
    std::size_t end = start;
    const char32_t value = decode_utf8(text, end);
    // The forward decode must stop exactly at `pos`. With 'A' followed by a stray 0x80 it starts
    // at 'A' and stops one byte short, so the 0x80 is invalid.
    if (value == kInvalidCodePoint || end != pos) {
        pos -= 1;
        return kInvalidCodePoint;
    }
    pos = start;
    return value;
}

std::size_t encode_utf8(char32_t code_point, char* out) {
    if (!is_scalar_value(code_point)) return 0;
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    // Two bytes carry 5 + 6 bits: U+00E9 becomes C3 A9.
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | code_point >> 6);
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | code_point >> 12);
        out[1] = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | code_point >> 18);
    out[1] = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

bool append_utf8(char32_t code_point, std::string& out) {
    char buffer[kMaxUtf8Length];
    const std::size_t length = encode_utf8(code_point, buffer);
    out.append(buffer, length);
    return length != 0;
}

std::size_t find_invalid_utf8(std::string_view text) {
    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
        if (static_cast<uint8_t>(text[pos]) < 0x80) {
            // ASCII runs are passed eight bytes at a time.
            while (pos + 8 <= n) {
                uint64_t word;
                // memcpy reads the word at any alignment. The mask tests the top bit of each byte,
                // so byte order does not matter.
                std::memcpy(&word, text.data() + pos, sizeof word);
                if ((word & 0x8080808080808080ULL) != 0) break;
                pos += 8;
            }
            while (pos < n && static_cast<uint8_t>(text[pos]) < 0x80) ++pos;
            continue;
        }
        // The decoder moves `pos` even when it fails, so the offset to report is kept beforehand.
        const std::size_t start = pos;
        if (decode_utf8(text, pos) == kInvalidCodePoint) return start;
    }
    return text.size();
}

std::string to_utf8_lossy(std::string_view text) {
    const std::size_t first_invalid = find_invalid_utf8(text);
    if (first_invalid == text.size()) return std::string(text);
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string out(text.substr(0, first_invalid));
    std::size_t pos = first_invalid;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (decode_utf8(text, pos) != kInvalidCodePoint) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        // The ill-formed subpart runs over the bytes that a well-formed sequence with this
        // lead byte could still have: the second within its range, later ones continuations.
        const uint8_t lead = bytes[start];
        // Stays 0 for a stray continuation byte or a byte that can never lead, and such a byte is
        // replaced on its own.
        std::size_t length = 0;
        uint8_t second_min = 0x80;
        uint8_t second_max = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_min = 0xA0;
            if (lead == 0xED) second_max = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_min = 0x90;
            if (lead == 0xF4) second_max = 0x8F;
        }
        std::size_t end = start + 1;
        // E2 82 41 becomes one U+FFFD for E2 82 and then 'A'. In ED A0 80 the second byte is out
        // of range, so each of the three bytes gets its own U+FFFD.
        if (length > 0 && end < text.size() && bytes[end] >= second_min && bytes[end] <= second_max) {
            ++end;
            while (end < text.size() && end - start < length && is_continuation(bytes[end])) ++end;
        }
        out.append(kReplacement, 3);
        // The failed decode moved `pos` by one byte; the replaced part may be longer and must not
        // be read again.
        pos = end;
    }
    return out;
}

}  // namespace tillerwise::core::text
