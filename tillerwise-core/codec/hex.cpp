/*
 * Turns bytes and the bit pattern of a double into lower-case hexadecimal, and parses such text
 * back into bytes with an error for bad input.
 */
#include "codec/hex.hpp"

#include "base/bit_cast.hpp"

#include <algorithm>

namespace tillerwise::core::codec {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string double_bits_hex(double value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    uint64_t bits = bit_cast<uint64_t>(value);
    std::string out;
    // Digits come out lowest first and are reversed below; testing after the first push is what
    // gives zero its single digit.
    do {
        out.push_back(kDigits[bits & 0xF]);
        bits >>= 4;
    } while (bits != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

Result<std::vector<uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return err("hex text has an odd number of digits (" + std::to_string(text.size()) + ")");
    }
    // The even length checked above gives each byte both digits; empty text yields an empty
    // vector.
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = digit_value(text[i]);
        if (v < 0) return err("invalid hex digit at offset " + std::to_string(i));
        if (i % 2 == 0) {
            // The even offset holds the high half: "a7" stores 0xA0 first, then ORs in 7.
            out[i / 2] = static_cast<uint8_t>(v << 4);
        } else {
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | v);
        }
    }
    return out;
}

}  // namespace tillerwise::core::codec
