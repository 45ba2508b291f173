#include "text/number_text.hpp"

#include "base/saturating.hpp"
#include "text/ascii.hpp"

#include <cstring>
#include <limits>

namespace tillerwise::core::text {

namespace {

#include "text/number_text_tables.inc"

using u128 = unsigned __int128;

constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
constexpr uint64_t kInfinityBits = uint64_t{0x7FF} << 52;
constexpr uint64_t kSignBit = uint64_t{1} << 63;

uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double double_of(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

int count_leading_zeros(uint64_t x) { return x == 0 ? 64 : __builtin_clzll(x); }

constexpr uint64_t kPowersOf10[20] = {1,
                                      10,
                                      100,
                                      1000,
                                      10000,
                                      100000,
                                      1000000,
                                      10000000,
                                      100000000,
                                      1000000000,
                                      10000000000,
                                      100000000000,
                                      1000000000000,
                                      10000000000000,
                                      100000000000000,
                                      1000000000000000,
                                      10000000000000000,
                                      100000000000000000,
                                      1000000000000000000,
                                      10000000000000000000u};

// Number of decimal digits of x > 0.
int decimal_length(uint64_t x) {
    const int guess = ((64 - count_leading_zeros(x | 1)) * 1233) >> 12;  // floor(bits * log10 2)
    return guess + (x >= kPowersOf10[guess] ? 1 : 0);
}

// ---------------------------------------------------------------------------------------
// Shortest digits (Ryu, Ulf Adams 2018): scale the value and both rounding-interval bounds
// by 10^-e10 with 125-bit powers of five, then drop decimal digits while the bounds allow it.

int pow5_bits(int e) { return static_cast<int>((static_cast<uint64_t>(e) * 1217359) >> 19) + 1; }
int log10_pow2(int e) { return static_cast<int>((static_cast<uint64_t>(e) * 78913) >> 18); }
int log10_pow5(int e) { return static_cast<int>((static_cast<uint64_t>(e) * 732923) >> 20); }

// floor(m * multiplier / 2^shift) for a 126-bit multiplier and 64 <= shift < 128.
uint64_t mul_shift(uint64_t m, const uint64_t (&multiplier)[2], int shift) {
    const u128 low = static_cast<u128>(m) * multiplier[0];
    const u128 high = static_cast<u128>(m) * multiplier[1];
    return static_cast<uint64_t>(((low >> 64) + high) >> (shift - 64));
}

bool divisible_by_pow5(uint64_t x, int q) {
    for (int i = 0; i < q; ++i) {
        if (x % 5 != 0) return false;
        x /= 5;
    }
    return true;
}

bool divisible_by_pow2(uint64_t x, int q) {
    return q < 64 && (x & ((uint64_t{1} << q) - 1)) == 0;
}

constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the `length` (= decimal_length(value)) digits of `value` to out[0..length).
void write_digits(uint64_t value, int length, char* out) {
    char* p = out + length;
    while (value >= 100000000) {
        // Eight digits at a time in 32-bit arithmetic.
        uint32_t chunk = static_cast<uint32_t>(value % 100000000);
        value /= 100000000;
        for (int i = 0; i < 4; ++i) {
            p -= 2;
            std::memcpy(p, kDigitPairs + 2 * (chunk % 100), 2);
            chunk /= 100;
        }
    }
    auto rest = static_cast<uint32_t>(value);
    while (rest >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (rest % 100), 2);
        rest /= 100;
    }
    if (rest >= 10) {
        std::memcpy(p - 2, kDigitPairs + 2 * rest, 2);
    } else {
        p[-1] = static_cast<char>('0' + rest);
    }
}

char* write_text(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

// ---------------------------------------------------------------------------------------
// Decimal to binary.

// The significand digits of a number as two pieces of text (integer and fraction part).
struct DigitText {
    std::string_view head;
    std::string_view tail;

    std::size_t size() const { return head.size() + tail.size(); }
    uint32_t at(std::size_t i) const {
        const char c = i < head.size() ? head[i] : tail[i - head.size()];
        return static_cast<uint32_t>(static_cast<unsigned char>(c) - '0');
    }
};

// A 192-bit unsigned integer, least significant limb first.
struct U192 {
    uint64_t limb[3] = {0, 0, 0};

    // Adds (high:low) * 2^shift, 0 <= shift < 64; the sum must stay below 2^192.
    void add_shifted(uint64_t low, uint64_t high, int shift) {
        const uint64_t a0 = low << shift;
        const uint64_t a1 = shift == 0 ? high : (high << shift) | (low >> (64 - shift));
        const uint64_t a2 = shift == 0 ? 0 : high >> (64 - shift);
        u128 sum = static_cast<u128>(limb[0]) + a0;
        limb[0] = static_cast<uint64_t>(sum);
        sum = (sum >> 64) + limb[1] + a1;
        limb[1] = static_cast<uint64_t>(sum);
        limb[2] += static_cast<uint64_t>(sum >> 64) + a2;
    }

    int bit_length() const {
        for (int i = 2; i >= 0; --i) {
            if (limb[i] != 0) return 64 * i + 64 - count_leading_zeros(limb[i]);
        }
        return 0;
    }

    bool bit(int k) const { return k >= 0 && k < 192 && ((limb[k / 64] >> (k % 64)) & 1) != 0; }

    // Whether any of the bits below position k is set.
    bool any_below(int k) const {
        if (k >= 192) return limb[0] != 0 || limb[1] != 0 || limb[2] != 0;
        for (int i = 0; i < k / 64; ++i) {
            if (limb[i] != 0) return true;
        }
        return k % 64 != 0 && (limb[k / 64] & ((uint64_t{1} << (k % 64)) - 1)) != 0;
    }

    // The 64 bits from position k up.
    uint64_t bits_from(int k) const {
        if (k >= 192) return 0;
        const int i = k / 64;
        const int s = k % 64;
        uint64_t out = limb[i] >> s;
        if (s != 0 && i + 1 < 3) out |= limb[i + 1] << (64 - s);
        return out;
    }
};

U192 multiply(uint64_t w, uint64_t t_low, uint64_t t_high) {
    const u128 low = static_cast<u128>(w) * t_low;
    const u128 high = static_cast<u128>(w) * t_high;
    U192 out;
    out.limb[0] = static_cast<uint64_t>(low);
    const u128 middle = (low >> 64) + static_cast<uint64_t>(high);
    out.limb[1] = static_cast<uint64_t>(middle);
    out.limb[2] = static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(middle >> 64);
    return out;
}

// Bits of the double nearest to p * 2^e (ties to even), p > 0, p of at least 54 bits.
uint64_t round_to_double(const U192& p, int e) {
    if ((p.limb[2] >> 62) != 0) {
        // Leading bit at 190 or 191 and a normal result: all 53 bits lie in the top limb.
        const int top = static_cast<int>(p.limb[2] >> 63);
        int lead = 190 + top + e;
        if (lead >= -1022 && lead < 1024) {
            const int drop = 10 + top;
            uint64_t mantissa = p.limb[2] >> drop;
            const uint64_t rest = p.limb[2] & ((uint64_t{1} << drop) - 1);
            const uint64_t half = uint64_t{1} << (drop - 1);
            if (rest > half ||
                (rest == half && ((p.limb[1] | p.limb[0]) != 0 || (mantissa & 1) != 0))) {
                ++mantissa;
            }
            if (mantissa == kHiddenBit << 1) {
                mantissa = kHiddenBit;
                if (++lead >= 1024) return kInfinityBits;
            }
            return (static_cast<uint64_t>(lead + 1023) << 52) | (mantissa & kFractionMask);
        }
    }
    const int length = p.bit_length();
    int lead = length - 1 + e;  // binary exponent of the leading bit
    if (lead >= 1024) return kInfinityBits;
    const bool normal = lead >= -1022;
    const int drop = normal ? length - 53 : -1074 - e;
    uint64_t mantissa = p.bits_from(drop);
    if (normal) mantissa &= (kHiddenBit << 1) - 1;
    if (p.bit(drop - 1) && ((mantissa & 1) != 0 || p.any_below(drop - 1))) ++mantissa;
    if (!normal) return mantissa;  // a carry to 2^52 is the smallest normal, as encoded
    if (mantissa == kHiddenBit << 1) {
        mantissa = kHiddenBit;
        ++lead;
        if (lead >= 1024) return kInfinityBits;
    }
    return (static_cast<uint64_t>(lead + 1023) << 52) | (mantissa & kFractionMask);
}

// floor(log2(5^q)), exact for q in [-342, 308].
int floor_log2_pow5(int q) { return (q * 1217359) >> 19; }

// Fixed-capacity unsigned integer for the exact comparison. The largest operands are about
// 2670 bits: 801 significant digits, or 5^1125 times a 54-bit significand.
class BigNum {
public:
    static constexpr int kLimbs = 96;

    explicit BigNum(uint64_t value) {
        limb_[0] = static_cast<uint32_t>(value);
        limb_[1] = static_cast<uint32_t>(value >> 32);
        size_ = limb_[1] != 0 ? 2 : (limb_[0] != 0 ? 1 : 0);
    }

    void multiply_add(uint32_t factor, uint32_t addend) {
        uint64_t carry = addend;
        for (int i = 0; i < size_; ++i) {
            const uint64_t t = static_cast<uint64_t>(limb_[i]) * factor + carry;
            limb_[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0 && size_ < kLimbs) limb_[size_++] = static_cast<uint32_t>(carry);
    }

    void multiply_pow5(int k) {
        static constexpr uint32_t kSmall[14] = {1,        5,         25,        125,      625,
                                                3125,     15625,     78125,     390625,   1953125,
                                                9765625,  48828125,  244140625, 1220703125};
        for (; k >= 13; k -= 13) multiply_add(kSmall[13], 0);
        if (k > 0) multiply_add(kSmall[k], 0);
    }

    void shift_left(int bits) {
        if (size_ == 0 || bits <= 0) return;
        const int limbs = bits / 32;
        const int s = bits % 32;
        int new_size = size_ + limbs + 1;
        if (new_size > kLimbs) new_size = kLimbs;
        for (int i = new_size - 1; i >= 0; --i) {
            const int from = i - limbs;
            uint32_t v = 0;
            if (from >= 0 && from < size_) v = limb_[from] << s;
            if (s != 0 && from - 1 >= 0 && from - 1 < size_) v |= limb_[from - 1] >> (32 - s);
            limb_[i] = v;
        }
        size_ = new_size;
        while (size_ > 0 && limb_[size_ - 1] == 0) --size_;
    }

    friend int compare(const BigNum& a, const BigNum& b) {
        if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
        for (int i = a.size_ - 1; i >= 0; --i) {
            if (a.limb_[i] != b.limb_[i]) return a.limb_[i] < b.limb_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    uint32_t limb_[kLimbs];
    int size_ = 0;
};

// Significant digits that decide the rounding of any decimal to a double: a double midpoint
// has at most 768 significant digits, so digits past 800 only count as "something nonzero".
constexpr std::size_t kMaxExactDigits = 800;

// Sign of D - (the midpoint between the double `bits` and the next one), where D is
// digits[first, first + count) * 10^exponent, plus a little when `cut` says nonzero digits follow.
int compare_with_midpoint(const DigitText& digits, std::size_t first, std::size_t count,
                          int exponent, bool cut, uint64_t bits) {
    BigNum decimal(0);
    std::size_t i = 0;
    while (i < count) {
        uint32_t chunk = 0;
        uint32_t scale = 1;
        for (int k = 0; k < 9 && i < count; ++k, ++i) {
            chunk = chunk * 10 + digits.at(first + i);
            scale *= 10;
        }
        decimal.multiply_add(scale, chunk);
    }
    if (cut) {
        // No midpoint lies strictly inside (D, D + 10^exponent), so one more nonzero digit
        // stands for everything cut off.
        decimal.multiply_add(10, 1);
        --exponent;
    }

    const uint64_t fraction = bits & kFractionMask;
    const int biased = static_cast<int>(bits >> 52);
    const uint64_t mantissa = biased == 0 ? fraction : (fraction | kHiddenBit);
    const int binary_exponent = (biased == 0 ? 1 : biased) - 1075;
    BigNum midpoint(2 * mantissa + 1);
    int midpoint_exponent = binary_exponent - 1;  // midpoint = (2m + 1) * 2^(e - 1)

    // decimal * 10^exponent <=> midpoint * 2^midpoint_exponent, in integers.
    int decimal_twos = 0;
    if (exponent >= 0) {
        decimal.multiply_pow5(exponent);
        decimal_twos = exponent;
    } else {
        midpoint.multiply_pow5(-exponent);
        midpoint_exponent -= exponent;
    }
    if (decimal_twos > midpoint_exponent) {
        decimal.shift_left(decimal_twos - midpoint_exponent);
    } else {
        midpoint.shift_left(midpoint_exponent - decimal_twos);
    }
    return compare(decimal, midpoint);
}

constexpr double kExactPowersOf10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The 8 bytes at p, the first one lowest.
uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The value of 8 ASCII digits at p, most significant first.
uint64_t eight_digits(const char* p) {
    uint64_t v = load8(p) - 0x3030303030303030;     // bytes 0..9, first digit lowest
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;    // 2-digit values in 16-bit lanes
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;  // 4-digit values in 32-bit lanes
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
}

// w * 10^n + the n digits at p.
uint64_t append_digits(uint64_t w, const char* p, std::size_t n) {
    for (; n >= 8; n -= 8, p += 8) w = w * 100000000 + eight_digits(p);
    for (; n > 0; --n, ++p) w = w * 10 + static_cast<uint64_t>(*p - '0');
    return w;
}

bool has_nonzero(std::string_view text) {
    for (char c : text) {
        if (c != '0') return true;
    }
    return false;
}

// The double nearest to w * 10^q (w nonzero, of at most 19 digits; q within the table),
// or to a value in (w, w + 1) * 10^q when `truncated`: its bits in `bits`, true when decided;
// false when the range straddles a midpoint (`bits` and `high_bits` the candidates).
bool estimate_bits(uint64_t w, int q, bool truncated, uint64_t& bits, uint64_t& high_bits) {
    if (!truncated && w <= (uint64_t{1} << 53) && q >= -22 && q <= 22) {
        // Both operands are exact doubles, so one correctly rounded operation suffices.
        const double v = static_cast<double>(w);
        bits = bits_of(q < 0 ? v / kExactPowersOf10[-q] : v * kExactPowersOf10[q]);
        return true;
    }

    // T = floor(5^q * 2^(127 - floor(log2 5^q))), exact for q in [0, 55], so that
    // w * 10^q = (w << s) * T' * 2^e with T <= T' < T + 1. Round both ends of the possible
    // range; w << s has its top bit set, so the product's leading bit is 190 or 191.
    const uint64_t(&t)[2] = kParsePow5[q - kParsePow5MinQ];
    const bool exact_power = q >= 0 && q <= 55;
    const int s = count_leading_zeros(w);
    const int e = q - 127 + floor_log2_pow5(q) - s;
    const U192 low = multiply(w << s, t[0], t[1]);
    U192 high = low;
    if (truncated) {
        high.add_shifted(t[0], t[1], s);  // ((w + 1) * (T + 1)) << s
        high.add_shifted(w + 1, 0, s);
    } else if (!exact_power) {
        high.add_shifted(w << s, 0, 0);
    }
    bits = round_to_double(low, e);
    high_bits = round_to_double(high, e);
    return bits == high_bits;
}

uint64_t to_double_bits(const DigitText& digits, int64_t exponent) {
    const std::string_view head = digits.head;
    const std::string_view tail = digits.tail;
    const std::size_t total = digits.size();
    std::size_t first = 0;
    while (first < head.size() && head[first] == '0') ++first;
    if (first == head.size()) {
        while (first < total && tail[first - head.size()] == '0') ++first;
        if (first == total) return 0;
    }

    // Decimal exponent of the first significant digit.
    const int64_t lead = saturating_add(exponent, static_cast<int64_t>(total - 1 - first));
    if (lead > 308) return kInfinityBits;  // >= 1e309
    if (lead < -324) return 0;             // < 1e-324, below half the smallest subnormal

    // w: the (up to) 19 digits from the first significant one; value in [w, w + 1) * 10^q,
    // and exactly w * 10^q unless a nonzero digit follows.
    const std::size_t kept = total - first < 19 ? total - first : 19;
    const std::size_t end = first + kept;
    uint64_t w;
    bool truncated;
    if (end <= head.size()) {
        w = append_digits(0, head.data() + first, kept);
        truncated = has_nonzero(head.substr(end)) || has_nonzero(tail);
    } else {
        const std::size_t from_head = first < head.size() ? head.size() - first : 0;
        w = from_head > 0 ? append_digits(0, head.data() + first, from_head) : 0;
        const std::size_t tail_first = first + from_head - head.size();
        w = append_digits(w, tail.data() + tail_first, kept - from_head);
        truncated = has_nonzero(tail.substr(end - head.size()));
    }
    const int q = static_cast<int>(lead) - static_cast<int>(kept - 1);
    uint64_t bits;
    uint64_t high_bits;
    if (estimate_bits(w, q, truncated, bits, high_bits)) return bits;

    // The range straddles a midpoint between doubles: decide exactly.
    std::size_t last = total;
    while (last > head.size() && tail[last - 1 - head.size()] == '0') --last;
    if (last == head.size()) {
        while (head[last - 1] == '0') --last;  // stops after `first` at the latest
    }
    const std::size_t count = last - first;  // significant digits
    const std::size_t exact_count = count < kMaxExactDigits ? count : kMaxExactDigits;
    const int exact_exponent = static_cast<int>(lead) - static_cast<int>(exact_count - 1);
    while (bits < high_bits) {
        const int c = compare_with_midpoint(digits, first, exact_count, exact_exponent,
                                            count > exact_count, bits);
        if (c < 0 || (c == 0 && (bits & 1) == 0)) break;
        ++bits;
    }
    return bits;
}

double to_double(bool negative, const DigitText& digits, int64_t exponent) {
    const uint64_t bits = to_double_bits(digits, exponent);
    return double_of(negative ? bits | kSignBit : bits);
}

// Index of the first byte at or after i that is not an ASCII digit.
std::size_t skip_digits(std::string_view text, std::size_t i) {
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    return i;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) {
    ShortestDecimal out;
    const uint64_t bits = bits_of(value);
    out.negative = (bits & kSignBit) != 0;
    const uint64_t fraction = bits & kFractionMask;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0 && fraction == 0) return out;

    // value = mv * 2^e2 with the rounding interval [mm, mp] * 2^e2 around it; the bounds
    // belong to it when the significand is even (reading back rounds ties to even).
    const uint64_t m2 = biased == 0 ? fraction : (fraction | kHiddenBit);
    const int e2 = (biased == 0 ? 1 : biased) - 1075 - 2;
    const bool bounds_included = (m2 & 1) == 0;
    const uint64_t mv = 4 * m2;
    const uint64_t mp = mv + 2;
    const uint64_t mm = mv - ((fraction != 0 || biased <= 1) ? 2 : 1);  // closer below a power of 2

    // vr, vp, vm = floor of mv, mp, mm * 2^e2 / 10^e10; the *_exact flags say the floor
    // dropped nothing.
    uint64_t vr, vp, vm;
    int e10;
    bool vr_exact, vm_exact, vp_exact;
    if (e2 >= 0) {
        const int q = log10_pow2(e2) > 1 ? log10_pow2(e2) - 1 : 0;
        const int shift = -e2 + q + kShortestPow5Bits + pow5_bits(q) - 1;
        vr = mul_shift(mv, kShortestPow5Inv[q], shift);
        vp = mul_shift(mp, kShortestPow5Inv[q], shift);
        vm = mul_shift(mm, kShortestPow5Inv[q], shift);
        e10 = q;
        // x * 2^(e2 - q) / 5^q with e2 >= q: exact when 5^q divides x.
        vr_exact = divisible_by_pow5(mv, q);
        vm_exact = divisible_by_pow5(mm, q);
        vp_exact = divisible_by_pow5(mp, q);
    } else {
        const int q = log10_pow5(-e2) > 1 ? log10_pow5(-e2) - 1 : 0;
        const int i = -e2 - q;
        const int shift = q - (pow5_bits(i) - kShortestPow5Bits);
        vr = mul_shift(mv, kShortestPow5[i], shift);
        vp = mul_shift(mp, kShortestPow5[i], shift);
        vm = mul_shift(mm, kShortestPow5[i], shift);
        e10 = q + e2;
        // x * 5^i / 2^q: exact when 2^q divides x.
        vr_exact = divisible_by_pow2(mv, q);
        vm_exact = divisible_by_pow2(mm, q);
        vp_exact = divisible_by_pow2(mp, q);
    }
    if (!bounds_included) {
        vm_exact = false;       // an excluded exact lower bound behaves like an inexact one
        if (vp_exact) --vp;     // an excluded exact upper bound is not a candidate
    }

    // Candidates are the integers in (vm, vp], or [vm, vp] when vm_exact.
    int removed = 0;
    uint64_t digits;
    if (vm_exact || vr_exact) {
        uint32_t last_digit = 0;
        while (vp / 10 > vm / 10) {
            vm_exact = vm_exact && vm % 10 == 0;
            vr_exact = vr_exact && last_digit == 0;
            last_digit = static_cast<uint32_t>(vr % 10);
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        if (vm_exact) {
            while (vm % 10 == 0) {
                vr_exact = vr_exact && last_digit == 0;
                last_digit = static_cast<uint32_t>(vr % 10);
                vr /= 10;
                vp /= 10;
                vm /= 10;
                ++removed;
            }
        }
        if (vr_exact && last_digit == 5 && vr % 2 == 0) last_digit = 4;  // exact tie: to even
        digits = vr + (((vr == vm && !vm_exact) || last_digit >= 5) ? 1 : 0);
    } else {
        // Nothing below vr is exact, so the last removed digit alone decides the rounding.
        bool round_up = false;
        if (vp / 100 > vm / 100) {
            round_up = vr % 100 >= 50;
            vr /= 100;
            vp /= 100;
            vm /= 100;
            removed += 2;
        }
        while (vp / 10 > vm / 10) {
            round_up = vr % 10 >= 5;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        digits = vr + ((vr == vm || round_up) ? 1 : 0);
    }
    int exponent = e10 + removed;
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    out.significand = digits;
    out.exponent = exponent;
    out.digit_count = decimal_length(digits);
    return out;
}

char* format_double(double value, char* out) {
    if ((bits_of(value) & kInfinityBits) == kInfinityBits) return write_text(out, "null");
    const ShortestDecimal d = shortest_decimal(value);
    if (d.negative) *out++ = '-';
    if (d.digit_count == 0) return write_text(out, "0.0");

    char digits[20];
    const int n = d.digit_count;
    write_digits(d.significand, n, digits);
    const int lead = d.exponent + n - 1;  // value = d.ddd * 10^lead
    if (lead >= -5 && lead <= 15) {
        if (lead < 0) {
            *out++ = '0';
            *out++ = '.';
            for (int i = 0; i < -lead - 1; ++i) *out++ = '0';
            std::memcpy(out, digits, n);
            return out + n;
        }
        if (lead + 1 >= n) {
            std::memcpy(out, digits, n);
            out += n;
            for (int i = n; i < lead + 1; ++i) *out++ = '0';
            return write_text(out, ".0");
        }
        std::memcpy(out, digits, lead + 1);
        out += lead + 1;
        *out++ = '.';
        std::memcpy(out, digits + lead + 1, n - lead - 1);
        return out + (n - lead - 1);
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, n - 1);
        out += n - 1;
    }
    *out++ = 'e';
    *out++ = lead < 0 ? '-' : '+';
    const int magnitude = lead < 0 ? -lead : lead;
    const int length = decimal_length(static_cast<uint64_t>(magnitude));
    write_digits(static_cast<uint64_t>(magnitude), length, out);
    return out + length;
}

namespace {

// A plain decimal ("12.5", "-0.25", "7.") of at most 19 digits whose digits and power of ten are
// both exact doubles: one correctly rounded division gives it. Nothing for any other text.
std::optional<double> short_plain_decimal(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    const bool negative = n > 0 && text[0] == '-';
    if (n > 0 && (text[0] == '-' || text[0] == '+')) ++i;
    uint64_t w = 0;
    std::size_t digits = 0;
    std::size_t fraction = 0;
    bool dot = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (is_ascii_digit(c)) {
            if (digits == 19) return std::nullopt;
            w = w * 10 + static_cast<uint64_t>(c - '0');
            ++digits;
            fraction += dot ? 1 : 0;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || w > (uint64_t{1} << 53) || fraction > 22) return std::nullopt;
    const double v = static_cast<double>(w) / kExactPowersOf10[fraction];
    return negative ? -v : v;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
    if (const std::optional<double> plain = short_plain_decimal(text)) return plain;
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t integer_begin = i;
    i = skip_digits(text, i);
    const std::string_view integer_part = text.substr(integer_begin, i - integer_begin);
    std::string_view fraction_part;
    if (i < n && text[i] == '.') {
        const std::size_t fraction_begin = ++i;
        i = skip_digits(text, i);
        fraction_part = text.substr(fraction_begin, i - fraction_begin);
    }
    if (integer_part.empty() && fraction_part.empty()) return std::nullopt;

    int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exponent_begin = i;
        for (; i < n && is_ascii_digit(text[i]); ++i) {
            // Saturates far beyond any exponent that still changes the result.
            if (exponent < 100000000000000000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (i == exponent_begin) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

    exponent = saturating_sub(exponent, saturating_cast<int64_t>(fraction_part.size()));
    return to_double(negative, DigitText{integer_part, fraction_part}, exponent);
}

double decimal_digits_to_double(bool negative, std::string_view digits, int64_t exponent) {
    return to_double(negative, DigitText{digits, {}}, exponent);
}

double significand_to_double(bool negative, uint64_t significand, int64_t exponent) {
    if (significand == 0) return negative ? -0.0 : 0.0;
    const int length = decimal_length(significand);
    const int64_t lead = saturating_add(exponent, static_cast<int64_t>(length - 1));
    uint64_t bits = 0;
    uint64_t high_bits = 0;
    if (length > 19 || lead > 308 || lead < -324 ||
        !estimate_bits(significand, static_cast<int>(exponent), false, bits, high_bits)) {
        char digits[20];
        write_digits(significand, length, digits);
        return to_double(negative, DigitText{std::string_view(digits, static_cast<std::size_t>(length)), {}}, exponent);
    }
    return double_of(negative ? bits | kSignBit : bits);
}

std::optional<double> parse_float_text(std::string_view text) {
    if (auto parsed = parse_double(text)) return parsed;
    bool negative = false;
    std::string_view word = text;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (equals_ascii_ignoring_case(word, "inf") || equals_ascii_ignoring_case(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ascii_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

}  // namespace tillerwise::core::text
