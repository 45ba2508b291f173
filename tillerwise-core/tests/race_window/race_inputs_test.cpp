// Race log inputs: leg spans cut from the leg column, the whole-race span, the SailGP race filter,
// the fleet's leg kinds and the next-mark targets.

#include "../chart_window/graph_fixture.hpp"
#include "race_fixture.hpp"

#include "windows/race_window/race_inputs.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace windows;

using namespace model;

namespace {

using testing::ChartColumn;
using testing::kNoValue;

// Times are in milliseconds, 1000 apart from row 0, so four rows give 0, 1000, 2000 and 3000. A
// span's duration then follows its row count.
std::vector<double> seconds(std::size_t rows) {
    std::vector<double> ts(rows);
    for (std::size_t r = 0; r < rows; ++r) ts[r] = 1000.0 * static_cast<double>(r);
    return ts;
}

// Both rows are inclusive: the run {1, 0, 2} covers three rows. The defaulted comparison lets the
// tests compare whole lists of runs.
struct LegRun {
    int32_t leg;
    uint64_t first, last;
    bool operator==(const LegRun&) const = default;
};

// Keeps the iteration order of the spans, so the expected lists must be in order of leg number,
// not of start row. In the case {1, 2, 1, 1, 1} leg 1 comes first although its kept run starts at
// row 2, after leg 2's.
std::vector<LegRun> runs_of(const RaceLegSpans& spans) {
    std::vector<LegRun> out;
    for (const auto& [leg, span] : spans) out.push_back({leg, span.start_row, span.end_row});
    return out;
}

TEST(RaceInputs, LegSpansFollowTheRunsOfTheLegColumn) {
    struct Case {
        const char* name;
        std::vector<double> leg;
        // When given, it needs one time per leg value, since the two lists become columns of the
        // same log.
        std::vector<double> ts;  // empty: one second a row
        std::vector<LegRun> expected;
    };
    // Stands for a row without a value, both in the leg column and in the time column.
    const double n = kNoValue;
    const std::vector<Case> cases = {
        {"gaps close runs", {1, 1, 1, 2, 2, n, n, 3, 3}, {}, {{1, 0, 2}, {2, 3, 4}, {3, 7, 8}}},
        {"values are rounded", {0.6, 1.4, 1.5, 2.49}, {}, {{1, 0, 1}, {2, 2, 3}}},
        {"a leg that comes back keeps the longer run", {1, 2, 1, 1, 1}, {}, {{1, 2, 4}, {2, 1, 1}}},
        {"equal runs keep the earlier one", {1, 1, 2, 1, 1}, {}, {{1, 0, 1}, {2, 2, 2}}},
        {"a run whose last time is earlier is dropped", {1, 1, 2, 2}, {0, 1000, 5000, 4000}, {{1, 0, 1}}},
        {"a run without a time at an end is dropped", {1, 1, 2, 2}, {0, 1000, 2000, n}, {{1, 0, 1}}},
        {"no leg values, no spans", {n, n}, {}, {}},
    };
    // The logs carry no "leg_kind" column, and runs_of leaves the kind out of the comparison. The
    // filter "all" keeps the race number from playing a part.
    for (const Case& c : cases) {
        const std::vector<double> ts = c.ts.empty() ? seconds(c.leg.size()) : c.ts;
        CoreSession session = testing::restore(testing::chart_snapshot({testing::chart_log("a", ts, {{"leg", c.leg}})}));
        const ResidentLeanLog& log = session.logs().front();
        EXPECT_EQ(runs_of(collect_race_leg_spans(log, "leg", "leg_kind", "all")), c.expected) << c.name;
    }
}

// Legs 2 and 3 have a single row here, which is still enough for a span. The kind codes used are
// 0, 1, -1 and 7, and a code without a label leaves the text empty without dropping the span.
TEST(RaceInputs, SpansCarryKindLabelTimesAndDuration) {
    CoreSession session = testing::restore(testing::chart_snapshot({testing::chart_log(
        "a", {500, 1500, 2500, 4000, 4100, 9000},
        {{"leg", {0, 0, 1, 1, 2, 3}}, {"leg_kind", {0, 0, 1, 1, -1, 7}}})}));
    const RaceLegSpans spans = collect_race_leg_spans(session.logs().front(), "leg", "leg_kind", "all");
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans.at(0).kind_label, "Prestart");
    // Leg 1 covers rows 2 and 3, so its times are 2500 and 4000 and its duration is the
    // difference, 1500 ms, whatever the spacing of the rows.
    EXPECT_EQ(spans.at(1), (RaceLegSpan{"Upwind", 1, 2, 3, 2500, 4000, 1500}));
    EXPECT_EQ(spans.at(2).kind_label, "Downwind");
    EXPECT_EQ(spans.at(3).kind_label, "");  // code 7
    EXPECT_EQ(race_leg_kind_label(2.0), "Reach");
    // A fractional code still gets a label: 3.2 counts as 3.
    EXPECT_EQ(race_leg_kind_label(3.2), "Offset");
    EXPECT_EQ(race_leg_kind_label(std::nullopt), "");

    // The race starts at the first leg that is not prestart; with "all" it ends at the last row.
    const auto all = race_span_for_log(session.logs().front(), spans, "all");
    ASSERT_TRUE(all);
    // Leg 0 is prestart, so the race starts with leg 1 at row 2 and lasts 9000 - 2500 = 6500 ms.
    // The race span has a label but no leg number.
    EXPECT_EQ(*all, (RaceLegSpan{"Race", std::nullopt, 2, 5, 2500, 9000, 6500}));
    // Any other filter ends it at the last leg span's end (here every span passes: no SailGP log).
    EXPECT_EQ(race_span_for_log(session.logs().front(), spans, "All")->end_row, 5u);
    // Without leg 3 the last span ends at row 4 while the log still ends at row 5, which makes the
    // two ways of ending the race give different rows.
    RaceLegSpans early = spans;
    early.erase(3);
    EXPECT_EQ(race_span_for_log(session.logs().front(), early, "all")->end_row, 5u);
    EXPECT_EQ(race_span_for_log(session.logs().front(), early, "3")->end_row, 4u);
    // With a numbered filter the end comes from the leg spans, so without spans there is no race.
    // With "all" the log's own rows are enough, and the race then starts at row 0.
    EXPECT_FALSE(race_span_for_log(session.logs().front(), {}, "3"));
    EXPECT_EQ(race_span_for_log(session.logs().front(), {}, "all")->start_row, 0u);
}

TEST(RaceInputs, KeysAndFilterAreNormalised) {
    // Column keys are trimmed and put in lower case, "trk_leg" is mapped to "leg", and an empty
    // kind key falls back to "leg_kind".
    EXPECT_EQ(race_leg_key(" SailGP_Leg "), "sailgp_leg");
    EXPECT_EQ(race_leg_key("trk_leg"), "leg");
    EXPECT_EQ(race_leg_kind_key("SAILGP_LEG_KIND"), "sailgp_leg_kind");
    EXPECT_EQ(race_leg_kind_key(""), "leg_kind");
    // A blank filter becomes "all". Unlike the column keys, the filter keeps its case, so "All"
    // stays a different filter from "all".
    EXPECT_EQ(normalize_race_filter("  "), "all");
    EXPECT_EQ(normalize_race_filter(" All "), "All");
}

// The race columns are read in turn until one gives a usable number for the span. In the -188 case
// the first span falls through to "race" and finds 3, but the second stops at 2 in "sailgp_race"
// and is dropped, although "race" says 3 there too. A value of 103 is reduced to 3 before the
// comparison, so the filter "103" finds nothing.
TEST(RaceInputs, SailGpRaceFilterReadsTheRaceNumberColumns) {
    struct Case {
        const char* name;
        std::vector<ChartColumn> race;
        std::string filter;
        // The log has two legs of two rows, so 2 means that nothing was filtered out.
        std::size_t spans;
    };
    const double n = kNoValue;
    const std::vector<Case> cases = {
        {"all keeps every span", {{"sailgp_race", {3, 3, 4, 4}}}, "all", 2},
        {"the number matches", {{"sailgp_race", {3, 3, 4, 4}}}, "3", 1},
        {"103 is race 3", {{"race", {103, 103, 5, 5}}}, "3", 1},
        {"103 is not 103", {{"race", {103, 103, 5, 5}}}, "103", 0},
        {"88 passes on to the next column", {{"sailgp_race", {88, 88, 88, 88}}, {"trk_race_num", {3, 3, 3, 3}}}, "3", 2},
        {"-188 is 88 too", {{"sailgp_race", {-188, -188, 2, 2}}, {"race", {3, 3, 3, 3}}}, "3", 1},
        {"only 88 or nothing drops the span", {{"sailgp_race", {88, 88, n, n}}}, "3", 0},
        {"All is not all", {{"sailgp_race", {3, 3, 4, 4}}}, "All", 0},
    };
    for (const Case& c : cases) {
        // Legs 1 and 2 take two rows each, matching the halves of the race columns, so one span
        // can pass while the other fails.
        std::vector<ChartColumn> columns = c.race;
        columns.push_back({"leg", {1, 1, 2, 2}});
        CoreSession session = testing::restore(testing::chart_snapshot(
            {testing::chart_log("a", seconds(4), columns, R"(,"isSailGpCsv":true)")}));
        // Without this flag the filter would not apply and each case would give 2 spans, so the
        // counts below would say nothing about the race number.
        ASSERT_TRUE(session.logs().front().metadata.is_sail_gp_csv);
        EXPECT_EQ(collect_race_leg_spans(session.logs().front(), "leg", "leg_kind", c.filter).size(), c.spans) << c.name;
    }
    // Logs that are not SailGP CSV logs are never filtered.
    CoreSession plain = testing::restore(testing::chart_snapshot(
        {testing::chart_log("a", seconds(4), {{"leg", {1, 1, 2, 2}}, {"sailgp_race", {9, 9, 9, 9}}})}));
    // Race 9 does not match the filter "3", yet both spans stay.
    EXPECT_EQ(collect_race_leg_spans(plain.logs().front(), "leg", "leg_kind", "3").size(), 2u);
}

TEST(RaceInputs, FleetLegKindsAreChosenByMajorityThenPriority) {
    // Builds one log per kind code, each with two rows of leg 3, so each boat has one vote on that
    // leg's kind.
    auto fleet_kind = [](std::vector<double> kinds) {
        std::vector<testing::LeanLogSnapshot> logs;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            logs.push_back(testing::chart_log("b" + std::to_string(i), seconds(2), {{"leg", {3, 3}}, {"leg_kind", {kinds[i], kinds[i]}}}));
        }
        CoreSession session = testing::restore(testing::chart_snapshot(std::move(logs)));
        const std::vector<RaceLogInput> inputs = testing::race_log_inputs(session);
        const RaceFleetLegs legs = collect_fleet_legs(inputs);
        return legs.leg_kinds.contains(3) ? legs.leg_kinds.at(3) : std::string("(none)");
    };
    // Two votes against one decide for Upwind. The next two cases are ties, where Reach and
    // Downwind each go before Offset. With {3, 3, 1} the majority wins again, and a code without a
    // label gives no vote.
    EXPECT_EQ(fleet_kind({1, 1, 2}), "Upwind");
    EXPECT_EQ(fleet_kind({2, 3}), "Reach");
    EXPECT_EQ(fleet_kind({3, -1}), "Downwind");
    EXPECT_EQ(fleet_kind({3, 3, 1}), "Offset");
    EXPECT_EQ(fleet_kind({9, 9}), "(none)");

    CoreSession session = testing::restore(testing::chart_snapshot(
        {testing::chart_log("a", seconds(4), {{"leg", {2, 2, 5, 5}}, {"leg_kind", {1, 1, 1, 1}}}),
         testing::chart_log("b", seconds(2), {{"leg", {1, 1}}, {"leg_kind", {9, 9}}})}));
    std::vector<RaceLogInput> inputs = testing::race_log_inputs(session);
    RaceFleetLegs legs = collect_fleet_legs(inputs);
    // The numbers are the sorted union over the fleet: boat a brings 2 and 5, boat b brings 1. Leg
    // 1 is listed even though its code 9 gives it no kind.
    EXPECT_EQ(legs.leg_numbers, (std::vector<int32_t>{1, 2, 5}));
    EXPECT_EQ(legs.first_leg, 1);
    EXPECT_FALSE(legs.has_prestart);
    EXPECT_FALSE(legs.leg_kinds.contains(1));
    EXPECT_TRUE(collect_fleet_legs(std::span<const RaceLogInput>()).leg_numbers.empty());
}

TEST(RaceInputs, NextMarkTargetIsWhereTheFirstBoatLeftTheLeg) {
    // Boat a leaves leg 1 at row 1 (x 2, y -1) into row 2 at 2000 ms, then skips leg 3; boat b,
    // later in the list, leaves it at row 2 (x 4, y -2) into row 3 at 300 ms and ends in leg 2.
    CoreSession session = testing::restore(testing::chart_snapshot(
        {testing::chart_log("a", {0, 1000, 2000, 3000, 4000}, {{"leg", {1, 1, 2, 2, 4}}, {"leg_kind", {1, 1, 2, 2, 1}}}),
         testing::chart_log("b", {0, 100, 200, 300}, {{"leg", {1, 1, 1, 2}}, {"leg_kind", {1, 1, 1, -1}}})}));
    std::vector<RaceLogInput> inputs = testing::race_log_inputs(session);
    const NextMarkTargets targets = collect_next_mark_targets(inputs);
    ASSERT_EQ(targets.size(), 1u);
    // Boat b's 300 ms beats boat a's 2000 ms, although a comes first in the list and leaves at a
    // lower row. Leg 2 gets no target, because a goes from it to leg 4 and b never leaves it.
    EXPECT_EQ(targets.at(1), (RaceMarkPoint{4, -2}));
    // A prestart row (kind 0) at the end of the leg gives no sample.
    CoreSession prestart = testing::restore(testing::chart_snapshot(
        {testing::chart_log("a", seconds(3), {{"leg", {0, 0, 1}}, {"leg_kind", {0, 0, 1}}})}));
    std::vector<RaceLogInput> one = testing::race_log_inputs(prestart);
    // The step from leg 0 to leg 1 is to the next number, so it is the prestart kind that keeps
    // the sample out.
    EXPECT_TRUE(collect_next_mark_targets(one).empty());
}

TEST(RaceInputs, LogRequestsAreTrimmedDeduplicatedAndChecked) {
    CoreSession session = testing::restore(testing::chart_snapshot(
        {testing::chart_log("a", seconds(2), {}), testing::chart_log("b", seconds(2), {})}));
    SessionDiagnostics out;
    // The second request for "a" is a duplicate once " a " is trimmed, so the first one's keys "x"
    // and "y" stay. The blank id is dropped without a diagnostic.
    const auto kept = normalize_race_log_requests(
        session, {{" a ", "x", "y"}, {"a", "leg", "leg_kind"}, {"  ", "leg", "leg_kind"}, {"zz", "leg", "leg_kind"}, {"b", "", ""}},
        out);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], (RaceWindowLogRequest{"a", "x", "y"}));
    // An id that is not open stays in the list and is reported through the diagnostics, so a
    // caller has to look at both.
    EXPECT_EQ(kept[1].log_id, "zz");
    EXPECT_EQ(kept[2].log_id, "b");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, "race_window_log_id");
    EXPECT_EQ(out[0].message, "Race log zz is not open in this Core session");
}

}  // namespace
}  // namespace tillerwise::core::session
