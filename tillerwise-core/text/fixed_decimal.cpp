/*
 * Formats doubles with exact integer arithmetic, so neither floating-point rounding nor locale
 * affects the digits. The significand is scaled by a power of ten in a growing limb array, the
 * binary exponent is applied as a shift with rounding, and the decimal digits are then split
 * around the point. Zero limbs may remain at the top between steps; the conversion to decimal
 * strips them.
 */
#include "text/fixed_decimal.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tillerwise::core::text {
namespace {

// Unsigned big integer, 32-bit limbs, least significant first.
using Limbs = std::vector<uint32_t>;

void multiply_small(Limbs& n, uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& limb : n) {
        // Cannot overflow: the largest 32-bit product plus a 32-bit carry still fits in 64 bits.
        const uint64_t v = uint64_t{limb} * factor + carry;
        limb = static_cast<uint32_t>(v);
        carry = v >> 32;
    }
    if (carry != 0) n.push_back(static_cast<uint32_t>(carry));
}

void add_one(Limbs& n) {
    for (uint32_t& limb : n) {
        // A limb that wraps to zero passes the carry on. An empty number counts as zero and
        // becomes one.
        if (++limb != 0) return;
    }
    n.push_back(1);
}

bool bit(const Limbs& n, uint64_t index) {
    const uint64_t limb = index / 32;
    return limb < n.size() && ((n[limb] >> (index % 32)) & 1u) != 0;
}

bool any_bit_below(const Limbs& n, uint64_t index) {
    const uint64_t full = index / 32;
    for (uint64_t i = 0; i < full && i < n.size(); ++i) {
        if (n[i] != 0) return true;
    }
    if (full < n.size() && index % 32 != 0) return (n[full] & ((1u << (index % 32)) - 1u)) != 0;
    return false;
}

Limbs shift_right(const Limbs& n, uint64_t shift) {
    const uint64_t limbs = shift / 32;
    const unsigned bits = static_cast<unsigned>(shift % 32);
    Limbs out;
    for (uint64_t i = limbs; i < n.size(); ++i) {
        uint64_t v = n[i] >> bits;
        if (bits != 0 && i + 1 < n.size()) v |= uint64_t{n[i + 1]} << (32 - bits);
        out.push_back(static_cast<uint32_t>(v));
    }
    return out;
}

void shift_left(Limbs& n, uint64_t shift) {
    const uint64_t limbs = shift / 32;
    const unsigned bits = static_cast<unsigned>(shift % 32);
    // Whole-limb shifts skip this pass, since shifting a 32-bit limb right by 32 would be
    // undefined.
    if (bits != 0) {
        uint32_t carry = 0;
        for (uint32_t& limb : n) {
            const uint32_t next = limb >> (32 - bits);
            limb = (limb << bits) | carry;
            carry = next;
        }
        if (carry != 0) n.push_back(carry);
    }
    n.insert(n.begin(), static_cast<std::size_t>(limbs), 0u);
}

std::string to_decimal(Limbs n) {
    while (!n.empty() && n.back() == 0) n.pop_back();
    if (n.empty()) return "0";
    std::string reversed;
    while (!n.empty()) {
        uint64_t remainder = 0;
        // Long division by 10^9 from the top limb down; each remainder is the next nine decimal
        // digits, lowest group first.
        for (std::size_t i = n.size(); i-- > 0;) {
            const uint64_t v = (remainder << 32) | n[i];
            n[i] = static_cast<uint32_t>(v / 1000000000u);
            remainder = v % 1000000000u;
        }
        while (!n.empty() && n.back() == 0) n.pop_back();
        for (int k = 0; k < 9; ++k) {
            reversed.push_back(static_cast<char>('0' + remainder % 10));
            remainder /= 10;
            // Inner groups keep their zeros, while the last group stops at its top digit:
            // 1000000005 yields 5 with eight zeros, then 1.
            if (n.empty() && remainder == 0) break;
        }
    }
    return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // Read from the bit because a comparison with zero would miss -0.0.
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int exponent;
    if (biased == 0) {
        // Subnormals have no implicit leading bit and share the exponent of the smallest normal, 1
        // - 1075.
        exponent = -1074;
    } else {
        mantissa |= uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    // value = mantissa * 2^exponent; the text is round(value * 10^decimals) with a point.
    Limbs n{static_cast<uint32_t>(mantissa), static_cast<uint32_t>(mantissa >> 32)};
    for (int i = 0; i < decimals; ++i) multiply_small(n, 10);
    if (exponent >= 0) {
        shift_left(n, static_cast<uint64_t>(exponent));
    } else {
        const auto shift = static_cast<uint64_t>(-exponent);
        // The highest dropped bit marks a half, and any bit below it means more than a half. For
        // 0.375 with two decimals the scaled value is 37.5: q is 37, an exact tie and odd, so it
        // becomes 38 and prints "0.38".
        const bool half_bit = bit(n, shift - 1);
        const bool below = any_bit_below(n, shift - 1);
        Limbs q = shift_right(n, shift);
        const bool odd = !q.empty() && (q[0] & 1u) != 0;
        if (half_bit && (below || odd)) add_one(q);
        n = std::move(q);
    }
    std::string digits = to_decimal(std::move(n));
    const auto d = static_cast<std::size_t>(decimals);
    // Guarantees a digit before the point: 0.04 with three decimals gives "40", padded to "0040"
    // and printed as "0.040".
    if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
    std::string out;
    if (negative) out.push_back('-');
    out.append(digits, 0, digits.size() - d);
    if (d > 0) {
        out.push_back('.');
        out.append(digits, digits.size() - d, d);
    }
    return out;
}

}  // namespace tillerwise::core::text
