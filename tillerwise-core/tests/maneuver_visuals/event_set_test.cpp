// The visual event set: which stored maneuvers are drawn, their ids, colour slots and flags,
// the relative time grid, the SailGP mode filter and the session's one-slot cache.

#include "visual_fixture.hpp"

#include "windows/maneuver_sailgp_filter.hpp"
#include "windows/maneuver_visuals/event_set.hpp"
#include "windows/maneuvers_window/maneuver_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

using testing::kVisualT0;
using testing::visual_dataset;
using testing::visual_event;

// Lists the event ids in the order of the set, so one comparison checks both which events are
// drawn and how they are ordered.
std::vector<std::string> ids(const ManeuverVisualEventSet& set) {
    std::vector<std::string> out;
    for (const ManeuverVisualEvent& e : set.events) out.push_back(e.event_id);
    return out;
}

testing::VisualLog log_with(std::string id, std::vector<json::Value> tacks, std::string metadata = "") {
    testing::VisualLog log;
    log.log_id = std::move(id);
    log.metadata_members = std::move(metadata);
    // Every log also gets one gybe, so a set built for tacks has something it must leave out.
    log.maneuver_data = visual_dataset({{"tack", std::move(tacks)}, {"gybe", {visual_event("gybe", kVisualT0)}}});
    return log;
}

TEST(ManeuverVisualEventSet, TimeGrid) {
    const std::vector<double> g = maneuver_visual_time_grid(-10, 20);
    // Thirty seconds in quarter-second steps make 120 intervals and so 121 points, with both ends
    // included.
    ASSERT_EQ(g.size(), 121u);
    EXPECT_EQ(g.front(), -10);
    EXPECT_EQ(g[1], -9.75);
    EXPECT_EQ(g.back(), 20);
    EXPECT_EQ(std::count(g.begin(), g.end(), 0.0), 1);
    // The step is longer than this window, yet both ends and zero are kept. Zero has to be in the
    // grid exactly once because it is the moment of the maneuver.
    EXPECT_EQ(maneuver_visual_time_grid(-0.1, 0.1), (std::vector<double>{-0.1, 0, 0.1}));
    // Bounds given the wrong way round are swapped, not refused.
    EXPECT_EQ(maneuver_visual_time_grid(3, 1), (std::vector<double>{1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3}));
    EXPECT_TRUE(maneuver_visual_time_grid(std::nan(""), 1).empty());
    // A quarter-second grid over this span would need about four trillion points. The result is
    // empty, as it is for a bound that is not a number.
    EXPECT_TRUE(maneuver_visual_time_grid(-1e12, 1).empty());
}

TEST(ManeuverVisualEventSet, DrawsTheActiveTypeOfEveryLogWithIdsSlotsAndFlags) {
    std::vector<testing::VisualLog> logs;
    // Ids contain the time rounded to a whole millisecond: an offset of 1000.5 ends in 1001, and
    // -999.6 gives 1699999999000. The later event is stored first and stays first, so events are
    // not sorted by time within a log.
    logs.push_back(log_with("a", {visual_event("tack", kVisualT0 + 1000.5), visual_event("tack", kVisualT0 - 999.6)},
                            R"(,"boatNumber":7)"));
    for (int i = 1; i < 22; ++i) logs.push_back(log_with("n" + std::to_string(i), {visual_event("tack", kVisualT0)}));
    CoreSession s = testing::visual_session(logs);
    // Restored metadata falls back to boat 1; logs without a number take their position's slot.
    for (std::size_t i = 1; i < logs.size(); ++i) s.log_mut(s.handle_order()[i])->metadata.boat_number.reset();

    ManeuverVisualCommonRequest r;
    r.active_type = " Tack ";
    r.selected_event_ids = {"a|1700000001001"};
    r.alternate_color_event_ids = {"n21|1700000000000"};
    r.fleet_role_scope.revision = 3;
    // A hidden boat's events remain in the set and carry the role, so leaving them out is up to
    // the reader. The expected count of 23 includes this log's event.
    r.fleet_role_scope.assignments = {{"n1", FleetRole::hidden}};
    const ManeuverVisualEventSetRead read = build_maneuver_visual_event_set(s, r);
    const ManeuverVisualEventSet& set = *read.set;
    EXPECT_FALSE(read.cache_hit);
    EXPECT_EQ(set.active_type, "tack");
    EXPECT_EQ(set.presentation.defaultWindowSec.start, -15);
    EXPECT_EQ(set.grid.size(), 161u);
    // Two tacks from the first log and one from each of the other 21 make 23. The gybes are not
    // counted.
    ASSERT_EQ(set.events.size(), 23u);
    EXPECT_EQ(set.source_event_count, 23u);
    EXPECT_EQ(set.events[0].event_id, "a|1700000001001");
    EXPECT_EQ(set.events[1].event_id, "a|1699999999000");
    EXPECT_EQ(set.events[0].color_slot, 6u);  // boat 7
    EXPECT_TRUE(set.events[0].selected && !set.events[1].selected);
    EXPECT_EQ(set.events[0].direction, "P->S");
    EXPECT_EQ(set.events[0].team_name, "Team");
    // The boat number makes the identity key when there is one. The next log has lost its number,
    // so its key comes from the team name instead.
    EXPECT_EQ(set.events[0].boat_identity_key, "unknown|boat:7");
    EXPECT_EQ(set.events[2].boat_identity_key, "team:team");
    EXPECT_EQ(set.events[2].fleet_role, FleetRole::hidden);
    EXPECT_EQ(set.events[2].color_slot, 1u);
    EXPECT_EQ(set.events.back().log_id, "n21");
    // Its position is 21 counting from 0, yet it has the same slot as position 1, so slots repeat
    // in long sessions.
    EXPECT_EQ(set.events.back().color_slot, 1u);  // the 22nd log of the session order
    EXPECT_TRUE(set.events.back().alternate_color);
    EXPECT_EQ(set.sail_gp_filter_mode, "off");
    EXPECT_EQ(set.filter_label, "");

    // The same request part in another order hits the cache; a new selection revision misses.
    ManeuverVisualCommonRequest again = r;
    again.active_type = "tack";
    // A selection that names the same event twice is the same selection. Together with the already
    // trimmed, lower-case type it must lead to the same cache entry.
    again.selected_event_ids = {"a|1700000001001", "a|1700000001001"};
    again.allowed_type_prefixes = {};
    const auto hit = build_maneuver_visual_event_set(s, again);
    EXPECT_TRUE(hit.cache_hit);
    // This compares the pointers: a hit returns the very same set and does not build an equal one.
    EXPECT_EQ(hit.set, read.set);
    // The assignments are unchanged, but the scope's revision is part of the cache key, so a new
    // revision alone forces a rebuild. The next call with the same request hits again.
    again.fleet_role_scope.revision = 4;
    EXPECT_FALSE(build_maneuver_visual_event_set(s, again).cache_hit);
    EXPECT_TRUE(build_maneuver_visual_event_set(s, again).cache_hit);
    s.revisions_mut().selection_revision += 1;
    EXPECT_FALSE(build_maneuver_visual_event_set(s, again).cache_hit);

    // Boat filter, selected-only and a second request part in the one slot.
    ManeuverVisualCommonRequest one = r;
    // The log id is trimmed before it is matched. An empty id means no filter, while an id that
    // matches no log gives an empty set and not all events.
    one.boat_filter_log_id = " n3 ";
    EXPECT_EQ(ids(*build_maneuver_visual_event_set(s, one).set), std::vector<std::string>{"n3|1700000000000"});
    one.boat_filter_log_id = "";
    EXPECT_EQ(build_maneuver_visual_event_set(s, one).set->events.size(), 23u);
    one.boat_filter_log_id = "unknown";
    EXPECT_TRUE(build_maneuver_visual_event_set(s, one).set->events.empty());
    ManeuverVisualCommonRequest only = r;
    only.selected_draw_mode = " selected_only";
    only.selected_event_ids.clear();
    const auto none = build_maneuver_visual_event_set(s, only);
    EXPECT_TRUE(none.set->events.empty());
    // The source count is taken before the selected-only rule, so an empty drawing can be told
    // apart from a session without tacks.
    EXPECT_EQ(none.set->source_event_count, 23u);
    // This request was cached earlier, but the requests since then have taken the single slot, so
    // it has to be built again.
    EXPECT_FALSE(build_maneuver_visual_event_set(s, r).cache_hit);
}

TEST(ManeuverVisualEventSet, StoredDatasetsOfAnyShapeAndTheSelection) {
    testing::VisualLog odd;
    odd.log_id = "odd";
    // The stored list holds five entries, and only the first tack and the last one are drawn. An
    // entry that is not an object must be passed over without spoiling the ones after it.
    json::Value tacks = json::Value::array({json::Value::string("not an event"),
                                            visual_event("tack", kVisualT0, {{"eventTs", json::Value()}, {"sourceIndex", json::Value::unsigned_integer(60)}}),
                                            visual_event("tack", kVisualT0 + 200, {{"eventTs", json::Value()}}),
                                            visual_event("tack", kVisualT0 + 400, {{"sourceIndex", json::Value::unsigned_integer(9999)}}),
                                            visual_event("tack", kVisualT0 + 1e6)});
    json::Value data = json::Value::object();
    json::Value by_type = json::Value::object();
    by_type.set("tack", std::move(tacks));
    // Here a string stands where a list of events is expected, and the type specs are an array
    // instead of an object. Neither may stop the tacks from being read.
    by_type.set("gybe", json::Value::string("nope"));
    data.set("eventsByType", std::move(by_type));
    data.set("typeSpecs", json::Value::array());
    odd.maneuver_data = std::move(data);
    testing::VisualLog plain;
    plain.log_id = "plain";
    plain.maneuver_data = json::Value::string("not a dataset");
    CoreSession s = testing::visual_session({odd, plain});

    ManeuverVisualCommonRequest r;
    r.active_type = "tack";
    const auto set = build_maneuver_visual_event_set(s, r).set;
    // A null eventTs falls back to htwTs for the id, but gives no time to find a row by; the event
    // past the log's end is still on its last row; a stored row outside the log is not selected.
    EXPECT_EQ(ids(*set), (std::vector<std::string>{"odd|1700000000000", "odd|1700001000000"}));
    // The count covers every entry in the stored list, including the string and the two tacks that
    // are not drawn.
    EXPECT_EQ(set->source_event_count, 5u);
    r.active_type = "gybe";
    EXPECT_TRUE(build_maneuver_visual_event_set(s, r).set->events.empty());
}

// A SailGP log of 10 Hz rows whose "sailgpmode" follows `mode(t)` (seconds from kVisualT0).
CoreSession sail_gp_session(std::function<double(double)> mode, std::vector<json::Value> tacks) {
    testing::VisualLog log;
    log.log_id = "sgp";
    // 1201 rows at 100 ms cover 120 s.
    log.rows = 1201;
    log.step_ms = 100;
    // The odd spacing and the capital letter check that the source type is cleaned before it is
    // used to recognise a SailGP log.
    log.metadata_members = R"(,"sourceType":" Influx ")";
    log.values = {{"sailgpmode", std::move(mode)}};
    log.maneuver_data = visual_dataset({{"tack", std::move(tacks)}});
    return testing::visual_session({log});
}

// Builds a tack whose reference time stays at kVisualT0 while its start and end are given in
// seconds relative to it. The filter can thus be tested with different spans around the same
// reference.
json::Value tack_between(double from_s, double to_s) {
    return visual_event("tack", kVisualT0, {{"maneuverStartTs", json::Value::floating(kVisualT0 + from_s * 1000)},
                                            {"maneuverEndTs", json::Value::floating(kVisualT0 + to_s * 1000)}});
}

TEST(ManeuverSailGpFilter, ModeTests) {
    ManeuverSailGpFilterConfig touch;
    touch.mode = "touch_and_go";
    ManeuverSailGpFilterConfig foiling;
    foiling.mode = "mode3_only";
    struct Case {
        std::string what;
        std::function<double(double)> mode;
        bool touch_and_go;
        bool mode3_only;
    };
    // Each mode function gives the mode at a time in seconds from the reference. The forgiven 0.8
    // s of mode 2 is too short to count as a touch, yet it still rules out "mode3_only". A single
    // stretch of 0.1 s with the value 4 is enough to reject a tack that would otherwise pass as
    // the first case does.
    const Case cases[] = {
        {"2 s of mode 2 after the reference, then 6 s foiling", [](double t) { return t >= 1 && t < 3 ? 2.0 : 3.0; },
         true, false},
        {"0.8 s of mode 2 is forgiven: no mode-2 time left", [](double t) { return t >= 1 && t < 1.8 ? 2.0 : 3.0; },
         false, false},
        {"mode 2 before the reference", [](double t) { return t >= -1 && t < 1 ? 2.0 : 3.0; }, false, false},
        {"1.5 s of mode 1", [](double t) { return t >= 1 && t < 3 ? 2.0 : t >= 5 && t < 6.5 ? 1.0 : 3.0; }, false,
         false},
        {"a mode value of 4", [](double t) { return t >= 1 && t < 3 ? 2.0 : t >= 6 && t < 6.1 ? 4.0 : 3.0; }, false,
         false},
        {"foiling throughout", [](double) { return 3.0; }, false, true},
        {"only 4 s foiling after mode 2", [](double t) { return t >= 1 && t < 3 ? 2.0 : 3.0; }, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The last case uses the same mode function as the first but ends at 7 s instead of 9 s,
        // leaving 4 s of foiling after mode 2 rather than 6 s. The choice goes by index, so it has
        // to be adjusted when cases are added or moved.
        const double end = i == 6 ? 7 : 9;
        CoreSession s = sail_gp_session(c.mode, {tack_between(-4, end)});
        const ResidentLeanLog& log = *s.log(s.handle_order()[0]);
        const auto events = maneuver_events_of_type(log, "tack");
        EXPECT_EQ(filter_maneuvers_by_sailgp_mode(log, events, touch).size(), c.touch_and_go ? 1u : 0u) << c.what;
        EXPECT_EQ(filter_maneuvers_by_sailgp_mode(log, events, foiling).size(), c.mode3_only ? 1u : 0u) << c.what;
    }
}

TEST(ManeuverSailGpFilter, LogsAndModesThatKeepEveryEvent) {
    ManeuverSailGpFilterConfig foiling;
    foiling.mode = "mode3_only";
    // Not a SailGP log: everything stays whatever the filter says.
    testing::VisualLog plain;
    plain.log_id = "plain";
    // Mode 1 throughout would fail the foiling filter, so keeping this tack shows that the filter
    // was not applied to the log.
    plain.values = {{"sailgpmode", [](double) { return 1.0; }}};
    plain.maneuver_data = visual_dataset({{"tack", {tack_between(-2, 2)}}});
    // A SailGP log without the mode column keeps only the "off" events.
    testing::VisualLog bare;
    bare.log_id = "bare";
    // A metadata flag marks this log as SailGP, a different route from the source type used above.
    bare.metadata_members = R"(,"isSailGpCsv":true)";
    // The roundup is stored in the list of tacks. It is the one that survives, so the filter goes
    // by the event's own type and not by the list it was found in.
    bare.maneuver_data = visual_dataset({{"tack", {tack_between(-2, 2), visual_event("roundup", kVisualT0)}}});
    CoreSession s = testing::visual_session({plain, bare});
    const ResidentLeanLog& a = *s.log(s.handle_order()[0]);
    const ResidentLeanLog& b = *s.log(s.handle_order()[1]);
    EXPECT_EQ(filter_maneuvers_by_sailgp_mode(a, maneuver_events_of_type(a, "tack"), foiling).size(), 1u);
    const auto kept = filter_maneuvers_by_sailgp_mode(b, maneuver_events_of_type(b, "tack"), foiling);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].find("type")->as_string(), "roundup");
    // A default filter config is off and keeps both events, even though the mode column is
    // missing.
    EXPECT_EQ(filter_maneuvers_by_sailgp_mode(b, maneuver_events_of_type(b, "tack"), {}).size(), 2u);

    // The event set reports the mode and the label only when a SailGP log takes part.
    ManeuverVisualCommonRequest r;
    r.active_type = "tack";
    r.sail_gp_filter = foiling;
    const auto set = build_maneuver_visual_event_set(s, r).set;
    EXPECT_EQ(set->sail_gp_filter_mode, "mode3_only");
    EXPECT_EQ(set->filter_label, "Foiling");
    // Three events are stored as tacks, but the bare log's tack is removed by the mode filter. The
    // source count is therefore taken after this filter, although it is taken before the
    // selected-only rule.
    EXPECT_EQ(set->source_event_count, 2u);
    r.boat_filter_log_id = "plain";
    // The request still carries the filter, but the boat filter leaves only the plain log, so no
    // label is shown for a filter that has no effect.
    EXPECT_EQ(build_maneuver_visual_event_set(s, r).set->filter_label, "");
}

}  // namespace
}  // namespace tillerwise::core::session
