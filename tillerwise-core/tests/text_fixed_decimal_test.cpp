// Fixed-point decimal text of doubles.

#include "text/fixed_decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace tillerwise::core::text {
namespace {

// Decimal ties can only be judged on the stored double. 0.25 is stored exactly, so it is a true
// tie and goes to the even digit, 0.2, while 0.35 lies just below its decimal form and gives 0.3,
// and 0.05 lies just above and gives 0.1.
TEST(FixedDecimalTest, RoundsTheExactBinaryValue) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.0, 1, "0.0"},       {-0.0, 1, "-0.0"},      {0.25, 1, "0.2"},     {0.75, 1, "0.8"},
        {0.35, 1, "0.3"},      {2.5, 0, "2"},          {3.5, 0, "4"},        {-0.04, 1, "-0.0"},
        {96.0, 1, "96.0"},     {54.123456789, 7, "54.1234568"},            {-10.00000005, 7, "-10.0000001"},
        {1e22, 2, "10000000000000000000000.00"},       {5e-324, 3, "0.000"}, {123.456, 0, "123"},
        {0.05, 1, "0.1"},      {9.95, 1, "9.9"},       {99.96, 1, "100.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(format_fixed(NAN, 1), "NaN");
    EXPECT_EQ(format_fixed(-INFINITY, 1), "-inf");
}

TEST(FixedDecimalTest, AgreesWithTheCLibrary) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> coordinate(-180.0, 180.0);
    std::uniform_int_distribution<uint64_t> bits;
    char buffer[512];
    for (int i = 0; i < 20000; ++i) {
        double value = coordinate(random);
        // Every fourth round swaps the coordinate for a random bit pattern, which reaches tiny
        // magnitudes and odd exponents that the range of 180 would hardly hit. NaN, infinities and
        // magnitudes above 1e30 are skipped, so the longest text easily fits the 512-byte buffer.
        if (i % 4 == 0) {
            uint64_t b = bits(random);
            std::memcpy(&value, &b, 8);
            if (!std::isfinite(value) || std::fabs(value) > 1e30) continue;
        }
        for (int decimals : {0, 1, 7}) {
            std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
            ASSERT_EQ(format_fixed(value, decimals), buffer) << value;
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::text
