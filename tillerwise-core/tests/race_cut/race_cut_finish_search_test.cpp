// The finish searches: line and threshold crossings, the pickers, the reference value and
// direction at a time.

#include "race_cut/finish_search.hpp"
#include "race_cut_plan_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::race_cut {
namespace {

using namespace testing;

const double nan_v = std::numeric_limits<double>::quiet_NaN();

// A 100 m east-west line at 1000 m north; port end west.
log_metadata::RaceCutLine hundred_metre_line() {
    const double half = 50.0 / geo::metres_per_degree_longitude(lat_north(1000));
    return {{lat_north(1000), kLon0 - half}, {lat_north(1000), kLon0 + half}};
}

double lon_east(double metres) { return kLon0 + metres / geo::metres_per_degree_longitude(lat_north(1000)); }

TEST(RaceCutFinishSearch, LineCrossingsInterpolateAndRespectTheGeometry) {
    const log_metadata::RaceCutLine line = hundred_metre_line();
    // 3 m before the line at 10:00:00, 1 m past it at 10:00:04: crossing at 10:00:03.
    const std::vector<double> ts = {0, 4000};
    auto c = find_race_cut_line_crossings(ts, std::vector<double>{lat_north(997), lat_north(1001)},
                                          std::vector<double>{kLon0, kLon0}, line, "segment_only");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(c[0].time, 3000, 1e-3);
    EXPECT_EQ(c[0].row, 1u);
    EXPECT_EQ(c[0].direction, -1);

    struct Case {
        double east;
        const char* mode;
        std::size_t count;
    };
    const Case cases[] = {
        {-50, "segment_only", 1},             // through the port end
        {-51, "segment_only", 0},             // 1 m beyond it
        {-51, "segment_plus_extension", 1},   // counts on the extension
        {-51, "anything else", 1},            // any other mode is the whole line
    };
    for (const Case& k : cases) {
        const auto found = find_race_cut_line_crossings(ts, std::vector<double>{lat_north(990), lat_north(1010)},
                                                        std::vector<double>{lon_east(k.east), lon_east(k.east)}, line,
                                                        k.mode);
        EXPECT_EQ(found.size(), k.count) << k.east << " " << k.mode;
    }

    // Along the line: no crossing. Equal times are never a pair; a NaN position is skipped.
    EXPECT_TRUE(find_race_cut_line_crossings(ts, std::vector<double>{line.port.lat, line.port.lat},
                                             std::vector<double>{lon_east(-10), lon_east(10)}, line,
                                             "segment_only")
                    .empty());
    const std::vector<double> t3 = {0, 0, 1000, 2000, 3000};
    const std::vector<double> la = {lat_north(990), lat_north(1010), lat_north(990), nan_v, lat_north(1010)};
    const std::vector<double> lo(5, kLon0);
    c = find_race_cut_line_crossings(t3, la, lo, line, "segment_only");
    ASSERT_EQ(c.size(), 1u);  // only rows 1 -> 2
    EXPECT_EQ(c[0].row, 2u);
    EXPECT_EQ(c[0].direction, 1);

    // A sample on the line gives two records at its time.
    c = find_race_cut_line_crossings(std::vector<double>{0, 1000, 2000},
                                     std::vector<double>{lat_north(990), line.port.lat, lat_north(1010)},
                                     std::vector<double>{kLon0, kLon0, kLon0}, line, "segment_only");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].time, 1000);
    EXPECT_EQ(c[1].time, 1000);
}

TEST(RaceCutFinishSearch, LineUsability) {
    EXPECT_TRUE(race_cut_line_is_usable(hundred_metre_line()));
    EXPECT_FALSE(race_cut_line_is_usable({{52, 4}, {52, 4}}));
    EXPECT_FALSE(race_cut_line_is_usable({{0, 0}, {52, 4}}));
    EXPECT_FALSE(race_cut_line_is_usable({{91, 4}, {52, 4}}));
    EXPECT_FALSE(race_cut_line_is_usable({{nan_v, 4}, {52, 4}}));
    // Across the antimeridian the ends are close but distinct.
    EXPECT_TRUE(race_cut_line_is_usable({{-40, 179.9999}, {-40, -179.9999}}));
}

TEST(RaceCutFinishSearch, ThresholdCrossingsAndTheirDirections) {
    const std::vector<double> ts = {0, 1000, 2000, 3000, 4000, 5000};
    const std::vector<double> v = {0, 10, 20, 10, 10, 30};
    const auto c = find_threshold_crossings(ts, v, 15);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].time, 1500);
    EXPECT_EQ(c[0].direction, 1);
    EXPECT_EQ(c[1].time, 2500);
    EXPECT_EQ(c[1].direction, -1);
    EXPECT_EQ(c[2].time, 4250);
    // On the threshold: the later sample, then the earlier one of the next pair; flat on it: nothing.
    const auto on = find_threshold_crossings(ts, v, 10);
    ASSERT_EQ(on.size(), 4u);
    EXPECT_EQ(on[0].time, 1000);
    EXPECT_EQ(on[0].direction, 1);
    EXPECT_EQ(on[1].time, 1000);
    EXPECT_EQ(on[1].direction, 1);
    EXPECT_EQ(on[2].time, 3000);
    EXPECT_EQ(on[2].direction, -1);
    EXPECT_EQ(on[3].time, 4000);
    EXPECT_EQ(on[3].direction, 1);
}

TEST(RaceCutFinishSearch, Pickers) {
    const std::vector<RaceCutCrossing> c = {{95, 1, 1}, {105, 2, -1}, {105, 3, -1}, {120, 4, 1}};
    struct Case {
        const char* mode;
        const char* filter;
        std::optional<std::size_t> row;
    };
    const Case cases[] = {
        {"nearest", "any", 1},        // 5 before and 5 after: the earlier
        {"next", "any", 2},           // equal times: the first
        {"previous", "any", 1},
        {"next", "starting", 4},
        {"previous", "opposite", std::nullopt},
        {"nearest", "opposite", 2},
        {"Nearest", "any", 1},        // any other mode is nearest
    };
    for (const Case& k : cases) {
        const auto p = pick_crossing(100, c, k.mode, k.filter);
        EXPECT_EQ(p ? std::optional<std::size_t>(p->row) : std::nullopt, k.row) << k.mode << " " << k.filter;
    }
    EXPECT_EQ(pick_crossing(200, c, "previous", "any")->row, 4u);  // the last of the latest
    EXPECT_FALSE(pick_crossing(50, c, "previous", "any"));
    EXPECT_EQ(pick_directed_crossing(100, c, "nearest", "same_reference", -1)->row, 2u);
    EXPECT_EQ(pick_directed_crossing(100, c, "nearest", "opposite_reference", -1)->row, 1u);
    EXPECT_EQ(pick_directed_crossing(100, c, "next", "same_reference", 0)->row, 2u);  // unresolved: all
    EXPECT_EQ(retain_crossings_in_scope(c, 95, 105).size(), 2u);
}

TEST(RaceCutFinishSearch, ReferenceValueAndDirectionAtATime) {
    std::vector<double> ts(400), v(400, nan_v);
    for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = 1000.0 * static_cast<double>(i);
    v[50] = 7;
    EXPECT_EQ(value_nearest_in_time(ts, v, 120, 170000), std::optional<double>(7));  // 120 rows away
    EXPECT_FALSE(value_nearest_in_time(ts, v, 120, 200000));                        // 150 rows away
    v[49] = 6;
    EXPECT_EQ(value_nearest_in_time(ts, v, 120, 49500), std::optional<double>(6));  // a tie: the earlier row
    EXPECT_FALSE(value_nearest_in_time({}, {}, 120, 0));

    const std::vector<double> t = {0, 1000, 2000, 3000};
    const std::vector<double> falling = {10, 8, 8, 5};
    EXPECT_EQ(reference_direction_at(t, falling, 500), std::optional<int>(-1));
    EXPECT_EQ(reference_direction_at(t, falling, 1000), std::optional<int>(-1));  // flat after: the pair before
    EXPECT_EQ(reference_direction_at(t, falling, 2000), std::optional<int>(-1));
    EXPECT_FALSE(reference_direction_at(t, falling, 1500));  // flat
    EXPECT_FALSE(reference_direction_at(t, falling, 9000));
    EXPECT_EQ(reference_direction_at(t, std::vector<double>{1, 2, 3, 4}, 3000), std::optional<int>(1));
}

}  // namespace
}  // namespace tillerwise::core::race_cut
