// Numeric and circular axis ticks.

#include "windows/axis_ticks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::session {
using namespace windows;
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(AxisTicksTest, NiceTicks) {
    struct Case {
        double lo, hi;
        uint64_t count;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {0, 10, 5, {0, 2.5, 5, 7.5, 10}},
        {10, 0, 5, {0, 2.5, 5, 7.5, 10}},  // reversed
        {0, 1, 0, {0, 1}},                 // a count of 0 uses one interval
        {0, 1e6, 2, {0, 1e6}},
        {3, 3, 5, {3 - 3 * 0.1, 3, 3 + 3 * 0.1}},
        {0, 0, 5, {-0.1, 0, 0.1}},
        {kNan, 1, 5, {0, 1}},
        {0, kInf, 5, {0, 1}},
        {0.1, 0.7, 4, {0, 0.2, 0.4, 0.6, 0.8}},  // 12-decimal rounding removes the float drift
        {-7, -1, 3, {-10, -5, 0}},                // raw step 3 rounds up to 5
    };
    for (const Case& c : cases) EXPECT_EQ(nice_axis_ticks(c.lo, c.hi, c.count), c.expected) << c.lo << " " << c.hi;
    EXPECT_EQ(nice_axis_ticks(0, 1e6, 500).size(), 100u);
    // Values too large for the 12-decimal rounding stay as they are instead of overflowing.
    const std::vector<double> huge = nice_axis_ticks(1e300, 3e300, 3);
    ASSERT_EQ(huge.size(), 3u);
    for (const double tick : huge) EXPECT_TRUE(std::isfinite(tick)) << tick;
    EXPECT_EQ(huge[0], 1e300);
}

TEST(AxisTicksTest, ScaledTicks) {
    // Knots shown in km/h: ticks are nice in km/h and given back in knots.
    const std::vector<double> ticks = scaled_axis_ticks(0, 10, 5, 1.852);
    ASSERT_EQ(ticks.size(), 5u);
    EXPECT_NEAR(ticks[1] * 1.852, 5.0, 1e-9);
    EXPECT_NEAR(ticks[4] * 1.852, 20.0, 1e-9);
    for (const double bad : {0.0, kInf, kNan, 2e9, 1e-9}) {
        EXPECT_EQ(scaled_axis_ticks(0, 10, 5, bad), nice_axis_ticks(0, 10, 5)) << bad;
    }
}

AxisSeries series(uint64_t axis, std::vector<double> values) {
    AxisSeries s;
    s.axis_index = axis;
    for (std::size_t i = 0; i < values.size(); ++i) s.points.emplace_back(static_cast<double>(i), values[i]);
    return s;
}

TEST(AxisTicksTest, CircularRange) {
    const std::vector<AxisSeries> across_north = {series(1, {350, 355}), series(0, {180}), series(1, {5, kNan, 10})};
    const auto range = circular_axis_range(across_north, 1, 5);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (CircularAxisRange{340, 380, {340, 350, 360, 370, 380}}));

    // The arc 350..370 widened to 21.4 degrees around 360.
    EXPECT_EQ(collect_axis_angles(across_north, 1), (std::vector<double>{350, 355, 5, 10}));

    // No gap wider than a degree: the whole circle.
    std::vector<double> degrees;
    for (int d = -180; d < 180; ++d) degrees.push_back(d);
    const std::vector<AxisSeries> whole = {series(0, degrees)};
    EXPECT_EQ(circular_axis_range(whole, 0, 5), (CircularAxisRange{0, 360, {0, 90, 180, 270, 360}}));
    // Four quarters leave a 90-degree gap: the arc 90..360 is shown, not the whole circle.
    const std::vector<AxisSeries> quarters = {series(0, {0, 90, 180, 270})};
    EXPECT_EQ(circular_axis_range(quarters, 0, 5), (CircularAxisRange{0, 400, {0, 100, 200, 300, 400}}));

    // One angle (duplicates within 1e-9 collapse): a 2-degree window around it.
    const std::vector<AxisSeries> single = {series(0, {-20, 340 + 1e-10})};
    const auto one = circular_axis_range(single, 0, 3);
    ASSERT_TRUE(one);
    EXPECT_LE(one->min, 339);
    EXPECT_GE(one->max, 341);

    EXPECT_FALSE(circular_axis_range(whole, 2, 5));
    EXPECT_FALSE(circular_axis_range(std::vector<AxisSeries>{series(0, {kNan})}, 0, 5));
}

}  // namespace
}  // namespace tillerwise::core::session
