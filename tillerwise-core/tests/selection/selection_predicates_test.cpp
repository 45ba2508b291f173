// Row values, number texts, kind runs, time and maneuver windows, interval algebra, angle
// sources and value-filter bindings of the selection.

#include "selection/angle_source.hpp"
#include "selection/number_text.hpp"
#include "selection/predicates.hpp"
#include "selection_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::selection {
namespace {

using testing::kNone;
using testing::kT0;
using testing::session_of;
using testing::TestLog;

// The reference points into the session, so the session must be kept in a variable that outlives
// it.
const ResidentLeanLog& only_log(const model::CoreSession& s) { return s.logs().front(); }

// Numbers are written with the fewest digits that read back to the same double, without an
// exponent even for 1e21, and negative zero loses its sign.
TEST(SelectionNumberText, Table) {
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2"}, {-0.0, "0"}, {0.0, "0"}, {2.5, "2.5"}, {-2, "-2"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
        {1.0 / 3.0, "0.3333333333333333"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(selection_number_text(v), text) << v;
    EXPECT_EQ(two_decimals_text(25), "25.00");
    // Half away from zero, exactly as std::round.
    for (double v : {0.5, -0.5, 2.5, -2.5, 0.49999999999999994, -0.3, 7.4999, 4503599627370495.5, -4503599627370497.0,
                     1e300, -0.0, 3.0}) {
        // The value 0.49999999999999994 catches rounding done as floor(v + 0.5): the addition
        // itself rounds up to 1, while the right answer is 0.
        EXPECT_EQ(round_half_away(v), std::round(v)) << v;
        // The equality above treats -0.0 and 0.0 as the same, so the sign needs its own check:
        // -0.3 must round to -0.0.
        EXPECT_EQ(std::signbit(round_half_away(v)), std::signbit(std::round(v))) << v;
    }
}

TEST(SelectionIntervals, NormalizeIntersectSubtract) {
    using I = Intervals;
    // Sorting comes before merging, and intervals that merely touch are joined: [0,3) and [3,4)
    // become [0,4).
    EXPECT_EQ(normalize_intervals(I{{5, 8}, {0, 3}, {3, 4}}), (I{{0, 4}, {5, 8}}));
    // The contained [1,2) must not pull the running end back from 5 to 2, or [5,6) would no longer
    // touch it.
    EXPECT_EQ(normalize_intervals(I{{0, 5}, {1, 2}, {5, 6}}), (I{{0, 6}}));
    EXPECT_EQ(intersect_intervals(I{{0, 10}}, I{{2, 4}, {6, 12}}), (I{{2, 4}, {6, 10}}));
    EXPECT_EQ(intersect_intervals(I{{0, 10}}, I{}), I{});
    // One interval can meet several on the other side: [5,9) gives [5,6) from the first and [8,9)
    // from the second, so the walk may only step past the interval that ends first.
    EXPECT_EQ(intersect_intervals(I{{0, 3}, {5, 9}}, I{{2, 6}, {8, 20}}), (I{{2, 3}, {5, 6}, {8, 9}}));
    struct Case {
        I base, cuts, expected;
    };
    // Cuts are in start order but may touch or overlap. In the nested case [3,5) ends long before
    // [2,14) does, yet [6,9) must stay fully removed and [12,20) must begin again at 14, so the
    // furthest end seen so far has to be remembered.
    const std::vector<Case> subtract = {
        {{{0, 10}}, {{2, 4}, {6, 12}}, {{0, 2}, {4, 6}}},
        {{{0, 10}}, {}, {{0, 10}}},
        {{{0, 10}}, {{0, 10}}, {}},
        // A long cut that reaches over several base intervals, then short ones inside it.
        {{{0, 4}, {6, 9}, {12, 20}}, {{2, 14}, {3, 5}, {16, 17}}, {{0, 2}, {14, 16}, {17, 20}}},
        {{{5, 10}, {20, 30}}, {{0, 1}, {1, 6}, {25, 40}}, {{6, 10}, {20, 25}}},
    };
    for (const Case& c : subtract) EXPECT_EQ(subtract_intervals(c.base, c.cuts), c.expected);
}

TEST(SelectionRowValues, RaceNumberAndLegReads) {
    struct Case {
        std::map<std::string, std::vector<double>> values;
        std::string metadata;
        std::optional<double> race;
    };
    // The sign is dropped, halves round away from zero (7.5 to 8) and the hundreds are removed
    // (112 to 12). The order of columns matters as well: trk_race_num_unk and race both win over
    // trk_race_num, and sailgp_race is read only when the metadata flag is set.
    const std::vector<Case> cases = {
        {{{"trk_race_num", {188}}}, "", std::nullopt},  // 88 counts as none
        {{{"trk_race_num", {7.5}}}, "", 8},
        {{{"trk_race_num", {-3}}}, "", 3},
        {{{"trk_race_num", {112}}}, "", 12},
        {{{"trk_race_num_unk", {4}}, {"trk_race_num", {9}}}, "", 4},
        {{{"race", {2.5}}, {"trk_race_num", {9}}}, "", 3},
        {{{"sailgp_race", {5}}}, "", std::nullopt},  // flag clear: "race" only
        {{{"sailgp_race", {5}}, {"race", {6}}}, R"(,"isSailGpCsv":true)", 5},
    };
    for (const Case& c : cases) {
        const auto s = session_of({{.id = "a", .rows = 1, .values = c.values, .metadata_members = c.metadata}});
        EXPECT_EQ(selection_race_number(only_log(s), 0), c.race) << c.values.begin()->first;
    }
    const auto s = session_of({{.id = "a", .rows = 3, .values = {{"trk_leg_num_unk", {kNone, 2, kNone}},
                                                                  {"trk_leg_num", {1, 1, kNone}},
                                                                  {"my_leg", {kNone, kNone, 4}}}}});
    const ResidentLeanLog& log = only_log(s);
    // The active key is normalized to my_leg and tried first. That column has no value in row 0,
    // and neither has trk_leg_num_unk, so the leg fallback ends at trk_leg_num with 1.
    EXPECT_EQ(selection_metric_value(log, "My Leg", "leg", 0), 1);
    // Row 1 has both leg columns filled, and the _unk one wins: 2, not 1.
    EXPECT_EQ(selection_metric_value(log, "missing", "leg", 1), 2);
    EXPECT_EQ(selection_metric_value(log, "My Leg", "LEG", 2), 4);
    // The fallback does not search on its own for my_leg: with no key given, row 2 has no leg
    // although that column holds 4.
    EXPECT_EQ(selection_metric_value(log, "", "leg", 2), std::nullopt);
    EXPECT_EQ(selection_metric_value(log, "", "Timestamp", 2), kT0 + 2000);
}

// Runs are expressed in seq numbers with both ends included, while intervals are half-open row
// ranges. Starting seq at 10 keeps the two apart, so a mix-up between them shows.
TEST(SelectionKindRuns, TackSidesAndLegDirections) {
    // seq 10..20; starboard missing before seq 12, 1 from 12 to 15, 0 from 16.
    std::vector<int32_t> seq;
    std::vector<double> side;
    for (int s = 10; s <= 20; ++s) {
        seq.push_back(s);
        side.push_back(s < 12 ? kNone : s <= 15 ? 1 : 0);
    }
    auto s = session_of({{.id = "a", .rows = seq.size(), .seq = seq, .values = {{"starboard", side}}}});
    const ResidentLeanLog& log = only_log(s);
    // The first run starts at seq 10 although the side is known only from 12: leading rows without
    // a value join the first known side.
    EXPECT_EQ(tack_side_runs(log), (std::vector<KindRun>{{"starboard", 10, 15}, {"port", 16, 20}}));
    // Seq 16 to 20 maps to rows 6 to 10, hence the exclusive end of 11.
    EXPECT_EQ(tack_side_intervals(log, "port"), (Intervals{{6, 11}}));
    // "both" takes the runs of either side, and as these touch at row 6 they come out as one
    // interval.
    EXPECT_EQ(rows_in_kind_runs(log, tack_side_runs(log), "both"), (Intervals{{0, 11}}));
    EXPECT_EQ(narrow_to_tack_side(log, Intervals{{0, 8}}, "port"), (Intervals{{6, 8}}));
    EXPECT_EQ(narrow_to_tack_side(log, Intervals{}, "port"), Intervals{});

    // Leg kinds: upwind, a non-directional kind, downwind, offset.
    const std::vector<double> kinds = {kNone, 1, 1, 2, 2, -1, -1, 3, kNone, 3};
    auto d = session_of({{.id = "a", .rows = kinds.size(), .values = {{"leg_kind", kinds}}}});
    model::SelectionRequestLog rlog;
    rlog.active_leg_kind_key = "leg_kind";
    // Missing values and non-directional kinds act differently. The gap at row 8 is bridged, so
    // offset runs from 7 to 9, but kind 2 in rows 3 and 4 ends the upwind run at 2 and belongs to
    // no run.
    EXPECT_EQ(leg_direction_runs(only_log(d), rlog),
              (std::vector<KindRun>{{"upwind", 0, 2}, {"downwind", 5, 6}, {"offset", 7, 9}}));
    // A non-directional kind first makes the first run start where its direction begins.
    const std::vector<double> late = {2, 2, 1, 1, -1};
    auto e = session_of({{.id = "a", .rows = late.size(), .values = {{"leg_kind", late}}}});
    EXPECT_EQ(leg_direction_runs(only_log(e), rlog), (std::vector<KindRun>{{"upwind", 2, 3}, {"downwind", 4, 4}}));
    EXPECT_EQ(rows_in_kind_runs(only_log(e), leg_direction_runs(only_log(e), rlog), "upwind"), (Intervals{{2, 4}}));
}

TEST(SelectionWindows, TimeAndManeuverWindows) {
    // ts: 0, 1, 2, NaN, 4, 5 seconds after kT0; then back to 1.
    const std::vector<double> ts = {kT0, kT0 + 1000, kT0 + 2000, kNone, kT0 + 4000, kT0 + 5000, kT0 + 1000};
    auto s = session_of({{.id = "a", .rows = ts.size(), .ts = ts}});
    const ResidentLeanLog& log = only_log(s);
    // Both bounds are inclusive. Row 3 has no time and splits the result, and row 6 matches again
    // because the clock jumped back, so a search that assumes rising times would miss it.
    EXPECT_EQ(rows_within_time(log, kT0 + 1000, kT0 + 4000), (Intervals{{1, 3}, {4, 5}, {6, 7}}));
    EXPECT_EQ(TimeWindows(log).rows_within(kT0 + 1000, kT0 + 4000), rows_within_time(log, kT0 + 1000, kT0 + 4000));
    // A NaN bound selects nothing instead of leaving that side open.
    EXPECT_EQ(rows_within_time(log, std::nan(""), kT0 + 4000), Intervals{});
    const std::vector<json::Value> windows = {
        testing::parse_value(R"({"type":" Tack ","maneuverStartTs":1700000005000,"maneuverEndTs":1700000004000})"),
        testing::parse_value(R"({"type":"tack","maneuverStartTs":"1700000000000","maneuverEndTs":1700000001000})"),
        testing::parse_value(R"({"type":"gybe","maneuverStartTs":1700000000000,"maneuverEndTs":1700000000000.5})"),
        testing::parse_value(R"({"type":"moment:start","maneuverStartTs":1700000002000,"maneuverEndTs":1700000002000})"),
        json::Value::unsigned_integer(3)};
    // The tack window has its ends reversed and still covers 4 to 5 seconds, rows 4 and 5; its
    // type is trimmed and lower-cased. The window with a text start is skipped, otherwise rows 1
    // and 6 would appear too. The result is in row order, not window order.
    EXPECT_EQ(maneuver_type_intervals(windows, log, {"tack", "gybe"}), (Intervals{{0, 1}, {4, 6}}));
    // A window of zero length still takes the row at exactly that time, since both ends count.
    EXPECT_EQ(maneuver_type_intervals(windows, log, {"moment:start"}), (Intervals{{2, 3}}));
    // Sorted times take the indexed path; it agrees with the scan.
    auto sorted = session_of({{.id = "a", .rows = 50}});
    // The starts cover a window that begins before the log, one that falls between two samples,
    // one on the last row and one past the end, where nothing may be returned.
    for (double from : {kT0 - 5000, kT0 + 3300, kT0 + 49000, kT0 + 60000}) {
        EXPECT_EQ(TimeWindows(only_log(sorted)).rows_within(from, from + 7000),
                  rows_within_time(only_log(sorted), from, from + 7000));
    }
}

TEST(SelectionValueFilters, PointModeColumns) {
    // Assembled by hand because session_of leaves the value registry empty, and the absolute flag
    // and point modes set below live there.
    portable_state::CoreStateSnapshot snap;
    snap.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    snap.logs.push_back(testing::snapshot_log(
        {.id = "a", .rows = 1, .values = {{"bsp", {1}}, {"bsp_windward", {2}}, {"heel_deg", {3}}, {"twa", {4}}}}));
    auto bsp = core::testing::definition("bsp");
    bsp.point_mode = "windward";
    bsp.absolute = true;
    auto twa = core::testing::definition("twa");
    twa.point_mode = "wwlw";
    snap.value_registry.rows = {bsp, twa};
    const auto s = core::testing::restore(std::move(snap));
    const ResidentLeanLog& log = only_log(s);
    EXPECT_EQ(resolve_point_mode_column(log, "bsp", "windward"), "bsp_windward");
    EXPECT_EQ(resolve_point_mode_column(log, "twa", "wwlw"), std::nullopt);  // no twa_windward
    EXPECT_EQ(resolve_point_mode_column(log, "twa", "normal"), "twa");
    // The log has neither vmg nor vmg_windward, yet the name comes back unchanged, in contrast to
    // twa, where a missing variant gives no column.
    EXPECT_EQ(resolve_point_mode_column(log, "vmg", "windward"), "vmg");
    // heel_deg has no registry row here, so its windward mode does not depend on one.
    EXPECT_EQ(value_filter_point_mode(s, "heel_deg"), "windward");
    EXPECT_EQ(value_filter_point_mode(s, "sog"), "normal");
    const std::vector<SelectionValueFilter> rules = {{1, std::nullopt, "bsp", "above"},
                                                     {1, std::nullopt, "heel_deg", "above"},
                                                     {1, std::nullopt, "vmg", "above"}};
    // Results are read by the index of their rule. A rule whose column cannot be found keeps its
    // place with a null column, so callers have to test for that before using it.
    const auto bound = bind_value_filter_columns(s, log, rules);
    EXPECT_EQ(bound[0].column.column()->key, "bsp_windward");
    EXPECT_TRUE(bound[0].absolute);
    EXPECT_EQ(bound[1].column.column(), nullptr);  // heel_deg is windward, and heel_deg_windward is missing
    // Absolute without a registry row, unlike bsp, whose flag was set above.
    EXPECT_TRUE(bound[2].absolute);
}

TEST(SelectionAngleSources, ParseAndLabel) {
    using K = PolarAngleSource::Kind;
    // Names are normalized after the prefix is removed, and a prefix with no usable name falls
    // back to atw. A bare name is taken as a metric, except that cog in any spelling means atw;
    // metric:cog, used in the speed filter test, reads the column itself.
    const std::vector<std::pair<std::string, PolarAngleSource>> parsed = {
        {"  ATW ", {K::atw, ""}},
        {"COG", {K::atw, ""}},
        {"", {K::atw, ""}},
        {"hdg_wind", {K::heading, "heading_deg"}},
        {"metric:TWA SGP", {K::metric, "twa_sgp"}},
        {"heading:", {K::atw, ""}},
        {"metric:--", {K::atw, ""}},
        {"heading:HDG True", {K::heading, "hdg_true"}},
        {"boat_speed", {K::metric, "boat_speed"}},
        {"Cog!", {K::atw, ""}},
    };
    for (const auto& [text, source] : parsed) EXPECT_EQ(parse_angle_source(text), source) << text;
    // The label is made from the parsed source, so hdg_wind and heading:heading_deg show the same
    // text.
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"atw", "ATW"},
        {"metric:twa_sgp_deg", "TWA (twa_sgp_deg)"},
        {"metric:awa", "True wind angle (awa)"},
        {"heading:hdg_true", "HDG (hdg_true)"},
        {"heading:heading_deg", "Heading (heading_deg)"},
        {"hdg_wind", "Heading (heading_deg)"},
    };
    for (const auto& [text, label] : labels) EXPECT_EQ(angle_source_label(text), label) << text;
    // The folded range excludes -180 and includes 180, so -180 and 540 both give 180, and -725
    // gains two full turns to give -5.
    const std::vector<std::pair<double, double>> folds = {{10 - 200.0, 170}, {350 - 10.0, -20}, {180, 180},
                                                          {-180, 180}, {540, 180}, {-725, -5}};
    for (const auto& [a, folded] : folds) EXPECT_EQ(fold_angle_deg(a), folded) << a;
}

}  // namespace
}  // namespace tillerwise::core::selection
