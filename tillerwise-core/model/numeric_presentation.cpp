/*
 * Formats doubles with integer arithmetic on their exact bits. Below 1e21 the value is scaled to a
 * rounded whole number, written as digits, and the decimal point is then inserted into the text.
 * Larger values take their shortest digits and an exponent instead, which keeps the scaled number
 * within 128 bits.
 */
#include "model/numeric_presentation.hpp"

#include "base/bit_cast.hpp"
#include "text/number_text.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::model {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMaxDecimals = 8;

std::string u128_decimal(u128 n) {
    // The largest 128-bit value has 39 digits. The loop runs at least once, so 0 gives "0".
    char digits[40];
    std::size_t len = 0;
    do {
        digits[len++] = static_cast<char>('0' + static_cast<unsigned>(n % 10));
        n /= 10;
    } while (n != 0);
    std::string out(len, '0');
    for (std::size_t i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
    return out;
}

// round(|value| * 10^decimals), ties upwards, from the exact binary value: |value| = m * 2^e,
// so the product is m * 5^d * 2^(e + d), formed in 128 bits (m * 5^8 < 2^72, and
// |value| < 1e21 keeps a left shift below 2^97).
u128 scaled_magnitude(double value, uint64_t decimals) {
    const uint64_t bits = bit_cast<uint64_t>(value);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    // A biased exponent of 0 means zero or a subnormal, which has no implied leading bit.
    int exponent = -1074;
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    u128 n = mantissa;
    for (uint64_t i = 0; i < decimals; ++i) n *= 5;
    const int shift = exponent + static_cast<int>(decimals);
    if (shift >= 0) return n << shift;
    const int right = -shift;
    if (right >= 127) return 0;  // n < 2^72 lies below half of 2^right
    const u128 quotient = n >> right;
    const u128 remainder = n - (quotient << right);
    // For 0.5 with no decimals, n is 2^52 and `right` is 53: the quotient is 0 and the remainder
    // equals half, so the result is 1.
    const u128 half = u128{1} << (right - 1);
    return remainder >= half ? quotient + 1 : quotient;
}

std::string exponent_text(double value) {
    const text::ShortestDecimal d = text::shortest_decimal(value);
    const std::string digits = u128_decimal(d.significand);
    // The power of the first digit: significand 15 with exponent 21 has two digits, giving 22 and
    // "1.5e+22".
    const int64_t exponent = static_cast<int64_t>(d.exponent) + d.digit_count - 1;
    std::string out;
    if (d.negative) out += '-';
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += u128_decimal(static_cast<u128>(exponent < 0 ? -exponent : exponent));
    return out;
}

}  // namespace

std::string format_numeric_text(uint64_t digits, bool drop_negative_zero, double value) {
    if (!std::isfinite(value)) return "-";
    if (std::fabs(value) >= 1e21) return exponent_text(value);
    const uint64_t decimals = std::min(digits, kMaxDecimals);
    const u128 scaled = scaled_magnitude(std::fabs(value), decimals);
    std::string text = u128_decimal(scaled);
    if (decimals > 0) {
        // Guarantees a digit before the point: 0.05 with 2 decimals scales to "5", is padded to
        // "005" and becomes "0.05".
        if (text.size() < decimals + 1) text.insert(0, decimals + 1 - text.size(), '0');
        text.insert(text.size() - decimals, 1, '.');
    }
    // -0.001 with 2 decimals gives "-0.00", or "0.00" with the flag. Negative zero itself is not
    // below 0 and gets no sign.
    if (value < 0 && !(drop_negative_zero && scaled == 0)) text.insert(0, 1, '-');
    return text;
}

}  // namespace tillerwise::core::model
