// The text reader's numbers: syntax, the integer or double they hold, and their range.

#include "json/text_reader.hpp"
#include "json/text_reader_internal.hpp"

#include "text/number_text.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::json {

using namespace detail;

namespace {

// Eight ASCII digits in the 8 bytes loaded from memory (first byte lowest)?
inline bool all_digits8(uint64_t v) {
    // The first term demands a high nibble of 3 in each byte, the second demands that it is still
    // 3 after adding 6. '9' (0x39) becomes 0x3F and passes, ':' (0x3A) becomes 0x40 and fails. A
    // carry into the next byte needs a byte of 0xFA or more, which the first term already rejects.
    return ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
           0x3333333333333333ull;
}

// Their value, the first byte the most significant digit.
inline uint64_t eight_digit_value(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The steps below need the first character in the lowest byte, which a plain load gives only
    // on little-endian machines.
    v = __builtin_bswap64(v);
#endif
    // Neighbouring digits are merged in three rounds: "12345678" becomes 12, 34, 56, 78, then
    // 1234, 5678, then 12345678. The input must have passed all_digits8, otherwise the lanes would
    // spill into each other.
    v -= 0x3030303030303030ull;
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

// 10^22 is the largest power of ten that a double holds exactly, so the table ends there.
constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The three makers set only the field that belongs to the kind and leave the others zero, so kind
// must be checked before a field is read.
Number unsigned_number(uint64_t v) {
    Number n;
    n.kind = Number::Kind::unsigned_integer;
    n.u64 = v;
    return n;
}

Number signed_number(int64_t v) {
    Number n;
    n.kind = Number::Kind::signed_integer;
    n.i64 = v;
    return n;
}

Number float_number(double v) {
    Number n;
    n.kind = Number::Kind::floating;
    n.f64 = v;
    return n;
}

}  // namespace

Unexpected Number::unexpected() const {
    switch (kind) {
        case Kind::unsigned_integer: return Unexpected::of_unsigned(u64);
        case Kind::signed_integer: return Unexpected::of_signed(i64);
        case Kind::floating: return Unexpected::of_float(f64);
    }
    return Unexpected::null();
}

// Text without fraction or exponent stays an integer when it fits, so "1" is unsigned but "1.0"
// and "1e2" are floating. Everything else is gathered as a significand w and a power of ten.
bool TextReader::scan_number(Number& out) {
    // The position is kept in a local and stored back before every return.
    const char* d = input_.data();
    const std::size_t n = input_.size();
    std::size_t i = index_;
    auto fail = [&](std::size_t at, std::string_view message) {
        // The cursor and the reported position may differ: for "01" the cursor stays at 1, before
        // the second digit, while the error points to 2.
        index_ = i;
        return fail_at(at, message);
    };
    bool negative = false;
    if (i < n && d[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= n) return fail(i, kEofValue);
    const std::size_t int_start = i;
    const char first = d[i++];
    uint64_t w = 0;
    bool overflowed = false;  // integer digits beyond 64 bits
    if (first == '0') {
        if (i < n && is_digit(d[i])) return fail(i + 1, kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        w = static_cast<uint64_t>(first - '0');
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        while (i < n && is_digit(d[i])) {
            const uint64_t digit = static_cast<uint64_t>(d[i] - '0');
            // Checked before multiplying, since w would wrap silently: 18446744073709551615 still
            // fits, and a last digit of 6 overflows. The remaining digits are only skipped here;
            // they are read again from the input later.
            if (w >= kMax / 10 && (w > kMax / 10 || digit > kMax % 10)) {
                overflowed = true;
                while (i < n && is_digit(d[i])) ++i;
                break;
            }
            w = w * 10 + digit;
            ++i;
        }
    } else {
        return fail(i, kInvalidNumber);
    }
    const std::size_t int_end = i;
    const bool has_fraction = i < n && d[i] == '.';
    const bool has_exponent_mark = i < n && (d[i] == 'e' || d[i] == 'E');
    if (!has_fraction && !has_exponent_mark && !overflowed) {
        index_ = i;
        if (!negative) {
            out = unsigned_number(w);
        } else if (w == 0) {
            // An integer cannot keep the sign of "-0".
            out = float_number(-0.0);
        } else if (w <= (uint64_t{1} << 63)) {
            // Negating in unsigned arithmetic also covers 2^63, whose negative is the smallest
            // int64_t but whose positive does not fit one.
            out = signed_number(static_cast<int64_t>(0 - w));
        } else {
            out = float_number(-static_cast<double>(w));
        }
        return true;
    }

    // A double. w keeps up to 19 significant digits; `truncated` when more were given.
    int significant = first == '0' || overflowed ? 0 : static_cast<int>(int_end - int_start);
    // After an overflow w is only a partial value, so the truncated flag must keep it out of the
    // result.
    bool truncated = overflowed;
    std::size_t frac_start = i;
    std::size_t frac_end = i;
    if (has_fraction) {
        ++i;
        frac_start = i;
        for (;;) {
            // Eight more digits may be added only up to 11, as 19 digits always fit 64 bits. While
            // w is zero the digits go one by one, because leading zeros as in 0.0005 must not
            // count as significant. The length test keeps the load inside the input.
            if (w != 0 && significant <= 11 && i + 8 <= n) {
                uint64_t chunk;
                std::memcpy(&chunk, d + i, 8);
                if (all_digits8(chunk)) {
                    w = w * 100000000u + eight_digit_value(chunk);
                    significant += 8;
                    i += 8;
                    continue;
                }
            }
            if (i >= n || !is_digit(d[i])) break;
            const uint64_t digit = static_cast<uint64_t>(d[i] - '0');
            if (significant < 19) {
                w = w * 10 + digit;
                if (w != 0) ++significant;
            } else {
                truncated = true;
            }
            ++i;
        }
        frac_end = i;
        // "1." at the end of input is an EOF error, "1.x" an invalid number positioned after the
        // x.
        if (frac_end == frac_start) return fail(i < n ? i + 1 : n, i < n ? kInvalidNumber : kEofValue);
    }
    int64_t exponent = 0;
    if (i < n && (d[i] == 'e' || d[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < n && (d[i] == '+' || d[i] == '-')) {
            exponent_negative = d[i] == '-';
            ++i;
        }
        if (i >= n) return fail(i, kEofValue);
        const char e0 = d[i++];
        if (!is_digit(e0)) return fail(i, kInvalidNumber);
        int32_t e = e0 - '0';
        constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
        while (i < n && is_digit(d[i])) {
            const int32_t digit = d[i++] - '0';
            if (e >= kMax / 10 && (e > kMax / 10 || digit > kMax % 10)) {
                // An exponent beyond 32 bits: out of range unless the value is zero or tiny.
                if ((w != 0 || truncated) && !exponent_negative) return fail(i, kOutOfRange);
                while (i < n && is_digit(d[i])) ++i;
                // The rest of the exponent is consumed first, so the cursor ends behind the whole
                // number.
                index_ = i;
                out = float_number(negative ? -0.0 : 0.0);
                return true;
            }
            e = e * 10 + digit;
        }
        exponent = exponent_negative ? -static_cast<int64_t>(e) : e;
    }
    index_ = i;
    // Each fraction digit moved into w lowers the power by one: 12.5e3 gives w = 125 and exp10 =
    // 2. The 64-bit type leaves room below the smallest 32-bit exponent.
    const int64_t exp10 = exponent - static_cast<int64_t>(frac_end - frac_start);
    if (!truncated) {
        if (w == 0) {
            out = float_number(negative ? -0.0 : 0.0);
            return true;
        }
        // Exact operands: one correctly rounded operation.
        if (w <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
            double value = static_cast<double>(w);
            value = exp10 >= 0 ? value * kExactPow10[exp10] : value / kExactPow10[-exp10];
            out = float_number(negative ? -value : value);
            return true;
        }
    }
    double value;
    if (!truncated) {
        // w holds every digit.
        value = text::significand_to_double(negative, w, exp10);
    } else if (frac_end == frac_start) {
        // Without a fraction the digits are contiguous in the input and need no copy.
        value = text::decimal_digits_to_double(negative, input_.substr(int_start, int_end - int_start), exp10);
    } else {
        // The significand's digits without the point.
        const std::size_t int_length = int_end - int_start;
        const std::size_t frac_length = frac_end - frac_start;
        char buffer[96];
        char* digits = buffer;
        // Longer digit runs use the member string, whose capacity is kept for later numbers.
        if (int_length + frac_length > sizeof(buffer)) {
            digits_.resize(int_length + frac_length);
            digits = digits_.data();
        }
        for (std::size_t k = 0; k < int_length; ++k) digits[k] = d[int_start + k];
        for (std::size_t k = 0; k < frac_length; ++k) digits[int_length + k] = d[frac_start + k];
        value = text::decimal_digits_to_double(negative, std::string_view(digits, int_length + frac_length), exp10);
    }
    // A finite literal such as 1e400 that rounds to infinity is rejected here, with the cursor
    // already past it.
    if (std::isinf(value)) return fail_cursor(kOutOfRange);
    out = float_number(value);
    return true;
}

// After an optional '-': checks the number's syntax only (no range).
bool TextReader::skip_number() {
    // Unlike scan_number it accepts 1e999, and it reports input that ends too early as an invalid
    // number, not as EOF.
    const char* d = input_.data();
    const std::size_t n = input_.size();
    // The '\0' stands for the end of input and falls into the error branch below.
    const char first = index_ < n ? d[index_++] : '\0';
    if (first == '0') {
        if (index_ < n && is_digit(d[index_])) return fail_next(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (index_ < n && is_digit(d[index_])) ++index_;
    } else {
        return fail_cursor(kInvalidNumber);
    }
    if (index_ < n && d[index_] == '.') {
        ++index_;
        // The offending character is only peeked at here, hence fail_next; where it was already
        // consumed, fail_cursor gives the same position.
        if (index_ >= n || !is_digit(d[index_])) return fail_next(kInvalidNumber);
        while (index_ < n && is_digit(d[index_])) ++index_;
    }
    if (index_ < n && (d[index_] == 'e' || d[index_] == 'E')) {
        ++index_;
        if (index_ < n && (d[index_] == '+' || d[index_] == '-')) ++index_;
        const char e0 = index_ < n ? d[index_++] : '\0';
        if (!is_digit(e0)) return fail_cursor(kInvalidNumber);
        while (index_ < n && is_digit(d[index_])) ++index_;
    }
    return true;
}

Result<Number, Error> TextReader::read_number() {
    Number number;
    if (!scan_number(number)) return Err{take_error()};
    return number;
}

}  // namespace tillerwise::core::json
