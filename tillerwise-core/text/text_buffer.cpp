/*
 * Turns integers, doubles and raw bytes into text at the end of a TextBuffer. The integer and
 * double appenders format into a stack array and then append exactly the bytes written, while the
 * hex appender grows the string and fills it in place. Signed numbers go through the unsigned
 * writer once their sign is out.
 */
#include "text/text_buffer.hpp"

#include "text/number_text.hpp"

#include <cstring>

namespace tillerwise::core::text {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

char* write_u64(uint64_t value, char* out) {
    char scratch[20];
    char* p = scratch + sizeof(scratch);
    // Digits come out lowest pair first, so scratch is filled from its end: 12345 gives "45", then
    // "23", then the single digit "1".
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (value >= 10) {
        const unsigned pair = static_cast<unsigned>(value) * 2;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    const std::size_t length = static_cast<std::size_t>(scratch + sizeof(scratch) - p);
    std::memcpy(out, p, length);
    return out + length;
}

char* write_i64(int64_t value, char* out) {
    if (value < 0) {
        *out++ = '-';
        // Negating as unsigned keeps INT64_MIN defined: it gives 9223372036854775808, which
        // int64_t cannot hold.
        return write_u64(0 - static_cast<uint64_t>(value), out);
    }
    return write_u64(static_cast<uint64_t>(value), out);
}

void TextBuffer::append_u64(uint64_t value) {
    char scratch[24];
    append(scratch, static_cast<std::size_t>(write_u64(value, scratch) - scratch));
}

void TextBuffer::append_i64(int64_t value) {
    char scratch[24];
    append(scratch, static_cast<std::size_t>(write_i64(value, scratch) - scratch));
}

void TextBuffer::append_double(double value) {
    char scratch[text::kMaxDoubleTextLength];
    append(scratch, static_cast<std::size_t>(text::format_double(value, scratch) - scratch));
}

void TextBuffer::append_hex(const uint8_t* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = bytes_.size();
    // Growing may move the storage, so data() is taken only after the resize.
    bytes_.resize(start + size * 2);
    char* out = bytes_.data() + start;
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 0x0F];
    }
}

}  // namespace tillerwise::core::text
