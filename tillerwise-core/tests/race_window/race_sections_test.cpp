// Race window sections: cell texts and signs by format, the rows a section gets by its kind and
// the metric keys, and the row values over one span.

#include "../chart_window/graph_fixture.hpp"
#include "race_fixture.hpp"

#include "windows/race_window/race_sections.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace windows;

using namespace model;

namespace {

using testing::kNoValue;

// Runs one table of formats through build_race_row and compares whole columns of texts and signs,
// so one wrong cell shows the full row. Then it calls the duration and metric formatters directly
// for values that the table doesn't reach.
TEST(RaceSections, CellTextsAndSignsByFormat) {
    struct Case {
        const char* format;
        std::vector<std::optional<double>> values;
        // When true, cells after the first show their difference from the first value; when false,
        // each cell shows its own value and has no delta.
        bool compare;
        std::vector<std::string> texts;
        std::vector<std::string> signs;
    };
    // The sign comes from the unrounded number, not from the text. In the first case 60400 - 60000
    // is 400 ms, which prints as "+0:00" but is still positive. In metres, a difference of
    // 0.0000005 is neutral, while a signed value of -0.4 is negative even though it prints "0 m".
    // A missing value has the sign "empty"; infinity also prints "-" but keeps "neutral".
    const std::vector<Case> cases = {
        {"duration", {60000, 3660000, 600, 60400}, true, {"1:00", "+1:00:00", "-0:59", "+0:00"},
         {"neutral", "positive", "negative", "positive"}},
        {"duration", {3725000, 3725000, -2000}, false, {"1:02:05", "1:02:05", "0:00"}, {"neutral", "neutral", "neutral"}},
        {"time_delta", {1000, 13000, 1000, std::nullopt}, true, {"", "+0:12", "0:00", "-"},
         {"neutral", "positive", "neutral", "empty"}},
        {"meters", {100.4, 98.6, 100.4000005, 250}, true, {"100 m", "-2 m", "0 m", "+150 m"},
         {"neutral", "negative", "neutral", "positive"}},
        {"meters", {12.5, 3}, false, {"13 m", "3 m"}, {"neutral", "neutral"}},
        {"signed_meters", {-0.4, 1.4, 0.0000005, -12.6}, false, {"0 m", "+1 m", "0 m", "-13 m"},
         {"negative", "positive", "neutral", "negative"}},
        {"count", {2.4, -3, 2.5}, false, {"2", "0", "3"}, {"neutral", "neutral", "neutral"}},
        {"other", {0.25, std::numeric_limits<double>::infinity()}, false, {"0.25", "-"}, {"neutral", "neutral"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        // One id per value, so ids and values pair up by index. Each case needs at least two
        // values, because cells[1] is read below.
        for (std::size_t i = 0; i < c.values.size(); ++i) ids.push_back("l" + std::to_string(i));
        const RaceWindowRow row = build_race_row("k", "K:", c.format, ids, c.values, c.compare, "", "", nullptr);
        std::vector<std::string> texts, signs;
        for (const RaceWindowCell& cell : row.cells) {
            texts.push_back(cell.display_value);
            signs.push_back(cell.sign);
        }
        EXPECT_EQ(texts, c.texts) << c.format;
        EXPECT_EQ(signs, c.signs) << c.format;
        // The first cell is the baseline in both modes, and it has no delta even when comparing.
        EXPECT_TRUE(row.cells.front().baseline);
        EXPECT_FALSE(row.cells.front().delta);
        // Both optionals are tested before they are dereferenced. Exact equality holds because the
        // expected delta is the same double subtraction, later value minus baseline.
        if (c.compare && c.values[0] && c.values[1]) EXPECT_EQ(*row.cells[1].delta, *c.values[1] - *c.values[0]);
        if (!c.compare) EXPECT_FALSE(row.cells[1].delta);
    }
    // Differences under a millisecond print without a sign, unlike the 400 ms difference in the
    // table, which keeps its plus.
    EXPECT_EQ(format_signed_duration(0.4), "0:00");
    EXPECT_EQ(format_signed_duration(-0.5), "0:00");
    // 7261 s is 2 h, 1 min and 1 s; the sign is written once, in front of the hours.
    EXPECT_EQ(format_signed_duration(-7261000), "-2:01:01");
    // A baseline without a value leaves every delta out.
    const std::vector<std::optional<double>> missing_first = {std::nullopt, 5.0};
    const std::vector<std::string> two = {"a", "b"};
    const RaceWindowRow row = build_race_row("k", "K:", "meters", two, missing_first, true, "", "", nullptr);
    EXPECT_EQ(row.cells[0].sign, "empty");
    EXPECT_EQ(row.cells[0].display_value, "-");
    EXPECT_FALSE(row.cells[1].delta);
    // Comparison is on, but with no baseline to subtract the cell falls back to its own value,
    // without a plus sign.
    EXPECT_EQ(row.cells[1].display_value, "5 m");
    // A metric cell is written by the metric's display kind and digits.
    const RaceMetricRowHeader header{"sog", "Speed", "SOG", "kn", "", 2};
    EXPECT_EQ(race_cell_display_value("metric", 10.2608, std::nullopt, true, &header), "10.26");
    const RaceMetricRowHeader windward{"vmg", "VMG", "VMG", "kn", "windward", 1};
    // For the "windward" kind the minus sign becomes a letter: -3.04 at one digit gives 3.0
    // followed by W.
    EXPECT_EQ(race_cell_display_value("metric", -3.04, std::nullopt, false, &windward), "3.0W");
}

// Sets the metric keys alone and leaves every other setting at its default, so differences between
// the sections built below come from the keys, the leg and the mark.
RaceSectionSettings settings_with(std::vector<std::string> keys) {
    RaceSectionSettings s;
    s.metric_keys = std::move(keys);
    return s;
}

// Joins key and label into one string per row, so a single vector comparison checks which rows
// exist, their order and their labels.
std::vector<std::string> row_keys(const RaceWindowSection& section) {
    std::vector<std::string> out;
    for (const RaceWindowRow& row : section.rows) out.push_back(row.key + "=" + row.label);
    return out;
}

// Keeps the session alive while a test reads logs through the pointers in its race inputs, so hold
// it in a local variable for as long as those are used.
struct OneBoat {
    CoreSession session;
    std::vector<RaceLogInput> inputs;
};

// Each leg plan starts with its number of rows, then the metres east and north per step, then the
// leg kind: 1 upwind, 2 reach, -1 downwind. Maneuver rows are zero-based indexes over the whole
// log, not within a leg.
OneBoat one_boat(const std::vector<testing::RaceLegPlan>& legs, std::vector<std::size_t> maneuvers = {}) {
    testing::RaceBoatPlan plan;
    plan.id = "a";
    plan.team = "Alpha";
    plan.legs = legs;
    plan.maneuver_rows = std::move(maneuvers);
    OneBoat out{testing::restore(testing::race_snapshot({testing::race_log(plan)})), {}};
    return out;
}

// The kind label decides the distance row and whether VMG appears, whatever its letter case: a
// reach has no VMG row although "vmg" is among the keys. On a numbered leg the key "vmc" becomes
// the row toward the next mark, while in the race section it is an ordinary metric row.
TEST(RaceSections, RowsFollowTheKindLabelAndTheMetricKeys) {
    OneBoat boat = one_boat({{4, 0, 5, 1, 10}, {4, 5, 0, 2, 12}, {4, 0, -5, -1, 9}});
    const std::vector<RaceLogInput> inputs = testing::race_log_inputs(boat.session);
    const RaceLogInput* logs[] = {&inputs[0]};
    SessionDiagnostics diagnostics;
    const std::vector<std::string> head = {"start=Start:", "duration=Duration", "distance=Dist:"};
    const std::vector<std::string> tail = {"maneuvers=Maneuvers:", "startAdvantage=Start advantage:"};
    // Puts the rows that vary between the fixed first three and last two, so each expectation
    // lists only what its section adds.
    auto with = [&](std::vector<std::string> middle) {
        std::vector<std::string> all = head;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const RaceSectionSettings both = settings_with({"vmg", "vmc", "sog"});
    const RaceMarkPoint mark{10, 20};
    EXPECT_EQ(row_keys(build_leg_section(boat.session, {"leg:2", "leg", "Leg 2 Reach", 2, "Reach"}, logs, 2, mark, both,
                                         diagnostics)),
              with({"straightLineDistance=Straight-line distance:", "vmcToNextMark=VMC:", "metric:sog=sog name:"}));
    EXPECT_EQ(row_keys(build_leg_section(boat.session, {"leg:1", "leg", "Leg 1 Upwind", 1, "Upwind"}, logs, 1, mark, both,
                                         diagnostics)),
              with({"upwindDistance=Upwind distance:", "vmg=VMG:", "vmcToNextMark=VMC:", "metric:sog=sog name:"}));
    // No mark is passed, yet the VMC row is still listed: on this leg the row depends on the key,
    // not on having a mark.
    EXPECT_EQ(row_keys(build_leg_section(boat.session, {"leg:3", "leg", "Leg 3 Downwind", 3, "downwind"}, logs, 3,
                                         std::nullopt, settings_with({"vmc"}), diagnostics)),
              with({"downwindDistance=Downwind distance:", "vmcToNextMark=VMC:"}));
    EXPECT_EQ(row_keys(build_leg_section(boat.session, {"leg:2", "leg", "Leg 2 Reach", 2, "reach"}, logs, 2, mark,
                                         settings_with({"vmc"}), diagnostics)),
              with({"straightLineDistance=Straight-line distance:", "vmcToNextMark=VMC:"}));
    // The prestart gets the upwind rows, but no VMC row even though the key is set.
    EXPECT_EQ(row_keys(build_leg_section(boat.session, {"leg:0", "leg", "Leg 0 Prestart", 0, "Prestart"}, logs, 0,
                                         std::nullopt, both, diagnostics)),
              with({"upwindDistance=Upwind distance:", "vmg=VMG:", "metric:sog=sog name:"}));
    const RaceWindowSection race = build_race_section(boat.session, logs, both, diagnostics);
    EXPECT_EQ(row_keys(race),
              with({"upwindDistance=Upwind distance:", "vmg=VMG:", "metric:vmc=vmc:", "metric:sog=sog name:"}));
    // Indexes count from the three fixed rows: 3 is the upwind distance, 4 is VMG, 5 is the vmc
    // metric.
    EXPECT_EQ(race.rows[4].metric_key, "vmg");
    EXPECT_EQ(race.rows[4].unit, "kn");
    EXPECT_EQ(race.rows[5].metric_key, "vmc");
    EXPECT_EQ(race.rows[2].unit, "m");
    EXPECT_EQ(race.rows[0].unit, "");
    EXPECT_TRUE(diagnostics.empty());
}

TEST(RaceSections, SpanValues) {
    // 1 s rows: leg 1 north 5 m a step, leg 2 east 6 m a step, leg 3 south 4 m a step.
    OneBoat boat = one_boat({{5, 0, 5, 1, 10}, {4, 6, 0, 2, 12}, {3, 0, -4, -1, 8}}, {1, 3, 7});
    const std::vector<RaceLogInput> inputs = testing::race_log_inputs(boat.session);
    const ResidentLeanLog& log = *inputs[0].log;
    const RaceLegSpan& up = inputs[0].leg_spans.at(1);
    const RaceLegSpan& reach = inputs[0].leg_spans.at(2);
    const RaceLegSpan& down = inputs[0].leg_spans.at(3);
    const RaceLegSpan& race = *inputs[0].race_span;
    // Five rows make four steps of 5 m. The step onto the next leg's first row is outside this
    // span.
    EXPECT_EQ(*sailed_distance_over_span(log, up), 20.0);
    // Over the race the steps between legs count too, each with the size of the leg it enters: 20
    // + 24 + 12 = 56 m.
    EXPECT_EQ(*sailed_distance_over_span(log, race), 4 * 5 + 4 * 6 + 3 * 4.0);
    EXPECT_EQ(*wind_axis_distance_over_span(log, up, 0), 20.0);
    EXPECT_EQ(*wind_axis_distance_over_span(log, down, 0), 8.0);   // "upwindleg" -1: metres down the wind
    EXPECT_EQ(*wind_axis_distance_over_span(log, reach, 0), 0.0);  // no change of "updistabs"
    EXPECT_EQ(*wind_axis_distance_over_span(log, race, 0), 20.0 + 4.0 + 8.0);  // row 8 to 9: |step| ("upwindleg" 0)
    // The offsets 3 and 4 from the reach's first position make a 3-4-5 triangle.
    EXPECT_EQ(*distance_to_point_at_span_start(log, reach, {6 + 3, 20 + 4}), 5.0);  // reach starts at (6, 20)
    // Toward the mark at the reach's end: 18 m in 3 s.
    const std::optional<double> vmc = vmc_to_next_mark_over_span(inputs[0], reach, 2, {24, 20});
    ASSERT_TRUE(vmc);
    // 18 m in 3 s is 6 m/s; the factor turns metres per second into knots, about 11.66.
    EXPECT_NEAR(*vmc, 6.0 * 1.943844492, 1e-9);
    // Against a target of another leg the fragment is measured along the wind: no VMC.
    EXPECT_FALSE(vmc_to_next_mark_over_span(inputs[0], reach, 1, {24, 20}));
    // Flags at rows 1, 3 and 7: 2 and 6 s after the first in the race; the reach (rows 5 to 8) has row 7.
    EXPECT_EQ(*count_maneuvers_over_span(log, race), 1.0);
    // Each span counts afresh: row 7 is dropped in the race because it is 6 s after the counted
    // row 1, but it is the first flag in the reach. Leg counts therefore need not add up to the
    // race count.
    EXPECT_EQ(*count_maneuvers_over_span(log, reach), 1.0);

    // A span of one row: no distance, no VMG (duration 0).
    OneBoat single = one_boat({{1, 0, 5, 1, 10}});
    const std::vector<RaceLogInput> one = testing::race_log_inputs(single.session);
    // The distance is a real zero, not a missing value, unlike the VMG below, whose row stays in
    // the section with an empty cell.
    EXPECT_EQ(*sailed_distance_over_span(*one[0].log, one[0].leg_spans.at(1)), 0.0);
    const RaceLogInput* logs[] = {&one[0]};
    SessionDiagnostics diagnostics;
    const RaceWindowSection section = build_race_section(single.session, logs, settings_with({"vmg"}), diagnostics);
    EXPECT_EQ(section.rows[4].key, "vmg");
    EXPECT_FALSE(section.rows[4].cells[0].value);
    EXPECT_EQ(section.rows[4].cells[0].display_value, "-");
}

// Rows are 1 s apart, so differences between row numbers are seconds. The limit is strict: rows 1
// and 14 are 13 s apart and both count, while rows 1 and 13 are exactly 12 s apart and give one.
TEST(RaceSections, ManeuverFlagsMoreThanTwelveSecondsApart) {
    auto count = [](std::vector<std::size_t> rows) {
        OneBoat boat = one_boat({{40, 0, 1, 1, 5}}, std::move(rows));
        const std::vector<RaceLogInput> inputs = testing::race_log_inputs(boat.session);
        return *count_maneuvers_over_span(*inputs[0].log, *inputs[0].race_span);
    };
    EXPECT_EQ(count({1, 14}), 2.0);
    EXPECT_EQ(count({1, 13}), 1.0);
    EXPECT_EQ(count({0, 13}), 1.0);  // the start row itself is not after the start
    // The gap is measured from the last counted flag, not the last flag seen. Row 13 is dropped at
    // 12 s after row 1, so row 14 is compared with row 1 and counts, although row 13 is only 1 s
    // before it.
    EXPECT_EQ(count({1, 2, 13, 14, 27}), 3.0);  // 1, 14, 27
}

// Names and time zone are trimmed, and the handle and fleet role are passed through from the
// caller. An interpolated finish marks both the name and the short name.
TEST(RaceSections, LogEntryNamesAndTimeZone) {
    testing::RaceBoatPlan plan;
    plan.id = "a";
    plan.team = "  Bravo Team ";
    plan.boat = 12;
    plan.legs = {{2, 0, 1, 1, 1}};
    plan.metadata_members = R"(,"timeZone":" Europe/Amsterdam ")";
    CoreSession session = testing::restore(testing::race_snapshot({testing::race_log(plan)}));
    const ResidentLeanLog& log = session.logs().front();
    const RaceWindowLog entry = race_window_log_entry(log, 7, FleetRole::watch);
    EXPECT_EQ(entry.name, "Bravo Team");
    EXPECT_EQ(entry.team_name, "Bravo Team");
    EXPECT_EQ(entry.short_name, "Bravo");
    EXPECT_EQ(entry.boat_number, 12);
    EXPECT_EQ(entry.time_zone, "Europe/Amsterdam");
    EXPECT_EQ(entry.log_handle, 7u);
    EXPECT_EQ(entry.fleet_role, FleetRole::watch);
    // Works on a copy, so the session's own log keeps its metadata.
    ResidentLeanLog estimated = log;
    // The boundary is optional and must be given a value before its choice can be set.
    estimated.metadata.race_cut_finish_boundary.emplace();
    estimated.metadata.race_cut_finish_boundary->choice = "interpolated";
    estimated.metadata.time_zone = " ";
    const RaceWindowLog marked = race_window_log_entry(estimated, 7, FleetRole::normal);
    EXPECT_EQ(marked.name, "\u2248 Bravo Team [estimated finish]");
    // The sign and the space use up part of the short name's five characters, leaving three
    // letters of the team.
    EXPECT_EQ(marked.short_name, "\u2248 Bra");
    // A time zone of blanks alone counts as missing and falls back to UTC.
    EXPECT_EQ(marked.time_zone, "UTC");
}

}  // namespace
}  // namespace tillerwise::core::session
