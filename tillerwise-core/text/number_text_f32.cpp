/*
 * Turns a binary32 value into the shortest decimal digits that still read back as the same value,
 * then writes them as text. The digit search uses exact integer arithmetic on a fixed 256-bit
 * integer, so neither floating-point rounding nor libc takes part. format_float filters out NaN
 * and infinity first, because the digit search expects a finite value, and then lays out the
 * returned significand and exponent in plain or exponent notation. No state is kept between calls.
 */
#include "text/number_text_f32.hpp"

#include <cstdint>
#include <cstring>

namespace tillerwise::core::text {

namespace {

// Unsigned integer of 256 bits, enough for every scaled quantity of a binary32 value
// (at most about 2^180).
struct Big {
    static constexpr int kLimbs = 8;
    uint32_t limb[kLimbs] = {};

    static Big of(uint64_t v) {
        Big b;
        b.limb[0] = static_cast<uint32_t>(v);
        b.limb[1] = static_cast<uint32_t>(v >> 32);
        return b;
    }

    void shift_left(int bits) {
        const int words = bits / 32;
        const int rest = bits % 32;
        // Runs from the top limb down because the shift is in place: each step reads only limbs at
        // or below i, which still hold their old values.
        for (int i = kLimbs - 1; i >= 0; --i) {
            uint32_t v = 0;
            const int from = i - words;
            if (from >= 0) {
                v = limb[from] << rest;
                // The rest != 0 test is needed because shifting a 32-bit limb by 32 is undefined.
                if (rest != 0 && from > 0) v |= limb[from - 1] >> (32 - rest);
            }
            limb[i] = v;
        }
    }

    // A carry out of the top limb is dropped, so the product must fit in 256 bits.
    void multiply(uint32_t factor) {
        uint64_t carry = 0;
        for (int i = 0; i < kLimbs; ++i) {
            const uint64_t p = static_cast<uint64_t>(limb[i]) * factor + carry;
            limb[i] = static_cast<uint32_t>(p);
            carry = p >> 32;
        }
    }

    void multiply_pow10(int n) {
        // 10^9 is the largest power of ten that fits in a 32-bit factor; n = 44 takes four such
        // steps and then 10^8.
        while (n >= 9) {
            multiply(1000000000u);
            n -= 9;
        }
        static constexpr uint32_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        if (n > 0) multiply(kPow10[n]);
    }

    // Requires *this >= other; otherwise the result wraps modulo 2^256.
    void subtract(const Big& other) {
        int64_t borrow = 0;
        for (int i = 0; i < kLimbs; ++i) {
            int64_t d = static_cast<int64_t>(limb[i]) - other.limb[i] - borrow;
            borrow = d < 0 ? 1 : 0;
            limb[i] = static_cast<uint32_t>(d + (borrow << 32));
        }
    }

    friend Big operator+(const Big& a, const Big& b) {
        Big sum;
        uint64_t carry = 0;
        for (int i = 0; i < kLimbs; ++i) {
            const uint64_t s = static_cast<uint64_t>(a.limb[i]) + b.limb[i] + carry;
            sum.limb[i] = static_cast<uint32_t>(s);
            carry = s >> 32;
        }
        return sum;
    }

    friend int compare(const Big& a, const Big& b) {
        for (int i = kLimbs - 1; i >= 0; --i) {
            if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
        }
        return 0;
    }
};

}  // namespace

ShortestDecimal shortest_decimal_f32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    ShortestDecimal out;
    out.negative = (bits >> 31) != 0;
    const uint32_t exponent_field = (bits >> 23) & 0xFF;
    const uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent_field == 0 && mantissa == 0) return out;

    // value = f * 2^e; the neighbours lie at value - mm / s and value + mp / s in units of
    // the scaled representation value = r / s.
    const uint64_t f = exponent_field == 0 ? mantissa : (mantissa | 0x800000u);
    // Subnormals have no implicit leading bit and share the scale of exponent field 1: 1 - 150 =
    // -149.
    const int e = exponent_field == 0 ? -149 : static_cast<int>(exponent_field) - 150;
    // At a power of two the gap below is half the gap above. Field 1 is excluded because the
    // subnormals beneath it have the same spacing.
    const bool lower_gap_smaller = mantissa == 0 && exponent_field > 1;
    // Round-half-even reading: a decimal exactly on a boundary reads back to this value
    // when its significand is even.
    const bool inclusive = (f & 1) == 0;

    Big r, s, mp, mm;
    // r and s carry an extra factor of 2, or 4 when the lower gap is smaller, so that the half
    // gaps mp and mm are whole numbers. For 1.0, f = 2^23 and e = -23 give r = s = 2^25, mp = 2,
    // mm = 1.
    if (e >= 0) {
        if (!lower_gap_smaller) {
            r = Big::of(f);
            r.shift_left(e + 1);
            s = Big::of(2);
            mp = Big::of(1);
            mp.shift_left(e);
            mm = mp;
        } else {
            r = Big::of(f);
            r.shift_left(e + 2);
            s = Big::of(4);
            mp = Big::of(1);
            mp.shift_left(e + 1);
            mm = Big::of(1);
            mm.shift_left(e);
        }
    } else {
        if (!lower_gap_smaller) {
            r = Big::of(f * 2);
            s = Big::of(1);
            s.shift_left(1 - e);
            mp = Big::of(1);
            mm = Big::of(1);
        } else {
            r = Big::of(f * 4);
            s = Big::of(1);
            s.shift_left(2 - e);
            mp = Big::of(2);
            mm = Big::of(1);
        }
    }

    // k: the smallest power of ten above the upper boundary; start from an estimate of
    // log10(value) and correct it.
    int bit_length = 0;
    for (uint64_t t = f; t != 0; t >>= 1) ++bit_length;
    const int binary_exponent = e + bit_length - 1;  // value in [2^be, 2^(be+1))
    int k = static_cast<int>((binary_exponent * 1233) >> 12) + 1;  // 1233 / 4096 ~ log10(2)
    if (binary_exponent < 0) k = -static_cast<int>(((-binary_exponent) * 1233) >> 12);
    // From here value = (r / s) * 10^k. A negative k scales r, mp and mm together, which keeps
    // their ratios.
    if (k >= 0) {
        s.multiply_pow10(k);
    } else {
        r.multiply_pow10(-k);
        mp.multiply_pow10(-k);
        mm.multiply_pow10(-k);
    }
    // Raises k when the estimate is too low. For 0.1f it starts at -1, but the value lies just
    // above 10^-1, so k becomes 0.
    for (;;) {
        const int c = compare(r + mp, s);
        if (inclusive ? c >= 0 : c > 0) {
            s.multiply(10);
            ++k;
        } else {
            break;
        }
    }
    for (;;) {
        Big high = r + mp;
        high.multiply(10);
        const int c = compare(high, s);
        if (inclusive ? c < 0 : c <= 0) {
            r.multiply(10);
            mp.multiply(10);
            mm.multiply(10);
            --k;
        } else {
            break;
        }
    }

    uint64_t digits = 0;
    int count = 0;
    for (;;) {
        r.multiply(10);
        mp.multiply(10);
        mm.multiply(10);
        uint32_t d = 0;
        // r < s held before the multiplication by 10, so d is at most 9.
        while (compare(r, s) >= 0) {
            r.subtract(s);
            ++d;
        }
        // low_ok means the digits cut off here still read back to the value; high_ok means the
        // same with the last digit raised by one.
        const int low_cmp = compare(r, mm);
        const int high_cmp = compare(r + mp, s);
        const bool low_ok = inclusive ? low_cmp <= 0 : low_cmp < 0;
        const bool high_ok = inclusive ? high_cmp >= 0 : high_cmp > 0;
        ++count;
        if (!low_ok && !high_ok) {
            digits = digits * 10 + d;
            continue;
        }
        // Both candidates work, so the nearer wins. The largest finite float reaches 3.4028234
        // with remainder 0.66, hence the last digit becomes 5.
        if (low_ok && high_ok) {
            Big twice = r + r;
            const int c = compare(twice, s);
            if (c > 0 || (c == 0 && (d & 1) != 0)) ++d;
        } else if (high_ok) {
            ++d;
        }
        digits = digits * 10 + d;
        break;
    }
    // The digits stand for 0.d1d2... * 10^k, so as an integer they need k - count: 0.1f has k = 0,
    // count = 1, exponent -1.
    int exponent = k - count;
    // Ends only because digits is nonzero; zero returned early.
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
        --count;
    }
    out.significand = digits;
    out.exponent = exponent;
    out.digit_count = count;
    return out;
}

// Writes no terminating NUL. The longest result is 19 bytes: a sign, 16 integer digits and ".0".
char* format_float(float value, char* out) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    if (((bits >> 23) & 0xFF) == 0xFF) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    const ShortestDecimal d = shortest_decimal_f32(value);
    // Precedes the zero check so that negative zero becomes "-0.0".
    if (d.negative) *out++ = '-';
    if (d.significand == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    char digits[12];
    int count = 0;
    for (uint64_t v = d.significand; v != 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
    // The digits were produced last first, so they are reversed.
    for (int i = 0; i < count / 2; ++i) {
        const char t = digits[i];
        digits[i] = digits[count - 1 - i];
        digits[count - 1 - i] = t;
    }
    const int first = d.exponent + count - 1;  // decimal exponent of the first digit
    if (first >= -5 && first <= 15) {
        if (first < 0) {
            *out++ = '0';
            *out++ = '.';
            // For 0.00001 first is -5, giving four zeros after the point.
            for (int i = 0; i < -first - 1; ++i) *out++ = '0';
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            return out + count;
        }
        const int integer_digits = first + 1;
        // All digits are in the integer part: 100 has the single digit 1 and integer_digits = 3,
        // so two zeros and ".0" follow.
        if (count <= integer_digits) {
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            out += count;
            for (int i = count; i < integer_digits; ++i) *out++ = '0';
            *out++ = '.';
            *out++ = '0';
            return out;
        }
        std::memcpy(out, digits, static_cast<std::size_t>(integer_digits));
        out += integer_digits;
        *out++ = '.';
        std::memcpy(out, digits + integer_digits, static_cast<std::size_t>(count - integer_digits));
        return out + (count - integer_digits);
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
        out += count - 1;
    }
    *out++ = 'e';
    int x = first;
    if (x < 0) {
        *out++ = '-';
        x = -x;
    } else {
        *out++ = '+';
    }
    // Two exponent digits suffice, as binary32 magnitudes stay between about 1e-45 and 3.4e+38.
    if (x >= 10) *out++ = static_cast<char>('0' + x / 10);
    *out++ = static_cast<char>('0' + x % 10);
    return out;
}

}  // namespace tillerwise::core::text
