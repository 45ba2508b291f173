// Recording gaps at the finish: when a gap is one, its key, its decision and its
// recommendation.

#include "log_metadata/finish_gap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tillerwise::core::race_cut {
namespace {

// Rows at 1 s steps due north, one gap of `gap_ms` before row `at`, steady speed throughout.
struct Rows {
    // Parallel columns: index i is the same row in all three, so they must stay equally long.
    std::vector<double> ts, lat, lon;
};

// `at` is the row after the gap and has to be at least 1. run(10001, 4) gives the times 0, 1000,
// 2000, 3000, 13001, 14001, 15001, 16001.
Rows run(double gap_ms, std::size_t at, std::size_t rows = 8) {
    Rows r;
    double t = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) t += i == at ? gap_ms : 1000.0;
        r.ts.push_back(t);
        // Latitude follows time and not the row number, so the boat covers the gap at the same
        // speed as the steps around it.
        r.lat.push_back(10.0 + 1e-5 * t / 1000.0);
        r.lon.push_back(0.0);
    }
    return r;
}

// x is the finish time being placed and i the row after the supposed gap. The fixed id "log"
// becomes the first part of the key.
std::optional<log_metadata::RaceCutFinishGap> estimate(const Rows& r, double x, std::size_t i,
                                         std::vector<log_metadata::RaceCutGapDecision> decisions = {}) {
    return log_metadata::estimate_finish_gap("log", r.ts, r.lat, r.lon, x, i, decisions);
}

TEST(RaceCutFinishGap, FindsGapsLongerThanTenSeconds) {
    // A step of exactly 10000 ms is no gap; 10001 ms is the shortest whole one that counts.
    const Rows r10 = run(10000, 4);
    EXPECT_FALSE(estimate(r10, r10.ts[3] + 5000, 4));
    const Rows r = run(10001, 4);
    const double x = r.ts[3] + 4000;
    auto gap = estimate(r, x, 4);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->before_ts, r.ts[3]);
    EXPECT_EQ(gap->after_ts, r.ts[4]);
    EXPECT_EQ(gap->estimated_ts, x);
    EXPECT_TRUE(gap->requires_decision);
    EXPECT_FALSE(gap->choice);
    // The estimated point lies at the share of the gap that has passed at x, here 4000 of 10001
    // ms, on the straight line between the two rows.
    const double u = 4000.0 / 10001.0;
    EXPECT_EQ(gap->estimated_point.lat, r.lat[3] + u * (r.lat[4] - r.lat[3]));
    // Rows i - 3 to i + 2.
    ASSERT_EQ(gap->route.size(), 6u);
    // With i = 4 the route is rows 1 to 6: three before the gap and three from its far side on.
    EXPECT_EQ(gap->route.front().ts, r.ts[1]);
    EXPECT_EQ(gap->route.back().ts, r.ts[6]);

    // x has to lie strictly inside the gap. On either edge a recorded row already gives the
    // finish, so there is nothing to estimate.
    EXPECT_FALSE(estimate(r, r.ts[3], 4)) << "x on the row before";
    EXPECT_FALSE(estimate(r, r.ts[4], 4)) << "x on the row after";
    EXPECT_FALSE(estimate(r, x, 0)) << "no row before";
    EXPECT_FALSE(estimate(r, x, r.ts.size())) << "past the run";
    Rows lost = r;
    lost.lon[4] = std::nan("");
    EXPECT_FALSE(estimate(lost, x, 4)) << "no position after the gap";
}

TEST(RaceCutFinishGap, KeyIsTheIdAndTheSevenBitPatterns) {
    Rows r;
    r.ts = {0.0, 20000.0};
    r.lat = {0.0, 1.0};
    r.lon = {-2.0, 0.5};
    auto gap = estimate(r, 10000.0, 1);
    ASSERT_TRUE(gap);
    // After the id come the before, after and estimated times, then latitude and longitude before
    // and after the gap. Each is the hex bit pattern of the double without leading zeros, so 0.0
    // prints as 0 and 20000.0 as 40d3880000000000.
    EXPECT_EQ(gap->key, "log:0:40d3880000000000:40c3880000000000:0:c000000000000000:3ff0000000000000:3fe0000000000000");
    EXPECT_EQ(log_metadata::finish_gap_key("log", 0, 20000, 10000, {0, -2}, {1, 0.5}), gap->key);
}

TEST(RaceCutFinishGap, TheFirstUsableDecisionWithTheKeyIsTheChoice) {
    const Rows r = run(30000, 4);
    const double x = r.ts[3] + 1000;
    // The key comes from an estimate without decisions and is used to answer the next one, so it
    // must not depend on the decisions passed.
    const std::string key = estimate(r, x, 4)->key;
    // The first entry has another key and the second an unknown choice, so both are passed over.
    // The third wins, and the later last_point is ignored.
    auto gap = estimate(r, x, 4, {{"other", "last_point"}, {key, "maybe"}, {key, "next_point"}, {key, "last_point"}});
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->choice, "next_point");
    EXPECT_FALSE(gap->requires_decision);
    EXPECT_EQ(log_metadata::finish_boundary_ts(*gap), gap->after_ts);
    EXPECT_TRUE(log_metadata::finish_boundary_matches(*gap, gap->after_ts));
    EXPECT_FALSE(log_metadata::finish_boundary_matches(*gap, x));

    log_metadata::RaceCutFinishGap other = *gap;
    other.choice = "last_point";
    EXPECT_EQ(log_metadata::finish_boundary_ts(other), other.before_ts);
    other.choice = "interpolated";
    EXPECT_EQ(log_metadata::finish_boundary_ts(other), x);
    other.choice.reset();
    // Without a choice the boundary falls back to the estimated time, the same as for
    // "interpolated".
    EXPECT_EQ(log_metadata::finish_boundary_ts(other), x);
    other.requires_decision = true;
    // While a decision is pending no boundary matches, even one equal to the time
    // finish_boundary_ts returns.
    EXPECT_FALSE(log_metadata::finish_boundary_matches(other, x));
}

TEST(RaceCutFinishGap, InterpolationIsRecommendedForSteadyMotionAcrossShortGaps) {
    struct Case {
        const char* name;
        double gap_ms;
        std::size_t at;
        std::size_t rows;
        bool recommended;
    };
    // 120000 ms is still short enough and 120001 is not. With the gap before row 1 or row 7 of 8,
    // one side has a single row and so no motion to compare.
    const Case cases[] = {
        {"steady, 30 s", 30000, 4, 8, true},
        {"steady, 120 s", 120000, 4, 8, true},
        {"longer than 120 s", 120001, 4, 8, false},
        {"no segment before", 30000, 1, 8, false},
        {"no segment after", 30000, 7, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows r = run(c.gap_ms, c.at, c.rows);
        auto gap = estimate(r, r.ts[c.at - 1] + 5000, c.at);
        // The gap itself is reported in every case; only the recommendation may be absent.
        ASSERT_TRUE(gap);
        EXPECT_EQ(gap->recommendation.has_value(), c.recommended);
    }
    Rows turned = run(30000, 4);
    turned.lon[5] = turned.lon[4] + 3e-5;  // the segment after the gap heads off by ~70 degrees
    EXPECT_FALSE(estimate(turned, turned.ts[3] + 5000, 4)->recommendation);
    Rows slow = run(30000, 4);
    // The step before the gap covers 0.5e-5 degrees in its second, while the gap is crossed at
    // 1e-5 a second.
    slow.lat[2] = slow.lat[3] - 0.5e-5;  // half the speed just before the gap
    EXPECT_FALSE(estimate(slow, slow.ts[3] + 5000, 4)->recommendation);
}

}  // namespace
}  // namespace tillerwise::core::race_cut
