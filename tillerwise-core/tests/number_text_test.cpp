/*
 * Checks the conversion between doubles and decimal text in both directions, on chosen values and
 * on large random sets. Formatting is compared with std::to_chars through reference_shortest and
 * then read back with parse_double, while parsing is compared with strtod through
 * expect_parse_matches. Both paths end in a comparison of bit patterns, because == takes -0.0 for
 * 0.0. midpoint_text supplies the exact halfway points, where a parser has to round on the last
 * digit. Each random test has its own generator with a fixed seed, so a failure repeats and does
 * not depend on which tests ran before.
 */
#include "text/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tillerwise::core::text {
namespace {

// memcpy copies the representation without breaking the aliasing rules, as a pointer cast would.
// The bits tell 0.0 from -0.0.
uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Any pattern is accepted, NaN and the infinities included, so callers that need finite values
// must filter.
double double_of(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The buffer has exactly the promised maximum length. The text ends at the returned pointer, so no
// terminator is needed.
std::string format(double v) {
    char buf[kMaxDoubleTextLength];
    char* end = format_double(v, buf);
    return std::string(buf, end);
}

// The reference conversion of the C library (correctly rounded in glibc).
double strtod_of(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Shortest significand and exponent as libstdc++'s std::to_chars gives them.
ShortestDecimal reference_shortest(double v) {
    // to_chars is given one byte less than the buffer holds, which leaves room for the terminator
    // that atoi needs further down.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
    ShortestDecimal d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    int digits = 0;
    // Gathers the digits before the 'e' and skips the point: "1.25e-10" gives 125 with three
    // digits.
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p == '.') continue;
        d.significand = d.significand * 10 + static_cast<uint64_t>(*p - '0');
        ++digits;
    }
    *r.ptr = '\0';
    // The text's exponent belongs to the first digit, the result's to the last. For "1.25e-10"
    // that is -10 - 2 = -12.
    d.exponent = std::atoi(p + 1) - (digits - 1);
    // Trailing zeros move into the exponent. The test for 0 is needed because 0 % 10 is 0 and the
    // loop would never end.
    while (d.significand != 0 && d.significand % 10 == 0) {
        d.significand /= 10;
        ++d.exponent;
        --digits;
    }
    // Zero has no digits and exponent 0 by convention, although one '0' was read from the text.
    d.digit_count = d.significand == 0 ? 0 : digits;
    if (d.significand == 0) d.exponent = 0;
    return d;
}

// Exact decimal text "DIGITSeEXP" of the midpoint between the double `bits` and the next one.
std::string midpoint_text(uint64_t bits) {
    // The pattern must be finite and have a clear sign bit, since the shift below takes all bits
    // above the fraction as the exponent.
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const int biased = static_cast<int>(bits >> 52);
    // A normal number has an implicit leading bit; a subnormal has none and uses the exponent of
    // the smallest normal.
    const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
    // The double is m * 2^(e + 1), so the midpoint to its successor is (2m + 1) * 2^e. For the
    // pattern 0 this gives 2^-1075, half the smallest subnormal.
    const int e = (biased == 0 ? 1 : biased) - 1075 - 1;
    // Little-endian base 10^9 digits of (2m + 1) * 2^e or (2m + 1) * 5^-e.
    const uint64_t odd = 2 * m + 1;
    // The odd factor is below 2^54, about 1.8e16, so two limbs hold it. The third starts at 0 and
    // is dropped later if it is still 0.
    std::vector<uint32_t> big{static_cast<uint32_t>(odd % 1000000000),
                              static_cast<uint32_t>(odd / 1000000000 % 1000000000),
                              static_cast<uint32_t>(odd / 1000000000000000000)};
    // Multiplies in place. The products fit in 64 bits, and with factors 2 and 5 the carry stays
    // below 5, so one new limb is enough.
    auto multiply = [&big](uint32_t factor) {
        uint64_t carry = 0;
        for (uint32_t& limb : big) {
            const uint64_t t = uint64_t{limb} * factor + carry;
            limb = static_cast<uint32_t>(t % 1000000000);
            carry = t / 1000000000;
        }
        if (carry != 0) big.push_back(static_cast<uint32_t>(carry));
    };
    // For a negative e, 2^e equals 5^-e * 10^e, so multiplying by 5 keeps the digits whole and
    // leaves a power of ten for the text. With e = -1, one half becomes 5e-1.
    for (int i = 0; i < (e < 0 ? -e : e); ++i) multiply(e < 0 ? 5 : 2);
    while (big.size() > 1 && big.back() == 0) big.pop_back();
    // The top limb is written without padding, but each lower one needs its full nine digits, or
    // zeros inside the number would be lost.
    std::string text = std::to_string(big.back());
    for (std::size_t i = big.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(big[i]);
        text += std::string(9 - part.size(), '0') + part;
    }
    // With a non-negative e the power of two is already multiplied in, so the decimal exponent is
    // 0.
    return text + "e" + std::to_string(e < 0 ? e : 0);
}

TEST(NumberTextFormat, ContractForm) {
    // With E as the decimal exponent of the first digit, plain notation covers E from -5 to 15 and
    // ends in ".0" for whole numbers. Outside that range the text has an exponent with an explicit
    // sign and no added ".0": 1e15 is written out, 1e16 is "1e+16". NaN and the infinities become
    // "null", since JSON has no number for them.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {100.0, "100.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {123.456, "123.456"},
        {9007199254740992.0, "9007199254740992.0"},  // 2^53
        {123456789012345.0, "123456789012345.0"},
        {9999999999999998.0, "9999999999999998.0"},  // E = 15, 16 digits
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e21, "1e+21"},
        {1.23e22, "1.23e+22"},
        {1e23, "1e+23"},
        {0.00001, "0.00001"},                      // E = -5
        {1.2345678901234568e-5, "0.000012345678901234568"},
        {-9.87654321e-5, "-0.0000987654321"},
        {0.000001, "1e-6"},                        // E = -6
        {1.5e-6, "1.5e-6"},
        {1e-7, "1e-7"},
        {-2.5e-300, "-2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},  // smallest normal
        {2.225073858507201e-308, "2.225073858507201e-308"},    // largest subnormal
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format(c.value), c.text) << c.text;
    }
}

TEST(NumberTextShortest, Fields) {
    // Zero has no digits, but its sign must survive.
    const ShortestDecimal zero = shortest_decimal(-0.0);
    EXPECT_EQ(zero.significand, 0u);
    EXPECT_EQ(zero.exponent, 0);
    EXPECT_EQ(zero.digit_count, 0);
    EXPECT_TRUE(zero.negative);

    // The exponent applies to the significand as an integer: 125 * 10^-12.
    const ShortestDecimal d = shortest_decimal(-1.25e-10);
    EXPECT_EQ(d.significand, 125u);
    EXPECT_EQ(d.exponent, -12);
    EXPECT_EQ(d.digit_count, 3);
    EXPECT_TRUE(d.negative);

    // Seventeen digits are the longest shortest form of a double. The last one stands 16 places
    // below the first, so the exponent is 308 - 16 = 292.
    const ShortestDecimal big = shortest_decimal(1.7976931348623157e308);
    EXPECT_EQ(big.significand, 17976931348623157u);
    EXPECT_EQ(big.exponent, 292);
    EXPECT_EQ(big.digit_count, 17);
    EXPECT_FALSE(big.negative);
}

// A failed ASSERT leaves only this function, so the calling loop goes on with its next value.
void expect_shortest_matches(double v) {
    const ShortestDecimal ours = shortest_decimal(v);
    const ShortestDecimal ref = reference_shortest(v);
    // Hexadecimal output shows the failing double exactly, so it can be entered again without
    // rounding.
    ASSERT_EQ(ours.significand, ref.significand) << std::hexfloat << v;
    ASSERT_EQ(ours.exponent, ref.exponent) << std::hexfloat << v;
    ASSERT_EQ(ours.digit_count, ref.digit_count) << std::hexfloat << v;
    ASSERT_EQ(ours.negative, ref.negative) << std::hexfloat << v;

    // The digits can be right and the layout still wrong, so the text is also checked for length
    // and read back to the same bits.
    const std::string text = format(v);
    ASSERT_LE(text.size(), kMaxDoubleTextLength);
    const std::optional<double> back = parse_double(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(bits_of(*back), bits_of(v)) << text;
}

TEST(NumberTextShortest, MatchesStandardLibraryOnRandomBits) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 300000; ++i) {
        // Random bits spread the values evenly over the binary exponents, which random decimals
        // would not do.
        const double v = double_of(rng());
        // Patterns with all exponent bits set are NaN or infinity and have no decimal digits to
        // compare.
        if (!std::isfinite(v)) continue;
        expect_shortest_matches(v);
    }
    // Binade edges, where the rounding interval is asymmetric or the significand extreme.
    for (uint64_t biased = 0; biased < 2047; ++biased) {
        // Fraction 0 is a power of two, whose lower neighbour is only half as far away as the
        // upper one. The last fraction is the largest significand of the binade.
        for (uint64_t fraction : {uint64_t{0}, uint64_t{1}, uint64_t{2}, (uint64_t{1} << 52) - 1}) {
            const double v = double_of(biased << 52 | fraction);
            // Biased exponent 0 with fraction 0 is zero itself, so it is left out; the Fields test
            // covers it.
            if (v != 0) expect_shortest_matches(v);
        }
    }
}

TEST(NumberTextShortest, MatchesStandardLibraryOnNiceDecimals) {
    // Short decimals and integers: few digits, so candidates sit right at the interval ends.
    std::mt19937_64 rng(77);
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const int digits = 1 + static_cast<int>(rng() % 17);
        for (int k = 0; k < digits; ++k) text.push_back(static_cast<char>('0' + rng() % 10));
        // Exponents run from -330 to 309, so some texts underflow to zero or overflow to infinity.
        // The check on v below drops those.
        text += "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
        const double v = strtod_of(text);
        if (v != 0 && std::isfinite(v)) expect_shortest_matches(v);
        // The random shift varies the width of the integer from 1 to 64 bits; without it nearly
        // all would be close to 2^64.
        const double integer = static_cast<double>(rng() >> (rng() % 64));
        if (integer != 0) expect_shortest_matches(integer);
    }
}

TEST(NumberTextParse, Grammar) {
    // The whole text must be a number: blanks, trailing characters, hexadecimal, names such as
    // "inf", a decimal comma and non-ASCII bytes are refused. So is an exponent without digits or
    // a point without any.
    for (const char* bad : {"", "+", "-", ".", "+.", "1e", "1e+", "1e-", "e5", ".e5", "1..2", "1.2.3",
                            " 1", "1 ", "0x10", "inf", "-inf", "nan", "1e5.0", "1f", "--1", "+-1",
                            "1,5", "\xd9\xa1"}) {
        EXPECT_FALSE(parse_double(bad).has_value()) << '"' << bad << '"';
    }
    // Digits may be missing on one side of the point but not on both. Leading zeros in the
    // exponent must not count as size, and a zero stays zero whatever its exponent.
    const struct {
        const char* text;
        double value;
    } good[] = {
        {"1.", 1.0},        {".5", 0.5},       {"+1", 1.0},        {"-0", -0.0},
        {"00012", 12.0},    {"0", 0.0},        {"-.25e1", -2.5},   {"1E3", 1000.0},
        {"1e+3", 1000.0},   {"1e-3", 0.001},   {"12.5E-1", 1.25},  {"0.000e99999", 0.0},
        {"1e0000000000000000000000000000000003", 1000.0},
    };
    for (const auto& c : good) {
        const std::optional<double> v = parse_double(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(bits_of(*v), bits_of(c.value)) << c.text;
    }
    // A zero keeps its sign even when it is written with a fraction and an exponent.
    EXPECT_TRUE(std::signbit(*parse_double("-0.0e-5")));
}

void expect_parse_matches(const std::string& text) {
    const std::optional<double> ours = parse_double(text);
    ASSERT_TRUE(ours.has_value()) << text;
    // strtod supplies the expected bits, including infinity for overflow and signed zeros. The
    // message is cut because some callers pass texts of over a thousand digits.
    ASSERT_EQ(bits_of(*ours), bits_of(strtod_of(text))) << text.substr(0, 200);
}

TEST(NumberTextParse, MatchesStandardLibraryOnRandomTexts) {
    std::mt19937_64 rng(4242);
    for (int i = 0; i < 300000; ++i) {
        // Up to 25 digits goes past the 19 that always fit in 64 bits, so long significands are
        // tested as well.
        const int digits = 1 + static_cast<int>(rng() % 25);
        std::string text;
        if (rng() % 4 == 0) text.push_back('-');
        for (int k = 0; k < digits; ++k) text.push_back(static_cast<char>('0' + rng() % 10));
        // Counting back from the end by 0 to digits places puts the point anywhere from before the
        // first digit to after the last, but never ahead of the sign: "-12" can become "-.12" or
        // "12." with its sign in front.
        if (rng() % 2 == 0) text.insert(text.size() - rng() % (digits + 1), ".");
        // Exponents from -350 to 349 reach beyond both ends of the range of a double.
        text += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
        expect_parse_matches(text);
    }
    // Plain decimals as log cells write them, short and long, on both sides of 2^53 digits.
    for (int i = 0; i < 300000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 24);
        std::string text;
        if (rng() % 4 == 0) text.push_back(rng() % 2 ? '-' : '+');
        // In about a third of the texts the first digit is drawn modulo 1, which forces a leading
        // zero.
        for (int k = 0; k < digits; ++k) text.push_back(static_cast<char>('0' + rng() % (k == 0 && rng() % 3 == 0 ? 1 : 10)));
        if (rng() % 4 != 0) text.insert(text.size() - rng() % (digits + 1), ".");
        expect_parse_matches(text);
    }
    // 2^53 + 1 is the first integer a double cannot hold. The texts place that digit string with
    // and without a point, and add significands of 19 and 20 digits around the 64-bit limit.
    for (const char* text : {"9007199254740993", "9007199254740993.0", "0.9007199254740993", "9007199254740992.5",
                             "1234567890123456789", "12345678901234567890", "0.0000000000000000000001", "-0.0"}) {
        expect_parse_matches(text);
    }
}

TEST(NumberTextParse, KnownHardCases) {
    for (const char* text : {
             "9007199254740993",                        // 2^53 + 1: tie, to even
             "9007199254740993.000000000000000000001",  // just above the tie
             "9007199254740995",                        // tie, to even (up)
             "2.4703282292062327e-324",                 // just below half the smallest subnormal
             "2.4703282292062328e-324",                 // just above: the smallest subnormal
             "4.9406564584124654e-324",
             "2.2250738585072011e-308",
             "2.2250738585072012e-308",
             "1.7976931348623157e308",
             "1.7976931348623158e308",
             "1.7976931348623159e308",   // beyond the last midpoint: infinity
             "179769313486231580793728971405301e276",
             "0.1",
             "1e23",
             "8.98846567431158e307",
             "3.0540412e5",
             "7.3177701707893310e+15",
             "1.00000005960464477550",
             "7.7105000000000000000000000000000000000000000000000000000001e-1",
         }) {
        // The expected values come from strtod; the notes in the list only say why each text is
        // difficult.
        expect_parse_matches(text);
    }
}

TEST(NumberTextParse, MidpointsBetweenDoubles) {
    // Exact midpoints (ties to even), and the same plus or minus a tail far below.
    std::mt19937_64 rng(99);
    // Fixed patterns for the ends of the range. The midpoint above 0 is half the smallest
    // subnormal, and the one above the largest finite double is where rounding turns to infinity.
    std::vector<uint64_t> patterns = {0, 1, (uint64_t{1} << 52) - 1, uint64_t{1} << 52,
                                      0x7FEFFFFFFFFFFFFE, 0x7FEFFFFFFFFFFFFF, 0x4340000000000000};
    // The modulus keeps the pattern finite and non-negative, as midpoint_text requires.
    for (int i = 0; i < 3000; ++i) patterns.push_back(rng() % 0x7FF0000000000000);
    for (int i = 0; i < 1000; ++i) patterns.push_back(rng() % (uint64_t{1} << 53));  // subnormal, tiny
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string mid = midpoint_text(patterns[i]);
        // Splits the text so that digits can be appended while the exponent is lowered by the same
        // number, which keeps the value in place.
        const std::size_t e = mid.find('e');
        const std::string digits = mid.substr(0, e);
        const long exponent = std::atol(mid.c_str() + e + 1);
        expect_parse_matches(mid);
        // The 22 appended digits end in a 1, which puts the value just above the tie, so it must
        // round up whatever the last bit is.
        expect_parse_matches(digits + "0000000000000000000001e" + std::to_string(exponent - 22));
        std::string below = digits;  // midpoint - tiny: decrement, then a run of nines
        // Borrowing turns trailing zeros into nines, so "250" becomes "249". The loop ends because
        // a midpoint is never zero and so has a nonzero digit.
        std::size_t k = below.size() - 1;
        while (below[k] == '0') below[k--] = '9';
        --below[k];
        // Twenty nines after the lowered digits put the value just below the tie, so it must round
        // down.
        expect_parse_matches(below + "99999999999999999999e" + std::to_string(exponent - 20));
        // Cutting the midpoint short also gives a value near the tie. The exponent grows by the
        // number of digits removed; 19 and 20 lie on either side of what always fits in 64 bits.
        for (std::size_t kept : {17, 19, 20, 40}) {
            if (digits.size() > kept) {
                expect_parse_matches(digits.substr(0, kept) + "e" +
                                     std::to_string(exponent + static_cast<long>(digits.size() - kept)));
            }
        }
        // These texts have over 900 digits, so only one pattern in forty is tried this way.
        if (i % 40 == 0) {
            // A nonzero digit past 800 significant digits still breaks the tie.
            const std::string zeros(900, '0');
            // The 900 zeros and the final 1 add 901 digits, hence the exponent. The next text has
            // the zeros alone and must still be an exact tie.
            expect_parse_matches(digits + zeros + "1e" + std::to_string(exponent - 901));
            expect_parse_matches(digits + zeros + "e" + std::to_string(exponent - 900));
            expect_parse_matches(below + std::string(900, '9') + "e" + std::to_string(exponent - 900));
        }
    }
}

TEST(NumberTextParse, LongDigitStrings) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
        // From 20 to 1519 digits, so the texts run from just past 64 bits to far more than any
        // double needs.
        const int count = 20 + static_cast<int>(rng() % 1500);
        std::string text;
        for (int k = 0; k < count; ++k) text.push_back(static_cast<char>('0' + rng() % 10));
        // The exponent ranges from 0 down to about 340 below the digit count, so results go from
        // infinity through ordinary values to subnormals and zero.
        text += "e" + std::to_string(-static_cast<long>(rng() % (count + 340)));
        expect_parse_matches(text);
    }
    // 800-digit-long value whose rounding hinges on the last digit.
    expect_parse_matches("0." + std::string(799, '0') + "1e800");
}

TEST(NumberTextParse, ExtremeExponents) {
    const double inf = std::numeric_limits<double>::infinity();
    // Exponents too long for an integer must act as very large, not wrap around. A nonzero value
    // becomes infinity or a zero with its sign, while a zero significand stays zero even with a
    // huge positive exponent.
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1e999999999", inf},
        {"-1e999999999", -inf},
        {"1e-999999999", 0.0},
        {"-1e-999999999", -0.0},
        {"1e99999999999999999999999999999999999999", inf},
        {"1e-99999999999999999999999999999999999999", 0.0},
        {"0e99999999999999999999999999999999999999", 0.0},
        {"0.00000000000000000000000000000000000000000000001e99999999999999999999", inf},
        {"1e309", inf},
        {"1e-325", 0.0},
    };
    for (const auto& c : cases) {
        const std::optional<double> v = parse_double(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(bits_of(*v), bits_of(c.value)) << c.text;
    }
}

TEST(NumberTextParse, DecimalDigits) {
    EXPECT_EQ(decimal_digits_to_double(false, "15", -1), 1.5);
    // Zeros at either end do not change the value: 125000 * 10^-6 is 0.125.
    EXPECT_EQ(decimal_digits_to_double(true, "000125000", -6), -0.125);
    // With no nonzero digit the exponent is irrelevant, and no digits at all count as zero. The
    // sign is still applied.
    EXPECT_EQ(bits_of(decimal_digits_to_double(true, "0000", 12)), bits_of(-0.0));
    EXPECT_EQ(bits_of(decimal_digits_to_double(false, "", 0)), bits_of(0.0));
    // The exponent saturates instead of wrapping when digits move it further.
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    // The value is far beyond the range, and its three trailing zeros could only raise the
    // exponent further. A wrapped exponent would give 0 instead of infinity.
    EXPECT_EQ(decimal_digits_to_double(false, "1000", max), std::numeric_limits<double>::infinity());
    EXPECT_EQ(decimal_digits_to_double(false, "1", min), 0.0);
    // Digits and exponent must be weighed together: 10^400 is no double by itself, but times
    // 10^-400 it is exactly 1.
    EXPECT_EQ(decimal_digits_to_double(false, "1" + std::string(400, '0'), -400), 1.0);
    EXPECT_EQ(decimal_digits_to_double(false, "1" + std::string(400, '0'), min + 10), 0.0);
    EXPECT_EQ(decimal_digits_to_double(false, "17976931348623157", 292), 1.7976931348623157e308);
}

TEST(NumberTextParse, SignificandMatchesItsDigits) {
    EXPECT_EQ(significand_to_double(false, 15, -1), 1.5);
    EXPECT_EQ(bits_of(significand_to_double(true, 0, 7)), bits_of(-0.0));
    // A halfway significand (ties to even), 20 digits, the range ends and beyond them.
    EXPECT_EQ(significand_to_double(false, 90071992547409930, -1), 9007199254740992.0);
    // The largest 64-bit integer needs 64 significant bits, so it rounds to 2^64, as the literal
    // beside it does.
    EXPECT_EQ(significand_to_double(false, 18446744073709551615u, 0), 18446744073709551615.0);
    EXPECT_EQ(significand_to_double(false, 17976931348623157, 292), std::numeric_limits<double>::max());
    // Two more in the 17th digit than the line above takes the value past the last midpoint, so it
    // becomes infinity.
    EXPECT_EQ(significand_to_double(false, 17976931348623159, 292), std::numeric_limits<double>::infinity());
    // 49406564584124654 * 10^-340 is about 4.94e-324, the smallest subnormal, while 1e-400 lies
    // far below half of it and gives 0.
    EXPECT_EQ(significand_to_double(true, 49406564584124654, -340), -std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(significand_to_double(false, 1, -400), 0.0);
    // Random significands and exponents against the conversion of their digits.
    std::mt19937_64 random(11);
    for (int i = 0; i < 100000; ++i) {
        // The random shift gives significands of all widths, among them a few zeros, for which the
        // sign of the result still has to agree.
        const uint64_t significand = random() >> (random() % 64);
        const int64_t exponent = static_cast<int64_t>(random() % 680) - 350;
        const bool negative = (random() & 1) != 0;
        const std::string digits = std::to_string(significand);
        // Both functions get the same number, once as an integer and once as its digits, so any
        // difference in bits means that one of them rounds differently.
        ASSERT_EQ(bits_of(significand_to_double(negative, significand, exponent)),
                  bits_of(decimal_digits_to_double(negative, digits, exponent)))
            << digits << "e" << exponent;
    }
}

}  // namespace
}  // namespace tillerwise::core::text
