// The six per-row maneuver flags as change points, and the mutation that stores one of them.

#include "analyses/maneuver_detection/flag_series.hpp"
#include "tests/maneuver_detection/records_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::kRecNaN;
using testing::side_change;

// "row:value" per change point.
std::vector<std::string> points(const ManeuverFlagSeries& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.indexes.size(); ++i) {
        // The cast to int makes a set flag print as a bare 1, whatever numeric type holds the
        // values.
        out.push_back(std::to_string(s.indexes[i]) + ":" + std::to_string(static_cast<int>(s.values[i])));
    }
    return out;
}

using Points = std::vector<std::string>;

// Rows every second from 0 to 20 s.
std::vector<double> seconds(int rows) {
    std::vector<double> ts;
    // One row per 1000 ms makes the row number equal the time in seconds, so 8000 ms is row 8.
    for (int i = 0; i < rows; ++i) ts.push_back(1000.0 * i);
    return ts;
}

TEST(ManeuverFlagSeries, SixSeriesInOrder) {
    const std::vector<double> ts = seconds(21);
    // Tack at 10.5 s (halfway: row 10) over 8..13 s; gybe at 18 s over 16..25 s (to the last row).
    const std::vector<maneuver::SideChangeRecord> tacks = {side_change(1, 0, 8000, 10500, 13000, 20000)};
    const std::vector<maneuver::SideChangeRecord> gybes = {side_change(2, 0, 16000, 18000, 25000, 30000)};
    // A crossing marks the row nearest its time: 3400 ms is 400 ms from row 3 and 600 ms from row
    // 4. The NaN record marks no row.
    const std::vector<maneuver::SideChangeRecord> crosses = {side_change(0, 0, 0, 3400, 0, 0),
                                                             side_change(0, 0, 0, kRecNaN, 0, 0)};
    const std::vector<ManeuverFlagSeries> series = maneuver_flag_series(ts, tacks, gybes, crosses);
    ASSERT_EQ(series.size(), 6u);
    // A stretch has a point where it turns on and one at the first row after it. The tack covers
    // rows 8 to 13, end row included, so it turns off at 14; the gybe reaches the last row and
    // gets no closing point. "maneuver" and "in_maneuver" join tacks and gybes, while
    // "head_to_wind_change" follows the tacks alone.
    const std::pair<const char*, Points> expected[] = {
        {"wind_cross", {"0:0", "3:1", "4:0"}},
        {"maneuver", {"0:0", "10:1", "11:0", "18:1", "19:0"}},
        {"head_to_wind_change", {"0:0", "10:1", "11:0"}},
        {"in_maneuver", {"0:0", "8:1", "14:0", "16:1"}},
        {"in_tack", {"0:0", "8:1", "14:0"}},
        {"in_gybe", {"0:0", "16:1"}},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(series[i].name, expected[i].first);
        EXPECT_EQ(points(series[i]), expected[i].second) << expected[i].first;
        for (std::size_t k = 0; k < series[i].indexes.size(); ++k) {
            EXPECT_EQ(series[i].timestamps[k], ts[series[i].indexes[k]]);
        }
    }

    // Without events a series keeps its starting 0 at row 0; without rows it has no points,
    // whatever events are passed.
    for (const ManeuverFlagSeries& s : maneuver_flag_series(ts, {}, {}, {})) EXPECT_EQ(points(s), Points{"0:0"});
    for (const ManeuverFlagSeries& s : maneuver_flag_series({}, tacks, gybes, crosses)) EXPECT_TRUE(s.indexes.empty());
}

TEST(ManeuverFlagSeries, StretchesOfTacks) {
    const std::vector<double> ts = seconds(21);
    // Intervals are clipped to the rows, put in ascending order and merged: rows 2..4 and 5..7
    // give one stretch that ends at 8, and 6000..4000 is read as 4..6. Events behave differently
    // past the end: one at 40 s still marks the last row, 20, but the interval 30..50 s covers no
    // row.
    struct Case {
        const char* name;
        std::vector<maneuver::SideChangeRecord> tacks;
        Points head_to_wind;
        Points in_tack;
    } cases[] = {
        {"tack at the first row", {side_change(1, 0, -5000, 0, 2000, 0)}, {"0:1", "1:0"}, {"0:1", "3:0"}},
        {"touching intervals merge",
         {side_change(1, 0, 2000, 3000, 4000, 0), side_change(1, 0, 5000, 6000, 7000, 0)},
         {"0:0", "3:1", "4:0", "6:1", "7:0"},
         {"0:0", "2:1", "8:0"}},
        {"overlap out of order",
         {side_change(1, 0, 9000, 10000, 12000, 0), side_change(1, 0, 4000, 5000, 10000, 0)},
         {"0:0", "5:1", "6:0", "10:1", "11:0"},
         {"0:0", "4:1", "13:0"}},
        {"reversed interval", {side_change(1, 0, 6000, 5000, 4000, 0)}, {"0:0", "5:1", "6:0"}, {"0:0", "4:1", "7:0"}},
        {"non-finite times", {side_change(1, 0, kRecNaN, kRecNaN, 4000, 0)}, {"0:0"}, {"0:0"}},
        {"after the last row", {side_change(1, 0, 30000, 40000, 50000, 0)}, {"0:0", "20:1"}, {"0:0"}},
    };
    for (const Case& c : cases) {
        const auto series = maneuver_flag_series(ts, c.tacks, {}, {});
        // Series are picked by position: 2 is "head_to_wind_change" and 4 is "in_tack".
        EXPECT_EQ(points(series[2]), c.head_to_wind) << c.name;
        EXPECT_EQ(points(series[4]), c.in_tack) << c.name;
    }
}

TEST(ManeuverFlagSeries, RowsOfEqualTime) {
    const std::vector<double> ts = {0, 1000, 2000, 2000, 2000, 3000, 4000};
    // Rows 2 to 4 share the time 2000. The event at 1900 marks the first of them, while the
    // interval 2000..2000 covers all three and turns off at row 5.
    const std::vector<maneuver::SideChangeRecord> tack = {side_change(1, 0, 2000, 1900, 2000, 0)};
    const auto series = maneuver_flag_series(ts, tack, {}, {});
    EXPECT_EQ(points(series[2]), (Points{"0:0", "2:1", "3:0"}));
    EXPECT_EQ(points(series[4]), (Points{"0:0", "2:1", "5:0"}));
    // 2900 is 100 ms from row 5 and 900 ms from the equal rows, so row 5 is marked.
    const std::vector<maneuver::SideChangeRecord> late_tack = {side_change(1, 0, 0, 2900, 0, 0)};
    const auto late = maneuver_flag_series(ts, late_tack, {}, {});
    EXPECT_EQ(points(late[2]), (Points{"0:0", "5:1", "6:0"}));
}

TEST(ManeuverFlagSeries, SetSubsetSeriesMutation) {
    // The row range is half-open: {1, 2} sets row 1 and clears row 2, which gives the three points
    // checked below.
    const ManeuverFlagSeries s = build_flag_series("in_tack", std::vector<double>{5, 6, 7}, {{1, 2}});
    const CoreSessionMutationRequest m = set_flag_series_mutation(12, s);
    EXPECT_EQ(m.contract_name, "TillerwiseCoreSessionMutationRequest");
    EXPECT_EQ(m.contract_version, 1u);
    EXPECT_EQ(m.command, "setSubsetSeries");
    EXPECT_EQ(m.log_handle, 12u);
    EXPECT_EQ(m.key, "in_tack");
    EXPECT_EQ(*m.indexes, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(*m.timestamps, (std::vector<double>{5, 6, 7}));
    EXPECT_EQ(*m.values, (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(json::to_text(*m.subset_metadata), R"({"kind":"change_based_flag","source":"lean_maneuver_data"})");
    // An empty result means that validation found nothing to report.
    EXPECT_TRUE(validate_mutation_request(m).empty());
}

}  // namespace
}  // namespace tillerwise::core::session
