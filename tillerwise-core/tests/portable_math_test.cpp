// The polynomial sin and cos agree with the C library to a few ulps.

#include "base/portable_math.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::portable {
namespace {

TEST(PortableMath, SinAndCosMatchTheLibrary) {
    for (double x = -20.0; x <= 20.0; x += 0.000913) {
        double s = 0, c = 0;
        sin_cos(x, s, c);
        EXPECT_NEAR(s, std::sin(x), 3e-16) << x;
        EXPECT_NEAR(c, std::cos(x), 3e-16) << x;
    }
    for (double deg = -1000.0; deg <= 1000.0; deg += 0.0371) {
        double s = 0, c = 0;
        sin_cos_deg(deg, s, c);
        // The reference reduces by whole turns first (exact), then rounds once to radians.
        const double radians = std::remainder(deg, 360.0) * (3.14159265358979323846 / 180);
        EXPECT_NEAR(s, std::sin(radians), 5e-16) << deg;
        EXPECT_NEAR(c, std::cos(radians), 5e-16) << deg;
    }
    double s = 1, c = 0;
    sin_cos(0.0, s, c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 1.0);
    sin_cos_deg(-270, s, c);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(c, 0.0);
    EXPECT_EQ(cos_deg(180), -1.0);
    sin_cos(std::numeric_limits<double>::infinity(), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
    EXPECT_EQ(detail::round_to_even(2.5), 2.0);
    EXPECT_EQ(detail::round_to_even(-3.5), -4.0);
}

}  // namespace
}  // namespace tillerwise::core::portable
