// The portable elementary functions of the track window payload agree with the C library to a
// few ulps over the arguments the payload uses.

#include "windows/track_window/portable_math.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::track::window::portable {
namespace {

double ulps(double a, double b) { return std::fabs(a - b) / std::max(std::ldexp(1.0, -1074), std::fabs(b) * 0x1p-52); }

TEST(TrackPortableMath, ExpAtanAtan2AndSinCosMatchTheLibrary) {
    for (double x = -40.0; x <= 40.0; x += 0.0137) EXPECT_LE(ulps(exp(x), std::exp(x)), 4.0) << x;
    EXPECT_EQ(exp(0.0), 1.0);
    for (double x = -50.0; x <= 50.0; x += 0.0071) EXPECT_LE(ulps(atan(x), std::atan(x)), 4.0) << x;
    EXPECT_EQ(atan(0.0), 0.0);
    EXPECT_DOUBLE_EQ(atan(1e300), kHalfPi);
    for (double y : {-3.0, -0.5, 0.0, 0.25, 2.0}) {
        for (double x : {-4.0, -1.0, 0.5, 3.0}) EXPECT_NEAR(atan2(y, x), std::atan2(y, x), 1e-15) << y << " " << x;
    }
    EXPECT_EQ(atan2(1.0, 0.0), kHalfPi);
    for (double x = -20.0; x <= 20.0; x += 0.00913) {
        double s = 0.0, c = 0.0;
        sin_cos(x, s, c);
        EXPECT_NEAR(s, std::sin(x), 4e-16) << x;
        EXPECT_NEAR(c, std::cos(x), 4e-16) << x;
    }
    double s = 1.0, c = 0.0;
    sin_cos(0.0, s, c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 1.0);
}

}  // namespace
}  // namespace tillerwise::core::track::window::portable
