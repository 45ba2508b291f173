// The filter stage step by step, mark roundings and their windows, and the selection stage
// with its runs and the common polar filter, on small synthetic logs.

#include "selection/evaluation.hpp"
#include "selection/filter_state.hpp"
#include "selection/roundings.hpp"
#include "selection/selection_stage.hpp"
#include "selection_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::selection {

using namespace model;
namespace {

using testing::default_request;
using testing::kNone;
using testing::kT0;
using testing::parse_value;
using testing::session_of;
using testing::TestLog;

// The entries point into the request's log list and into the session, so both must outlive them
// and the list must not be resized meanwhile. Changing options or labels of the request afterwards
// is fine, as the rounding tests do. A log id unknown to the session is not handled here.
SelectionLogEntries entries_of(const model::CoreSession& s, const model::SelectionRequest& r) {
    SelectionLogEntries out;
    for (const model::SelectionRequestLog& l : r.logs) {
        const uint64_t h = *s.handle_for_log_id(l.log_id);
        out.push_back({&l, s.log(h), &s.shared_day_legs(), h});
    }
    return out;
}

// Runs the filter stage alone, with no time range or runs, and turns handles into log ids so that
// the expectations can name logs. A log without selected rows is missing from the map, so reading
// it with [] gives an empty list, while at() throws.
std::map<std::string, Intervals> evaluate(const model::CoreSession& s, const model::SelectionRequest& r) {
    const auto state = parse_selection_filter_state(r.filters.advanced);
    const auto result = evaluate_selection_intervals(s, r, state, entries_of(s, r));
    std::map<std::string, Intervals> out;
    for (const auto& [h, list] : result.intervals_by_log_handle) out[s.log(h)->log_id] = list;
    return out;
}

// Each column serves one or more filter steps, and the missing values are deliberate. Row 9 has no
// leg and rows 0, 1, 8 and 9 have no leg kind, which separates "no value" from "zero" in the cases
// below.
TestLog step_log() {
    return {.id = "a",
            .rows = 10,
            .values = {{"leg", {0, 0, 1, 1, 1, 2, 2, 2, 0, kNone}},
                       {"race", {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
                       {"starboard", {1, 1, 1, 0, 0, 0, 1, 1, 1, 1}},
                       {"leg_kind", {kNone, kNone, 1, 1, 1, -1, -1, -1, kNone, kNone}},
                       {"sog", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
                       {"vmg", {-6, -5, -4, 0, 4, 5, 6, kNone, 1, 1}},
                       {"sailgpmode", {1, 1, 2, 2, 3, 3, kNone, kNone, kNone, kNone}},
                       {"trk_boat_race_status_unk", {2, 2, 2, 1, 1, kNone, kNone, kNone, kNone, kNone}}}};
}

// Each case applies its change to a fresh default request, so the steps are tested one at a time
// and not on top of each other. The second log has no rows and must not appear in any result.
TEST(SelectionFilterStage, EachStepNarrowsTheRows) {
    const auto s = session_of({step_log(), {.id = "empty", .rows = 0}});
    struct Case {
        std::string name;
        std::function<void(model::SelectionRequest&)> set;
        Intervals expected;
    };
    // The inner lambda copies the text, because it is called long after the parameter of the outer
    // one is gone.
    auto advanced = [](std::string text) { return [text](model::SelectionRequest& r) { r.filters.advanced = parse_value(text); }; };
    // The window covers 2000 to 3000 ms with both ends included, and rows are one second apart, so
    // it means rows 2 and 3. "only" gives {2, 4}, and "remove" gives the rest, {0, 2} and {4, 10}.
    const std::string tack_window = R"({"type":"tack","maneuverStartTs":1700000002000,"maneuverEndTs":1700000003000})";
    // Some expectations are easy to misread. "Race legs only" drops leg 0 but keeps row 9, whose
    // leg is missing. Race "2.0" finds nothing although race 2 exists, since the choice is matched
    // as text. A missing leg kind does not drop a row from "upwind" or "downwind". The "vmg" limit
    // of 5 works on the size of the value, so -6 and -5 pass, while -4 and the missing value do
    // not.
    const std::vector<Case> cases = {
        {"defaults", [](model::SelectionRequest&) {}, {{0, 10}}},
        {"race legs only", [](model::SelectionRequest& r) { r.filters.race_legs_only = true; }, {{2, 8}, {9, 10}}},
        {"race", [](model::SelectionRequest& r) { r.filters.selected_race = "2"; }, {{4, 10}}},
        {"race text", [](model::SelectionRequest& r) { r.filters.selected_race = "2.0"; }, {}},
        {"leg", [](model::SelectionRequest& r) { r.filters.selected_leg = "1"; }, {{2, 5}}},
        {"day leg while disabled", [](model::SelectionRequest& r) { r.filters.selected_leg = "day:x"; }, {}},
        {"upwind", advanced(R"({"legs":"upwind"})"), {{0, 5}}},
        {"downwind", advanced(R"({"legs":"Downwind"})"), {{5, 10}}},
        {"port", advanced(R"({"tacks":"port"})"), {{3, 6}}},
        {"maneuvers only",
         [&](model::SelectionRequest& r) {
             r.filters.advanced = parse_value(R"({"maneuvers":"only"})");
             r.logs[0].maneuver_windows = {parse_value(tack_window)};
         },
         {{2, 4}}},
        {"maneuvers removed",
         [&](model::SelectionRequest& r) {
             r.filters.advanced = parse_value(R"({"maneuvers":"remove"})");
             r.logs[0].maneuver_windows = {parse_value(tack_window)};
         },
         {{0, 2}, {4, 10}}},
        {"log moment",
         [](model::SelectionRequest& r) {
             r.filters.advanced = parse_value(R"({"logMoments":["moment:gun"]})");
             // The type differs from the requested moment in letter case only and still matches.
             // Times 7000 to 8000 ms cover rows 7 and 8.
             r.logs[0].maneuver_windows = {
                 parse_value(R"({"type":"Moment:Gun","maneuverStartTs":1700000007000,"maneuverEndTs":1700000008000})")};
         },
         {{7, 9}}},
        {"sailgp transition without windows", advanced(R"({"sailGpTransitions":["h1f"]})"), {}},
        {"h1 mode", advanced(R"({"sailGpMode":"h1"})"), {{2, 4}}},
        {"foiling mode", advanced(R"({"sailGpMode":"foiling"})"), {{4, 6}}},
        {"in race only", advanced(R"({"sailGpInRaceOnly":true})"), {{0, 3}}},
        {"absolute vmg", advanced(R"({"valueFilters":[{"key":"vmg","mode":"above","min":5}]})"), {{0, 2}, {5, 7}}},
        {"between and below",
         advanced(R"({"valueFilters":[{"key":"SOG","mode":"between","min":7,"max":12},{"key":"leg","mode":"below","max":1}]})"),
         {{2, 5}}},
        {"unknown column", advanced(R"({"valueFilters":[{"key":"nope","min":0}]})"), {}},
        {"polar speed",
         [](model::SelectionRequest& r) {
             r.filters.polar.state_key = "on";
             // The threshold itself passes: "sog" is 12 at row 7, which is where the expected rows
             // start.
             r.filters.polar.speed_filter = parse_value(R"({"filters":[{"type":"sog","thresholdKn":12}]})");
         },
         {{7, 10}}},
    };
    for (const Case& c : cases) {
        model::SelectionRequest r = default_request(s);
        c.set(r);
        auto result = evaluate(s, r);
        EXPECT_FALSE(result.contains("empty")) << c.name;
        // An empty expectation means that the log is absent from the map, not present with an
        // empty list.
        if (c.expected.empty()) {
            EXPECT_FALSE(result.contains("a")) << c.name;
        } else {
            EXPECT_EQ(result["a"], c.expected) << c.name;
        }
    }
}

TEST(SelectionFilterStage, SharedDayLegs) {
    auto s = session_of({step_log()});
    auto& day = s.shared_day_legs_mut();
    day.enabled = true;
    // Only the pieces of "day:e1" that belong to "a" count, and the piece from 6 to 6 is empty and
    // vanishes, which leaves {1, 3} and {7, 9}.
    day.episodes = {{"day:e1", {{"a", 1, 3}, {"b", 0, 9}, {"a", 6, 6}, {"a", 7, 9}}}, {"day:e2", {{"a", 0, 10}}}};
    // While shared day legs are enabled they decide the leg type in place of the "leg_kind"
    // column: upwind gives {0, 4} here, where the column would give {0, 5}. Letter case is ignored
    // and the empty leg at 8 adds nothing.
    day.legs_by_log["a"] = {{"Upwind", 0, 4}, {"downwind", 4, 8}, {"upwind", 8, 8}};
    model::SelectionRequest r = default_request(s);
    r.filters.selected_leg = "day:e1";
    EXPECT_EQ(evaluate(s, r)["a"], (Intervals{{1, 3}, {7, 9}}));
    // Leg "1" exists in the log's own column, but a plain leg number selects nothing while shared
    // day legs are enabled.
    r.filters.selected_leg = "1";
    EXPECT_TRUE(evaluate(s, r).empty());
    r.filters.selected_leg = "all";
    r.filters.advanced = parse_value(R"({"legs":"upwind"})");
    EXPECT_EQ(evaluate(s, r)["a"], (Intervals{{0, 4}}));
    // With the feature off, a "day:" choice is not ignored: it selects nothing, even though the
    // episodes are still stored.
    day.enabled = false;
    r.filters.selected_leg = "day:e1";
    EXPECT_TRUE(evaluate(s, r).empty());
}

// No windows come with the request, so maneuvers are read from the columns, with one row per
// second. An event is kept if it is far enough from the last kept one, not from a rejected one:
// row 16 is 6 s after row 10 and passes a gap of 5, although row 14 lies between.
TEST(SelectionFilterStage, ManeuverEventsFromTheLog) {
    std::vector<double> wind_cross(40, 0), maneuver(40, kNone), tack_change(40, 0);
    wind_cross[10] = 1;
    maneuver[14] = 1;  // 4 s after the first: too close
    tack_change[16] = 1;
    maneuver[16] = 0;  // the first column that is not 1 falls through to the next
    const auto s = session_of(
        {{.id = "a", .rows = 40, .values = {{"wind_cross", wind_cross}, {"maneuver", maneuver}, {"tack_change", tack_change}}}});
    model::SelectionRequest r = default_request(s);
    r.filters.advanced = parse_value(R"({"maneuvers":"only"})");
    // The values are seconds before, seconds after and the smallest gap. The larger of the tack
    // and gybe values applies: 1 before, 2 after and a gap of 5, so the event at row 10 covers
    // rows 9 to 12.
    r.filters.maneuver.tack = {1, 1, 5};
    r.filters.maneuver.gybe = {0, 2, 1};
    EXPECT_EQ(evaluate(s, r)["a"], (Intervals{{9, 13}, {15, 19}}));
    // A gap of 7 is more than the 6 s between rows 10 and 16, so the second event goes as well.
    r.filters.maneuver.tack = {1, 1, 7};
    EXPECT_EQ(evaluate(s, r)["a"], (Intervals{{9, 13}}));
}

// Legs 1 upwind (rows 0-9), 2 downwind (10-19), 3 a reach by its label (20-21), 4 upwind
// (22-29); the boat climbs to 100 m at row 10, goes down to 0 at row 20 and climbs again.
TestLog rounding_log(std::string id, float y_offset = 0, double race = 3) {
    // The offset shifts the whole track so that two boats round at different heights, and the race
    // number keeps roundings of different races apart. All x values are 0, so only y matters for
    // distances.
    TestLog t{.id = std::move(id), .rows = 30};
    std::vector<double> leg(30), kind(30), races(30, race);
    for (std::size_t r = 0; r < 30; ++r) {
        leg[r] = r < 10 ? 1 : r < 20 ? 2 : r < 22 ? 3 : 4;
        // Rows 20 and 21 get no kind on purpose: leg 3 can then be recognised as a reach only
        // through the labels in the request.
        kind[r] = r < 10 ? 1 : r < 20 ? -1 : r < 22 ? kNone : 1;
        // The order of the branches also keeps the unsigned subtractions from wrapping: 20 - r
        // runs only up to row 20, and r - 20 only after it.
        const float y = r <= 10 ? 10.f * r : r <= 20 ? 10.f * (20 - r) : 10.f * (r - 20);
        t.y.push_back(y + y_offset);
        t.x.push_back(0.f);
    }
    t.values = {{"leg", leg}, {"leg_kind", kind}, {"race", races}};
    return t;
}

model::SelectionRequest rounding_request(const model::CoreSession& s, std::string advanced) {
    model::SelectionRequest r = default_request(s);
    // Leg 3 is labelled twice in different letter case, and has to count as one reach all the
    // same.
    r.leg_type_labels = {{"3", "REACH"}, {"3", "Reach"}};
    r.filters.advanced = parse_value(advanced);
    return r;
}

// A rounding key joins race, previous leg, next leg and side. The reach is not a leg of its own in
// the key: it becomes the offset leg between 2 and 4, so the leeward change is at row 20 while the
// next leg begins at row 22.
TEST(SelectionRoundings, EventsAndExactReference) {
    const auto s = session_of({rounding_log("a"), rounding_log("b", 0, 112)});
    model::SelectionRequest r = rounding_request(s, R"({"roundings":"only"})");
    const auto state = parse_selection_filter_state(r.filters.advanced);
    const auto entries = entries_of(s, r);
    const auto events = find_rounding_events(r, state, entries);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].key, "3|1>2|windward");
    EXPECT_EQ(events[0].change_row, 10u);
    EXPECT_EQ(events[0].next_leg_row, 10u);
    EXPECT_EQ(events[1].key, "3|2>4|leeward");
    EXPECT_EQ(events[1].offset_legs, (std::vector<double>{3}));
    EXPECT_EQ(events[1].change_row, 20u);
    EXPECT_EQ(events[1].next_leg_row, 22u);
    EXPECT_EQ(events[3].key, "112|2>4|leeward");  // "race" is read as it is
    // The reference names offset leg 3, race 3.0 and kind " Leeward".
    r.options.exact_rounding_event = model::SelectionRoundingEventRef{"3.0", 3, 3, " Leeward"};
    const auto exact = find_rounding_events(r, state, entries);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].key, "3|2>4|leeward");
    // "all" matches both races: two keys select nothing.
    r.options.exact_rounding_event = model::SelectionRoundingEventRef{"all", 2, 4, "leeward"};
    EXPECT_TRUE(find_rounding_events(r, state, entries).empty());
    // Without the label, leg 3 has no kind and there is no leeward rounding.
    r.options.exact_rounding_event.reset();
    r.leg_type_labels.clear();
    // The two events left are the windward roundings, one for each race.
    EXPECT_EQ(find_rounding_events(r, state, entries).size(), 2u);
}

// By distance, the window holds heights from 20 m below the mark to 30 m above it: 80 to 130 at
// the top gives rows 8 to 12, and -20 to 30 at the bottom gives rows 17 to 23. By time, it runs
// from 2 s before the leg change to 2 s after the next leg begins, so the leeward one covers rows
// 18 to 24.
TEST(SelectionRoundings, WindowsByMode) {
    // "p" has no legs and so no roundings.
    const auto s = session_of({rounding_log("a"), rounding_log("b", 10), {.id = "p", .rows = 5}});
    struct Case {
        std::string advanced;
        Intervals a;
        Intervals b;
    };
    // Overall mode enters at 80 m on the way up and leaves at 70 m on the way down, both included.
    // Boat "a" is there from row 8 to row 13; "b" sails 10 m higher, so it is inside from row 7 to
    // row 14.
    const std::string common = R"("roundBeforeM":20,"roundAfterM":30,"roundTimeSec":2)";
    const std::vector<Case> cases = {
        {R"({"roundings":"only",)" + common + "}", {{8, 13}, {17, 24}}, {{8, 13}, {17, 24}}},
        {R"({"roundings":"only","roundingMode":"time",)" + common + "}", {{8, 13}, {18, 25}}, {{8, 13}, {18, 25}}},
        // One position per rounding (the lower median, 100 m): each boat's window around it.
        {R"({"roundings":"only","roundingMode":"overall","roundingSide":"windward",)" + common + "}", {{8, 14}},
         {{7, 15}}},
        // Cut out, with a window at the start of every log.
        {R"({"roundings":"remove",)" + common + "}", {{4, 8}, {13, 17}, {24, 30}}, {{4, 8}, {13, 17}, {24, 30}}},
    };
    for (const Case& c : cases) {
        const auto result = evaluate(s, rounding_request(s, c.advanced));
        EXPECT_EQ(result.at("a"), c.a) << c.advanced;
        EXPECT_EQ(result.at("b"), c.b) << c.advanced;
        // Removing roundings leaves all five rows of "p", while "only" drops that log, because it
        // has no rounding to keep.
        if (c.advanced.find("remove") != std::string::npos) {
            EXPECT_EQ(result.at("p"), (Intervals{{0, 5}}));
        } else {
            EXPECT_FALSE(result.contains("p"));
        }
    }
    model::SelectionRequest r = rounding_request(s, R"({"roundings":"only","roundingMode":"overall",)" + common + "}");
    const auto state = parse_selection_filter_state(r.filters.advanced);
    const auto result = evaluate_selection_intervals(s, r, state, entries_of(s, r));
    ASSERT_EQ(result.overall_rounding_cut_positions.size(), 2u);
    // From the shared height of 100 come the entry cut at 80, the exit cut at 70 and the band from
    // 80 to 130.
    const model::SelectionRoundingCutPosition expected{100, 80, 70, "windward", "3|1>2|windward", 80, 130, 0, 1, "projected"};
    EXPECT_EQ(result.overall_rounding_cut_positions[0], expected);
    EXPECT_EQ(result.overall_rounding_cut_positions[1].transition_key, "3|2>4|leeward");
    // The boats turn at 0 and 10 m at the bottom, and the lower median of the two is 0.
    EXPECT_EQ(result.overall_rounding_cut_positions[1].y, 0);
}

TEST(SelectionRoundings, GateDetectionGivesTheCandidate) {
    portable_state::CoreStateSnapshot snap;
    snap.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto log = testing::snapshot_log(rounding_log("a"));
    // The first entry is a bare number and has to be passed over. In the last one, leg 1.4 still
    // matches leg 1, race "3.0" matches race 3, and the assignment for "a" is found behind that
    // for "b". Its apexIdx of 30 lies one past the last row, while its apexTs falls on row 10.
    log.auxiliary_state.annotations.push_back({"gateDetection", parse_value(R"({"events":[
        3,
        {"prevLegKind":"UPWIND","nextLegKind":"downwind","prevLegNo":1.4,"nextLegNo":3,"raceKey":"3",
         "assignments":[{"logId":"a"}],"portMark":{"x":0,"y":140}},
        {"prevLegKind":"UPWIND","nextLegKind":"downwind","prevLegNo":1.4,"nextLegNo":2,"raceKey":"3.0",
         "assignments":[{"logId":"b"},{"logId":"a","apexIdx":30,"apexTs":1700000010000}],
         "portMark":{"x":0,"y":120},"starboardMark":{"x":5,"y":125}}]})")});
    snap.logs.push_back(std::move(log));
    const auto s = core::testing::restore(std::move(snap));
    model::SelectionRequest r = rounding_request(s, R"({"roundings":"only","roundingMode":"overall"})");
    const auto state = parse_selection_filter_state(r.filters.advanced);
    const auto entries = entries_of(s, r);
    const auto events = find_rounding_events(r, state, entries);
    // The first gate event has other legs; the second serves it with its windward mark.
    const auto windward = gate_rounding_candidate(events[0], entries, r);
    ASSERT_TRUE(windward.has_value());
    // 120 is the height of the port mark; the boat itself only reaches 100 at row 10, so the value
    // shows that the gate event was used.
    EXPECT_EQ(windward->up, 120);
    EXPECT_EQ(windward->ts, kT0 + 10000);
    // The leeward rounding finds no gate event and falls back to the boat's position.
    const auto leeward = gate_rounding_candidate(events[1], entries, r);
    ASSERT_TRUE(leeward.has_value());
    EXPECT_EQ(leeward->up, 0);
}

TEST(SelectionStage, TimeRangeAndRuns) {
    // The sequence jumps from 11 to 13 between rows 1 and 2, so the full log splits into {0, 2, 2}
    // and {2, 6, 4}, each being start, exclusive end and row count.
    auto s = session_of({{.id = "a", .rows = 6, .seq = {10, 11, 13, 14, 15, 16}},
                         {.id = "b", .rows = 4, .ts = {kNone, kNone, kNone, kNone}}});
    model::SelectionRequest r = default_request(s);
    const SelectionFilterState state;
    const uint64_t a = *s.handle_for_log_id("a");
    const uint64_t b = *s.handle_for_log_id("b");
    // The filter rows are handed in directly, so whatever is missing afterwards was dropped by the
    // selection stage.
    std::map<uint64_t, Intervals> filter = {{a, {{0, 6}}}, {b, {{0, 4}}}};
    using Runs = SelectionRuns;
    auto runs = select_rows(r, state, entries_of(s, r), filter);
    EXPECT_EQ(runs.at(a), (Runs{{0, 2, 2}, {2, 6, 4}}));
    EXPECT_FALSE(runs.contains(b));  // no finite ts
    r.time_range.from_ts_ms = kT0 + 1000;
    // Both ends are included: 1000 to 3000 ms keeps rows 1 to 3, still split at the sequence jump.
    r.time_range.to_ts_ms = kT0 + 3000;
    EXPECT_EQ(select_rows(r, state, entries_of(s, r), filter).at(a), (Runs{{1, 2, 1}, {2, 4, 2}}));
    // An exact overall rounding skips the time range.
    r.options.exact_rounding_event = model::SelectionRoundingEventRef{"all", 1, 2, "windward"};
    const auto exact_state = parse_selection_filter_state(parse_value(R"({"roundings":"only","roundingMode":"overall"})"));
    runs = select_rows(r, exact_state, entries_of(s, r), filter);
    EXPECT_EQ(runs.at(b), (Runs{{0, 4, 4}}));
    // Without a sequence column every row is a run of its own.
    model::ResidentLeanLog* log = s.log_mut(a);
    std::erase_if(log->columns, [](const model::ResidentMetricColumn& c) { return c.key == "seq"; });
    // The index has to be rebuilt after a column is erased, or lookups by key would still follow
    // the old layout.
    log->rebuild_metric_index();
    EXPECT_EQ(selection_interval_runs(*log, {{1, 4}}), (Runs{{1, 2, 1}, {2, 3, 1}, {3, 4, 1}}));
}

// Rows: C, A, A, B, A, B, A with A = (40 deg, 6 kn) four times, B = (44 deg, 6 kn) twice and
// C = (90 deg, 3 kn) once, all on starboard; log "c" holds C samples only.
TEST(SelectionStage, CommonPolarModesAndGrouping) {
    const std::vector<double> angle = {90, 40, 40, 44, 40, 44, 40};
    const std::vector<double> sog = {3, 6, 6, 6, 6, 6, 6};
    std::vector<double> cog;
    for (double a : angle) cog.push_back(-a);  // wind 0: angle = wind - cog
    const auto s = session_of({{.id = "a", .rows = 7, .values = {{"cog", cog}, {"sog", sog}, {"starboard", std::vector<double>(7, 1)}}},
                               {.id = "c", .rows = 3, .values = {{"cog", {-90, -90, -90}}, {"sog", {3, 3, 3}}, {"starboard", {1, 1, 0.4}}}}});
    model::SelectionRequest r = default_request(s);
    r.logs[1].boat_key = " boat c ";
    const uint64_t a = *s.handle_for_log_id("a");
    const uint64_t c = *s.handle_for_log_id("c");
    const std::map<uint64_t, Intervals> filter = {{a, {{0, 7}}}, {c, {{0, 3}}}};
    struct Case {
        std::string mode;
        double slider;
        std::vector<uint64_t> kept_a;
    };
    // At 25 only the cluster radius reaches from A to B, 4 degrees away, and adds rows 3 and 5.
    // The rows of "a" are the same under both groupings.
    const std::vector<Case> cases = {
        {"cluster_radius", 0, {1, 2, 4, 6}},          {"cluster_radius", 25, {1, 2, 3, 4, 5, 6}},
        {"cluster_radius", 100, {0, 1, 2, 3, 4, 5, 6}}, {"density_threshold", 0, {1, 2, 4, 6}},
        {"density_threshold", 25, {1, 2, 4, 6}},      {"density_threshold", 100, {0, 1, 2, 3, 4, 5, 6}},
        {"top_percentage", 0, {1, 2, 4, 6}},          {"top_percentage", 25, {1, 2, 4, 6}},
        {"top_percentage", 100, {0, 1, 2, 3, 4, 5, 6}},
    };
    // Runs are spread out into single rows so that the comparison does not depend on where a run
    // is split.
    auto rows_of = [](const SelectionRuns& runs) {
        std::vector<uint64_t> rows;
        for (const auto& run : runs) {
            for (uint64_t i = run.start_index; i < run.end_index_exclusive; ++i) rows.push_back(i);
        }
        return rows;
    };
    for (const Case& k : cases) {
        for (const char* grouping : {"global", "boat"}) {
            const std::string advanced = R"({"commonPolar":{"enabled":true,"mode":")" + k.mode + R"(","grouping":")" +
                                         grouping + R"(","sliderPct":)" + std::to_string(k.slider) + "}}";
            const auto runs = select_rows(r, parse_selection_filter_state(parse_value(advanced)), entries_of(s, r), filter);
            // Stops the test here when "a" was dropped entirely, since at() on the next line would
            // throw.
            ASSERT_TRUE(runs.contains(a)) << advanced;
            EXPECT_EQ(rows_of(runs.at(a)), k.kept_a) << advanced;
            // "c" holds far samples: cut from the global cloud unless everything is kept, the
            // peak of a cloud of its own by boat; its 0.4 row is port and alone there.
            const bool boat = std::string(grouping) == "boat";
            // Seven kept rows in "a" stand for a slider of 100, where even the far samples survive
            // the pooled cloud.
            const std::vector<uint64_t> expected_c =
                boat || k.kept_a.size() == 7 ? std::vector<uint64_t>{0, 1, 2} : std::vector<uint64_t>{2};
            const std::vector<uint64_t> kept_c = runs.contains(c) ? rows_of(runs.at(c)) : std::vector<uint64_t>{};
            EXPECT_EQ(kept_c, expected_c) << advanced;
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::selection
