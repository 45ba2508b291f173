// Row searches from a hint and the row time order check.

#include "base/row_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tillerwise::core {
namespace {

TEST(RowSearch, FromAnyHintTheFirstRowNotBefore) {
    const std::vector<double> times = {0, 1, 1, 1, 2, 5, 5, 8, 9, 9, 9, 9, 12, 13, 20, 21, 40};
    const std::size_t n = times.size();
    for (double t : {-1.0, 0.0, 0.5, 1.0, 5.0, 6.0, 9.0, 12.5, 21.0, 40.0, 41.0}) {
        const std::size_t expected = std::lower_bound(times.begin(), times.end(), t) - times.begin();
        for (std::size_t hint = 0; hint <= n + 3; ++hint) {
            std::size_t h = hint;
            EXPECT_EQ(first_row_where_not(n, h, [&](std::size_t r) { return times[r] < t; }), expected)
                << "t " << t << " hint " << hint;
            EXPECT_EQ(h, expected);
        }
    }
    std::size_t h = 7;
    EXPECT_EQ(first_row_where_not(0, h, [](std::size_t) { return true; }), 0u);
}

TEST(RowSearch, OrderCheckRefusesNonFiniteAndFallingTimes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto ramp = [](std::size_t n) {
        std::vector<double> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<double>(i / 3));  // repeats allowed
        return out;
    };
    EXPECT_TRUE(finite_and_non_decreasing({}));
    EXPECT_TRUE(finite_and_non_decreasing(ramp(1)));
    EXPECT_TRUE(finite_and_non_decreasing(ramp(200)));
    // Faults inside a whole block of 64 rows, in the rows after the blocks, and at the first row.
    for (std::size_t at : {0u, 1u, 64u, 65u, 130u, 199u}) {
        for (double bad : {nan, inf, -inf, -1.0}) {
            std::vector<double> times = ramp(200);
            times[at] = bad;
            if (bad == -1.0 && at == 0) continue;  // a low first time is in order
            EXPECT_FALSE(finite_and_non_decreasing(times)) << at << " " << bad;
        }
    }
}

}  // namespace
}  // namespace tillerwise::core
