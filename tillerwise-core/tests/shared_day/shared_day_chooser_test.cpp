/*
 * Checks how day episodes and per-log detections turn into the rows, boat lanes and order lists of
 * a chooser, and pins the JSON text of those structures. The chooser tests build episodes by hand
 * with the small helpers below, put them in a SharedDayLegs next to a session of four identical
 * boats, and compare what build_day_chooser returns. Detection does not run here, so leg ids such
 * as "fa" need no matching leg in the session. The last test calls the serializers directly and
 * compares whole strings, so key order and number format count.
 */
#include "analyses/shared_day/chooser.hpp"
#include "analyses/shared_day/contracts.hpp"
#include "analyses/shared_day/day_legs.hpp"

#include "json/writer.hpp"
#include "shared_day/shared_day_fixture.hpp"

#include <gtest/gtest.h>

#include "base/bit_cast.hpp"

#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::DayTrack;
using testing::day_log;
using testing::kDayT0;
using testing::legs_session;
using testing::sail;

// At this size a double still holds whole milliseconds exactly, so sums such as T + 1 can be
// compared with EXPECT_EQ.
constexpr double T = kDayT0;

std::string bits_hex(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(bit_cast<uint64_t>(v)));
    return text;
}

// The row range 0 to 1 is a filler: the chooser tests vary the log, the leg id and the times.
EpisodeMembership member(std::string log, std::string leg, double start, double end) {
    return EpisodeMembership{std::move(log), std::move(leg), 0, 1, start, end, false};
}

// Derives the coverage and the number of boats from the memberships, so a case states its times
// once. Two memberships of log "c" give a participant count of 1, because the set drops the
// repeat.
DayEpisode episode(std::string id, std::string kind, std::vector<EpisodeMembership> ms) {
    DayEpisode e;
    e.id = std::move(id);
    e.kind = std::move(kind);
    // Opposite infinities let the first membership set both ends. An empty list would leave them
    // infinite, so callers pass at least one membership.
    e.coverage_start_ts_ms = std::numeric_limits<double>::infinity();
    e.coverage_end_ts_ms = -e.coverage_start_ts_ms;
    std::set<std::string> logs;
    for (const auto& m : ms) {
        e.coverage_start_ts_ms = std::min(e.coverage_start_ts_ms, m.start_ts_ms);
        e.coverage_end_ts_ms = std::max(e.coverage_end_ts_ms, m.end_ts_ms);
        logs.insert(m.log_id);
    }
    e.start_ts_ms = e.coverage_start_ts_ms;
    e.end_ts_ms = e.coverage_end_ts_ms;
    e.participant_count = logs.size();
    e.memberships = std::move(ms);
    return e;
}

// Looks categories up by entry id. An id without an entry reads as an empty string in the tests,
// which then fails the comparison.
std::map<std::string, std::string> categories(const DayChooser& c) {
    std::map<std::string, std::string> out;
    for (const auto& e : c.entries) out[e.id] = e.category;
    return out;
}

// The boats share one track of 601 rows, one per second from T to T + 600 s, and get handles 1 to
// 4 in the order a, b, c, d.
CoreSession four_boats() {
    const DayTrack t = sail(T, 0, 0, {{600, 2}});
    return legs_session({day_log("a", t), day_log("b", t), day_log("c", t), day_log("d", t)});
}

TEST(SharedDayChooser, CategoriesFollowCoSailingAndLargerFleets) {
    const CoreSession s = four_boats();
    SharedDayLegs legs;
    legs.episodes = {
        episode("day:solo", "Upwind", {member("a", "la0", T, T + 900000)}),
        episode("day:short", "Upwind", {member("a", "la1", T, T + 120000), member("b", "lb1", T + 1000, T + 125000)}),
        episode("day:long", "Downwind",
                {member("a", "la2", T, T + 180000), member("b", "lb2", T, T + 200000)}),
        // Same boat twice: no pair of different boats, so no co-sailing.
        episode("day:self", "Upwind", {member("c", "lc3", T, T + 400000), member("c", "lc4", T, T + 400000)}),
    };
    DayChooser c = build_day_chooser(s, legs);
    auto cat = categories(c);
    // One boat is solo. 119 s together is short_shared, and 180 s together is already
    // sustained_shared.
    EXPECT_EQ(cat["day:solo"], "solo");
    EXPECT_EQ(cat["day:short"], "short_shared");
    EXPECT_EQ(cat["day:long"], "sustained_shared");
    // The common time runs from the later start to the earlier end: 120000 - 1000 = 119000 ms.
    EXPECT_EQ(co_sailing_ms(legs.episodes[1]), 119000.0);
    EXPECT_EQ(co_sailing_ms(legs.episodes[3]), 0.0);

    // A 4-boat fleet leg sailed together for 3 minutes makes a 2-boat episode of the same kind
    // that shares one of its physical legs (and a minute of coverage) a portion of it.
    const auto fleet = episode("day:fleet", "Upwind",
                               {member("a", "fa", T, T + 600000), member("b", "fb", T, T + 600000),
                                member("c", "fc", T, T + 600000), member("d", "fd", T, T + 600000)});
    // The pairs sail together for at least 250 s, so they would be sustained_shared by themselves.
    // The first shares leg "fa" and 100 s (500 s to 600 s) with the fleet; the others drop one
    // condition at a time, the last by starting at 550 s and leaving 50 s.
    struct Case {
        const char* name;
        DayEpisode small;
        const char* category;
    } cases[] = {
        {"portion", episode("day:pair", "Upwind", {member("a", "fa", T + 500000, T + 800000), member("b", "xb", T + 500000, T + 800000)}),
         "shared_portion"},
        {"other kind", episode("day:pair", "Downwind", {member("a", "fa", T + 500000, T + 800000), member("b", "xb", T + 500000, T + 800000)}),
         "sustained_shared"},
        {"no shared physical leg", episode("day:pair", "Upwind", {member("a", "ya", T + 500000, T + 800000), member("b", "xb", T + 500000, T + 800000)}),
         "sustained_shared"},
        {"under a minute of overlap", episode("day:pair", "Upwind", {member("a", "fa", T + 550000, T + 800000), member("b", "xb", T + 550000, T + 800000)}),
         "sustained_shared"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        legs.episodes = {fleet, k.small};
        cat = categories(build_day_chooser(s, legs));
        EXPECT_EQ(cat["day:pair"], k.category);
        // The relation works one way: the larger fleet keeps its own category when a pair is a
        // portion of it.
        EXPECT_EQ(cat["day:fleet"], "sustained_shared");
    }
    // Two boats are never the larger fleet.
    legs.episodes = {episode("day:two", "Upwind", {member("a", "fa", T, T + 600000), member("b", "fb", T, T + 600000)}),
                     episode("day:pair", "Upwind", {member("a", "fa", T, T + 600000), member("c", "fc", T + 1, T + 600000)})};
    // These two share leg "fa" and nearly ten minutes, yet neither becomes a portion, since both
    // have two boats.
    cat = categories(build_day_chooser(s, legs));
    EXPECT_EQ(cat["day:two"], "sustained_shared");
    EXPECT_EQ(cat["day:pair"], "sustained_shared");
}

TEST(SharedDayChooser, LanesNamesUnclassifiedStretchesAndOrders) {
    CoreSession s = four_boats();  // rows at 1 s from T
    // A name of blanks counts as no name. Log b then falls back to its boat number, and log c,
    // which has no number either, to its log id.
    s.log_mut(2)->metadata.team_name = "   ";
    s.log_mut(2)->metadata.boat_number = 7;
    s.log_mut(3)->metadata.team_name = " ";
    s.log_mut(3)->metadata.boat_number = std::nullopt;
    SharedDayLegs legs;
    DayLegDetection a;
    // Given out of order on purpose; the lane must list the intervals by time, with the 100 s gap
    // between them kept.
    a.recording = {{T + 200000, T + 300000}, {T, T + 100000}};
    // Inside the recording, across the gap, and wholly inside the gap.
    a.unclassified = {{50, 60, "invalid_position_or_timestamp"},
                      {90, 210, "insufficient_progress"},
                      {110, 150, "invalid_position_or_timestamp"}};
    a.physical_legs = {PhysicalLeg{"day:leg-a", "a", "Upwind", "recording_end", 210, 300, T + 210000, T + 299000, 0, 0, 0,
                                   0, false, true}};
    legs.detections["a"] = a;
    // The four detections cover a full lane, a recording without ranges, an empty detection that
    // still gets a lane, and a log id the session does not know, which gets none. Log d has no
    // detection and no lane, which leaves three boats.
    legs.detections["b"] = DayLegDetection{{{T + 50000, T + 60000}}, {}, {}, 0};
    legs.detections["c"] = DayLegDetection{};
    legs.detections["gone"] = DayLegDetection{{{T, T + 1}}, {}, {}, 0};
    legs.episodes = {episode(physical_leg_id("a", T + 50000, "Upwind", T + 60000), "Upwind", {member("a", "x", T + 50000, T + 60000)}),
                     episode("day:pair", "Upwind", {member("a", "x", T + 50000, T + 61000), member("b", "y", T + 50000, T + 61000)})};
    legs.episodes[0].leg_no = 1;
    legs.episodes[1].leg_no = 2;

    const DayChooser c = build_day_chooser(s, legs);
    ASSERT_EQ(c.boats.size(), 3u);
    EXPECT_EQ(c.boats[0].name, "Team");
    EXPECT_EQ(c.boats[1].name, "Boat 7");
    EXPECT_EQ(c.boats[2].name, "c");
    EXPECT_EQ(c.boats[0].recording, (std::vector<TimeInterval>{{T, T + 100000}, {T + 200000, T + 300000}}));
    // Row ranges exclude their end, so rows 50 to 60 last until row 59. Rows 90 to 210 cross the
    // gap and are cut to 90-100 s and 200-209 s, while rows 110 to 150 lie inside it and vanish.
    EXPECT_EQ(c.boats[0].unclassified, (std::vector<TimeInterval>{{T + 50000, T + 59000},
                                                                  {T + 90000, T + 100000},
                                                                  {T + 200000, T + 209000}}));
    ASSERT_EQ(c.boats[0].physical_legs.size(), 1u);
    // The leg is open at its end only, and that is enough to mark it partial.
    EXPECT_TRUE(c.boats[0].physical_legs[0].partial);

    // Entries by start time, then id: the context row sorts before the episodes at T + 50 s.
    std::vector<std::string> ids;
    for (const auto& e : c.entries) ids.push_back(e.id);
    // Three context rows, one for each unclassified stretch of log a, and two episodes.
    ASSERT_EQ(ids.size(), 5u);
    // Three rows start at T + 50 s, so the id decides, and "-" sorts before ":" in the character
    // set.
    EXPECT_EQ(ids[0], "day-context:1:a:" + bits_hex(T + 50000) + ":" + bits_hex(T + 59000));
    EXPECT_EQ(ids[1], legs.episodes[0].id);
    EXPECT_EQ(ids[2], "day:pair");
    EXPECT_EQ(c.activity_order, ids);
    // The shared list leaves out the context rows and the episode with one boat; the activity list
    // above holds the full set of rows.
    EXPECT_EQ(c.shared_order, std::vector<std::string>{"day:pair"});
    const DayChooserEntry& context = c.entries[0];
    EXPECT_EQ(context.category, "unclassified");
    EXPECT_EQ(context.kind, "Unclassified");
    EXPECT_EQ(context.log_id, std::optional<std::string>("a"));
    EXPECT_FALSE(context.episode_id || context.leg_no);
    EXPECT_EQ(context.participant_count, 1u);
    // The span covers the recordings: log a supplies both ends, and log b lies inside them.
    EXPECT_EQ(c.start_ts_ms, std::optional<double>(T));
    EXPECT_EQ(c.end_ts_ms, std::optional<double>(T + 300000));

    // No recording anywhere: no span, and only episode rows.
    legs.detections = {{"c", DayLegDetection{}}};
    const DayChooser empty = build_day_chooser(s, legs);
    EXPECT_FALSE(empty.start_ts_ms || empty.end_ts_ms);
    // The episodes still name logs a and b, which no longer have a detection, and keep their rows.
    EXPECT_EQ(empty.entries.size(), 2u);
}

TEST(SharedDayChooser, MergeTimeIntervals) {
    // Sorted by start, 2-2.5 lies inside 1-3 and must not pull its end back, and 3-4 only touches
    // it and still joins. The interval of zero length at 10 is kept.
    EXPECT_EQ(merge_time_intervals({{5, 6}, {1, 3}, {3, 4}, {2, 2.5}, {10, 10}}),
              (std::vector<TimeInterval>{{1, 4}, {5, 6}, {10, 10}}));
    EXPECT_TRUE(merge_time_intervals({}).empty());
}

TEST(SharedDayContracts, KeysInOrderAndAbsentValuesAsNull) {
    SharedDayLegs empty;
    EXPECT_EQ(shared_day_legs_json(empty),
              R"({"configVersion":1,"chooser":null,"episodes":[],"detections":{},"cacheHits":0,"samplesInspected":0})");
    empty.chooser = DayChooser{};
    EXPECT_EQ(json::to_text(serialize_day_chooser_value(*empty.chooser)),
              R"({"contractVersion":1,"entries":[],"sharedOrder":[],"activityOrder":[],"boats":[],"startTsMs":null,"endTsMs":null})");

    DayLegDetection d;
    d.recording = {{1, 2}};
    d.unclassified = {{3, 9, "stationary_prefix"}};
    // The NaN stands in startY and must come out as null, since JSON has no NaN.
    d.physical_legs = {PhysicalLeg{"day:1:a:0:Upwind:0", "a", "Upwind", "recording_end", 0, 4, 1, 2, 0.5,
                                   std::nan(""), 3, 4, true, false}};
    d.samples_inspected = 4;
    // Unclassified ranges are written as compact triples with integer row numbers, unlike the
    // recording times, which keep their decimal point.
    EXPECT_EQ(json::to_text(serialize_day_leg_detection_value(d)),
              R"({"recording":[{"startTsMs":1.0,"endTsMs":2.0}],"physicalLegs":[{"id":"day:1:a:0:Upwind:0","logId":"a",)"
              R"("kind":"Upwind","startIndex":0,"endIndex":4,"startTsMs":1.0,"endTsMs":2.0,"startX":0.5,"startY":null,)"
              R"("endX":3.0,"endY":4.0,"partialStart":true,"partialEnd":false,"boundaryReason":"recording_end"}],)"
              R"("unclassified":[[3,9,"stationary_prefix"]],"samplesInspected":4})");

    DayEpisode e = episode("day:e", "Downwind", {member("b", "p", 10, 20)});
    e.leg_no = 3;
    EXPECT_EQ(json::to_text(serialize_day_episode_value(e)),
              R"({"id":"day:e","legNo":3,"kind":"Downwind","startTsMs":10.0,"endTsMs":20.0,"coverageStartTsMs":10.0,)"
              R"("coverageEndTsMs":20.0,"participantCount":1,"memberships":[{"logId":"b","physicalLegId":"p",)"
              R"("startIndex":0,"endIndex":1,"startTsMs":10.0,"endTsMs":20.0,"partial":false}]})");

    // The two empty optionals must appear as null and not be left out, so a reader finds the same
    // keys in context rows and episode rows.
    DayChooserEntry entry{"day-context:1:a:1:2", std::nullopt, "unclassified", "Unclassified", std::nullopt, 1, 1, 2,
                          "a", 0};
    EXPECT_EQ(json::to_text(serialize_day_chooser_entry_value(entry)),
              R"({"id":"day-context:1:a:1:2","episodeId":null,"category":"unclassified","kind":"Unclassified",)"
              R"("legNo":null,"participantCount":1,"startTsMs":1.0,"endTsMs":2.0,"logId":"a","coSailingMs":0.0})");
    DayChooserBoat boat{"a", "Boat 7", {{1, 2}}, {{"day:x", "Upwind", 1, 2, true}}, {}};
    EXPECT_EQ(json::to_text(serialize_day_chooser_boat_value(boat)),
              R"({"logId":"a","name":"Boat 7","recording":[{"startTsMs":1.0,"endTsMs":2.0}],)"
              R"("physicalLegs":[{"id":"day:x","kind":"Upwind","startTsMs":1.0,"endTsMs":2.0,"partial":true}],"unclassified":[]})");

    SharedDayLegs full;
    full.detections["b"] = DayLegDetection{};
    full.detections["a"] = DayLegDetection{};
    const std::string text = shared_day_legs_json(full);
    // Log b was added first, yet a must come first in the text: the order follows the key, not the
    // insertion.
    EXPECT_LT(text.find(R"("a":{)"), text.find(R"("b":{)"));
}

}  // namespace
}  // namespace tillerwise::core::session
