/*
 * Runs the leg kernel on small hand-built series and checks the three series it returns row by
 * row: leg numbers, leg kinds and the upwind hints as the kernel rewrites them. The input decides
 * the path: leg numbers from the source, cuts at change points, or rules tied to the race type. In
 * the kinds, 0 is prestart, 1 upwind and -1 downwind. The later tests cover the helpers for run
 * votes, race type families, fleet-wide numbering and course labels. Several tests change one
 * input between calls, so the order of their steps matters.
 */
#include "legs/course_labels.hpp"
#include "legs/kernel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::legs {
namespace {

const double kKernelNaN = std::numeric_limits<double>::quiet_NaN();

// Element-wise equality with NaN equal to NaN.
::testing::AssertionResult same_series(const std::vector<double>& actual, const std::vector<double>& expected) {
    // The sizes are compared first because the loop reads expected[i] for each row of actual and
    // would run past the end of a shorter list.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << " != " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // NaN differs from itself, so a plain comparison would reject matching gaps. A NaN on one
        // side only still fails below, since NaN != x is true. Everything else must match exactly,
        // without a tolerance.
        const bool both_nan = std::isnan(actual[i]) && std::isnan(expected[i]);
        if (!both_nan && actual[i] != expected[i]) {
            return ::testing::AssertionFailure() << "row " << i << ": " << actual[i] << " != " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Times are whole milliseconds, which a double holds exactly at this size, so tests can use ts[3]
// (t0 + 3000 by default) as a race start and compare at the boundary.
std::vector<double> times(std::size_t n, double step_ms = 1000.0, double t0 = 1.7e12) {
    std::vector<double> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = t0 + step_ms * static_cast<double>(i);
    return ts;
}

TEST(LegKernel, EmptySeriesGiveEmptyLegsAndKeepTheHints) {
    for (const char* race_type : {"", "ww/lw"}) {
        LegKernelInput in;
        in.race_type = race_type;
        // The hints are deliberately longer than the empty time series: they come back whole
        // instead of being cut to zero rows.
        in.upwindleg = {1.0, -1.0};
        const LegKernelOutput out = calculate_legs(in);
        EXPECT_TRUE(out.leg.empty());
        EXPECT_TRUE(out.leg_kind.empty());
        EXPECT_TRUE(same_series(out.upwindleg, {1.0, -1.0}));
    }
}

TEST(LegKernel, SourceLegPath) {
    LegKernelInput in;
    in.sail_gp_source = true;
    in.race_type = "ww/lw";
    in.ts = times(9);
    in.updistabs.assign(9, 0.0);
    in.upwindleg.assign(9, 5.0);
    in.sail_gp_legs = {0, 1, 1, 2, 3, 4, -2.6, kKernelNaN, 5};
    LegKernelOutput out = calculate_legs(in);
    EXPECT_TRUE(same_series(out.leg, {0, 1, 1, 2, 3, 4, 0, kKernelNaN, 5}));
    // Kinds follow from the leg number alone: leg 1 is 2, the even legs 2 and 4 are -1, the odd
    // legs 3 and 5 are 1. The negative -2.6 becomes leg 0 with kind 0. A NaN leg stays NaN in both
    // series, but the hint of that row keeps its input value, 5.
    EXPECT_TRUE(same_series(out.leg_kind, {0, 2, 2, -1, 1, -1, 0, kKernelNaN, 1}));
    EXPECT_TRUE(same_series(out.upwindleg, {0, 2, 2, -1, 1, -1, 0, 5, 1}));

    // Rows before a counting start are prestart wherever they lie.
    in.race_start_ms = in.ts[3];
    out = calculate_legs(in);
    // The start row itself no longer counts as prestart: rows 0 to 2 drop to 0, while row 3, whose
    // time equals the start, keeps leg 2.
    EXPECT_TRUE(same_series(out.leg, {0, 0, 0, 2, 3, 4, 0, kKernelNaN, 5}));

    // Without the request's consent the course path runs.
    in.use_sail_gp_source_legs = false;
    out = calculate_legs(in);
    // The source list still says 2 for row 3, so a 1 here shows that the list was not consulted.
    // The start set above is still in force, which makes row 3 the first row of the first leg.
    EXPECT_EQ(out.leg[3], 1.0);
}

TEST(LegKernel, RaceStartCountsWithinAnHourOfTheLog) {
    LegKernelInput in;
    in.sail_gp_source = true;
    in.ts = {kKernelNaN, 1.7e12, 1.7e12 + 1000.0};
    in.updistabs.assign(3, 0.0);
    in.upwindleg.assign(3, 0.0);
    in.sail_gp_legs = {2, 2, 2};
    struct Case {
        double start;
        bool prestart;
    } cases[] = {{1.7e12 + 1000.0 + 3600000.0, true}, {1.7e12 + 1000.0 + 3600001.0, false}};
    for (const Case& c : cases) {
        in.race_start_ms = c.start;
        const LegKernelOutput out = calculate_legs(in);
        EXPECT_EQ(out.leg[1], c.prestart ? 0.0 : 2.0) << c.start;
        EXPECT_EQ(out.leg_kind[2], c.prestart ? 0.0 : -1.0) << c.start;
    }
}

TEST(LegKernel, ChangePointPath) {
    LegKernelInput in;
    in.ts = times(6);
    in.updistabs = {0, 10, 20, 15, 10, 5};
    in.upwindleg.assign(6, 0.0);
    struct Case {
        double change;
        std::vector<double> leg;
        std::vector<double> kind;
    } cases[] = {
        {1.5e-9, {1, 1, 1, 2, 2, 2}, {1, 1, 1, -1, -1, -1}},
        {-1.5e-9, {1, 1, 1, 2, 2, 2}, {1, 1, 1, -1, -1, -1}},
        {1e-9, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {kKernelNaN, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        in.updistabs_changes = {5, 0, 0, c.change, 0, 0};  // row 0 is never a cut
        const LegKernelOutput out = calculate_legs(in);
        EXPECT_TRUE(same_series(out.leg, c.leg)) << c.change;
        EXPECT_TRUE(same_series(out.leg_kind, c.kind)) << c.change;
    }

    // A segment ending on a NaN distance: no trend from the path, upwind from the run pass.
    in.updistabs = {0, 10, 20, 15, 10, kKernelNaN};
    in.updistabs_changes = {0, 0, 0, 1, 0, 0};
    const LegKernelOutput out = calculate_legs(in);
    EXPECT_TRUE(same_series(out.leg_kind, {1, 1, 1, 1, 1, 1}));
    // The two outputs disagree on rows 3 to 5: the kind is 1 while the hint is NaN. Code that
    // needs to know whether a trend was found can't read it from the kind.
    EXPECT_TRUE(same_series(out.upwindleg, {1, 1, 1, kKernelNaN, kKernelNaN, kKernelNaN}));

    // Each path stops at the shortest series.
    in.ts.resize(4);
    EXPECT_EQ(calculate_legs(in).leg.size(), 4u);
}

// Rows 0..39 rise 10 m a row; from row 40 (a change point) `n2` rows fall by `drop` in total;
// `step_ms` between rows.
LegKernelInput two_segments(std::size_t n2, double drop, double step_ms) {
    LegKernelInput in;
    in.race_type = "ww/lw";
    const std::size_t n = 40 + n2;
    in.ts = times(n, step_ms);
    in.updistabs.resize(n);
    in.updistabs_changes.assign(n, 0.0);
    in.upwindleg.assign(n, 0.0);
    for (std::size_t i = 0; i < 40; ++i) in.updistabs[i] = 10.0 * static_cast<double>(i);
    // The fall is spread over n2 - 1 steps, so the last row sits exactly `drop` below 390 and the
    // segment lasts (n2 - 1) * step_ms. With n2 = 11 and 1000 ms that is 10 s. n2 must be at least
    // 2, or the division is 0 by 0.
    for (std::size_t k = 0; k < n2; ++k) {
        in.updistabs[40 + k] = 390.0 - drop * static_cast<double>(k) / static_cast<double>(n2 - 1);
    }
    in.updistabs_changes[40] = -1.0;
    return in;
}

TEST(LegKernel, CoursePathThresholds) {
    struct Case {
        double min_dist;
        double min_ms;
        std::size_t n2;
        double drop;
        bool second_leg;
    } cases[] = {
        {0, 0, 40, 190, false},     // 200 m
        {0, 0, 40, 210, true},
        {5, 0, 40, 25, true},       // 20 m floor
        {5, 0, 40, 15, false},
        {350, 0, 40, 300, false},   // 350 m
        {350, 0, 40, 360, true},
        {kKernelNaN, 0, 40, 210, true},    // not finite: 200 m
        {0, 5000, 11, 300, false},  // 10 s against the 12 s floor
        {0, 0, 13, 300, true},      // 12 s
        {0, 30000, 21, 300, false}, // 20 s against 30 s
        {0, 30000, 31, 300, true},
    };
    for (const Case& c : cases) {
        LegKernelInput in = two_segments(c.n2, c.drop, 1000.0);
        in.min_leg_dist_m = c.min_dist;
        in.min_leg_change_ms = c.min_ms;
        const LegKernelOutput out = calculate_legs(in);
        const double last = out.leg.back();
        EXPECT_EQ(last, c.second_leg ? 2.0 : 1.0) << c.min_dist << " " << c.min_ms << " " << c.n2 << " " << c.drop;
        // A segment that fails a limit is absorbed: its rows take the number, kind and hint of the
        // upwind leg before it, although the distance falls there.
        EXPECT_EQ(out.leg_kind.back(), c.second_leg ? -1.0 : 1.0);
        EXPECT_EQ(out.upwindleg.back(), c.second_leg ? -1.0 : 1.0);
    }
}

TEST(LegKernel, CoursePathPrestartAndFamilies) {
    // The first segment after the prestart is upwind on a windward/leeward course, even while
    // the boat falls back along the wind axis; another race type follows the hints.
    LegKernelInput in = two_segments(40, 300, 1000.0);
    for (std::size_t i = 0; i < 40; ++i) in.updistabs[i] = -10.0 * static_cast<double>(i);
    for (double& h : in.upwindleg) h = -1.0;
    in.race_start_ms = in.ts[5];
    struct Case {
        const char* race_type;
        double first_kind;
    } cases[] = {{"ww/lw", 1.0}, {"ww/lw reaching start", 1.0}, {"ww/lw  reaching start", -1.0}, {"coastal", -1.0}};
    for (const Case& c : cases) {
        in.race_type = c.race_type;
        const LegKernelOutput out = calculate_legs(in);
        EXPECT_TRUE(same_series({out.leg.begin(), out.leg.begin() + 6}, {0, 0, 0, 0, 0, 1})) << c.race_type;
        EXPECT_EQ(out.leg_kind[4], 0.0);
        EXPECT_EQ(out.upwindleg[4], 0.0);
        EXPECT_EQ(out.leg_kind[5], c.first_kind) << c.race_type;
    }

    // Every row before a counting start: no prestart remains, the legs start at row 0.
    in.race_type = "ww/lw";
    // This start is 1 ms after the last row, so it is well within the hour. The source path would
    // mark each row prestart here; the course path drops the prestart instead, so that the log
    // still gets legs 1 and 2.
    in.race_start_ms = in.ts.back() + 1.0;
    const LegKernelOutput out = calculate_legs(in);
    EXPECT_EQ(out.leg[0], 1.0);
    EXPECT_EQ(out.leg.back(), 2.0);
    EXPECT_EQ(out.leg_kind[0], 1.0);
}

TEST(LegKernel, OtherCoursesCutAtHintSignChanges) {
    LegKernelInput in;
    in.race_type = "coastal";
    const std::size_t n = 60;
    in.ts = times(n);
    in.updistabs.resize(n);
    in.upwindleg.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool up = i < 30;
        in.upwindleg[i] = i == 45 ? 0.0 : (up ? 1.0 : -1.0);  // a 0 hint counts as down
        // Both halves are long enough to stand as legs: the first climbs 290 m, the second falls
        // 580 m, each over 29 s. Only the one-row run at row 50 is too short to stand alone, and
        // its own hint is overwritten with -1.
        in.updistabs[i] = up ? 10.0 * static_cast<double>(i) : 290.0 - 20.0 * static_cast<double>(i - 30);
    }
    in.upwindleg[10] = 1.0;  // still the first run
    in.upwindleg[50] = 1.0;  // a one-row blip joins the leg
    const LegKernelOutput out = calculate_legs(in);
    EXPECT_EQ(out.leg[29], 1.0);
    EXPECT_EQ(out.leg[30], 2.0);
    EXPECT_EQ(out.leg[50], 2.0);
    EXPECT_EQ(out.leg.back(), 2.0);
    EXPECT_EQ(out.leg_kind[50], -1.0);
    EXPECT_EQ(out.upwindleg[50], -1.0);
}

TEST(LegKernel, RunKindVotes) {
    const std::vector<double> up = {0, 0, 0};
    struct Case {
        std::vector<double> hints;
        std::vector<double> updistabs;
        double leg;
        double kind;
    } cases[] = {
        {{2, 2, 1}, up, 1, 2},
        {{2, 1, 1}, up, 1, 1},
        {{1, -1}, up, 1, 1},
        {{-1, -1, 1}, up, 1, -1},
        {{2.4, -2, -2}, up, 1, -1},
        {{0, kKernelNaN, 0}, {5, 0, 3}, 2, -1},
        {{0, kKernelNaN, 0}, {5, 0, 6}, 2, 1},
        {{0, 0, 0}, {kKernelNaN, 0, 3}, 2, 1},
        {{2, 2, 2}, up, 0, 0},
        {{2, 2, 2}, up, -3, 0},
    };
    for (const Case& c : cases) {
        // The last index is inclusive, hence size() - 1; a run must hold at least one row or this
        // would wrap around.
        EXPECT_EQ(classify_leg_run(c.hints, c.updistabs, 0, c.hints.size() - 1, c.leg), c.kind)
            << c.hints[0] << "," << c.hints[1] << " leg " << c.leg;
    }
}

TEST(LegKernel, RaceTypesAndCourseFamilies) {
    EXPECT_EQ(normalize_race_type("Fleet Race"), "ww/lw");
    EXPECT_EQ(normalize_race_type("\u3000 FLEET RACE\t"), "ww/lw");
    EXPECT_EQ(normalize_race_type(" \u00C9T\u00C9 Race "), "\u00E9t\u00E9 race");
    EXPECT_EQ(normalize_race_type("None"), "none");

    struct Case {
        const char* text;
        bool windward_leeward;
        bool outer_inner;
        bool reaching_start;
    } cases[] = {
        {"Fleet Race", true, false, false},
        {" Outer-Inner  Loop ", false, false, false},
        {"Outer/Inner_Loop", true, true, false},
        {"  OUTER/INNER   loop ", true, true, false},
        {"outer/inner loops", false, false, false},
        {"WW/LW-Offset", true, false, false},
        {"WW/LW Reaching Start", false, false, true},
        {"ww/lw  reaching start", false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_windward_leeward_course(c.text), c.windward_leeward) << c.text;
        EXPECT_EQ(is_outer_inner_loop_course(c.text), c.outer_inner) << c.text;
        EXPECT_EQ(is_reaching_start_course(c.text), c.reaching_start) << c.text;
    }
    EXPECT_EQ(default_offset_leg_mode(), "auto");
}

TEST(FleetAlignedLegNumbers, Table) {
    struct Case {
        std::vector<double> kinds;
        std::vector<uint64_t> ordinals;
        std::vector<double> numbers;
    } cases[] = {
        {{0, 0, 1, 1, -1, -1, 1, -1}, {1}, {0, 0, 1, 1, 3, 3, 4, 5}},
        {{0, 0, 1, 1, -1, -1, 1, -1}, {}, {0, 0, 1, 1, 2, 2, 3, 4}},
        {{0, 0, 1, 1, -1, -1, 1, -1}, {2, 2}, {0, 0, 1, 1, 2, 2, 3, 5}},
        {{1, 3, -1}, {1}, {1, 2, 3}},
        {{kKernelNaN, 1, kKernelNaN, 1, -1}, {}, {kKernelNaN, 1, kKernelNaN, 1, 2}},
        {{1, -1, 0, 1}, {}, {1, 2, 0, 1}},
        {{0.4, -0.4, 2.5, 2.5}, {}, {0, 0, 1, 1}},
        {{1, 2.5, -1}, {1}, {1, 2, 3}},
        {{}, {1}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_series(build_fleet_aligned_leg_numbers(c.kinds, c.ordinals), c.numbers));
    }
}

TEST(CourseLabels, DisplayLabel) {
    struct Case {
        const char* label;
        std::vector<std::string> kinds;
        std::string expected;
    } cases[] = {
        {"ww/lw", {"gate", "gate"}, "WW/LW \u00B7 Windward gate"},
        {"fleet race", {"single", "offset"}, "WW/LW \u00B7 Mixed windward arrangement"},
        {"coastal", {"offset"}, "coastal \u00B7 Mark with offset"},
        {"ww/lw", {"pending-offset"}, "WW/LW \u00B7 Single mark"},
        {"ww/lw", {}, "ww/lw"},
        {" WW/LW Reaching START ", {"gate"}, " WW/LW Reaching START "},
        {"Outer/Inner-Loop", {"gate"}, "Outer/Inner-Loop"},
        {"outer-inner loop", {"gate"}, "outer-inner loop \u00B7 Windward gate"},
    };
    for (const Case& c : cases) EXPECT_EQ(course_display_label(c.label, c.kinds), c.expected) << c.label;
    EXPECT_EQ(dashes_to_spaces("a-b_c"), "a b c");
}

TEST(CourseLabels, FleetAlignmentSharesTheExtraLegsOfAFleet) {
    auto record = [](std::string fleet, std::vector<double> kinds, bool sail_gp = false) {
        LegSourceRecord r;
        r.fleet_key = std::move(fleet);
        r.leg_kind = std::move(kinds);
        // 99 is a number the alignment would not produce here, so it shows which records were left
        // alone.
        r.leg = std::vector<double>(r.leg_kind.size(), 99.0);
        r.sail_gp = sail_gp;
        return r;
    };
    std::vector<LegSourceRecord> records = {
        record("A", {1, 1, 3, -1, 1, 2, -1}),
        record("A", {1, -1, 1, -1}),
        record("B", {1, 3, -1}, true),
        record("B", {1, -1}),
    };
    align_fleet_leg_numbers(records);
    // The first boat has an extra leg after both its upwind runs, so the second boat skips 2 and
    // 5. The sail_gp record in fleet B keeps its 99s and also lends no extra leg to the boat
    // beside it, which stays at 1, 2.
    EXPECT_TRUE(same_series(records[0].leg, {1, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(same_series(records[1].leg, {1, 3, 4, 6}));
    EXPECT_TRUE(same_series(records[2].leg, {99, 99, 99}));
    EXPECT_TRUE(same_series(records[3].leg, {1, 2}));
}

}  // namespace
}  // namespace tillerwise::core::legs
