// Numbers written with a fixed count of decimals.

#include "model/numeric_presentation.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tillerwise::core::session {

using namespace model;

namespace {

TEST(NumericPresentationTest, FixedDecimals) {
    struct Case {
        uint64_t digits;
        bool drop_negative_zero;
        double value;
        std::string_view expected;
    };
    const Case cases[] = {
        {2, false, 1.005, "1.00"},  // the double lies just below 1.005
        {2, false, 0.125, "0.13"},  // exact tie: away from zero
        {2, false, -0.125, "-0.13"},
        {0, false, 2.5, "3"},
        {0, false, 0.49999999999999994, "0"},
        {3, false, 0.5, "0.500"},
        {12, false, 1.0 / 3.0, "0.33333333"},  // at most 8 decimals
        {2, false, -0.001, "-0.00"},
        {2, true, -0.001, "0.00"},
        {2, true, -0.005, "-0.01"},
        {2, false, -0.0, "0.00"},
        {1, false, 123456.75, "123456.8"},
        {0, false, 9.99e20, "999000000000000000000"},  // below 1e21: plain digits
        {8, false, 5e-324, "0.00000000"},
        {8, false, 0.000000015, "0.00000001"},  // the double lies below the tie
        {2, false, 9.995, "9.99"},
        {2, false, 9.9951, "10.00"},
        {0, false, 4503599627370497.0, "4503599627370497"},
        {2, false, std::numeric_limits<double>::quiet_NaN(), "-"},
        {2, false, -std::numeric_limits<double>::infinity(), "-"},
        {2, false, 1e21, "1e+21"},
        {2, false, -1.5e22, "-1.5e+22"},
        {0, false, 1.2345678901234567e300, "1.2345678901234567e+300"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_numeric_text(c.digits, c.drop_negative_zero, c.value), c.expected) << c.value;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
