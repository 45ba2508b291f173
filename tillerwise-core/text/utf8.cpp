#include "text/utf8.hpp"

#include <cstdint>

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
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;
    } else {
        pos += 1;
        return kInvalidCodePoint;
    }
    if (available < length || bytes[1] < second_min || bytes[1] > second_max) {
        pos += 1;
        return kInvalidCodePoint;
    }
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
        if (start == 0 || pos - start >= kMaxUtf8Length) {
            pos -= 1;
            return kInvalidCodePoint;
        }
        --start;
    }
    std::size_t end = start;
    const char32_t value = decode_utf8(text, end);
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
    while (pos < text.size()) {
        if (static_cast<uint8_t>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        if (decode_utf8(text, pos) == kInvalidCodePoint) return start;
    }
    return text.size();
}

namespace {

// Bytes after text[pos] that continue a well-formed prefix of the sequence led by text[pos].
std::size_t well_formed_prefix_tail(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t lead = bytes[pos];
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
    } else {
        return 0;
    }
    std::size_t tail = 0;
    for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
        const uint8_t byte = bytes[pos + i];
        const bool fits = i == 1 ? byte >= second_min && byte <= second_max : is_continuation(byte);
        if (!fits) break;
        ++tail;
    }
    return tail;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (decode_utf8(bytes, pos) != kInvalidCodePoint) {
            out.append(bytes.substr(start, pos - start));
            continue;
        }
        out.append("\xEF\xBF\xBD");
        pos = start + 1 + well_formed_prefix_tail(bytes, start);
    }
    return out;
}

}  // namespace tillerwise::core::text
