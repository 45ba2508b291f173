// The polynomial exp, sin and cos agree with the C library to a few ulps.

#include "base/portable_math.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::portable {
namespace {

double ulps(double a, double b) { return std::fabs(a - b) / std::max(std::ldexp(1.0, -1074), std::fabs(b) * 0x1p-52); }

TEST(PortableMath, ExpSinAndCosMatchTheLibrary) {
    for (double x = -700.0; x <= 700.0; x += 0.0731) EXPECT_LE(ulps(exp(x), std::exp(x)), 3.0) << x;
    EXPECT_EQ(exp(0.0), 1.0);
    EXPECT_EQ(exp(-800.0), 0.0);
    EXPECT_TRUE(std::isinf(exp(710.0)));
    EXPECT_TRUE(std::isnan(exp(std::nan(""))));
    for (double x = -20.0; x <= 20.0; x += 0.000913) {
        double s = 0, c = 0;
        sin_cos(x, s, c);
        EXPECT_NEAR(s, std::sin(x), 3e-16) << x;
        EXPECT_NEAR(c, std::cos(x), 3e-16) << x;
    }
    double s = 1, c = 0;
    sin_cos(0.0, s, c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 1.0);
    sin_cos(std::numeric_limits<double>::infinity(), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
}

}  // namespace
}  // namespace tillerwise::core::portable
