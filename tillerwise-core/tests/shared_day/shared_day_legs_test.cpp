/*
 * Checks the path from rows of a log to shared episodes: legs are detected per log, matched
 * between boats, joined into episodes and kept in a cache for the next pass. The tests sail
 * synthetic tracks at one row per second, build a session from them and run either the detection
 * alone or the whole pass. Expected row numbers follow directly from the stretches, since a track
 * has one first row plus one per second. The cache from one pass is handed to the next by the
 * caller, so the cache test controls exactly what a later pass may reuse.
 */
#include "analyses/shared_day/day_legs.hpp"

#include "base/bit_cast.hpp"
#include "edits/mutation_dispatch.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/mutations/session_editor.hpp"
#include "shared_day/shared_day_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::DayStretch;
using testing::DayTrack;
using testing::day_log;
using testing::kDayT0;
using testing::legs_session;
using testing::sail;

// Sails 1200 m towards the wind and back again, which gives 1 + 600 + 600 = 1201 rows.
const std::vector<DayStretch> kUpDown = {{600, 2}, {600, -2}};

// Runs a pass that is expected to succeed. A failure is recorded with its message and an empty
// pass is returned, so a caller that indexes into the result has to assert its size first. The
// cache is taken by value, so the caller's copy can serve several passes.
SharedDayPass pass_of(const CoreSession& s, std::vector<uint64_t> handles, double wind = 0, double dist = 200,
                      DayLegDetectionCache cache = {}) {
    auto pass = run_shared_day_pass(s, handles, wind, dist, std::move(cache));
    EXPECT_TRUE(pass) << (pass ? "" : pass.error().message);
    return pass ? std::move(*pass) : SharedDayPass{};
}

// The expected outline of a leg. The end row is exclusive: 0 to 601 means rows 0 to 600.
struct LegShape {
    const char* kind;
    uint64_t start, end;
    bool partial_start, partial_end;
    const char* reason;
};

TEST(SharedDayLegs, DetectionCutsLegsAtReversalsBreaksAndStationaryStarts) {
    struct Case {
        const char* name;
        // A stretch's gap comes on top of the normal second, so 11000 puts 12 s between two rows,
        // 9000 puts exactly 10 s, and -5000 makes time run back by 4 s.
        std::vector<DayStretch> stretches;
        // A turn needs both distance and time: drifting back 100 s at 1 m/s gives 100 m, under the
        // 200 m passed below, while 10 s at 25 m/s gives 250 m but is too short. In both cases the
        // leg runs on.
        std::vector<LegShape> legs;
        // Rows that belong to no leg. The short track covers 50 s at 2 m/s, or 100 m, so its 51
        // rows stay without a leg.
        std::vector<UnclassifiedRange> unclassified;
        // Counts stretches of continuous time, which is separate from the legs: a reversal makes
        // two legs in one interval.
        std::size_t recording_intervals;
    } cases[] = {
        {"up then down",
         kUpDown,
         {{"Upwind", 0, 601, true, false, "confirmed_reversal"}, {"Downwind", 601, 1201, false, true, "recording_end"}},
         {},
         1},
        {"a gap of more than 10 s",
         {{300, 2}, {300, 2, 0, 11000}},
         {{"Upwind", 0, 301, true, true, "continuity_break"}, {"Upwind", 301, 601, true, true, "recording_end"}},
         {},
         2},
        {"a gap of exactly 10 s continues", {{300, 2}, {300, 2, 0, 9000}}, {{"Upwind", 0, 601, true, true, "recording_end"}}, {}, 1},
        {"a backwards timestamp",
         {{300, 2}, {300, 2, 0, -5000}},
         {{"Upwind", 0, 301, true, true, "continuity_break"}, {"Upwind", 301, 601, true, true, "recording_end"}},
         {},
         2},
        {"a stationary prefix",
         {{60, 0}, {600, 2}},
         {{"Upwind", 60, 661, true, true, "recording_end"}},
         {{0, 60, "stationary_prefix"}},
         1},
        {"drifting back less than the minimum distance",
         {{300, 2}, {100, -1}, {300, 2}},
         {{"Upwind", 0, 701, true, true, "recording_end"}},
         {},
         1},
        {"drifting back for less than 12 s",
         {{300, 2}, {10, -25}, {300, 2}},
         {{"Upwind", 0, 611, true, true, "recording_end"}},
         {},
         1},
        {"too little progress", {{50, 2}}, {}, {{0, 51, "insufficient_progress"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DayTrack t = sail(kDayT0, 0, 0, c.stretches);
        const CoreSession s = legs_session({day_log("a", t)});
        const DayLegDetection d = detect_physical_legs(*s.log(1), 0, 200);
        // Rows that end up outside a leg count as inspected too.
        EXPECT_EQ(d.samples_inspected, t.ts.size());
        EXPECT_EQ(d.unclassified, c.unclassified);
        EXPECT_EQ(d.recording.size(), c.recording_intervals);
        // Stops the case on a different count, because the loop below indexes the detected legs by
        // the expected ones.
        ASSERT_EQ(d.physical_legs.size(), c.legs.size());
        for (std::size_t i = 0; i < c.legs.size(); ++i) {
            const PhysicalLeg& leg = d.physical_legs[i];
            const LegShape& want = c.legs[i];
            EXPECT_EQ(leg.kind, want.kind) << i;
            EXPECT_EQ(leg.start_index, want.start) << i;
            EXPECT_EQ(leg.end_index, want.end) << i;
            EXPECT_EQ(leg.partial_start, want.partial_start) << i;
            EXPECT_EQ(leg.partial_end, want.partial_end) << i;
            EXPECT_EQ(leg.boundary_reason, want.reason) << i;
            EXPECT_EQ(leg.start_ts_ms, t.ts[want.start]);
            // The end row is exclusive, so the closing time and position come from the row before
            // it. In the first case the upwind leg ends with row 600, the turning point, and the
            // downwind leg starts at row 601.
            EXPECT_EQ(leg.end_ts_ms, t.ts[want.end - 1]);
            EXPECT_NEAR(leg.end_y, t.y[want.end - 1], 1e-3);
            // The id is built from the log, the kind and both times, so the same leg found again
            // gets the same id.
            EXPECT_EQ(leg.id, physical_leg_id("a", leg.start_ts_ms, leg.kind, leg.end_ts_ms));
        }
    }
}

TEST(SharedDayLegs, RecordingIntervalsAndInvalidRows) {
    std::vector<TimeInterval> r;
    // The repeated 2000 changes nothing, and 12000 follows by exactly 10 s and still extends.
    // 22001 comes 10001 ms later and opens a new interval, NaN is skipped, and 5000 opens another
    // because time runs back.
    for (double ts : {1000.0, 2000.0, 2000.0, 12000.0, 22001.0, std::nan(""), 5000.0}) extend_recording_intervals(r, ts);
    EXPECT_EQ(r, (std::vector<TimeInterval>{{1000, 12000}, {22001, 22001}, {5000, 5000}}));

    // An invalid position ends the open leg; a log without any valid position is one range.
    DayTrack t = sail(kDayT0, 0, 0, {{300, 2}, {300, 2}});
    // Latitude ends at 90 degrees, so this row has no valid position although its timestamp is
    // good.
    t.lat[301] = 95.0;
    CoreSession s = legs_session({day_log("a", t)});
    const DayLegDetection d = detect_physical_legs(*s.log(1), 0, 200);
    ASSERT_EQ(d.physical_legs.size(), 2u);
    EXPECT_EQ(d.physical_legs[0].boundary_reason, "continuity_break");
    // The bad row 301 belongs to neither leg: the first ends before it and the second starts after
    // it.
    EXPECT_EQ(d.physical_legs[0].end_index, 301u);
    EXPECT_EQ(d.physical_legs[1].start_index, 302u);
    EXPECT_EQ(d.unclassified, (std::vector<UnclassifiedRange>{{301, 302, "invalid_position_or_timestamp"}}));

    for (double& v : t.lat) v = std::nan("");
    s = legs_session({day_log("a", t)});
    const DayLegDetection none = detect_physical_legs(*s.log(1), 0, 200);
    EXPECT_TRUE(none.physical_legs.empty());
    EXPECT_EQ(none.unclassified, (std::vector<UnclassifiedRange>{{0, 601, "no_valid_positions"}}));
    // Recording intervals depend on the timestamps, so they survive the loss of the positions.
    EXPECT_EQ(none.recording.size(), 1u);
    EXPECT_EQ(none.samples_inspected, 601u);
}

TEST(SharedDayLegs, TwoBoatsSideBySideFormOneEpisodePerLeg) {
    // Log b sails the same course 5 s later and 50 m to the east, close enough in time and place
    // for both legs to match.
    const CoreSession s = legs_session(
        {day_log("a", sail(kDayT0, 0, 0, kUpDown)), day_log("b", sail(kDayT0 + 5000, 50, 0, kUpDown))});
    const SharedDayPass pass = pass_of(s, {1, 2});
    ASSERT_EQ(pass.legs.episodes.size(), 2u);
    const PhysicalLeg& a_up = pass.legs.detections.at("a").physical_legs[0];
    const PhysicalLeg& b_up = pass.legs.detections.at("b").physical_legs[0];
    const DayEpisode& up = pass.legs.episodes[0];
    // A shared episode takes the id of one of its legs, here that of log a.
    EXPECT_EQ(up.id, a_up.id);
    EXPECT_EQ(up.leg_no, 1u);
    EXPECT_EQ(up.kind, "Upwind");
    EXPECT_EQ(up.participant_count, 2u);
    // Coverage reaches from the earliest start to the latest end, so a supplies the first and b, 5
    // s behind, the second.
    EXPECT_EQ(up.coverage_start_ts_ms, a_up.start_ts_ms);
    EXPECT_EQ(up.coverage_end_ts_ms, b_up.end_ts_ms);
    ASSERT_EQ(up.memberships.size(), 2u);
    EXPECT_EQ(up.memberships[0].log_id, "a");
    EXPECT_EQ(up.memberships[1].physical_leg_id, b_up.id);
    EXPECT_EQ(up.memberships[1].start_index, b_up.start_index);
    EXPECT_EQ(up.memberships[1].end_index, b_up.end_index);
    EXPECT_TRUE(up.memberships[1].partial);  // the first leg of a recording starts partial
    EXPECT_EQ(pass.legs.episodes[1].leg_no, 2u);
    EXPECT_EQ(pass.legs.episodes[1].kind, "Downwind");
    EXPECT_EQ(pass.legs.episodes[1].participant_count, 2u);

    const SharedDayLegState state = shared_day_state_from_pass(pass);
    EXPECT_TRUE(state.enabled);
    ASSERT_EQ(state.episodes.size(), 2u);
    // The state reduces a membership to its log and row range.
    EXPECT_EQ(state.episodes[0].entries[1], (SharedDayLegEpisodeEntry{"b", b_up.start_index, b_up.end_index}));
    EXPECT_EQ(state.legs_by_log.at("a").size(), 2u);
    EXPECT_TRUE(logs_outside_shared_day(s, {1, 2}, pass.legs).empty());
    // Switching off drops the results but keeps the detections of both logs, ready for a later
    // pass.
    const SharedDayLegState off = shared_day_state_disabled(state);
    EXPECT_FALSE(off.enabled || off.last_result);
    EXPECT_TRUE(off.episodes.empty() && off.legs_by_log.empty());
    EXPECT_EQ(off.detection_cache.size(), 2u);
}

TEST(SharedDayLegs, ALongerBoatIsCutToTheSeedsSpan) {
    // b sails 1000 s along the line that a sails for 600 s in the middle of it.
    const DayTrack a = sail(kDayT0 + 200000, 0, 400, {{600, 2}});
    const DayTrack b = sail(kDayT0, 30, 0, {{1000, 2}});
    const CoreSession s = legs_session({day_log("a", a), day_log("b", b)});
    const SharedDayPass pass = pass_of(s, {1, 2});
    const auto& e = pass.legs.episodes;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].participant_count, 2u);
    EXPECT_EQ(e[1].id, pass.legs.detections.at("a").physical_legs[0].id);
    ASSERT_EQ(e[1].memberships.size(), 2u);
    const EpisodeMembership& cut = e[1].memberships[1];
    EXPECT_EQ(cut.log_id, "b");
    // Rows 200 to 800 of b carry the same times as a's 601 rows, which makes the exclusive end
    // 801.
    EXPECT_EQ(cut.start_index, 200u);
    EXPECT_EQ(cut.end_index, 801u);
    EXPECT_EQ(cut.start_ts_ms, b.ts[200]);
    EXPECT_TRUE(cut.partial);
    // The rest of b's leg: one single-boat episode before and one after.
    EXPECT_EQ(e[0].participant_count, 1u);
    EXPECT_EQ(e[0].memberships[0].start_index, 0u);
    EXPECT_EQ(e[0].memberships[0].end_index, 200u);
    // A remainder is no longer the detected leg, so its id is built from its own first and last
    // time, here rows 0 and 199.
    EXPECT_EQ(e[0].id, physical_leg_id("b", b.ts[0], "Upwind", b.ts[199]));
    EXPECT_EQ(e[2].memberships[0].start_index, 801u);
    EXPECT_EQ(e[2].memberships[0].end_index, 1001u);
    // Leg numbers start at 1 and follow the order of the episodes.
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].leg_no, i + 1);
}

TEST(SharedDayLegs, NeighbouringLegsMustAgreeForALink) {
    // Up, down, up, down side by side; in the second case b sails its second beat 45 degrees off,
    // so that beat ends 900 m from a's: the runs before it lose their link too.
    auto shared_count = [](const std::vector<DayStretch>& b_course) {
        const CoreSession s = legs_session({day_log("a", sail(kDayT0, 0, 0, {{600, 2}, {600, -2}, {600, 2}, {600, -2}})),
                                            day_log("b", sail(kDayT0 + 5000, 50, 0, b_course))});
        const SharedDayPass pass = pass_of(s, {1, 2});
        // Log b must still have four legs, so that a lower count below comes from the matching and
        // not from the detection.
        EXPECT_EQ(pass.legs.detections.at("b").physical_legs.size(), 4u);
        std::size_t shared = 0;
        for (const DayEpisode& e : pass.legs.episodes) shared += e.participant_count == 2 ? 1 : 0;
        return shared;
    };
    EXPECT_EQ(shared_count({{600, 2}, {600, -2}, {600, 2}, {600, -2}}), 4u);
    // The two components of 1.414 m/s keep the speed at 2 m/s and change the direction alone. One
    // episode with both boats remains.
    EXPECT_EQ(shared_count({{600, 2}, {600, -2}, {600, std::sqrt(2.0), std::sqrt(2.0)}, {600, -2}}), 1u);
}

TEST(SharedDayLegs, LegsMatchRules) {
    // A leg of 1200 m due north in 600 s. The copy b differs from it in its id and log, and the
    // variants below each spoil one further condition, so a failure points to a single rule.
    PhysicalLeg a{"a1", "a", "Upwind", "confirmed_reversal", 0, 100, 0, 600000, 0, 0, 0, 1200, false, false};
    PhysicalLeg b = a;
    b.id = "b1";
    b.log_id = "b";
    EXPECT_TRUE(legs_match(a, b));
    PhysicalLeg same_log = b;
    same_log.log_id = "a";
    EXPECT_FALSE(legs_match(a, same_log));
    PhysicalLeg other_kind = b;
    other_kind.kind = "Downwind";
    EXPECT_FALSE(legs_match(a, other_kind));
    PhysicalLeg late = b;  // starts and ends 121 s later: neither aligned nor covering
    late.start_ts_ms += 121000;
    late.end_ts_ms += 121000;
    EXPECT_FALSE(legs_match(a, late));
    // Same length and times as before, but the course runs east.
    PhysicalLeg across = b;  // perpendicular course
    across.end_x = 1200;
    across.end_y = 0;
    EXPECT_FALSE(legs_match(a, across));
    PhysicalLeg far = b;
    far.start_x = far.end_x = 501;
    EXPECT_FALSE(legs_match(a, far));
}

TEST(SharedDayLegs, SingleBoatsAndWhichLogsTakePart) {
    const DayTrack t = sail(kDayT0, 0, 0, kUpDown);
    // Log n has a race type that reads "none" once blanks and case are ignored, and it takes part
    // like log a. The race type of log r and the CSV flag of log g keep those two out.
    const CoreSession s = legs_session({day_log("a", t), day_log("n", t, R"(,"raceType":" None ")"),
                                        day_log("r", t, R"(,"raceType":"ww/lw")"),
                                        day_log("g", t, R"(,"isSailGpCsv":true)")});
    const SharedDayPass pass = pass_of(s, {1, 2, 3, 4});
    EXPECT_EQ(pass.legs.detections.size(), 2u);
    EXPECT_TRUE(pass.legs.detections.count("a") && pass.legs.detections.count("n"));
    // The answer lists handles, not log ids: 3 and 4 are logs r and g.
    EXPECT_EQ(logs_outside_shared_day(s, {1, 2, 3, 4}, pass.legs), (std::vector<uint64_t>{3, 4}));

    const CoreSession alone = legs_session({day_log("a", t)});
    const SharedDayPass solo = pass_of(alone, {1});
    const auto& legs = solo.legs.detections.at("a").physical_legs;
    ASSERT_EQ(solo.legs.episodes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(solo.legs.episodes[i].participant_count, 1u);
        EXPECT_EQ(solo.legs.episodes[i].id, legs[i].id);  // an untouched leg keeps its own id
    }
}

TEST(SharedDayLegs, ADayLogWithoutXFailsThePass) {
    CoreSession s = legs_session({day_log("a", sail(kDayT0, 0, 0, kUpDown))});
    ResidentLeanLog& log = *s.log_mut(1);
    std::erase_if(log.columns, [](const ResidentMetricColumn& c) { return c.key == "x"; });
    // The index holds positions in the column list, so it has to be rebuilt once a column is
    // erased.
    log.rebuild_metric_index();
    auto pass = run_shared_day_pass(s, {1}, 0, 200, {});
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().code, "day_leg_detection_failed");
    // The message starts with the log id, which tells the user which of several logs stopped the
    // pass.
    EXPECT_EQ(pass.error().message, "a: missing canonical x");
    // The detection itself answers with no valid positions.
    EXPECT_EQ(detect_physical_legs(log, 0, 200).unclassified,
              (std::vector<UnclassifiedRange>{{0, 1201, "no_valid_positions"}}));
}

TEST(SharedDayLegs, TheDetectionCacheFollowsTheFingerprint) {
    CoreSession s = legs_session(
        {day_log("a", sail(kDayT0, 0, 0, kUpDown)), day_log("b", sail(kDayT0 + 5000, 50, 0, kUpDown))});
    const SharedDayPass first = pass_of(s, {1, 2});
    EXPECT_EQ(first.legs.cache_hits, 0u);
    // Nothing was cached, so both logs of 1201 rows were read in full: 2402 samples.
    EXPECT_EQ(first.legs.samples_inspected, 2 * 1201u);
    const std::string fp = first.cache.at("a").fingerprint;
    // A search limited to position 0 tests for a prefix. The fingerprint starts with the handle
    // text, the row count and the bit patterns of wind and distance; wind 0.0 has the pattern 0.
    EXPECT_EQ(fp.rfind(s.log(1)->handle_text + ":1201:0:" + std::to_string(bit_cast<uint64_t>(200.0)) + "|", 0), 0u)
        << fp;

    const SharedDayPass again = pass_of(s, {1, 2}, 0, 200, first.cache);
    EXPECT_EQ(again.legs.cache_hits, 2u);
    EXPECT_EQ(again.legs.samples_inspected, 0u);
    // A pass served from the cache must equal the first one except in its two counters.
    EXPECT_EQ(again.legs, (SharedDayLegs{first.legs.config_version, first.legs.chooser, first.legs.episodes,
                                         first.legs.detections, 2, 0}));

    // Wind angle and minimum distance are part of the fingerprint, so changing either one misses
    // for both logs.
    EXPECT_EQ(pass_of(s, {1, 2}, 10, 200, first.cache).legs.cache_hits, 0u);
    EXPECT_EQ(pass_of(s, {1, 2}, 0, 250, first.cache).legs.cache_hits, 0u);
    // Logs that are not calculated leave the cache.
    const SharedDayPass only_a = pass_of(s, {1}, 0, 200, first.cache);
    EXPECT_EQ(only_a.legs.cache_hits, 1u);
    EXPECT_EQ(only_a.cache.size(), 1u);

    // Moving the common origin rewrites x and y, not lat and lon: both logs miss.
    SessionEditor::common_origin(s) = portable_state::CommonOrigin{52.001, 4.0};
    CoreSessionMutationRequest reproject;
    reproject.command = "reprojectLogs";
    reproject.log_handles = std::vector<uint64_t>{1, 2};
    auto moved = edits::apply_mutation(s, reproject);
    ASSERT_TRUE(moved && moved->changed);
    const SharedDayPass after = pass_of(s, {1, 2}, 0, 200, first.cache);
    EXPECT_EQ(after.legs.cache_hits, 0u);
    EXPECT_NE(after.cache.at("a").fingerprint, fp);
    const PhysicalLeg& old_leg = first.legs.detections.at("a").physical_legs[0];
    const PhysicalLeg& new_leg = after.legs.detections.at("a").physical_legs[0];
    EXPECT_EQ(new_leg.start_index, old_leg.start_index);
    // With the origin further north, the same point lies about 111 m lower in y. The leg keeps its
    // rows.
    EXPECT_NEAR(new_leg.end_y - old_leg.end_y, -0.001 * testing::day_m_lat(), 1.0);
}

}  // namespace
}  // namespace tillerwise::core::session
