// Rows numbered by the course's passages, leg end times, and reviewed gates turned into gate
// events that replace a boat's detected ones.

#include "course/leg_numbers.hpp"
#include "course_track_fixture.hpp"
#include "json/value.hpp"
#include "legs/legs_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::course {
namespace {

using core::testing::LegsLogShape;
using core::testing::legs_session;

// boat() builds a session with a single log, and course_leg_numbers turns its track, a course and
// optional leg rows into passages and one set of codes per row. Those passages are the input of
// course_gate_assignments, so they have to be computed again after the course changes.
// course_visit_entries then takes the boat's detected events for reviewed gates out of the list,
// and merge_gate_assignments puts the course's events in. The leg end times are tested on JSON
// rows alone, without a session.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// Returned by value because the parsed tree is a temporary that ends with this statement.
std::vector<json::Value> rows(std::string_view text) { return parse(text).as_array(); }

// Owns the session that log() refers into, so a Boat must outlive the references taken from it.
struct Boat {
    model::CoreSession session;
    const model::ResidentLeanLog& log() const { return *session.log(*session.handle_for_log_id("boat")); }
};

// The log id is fixed to "boat", the key that the courses' passage maps and the gate event calls
// use. An empty track adds no columns at all, not even empty ones.
Boat boat(const std::vector<TrackSample>& track, std::string metadata = "") {
    LegsLogShape shape{"boat", std::move(metadata), {}, 0};
    for (const auto& s : track) {
        shape.columns["ts"].push_back(s.ts);
        shape.columns["lat"].push_back(s.lat);
        shape.columns["lon"].push_back(s.lon);
    }
    return Boat{legs_session({shape})};
}

// Still at the origin, one sample a second from 0 to 100 s.
std::vector<TrackSample> moored() {
    std::vector<TrackSample> track;
    for (int s = 0; s <= 100; ++s) track.push_back({testing::kOriginLat, testing::kOriginLon, s * 1000.0});
    return track;
}

// Prints leg/kind/upwind code for each requested time. Each time must be a sample time of the
// track, as the search stops only on an exact match. NaN gets its own text because converting it
// to int is undefined.
std::string numbered(const CourseLegNumbers& legs, const std::vector<double>& at_ts, const std::vector<TrackSample>& track) {
    std::string out;
    for (double t : at_ts) {
        std::size_t r = 0;
        while (track[r].ts != t) ++r;
        auto text = [](double v) { return std::isnan(v) ? std::string("NaN") : std::to_string(static_cast<int>(v)); };
        out += text(legs.leg_numbers[r]) + "/" + text(legs.kind_codes[r]) + "/" + text(legs.upwind_leg_codes[r]) + " ";
    }
    return out;
}

TEST(CourseLegNumbersTest, RowsAtAndBetweenPassages) {
    const auto track = moored();
    Boat b = boat(track, R"(,"raceStartTime":10000)");
    log_metadata::Course c = default_course();
    c.top = "offset";
    c.laps = 1;
    c.finish = "reach";
    // start, windward:1, offset:1, leeward:1, finish (reach)
    c.passages["boat"] = {{"windward:1", 30000}, {"offset:1", 40000}, {"leeward:1", 60000}, {"finish:1", 90000}};
    auto legs = course_leg_numbers(b.log(), c, {}, 0);
    ASSERT_TRUE(legs);
    ASSERT_EQ(legs->passages.size(), 5u);
    for (const auto& p : legs->passages) EXPECT_EQ(p.status, "confirmed") << p.visit_id << " " << p.issue;
    EXPECT_EQ(legs->passages[0].issue, "Existing recorded start signal; no extra rounding.");
    EXPECT_EQ(legs->passages[4].issue, "Existing boat-specific finish boundary; no extra rounding.");
    EXPECT_EQ(legs->passages[1].issue, "Boat-specific confirmed passage.");
    // A row at a passage time already belongs to the next leg: 29000 is leg 1 and 30000 is leg 2.
    // The finish is the exception, with 90000 still in leg 4 and later rows NaN. The offset leg
    // and the reach differ in kind code, 3 and 2, but share upwind code 2.
    EXPECT_EQ(numbered(*legs, {0, 9000, 10000, 29000, 30000, 40000, 59000, 60000, 90000, 91000}, track),
              "0/0/0 0/0/0 1/1/1 1/1/1 2/3/2 3/-1/-1 3/-1/-1 4/2/2 4/2/2 NaN/NaN/NaN ");

    // Without the finish time the last leg is undetermined.
    c.passages["boat"].erase("finish:1");
    legs = course_leg_numbers(b.log(), c, {}, 0);
    EXPECT_FALSE(legs->passages[4].ts);
    EXPECT_EQ(legs->passages[4].status, "review-needed");
    // A leg needs both ends. Without a finish the rows from 60000 on are NaN, while leg 3 keeps
    // its numbers.
    EXPECT_EQ(numbered(*legs, {59000, 60000, 100000}, track), "3/-1/-1 NaN/NaN/NaN NaN/NaN/NaN ");

    log_metadata::Course bad = default_course();
    bad.laps = 13;
    EXPECT_EQ(course_leg_numbers(b.log(), bad, {}, 0).error(), std::string(kUnsupportedCourse));

    // A log without samples is not an error; it gives empty results.
    Boat empty = boat({});
    auto none = course_leg_numbers(empty.log(), default_course(), {}, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->leg_numbers.empty() && none->kind_codes.empty() && none->upwind_leg_codes.empty());
}

TEST(CourseLegNumbersTest, LegEndTimes) {
    // Only the start of leg 2 varies, against a fixed end of 100000 for leg 1, so the checks below
    // probe the gap between the two.
    auto legs = [](double next_start) {
        return rows(R"([{"legNo":0,"kind":"prestart","startTsMs":0,"endTsMs":1000},)"
                    R"({"legNo":1,"kind":"upwind","startTsMs":1000,"endTsMs":100000},)"
                    R"({"legNo":2,"kind":"downwind","startTsMs":)" +
                    std::to_string(next_start) + R"(,"endTsMs":200000}])");
    };
    // A following leg that starts up to 10 s after the end supplies the time: gaps of 4 s and 10 s
    // give the next start. A gap of 12 s, or a start before the end, leaves the leg's own 100000.
    EXPECT_EQ(leg_end_time(legs(104000), 1, "upwind"), 104000.0);
    EXPECT_EQ(leg_end_time(legs(110000), 1, "upwind"), 110000.0);
    EXPECT_EQ(leg_end_time(legs(112000), 1, "upwind"), 100000.0);
    EXPECT_EQ(leg_end_time(legs(99000), 1, "upwind"), 100000.0);
    EXPECT_EQ(leg_end_time(legs(104000), 2, "downwind"), 200000.0);
    // The kind has to match as well as the number.
    EXPECT_FALSE(leg_end_time(legs(104000), 1, "downwind"));
    // The first matching row decides: its end is not a number, and the second row is not tried. In
    // the next check the row numbered 1.0 is no match, so the row with the integer 1 gives 7.5.
    EXPECT_FALSE(leg_end_time(rows(R"([{"legNo":1,"kind":"upwind","endTsMs":"x"},{"legNo":1,"kind":"upwind","endTsMs":5}])"), 1, "upwind"));
    EXPECT_EQ(leg_end_time(rows(R"([{"legNo":1.0,"kind":"upwind","endTsMs":5},{"legNo":1,"kind":"upwind","endTsMs":7.5}])"), 1, "upwind"), 7.5);
}

TEST(CourseLegNumbersTest, LegRowBoundariesAsEstimatedPassages) {
    const auto track = moored();
    Boat b = boat(track, R"(,"raceStartTime":10000)");
    log_metadata::Course c = default_course();
    c.laps = 1;
    c.finish = "reach";  // start, windward:1, leeward:1 (gate), finish
    const auto leg_rows = rows(R"([{"legNo":1,"kind":"upwind","startTsMs":10000,"endTsMs":40000},)"
                               R"({"legNo":2,"kind":"downwind","startTsMs":43000,"endTsMs":70000},)"
                               R"({"legNo":3,"kind":"reach","startTsMs":70000,"endTsMs":95000}])");
    auto legs = course_leg_numbers(b.log(), c, leg_rows, 0);
    ASSERT_TRUE(legs);
    // Leg 2 starts 3 s after leg 1 ends, so the passage is its start, 43000, and not 40000. The
    // row at 42000 therefore still counts as leg 1.
    EXPECT_EQ(legs->passages[1].ts, 43000.0);
    EXPECT_EQ(legs->passages[1].status, "estimated");
    EXPECT_EQ(legs->passages[1].issue,
              "Existing automatic boundary; passage remains unconfirmed. Missing position. Place this visit.");
    EXPECT_EQ(legs->passages[2].ts, 70000.0);
    EXPECT_EQ(legs->passages[3].ts, 95000.0);
    EXPECT_EQ(numbered(*legs, {42000, 43000, 95000}, track), "1/1/1 2/-1/-1 3/2/2 ");

    // An automatic passage replaces the leg row boundary; a confirmed time before an earlier
    // accepted passage is outside the evidence.
    c.automatic_passages["boat"] = {{"windward:1", 50000}};
    c.passages["boat"] = {{"leeward:1", 45000}};
    legs = course_leg_numbers(b.log(), c, leg_rows, 0);
    EXPECT_EQ(legs->passages[1].ts, 50000.0);
    // A refused confirmed time does not fall back to the leg row boundary at 70000. The finish is
    // still found, since 95000 lies after the accepted 50000.
    EXPECT_FALSE(legs->passages[2].ts);
    EXPECT_EQ(legs->passages[2].issue, "Confirmed passage is outside available ordered recording evidence.");
    EXPECT_EQ(legs->passages[3].ts, 95000.0);

    // A boundary before the start signal is not taken.
    Boat late = boat(track, R"(,"raceStartTime":60000)");
    c.passages.clear();
    c.automatic_passages.clear();
    legs = course_leg_numbers(late.log(), c, leg_rows, 0);
    EXPECT_EQ(legs->passages[0].ts, 60000.0);
    EXPECT_FALSE(legs->passages[1].ts);
    EXPECT_EQ(legs->passages[1].issue, "Missing position. Place this visit.");
    // The refused boundary at 43000 does not block later ones: 70000 is after the start at 60000
    // and is taken.
    EXPECT_EQ(legs->passages[2].ts, 70000.0);
}

// Makes an event with one assignment, for the rounding between legs prev and prev + 1.
json::Value automatic_event(std::string id, std::string log_id, uint64_t prev, double apex) {
    json::Value a = json::Value::object();
    a.set("logId", json::Value::string(std::move(log_id)));
    a.set("prevLegNo", json::Value::unsigned_integer(prev));
    a.set("nextLegNo", json::Value::unsigned_integer(prev + 1));
    a.set("apexTs", json::Value::floating(apex));
    json::Value e = json::Value::object();
    e.set("eventId", json::Value::string(std::move(id)));
    e.set("assignments", json::Value::array({std::move(a)}));
    return e;
}

std::vector<std::string> ids(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.find("eventId")->as_string());
    return out;
}

TEST(CourseGateEventsTest, ReviewedGatesReplaceDetectedEvents) {
    using testing::at;
    // Down through the leeward gate between (-20, 0) and (20, 0), round b, back up.
    auto track = testing::sail({{10, 300}, {10, -10}, {30, -10}, {30, 300}}, 5.0, 0);
    Boat b = boat(track, R"(,"raceStartTime":0)");
    log_metadata::Course c = default_course();  // start, windward:1, leeward:1 (gate), windward:2, finish
    c.positions["leeward:1"] = log_metadata::Geometry{at(-20, 0), at(20, 0), "estimated", 10, ""};
    const std::optional<Origin> origin = Origin{testing::kOriginLat, testing::kOriginLon};

    auto detected = [] {
        // Only auto:1 is both this boat's and at the reviewed gate, legs 2 to 3. auto:2 belongs to
        // another boat and auto:3 to legs 1 to 2, so both must survive.
        return std::vector<json::Value>{automatic_event("auto:1", "boat", 2, 5), automatic_event("auto:2", "other", 2, 6),
                                        automatic_event("auto:3", "boat", 1, 7)};
    };
    auto legs = course_leg_numbers(b.log(), c, {}, 0);
    ASSERT_TRUE(legs);
    ASSERT_TRUE(legs->passages[2].ts) << legs->passages[2].issue;
    EXPECT_EQ(legs->passages[2].status, "estimated");
    // An estimated gate is not a reviewed one: it yields no events, and the detected list stays as
    // it was.
    EXPECT_TRUE(course_gate_assignments(b.log(), c, legs->passages, origin, 0).empty());
    auto events = detected();
    course_visit_entries(events, "boat", c);
    EXPECT_EQ(ids(events), (std::vector<std::string>{"auto:1", "auto:2", "auto:3"}));

    c.positions["leeward:1"].status = "confirmed";
    // The passages carry the status, so they are computed again after the change above.
    legs = course_leg_numbers(b.log(), c, {}, 0);
    EXPECT_EQ(legs->passages[2].status, "confirmed");
    EXPECT_EQ(legs->passages[2].gate_member, "b");
    auto course_events = course_gate_assignments(b.log(), c, legs->passages, origin, 0);
    ASSERT_EQ(course_events.size(), 1u);
    // Without an origin there are no events, even for a confirmed gate.
    EXPECT_TRUE(course_gate_assignments(b.log(), c, legs->passages, std::nullopt, 0).empty());
    const json::Value& event = course_events[0];
    // The id joins the race start time, the race number and the visit. "all" stands in when the
    // log has no race number, and 4 is used in the numbered race further down.
    EXPECT_EQ(event.find("eventId")->as_string(), "course:0:all:leeward:1");
    EXPECT_EQ(event.find("geometrySource")->as_string(), "reviewed_course");
    const json::Value& assignment = event.find("assignments")->as_array().at(0);
    EXPECT_EQ(assignment.find("prevLegNo")->as_unsigned(), 2u);
    EXPECT_EQ(assignment.find("nextLegNo")->as_unsigned(), 3u);
    EXPECT_EQ(assignment.find("gateMember")->as_string(), "b");
    EXPECT_EQ(assignment.find("apexTs")->to_double(), *legs->passages[2].ts);
    EXPECT_EQ(assignment.find("teamName")->as_string(), "Team");

    // Starts from a new list, since the calls change the events in place. Detected entries are
    // removed before the course's own are merged.
    events = detected();
    course_visit_entries(events, "boat", c);
    merge_gate_assignments(events, "boat", course_events);
    EXPECT_EQ(ids(events), (std::vector<std::string>{"auto:2", "auto:3", "course:0:all:leeward:1"}));

    // A reviewed gate with one member drops the detected events and puts nothing in their place.
    c.positions["leeward:1"].b.reset();
    legs = course_leg_numbers(b.log(), c, {}, 0);
    EXPECT_TRUE(course_gate_assignments(b.log(), c, legs->passages, origin, 0).empty());
    events = detected();
    course_visit_entries(events, "boat", c);
    EXPECT_EQ(ids(events), (std::vector<std::string>{"auto:2", "auto:3"}));

    Boat numbered_race = boat(track, R"(,"raceStartTime":1700000000000,"raceNumber":4)");
    EXPECT_EQ(course_gate_event_id(numbered_race.log(), "4:1"), "course:1700000000000:4:4:1");
    EXPECT_EQ(course_gate_event_id(b.log(), "4:1"), "course:0:all:4:1");
}

TEST(CourseGateEventsTest, MergeAveragesApexTimes) {
    // The next line adds boat b, giving course:x two assignments with apexes 100 and 200.
    std::vector<json::Value> events = {automatic_event("course:x", "a", 2, 100)};
    events[0].find("assignments")->as_array().push_back(automatic_event("", "b", 2, 200).find("assignments")->as_array()[0]);
    events.push_back(automatic_event("course:y", "c", 4, 0));
    merge_gate_assignments(events, "c", {automatic_event("course:x", "c", 2, 300)});
    ASSERT_EQ(ids(events), (std::vector<std::string>{"course:x", "course:y"}));
    // (100 + 200 + 300) / 3 = 200 once c has joined. course:y is kept because it concerns other
    // legs of c.
    EXPECT_EQ(events[0].find("clusterTs")->to_double(), 200.0);
    EXPECT_EQ(events[0].find("assignments")->as_array().size(), 3u);

    // The boat's earlier event for the same legs goes; a new id is appended.
    merge_gate_assignments(events, "c", {automatic_event("course:z", "c", 4, 50)});
    EXPECT_EQ(ids(events), (std::vector<std::string>{"course:x", "course:z"}));
    // An apex that is not a number still counts in the divisor.
    json::Value odd = automatic_event("course:z", "d", 6, 0);
    odd.find("assignments")->as_array()[0].set("apexTs", json::Value::string("late"));
    merge_gate_assignments(events, "d", {odd});
    // c contributes 50 and the text apex nothing, but both assignments are counted: 50 / 2 = 25.
    EXPECT_EQ(events[1].find("clusterTs")->to_double(), 25.0);
}

}  // namespace
}  // namespace tillerwise::core::course
