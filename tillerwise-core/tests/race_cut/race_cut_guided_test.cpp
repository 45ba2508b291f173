// The guided race search: the checks of the guided request, the inventory, review and save of
// one race with its plan id, the save rules, the reference boundary and the course topology.

#include "json/writer.hpp"
#include "race_cut/guided.hpp"
#include "race_cut/plan.hpp"
#include "race_cut_plan_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tillerwise::core::race_cut {
namespace {

using json::Value;
using namespace testing;

// Builds a request that passes the guided checks and may be saved: wind and start are confirmed,
// the handle list covers the whole session and the first handle is the reference boat. Tests
// change one field of it, so a refusal or a changed flag can be traced to that field. Each call
// returns a fresh request, and no edit carries over to the next case.
RaceCutPlanRequest guided_request(const model::CoreSession& s) {
    RaceCutPlanRequest r;
    r.contract_name = "TillerwiseRaceCutPlanRequest";
    r.contract_version = 1;
    // The race runs from 10 s to 301 s after kT0. With the reference boat at 5 m/s, the end lies
    // at 5 * 301 = 1505 m, the distance the other boats are then measured against.
    r.slider_start_ts = kT0 + 10000;
    r.slider_end_ts = kT0 + 301000;
    r.prestart_minutes = 0;
    r.log_handles = s.handle_order();
    r.reference_log_handle = s.handle_order()[0];
    GuidedRaceCutRequest g;
    g.contract_version = 1;
    // The search scope is an hour either side of kT0, far wider than the ten minutes of recording,
    // so tests can tell the requested scope from the captured one.
    g.from_ts_ms = kT0 - 3600000;
    g.to_ts_ms = kT0 + 3600000;
    g.wind_mode = "set";
    g.wind_angle_deg = 0;
    g.wind_confirmed = true;
    g.start_confirmed = true;
    // This is a snapshot of the session's revisions at the time of the call. An edit that raises a
    // revision afterwards makes the request stale, so build the request after setting up the
    // session.
    g.expected_revisions = s.revisions();
    r.guided = g;
    return r;
}

// Gives the evidence by reference, or a shared static value when the plan has none, so a missing
// object shows up in the caller's checks instead of dereferencing an empty result. The reference
// points into the plan: keep the plan in a variable if the evidence is used beyond one expression.
const Value& evidence_of(const RaceCutPlanResult& p) {
    static const Value none;
    return p.guided ? *p.guided : none;
}

// Runs a plan that should be refused and returns the text of its first error. A plan that passes
// yields "(succeeded)", so the caller's comparison fails with a readable difference and never
// reads an error that is not there. The error code is checked here once for all callers.
std::string guided_failure(model::CoreSession& s, const RaceCutPlanRequest& r) {
    auto p = plan_race_cut(s, r);
    if (p) return "(succeeded)";
    EXPECT_EQ(p.error().front().code, "guided_race_cut_rejected");
    return p.error().front().message;
}

// Walks one session through inventory, review and save in that order. The later steps reuse the
// plan id and the perLog text of the review, and the revision edit comes last because it makes the
// request stale for good.
TEST(RaceCutGuided, InventoryReviewAndSaveOfOneRace) {
    auto s = boats_session(three_boats());
    auto r = guided_request(s);
    r.guided->inventory_only = true;
    auto inventory = plan_race_cut(s, r);
    ASSERT_TRUE(inventory) << inventory.error().front().message;
    const Value& inv = evidence_of(*inventory);
    EXPECT_EQ(inv.find("contractName")->as_string(), "TillerwiseGuidedRaceCutEvidence");
    // The evidence reports the scope cut down to what was recorded, not the two hours asked for:
    // 600 rows, one per second, give 0 to 599000 ms after kT0.
    EXPECT_EQ(inv.find("scope")->find("fromTsMs")->to_double(), kT0);
    EXPECT_EQ(inv.find("scope")->find("toTsMs")->to_double(), kT0 + 599000);
    // The row range is half open: [0,600] covers rows 0 to 599.
    EXPECT_EQ(json::to_text(*inv.find("scopeSourceRangesByLog")->find("a")), "[0,600]");
    EXPECT_EQ(inv.find("sources")->as_array().size(), 3u);
    EXPECT_EQ(inv.find("limitations")->as_array().size(), 3u);
    EXPECT_EQ(inv.find("course")->find("automaticRecognition")->as_bool(), false);

    // Review: the boats end where they reach the reference boat's progress into the wind (0 degrees).
    r.guided->inventory_only = false;
    auto review = plan_race_cut(s, r);
    ASSERT_TRUE(review) << review.error().front().message;
    ASSERT_EQ(review->per_log.size(), 3u);
    // The reference boat is at 1505 m at the slider end. The second boat sails at 4 m/s and gets
    // there after 1505 / 4 = 376.25 s, so its end is later than the slider end.
    EXPECT_NEAR(review->per_log[1].end_ts, kT0 + 376250, 1);
    const Value& ev = evidence_of(*review);
    EXPECT_TRUE(ev.find("canSave")->as_bool());
    EXPECT_EQ(ev.find("startStatus")->as_string(), "confirmed");
    const std::string plan_id = ev.find("planId")->as_string();
    // Searching backwards from position 0 can match at the very start only, so a result of 0 means
    // "begins with" the prefix.
    EXPECT_EQ(plan_id.rfind("guided-v1-", 0), 0u);
    // The prefix has 10 characters and the hash text 64.
    EXPECT_EQ(plan_id.size(), 10u + 64u);
    const auto& entries = ev.find("perLog")->as_array();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].find("status")->as_string(), "ready");
    EXPECT_EQ(entries[0].find("outputId")->as_string().rfind("guided-output-v1-", 0), 0u);
    // The end point is the boat's position at its own end time: 4 * 376.25 = 1505 m north of the
    // origin.
    EXPECT_NEAR(entries[1].find("endPoint")->find("lat")->to_double(), lat_north(4 * 376.25), 1e-7);

    // The reference boundary for wind 0 and d = 1000 m: 1000 m north of the origin, 25 km each side.
    auto at_1000 = r;
    // At 5 m/s the reference boat has made 1000 m after 200 s.
    at_1000.slider_end_ts = kT0 + 200000;
    auto thousand = plan_race_cut(s, at_1000);
    ASSERT_TRUE(thousand) << thousand.error().front().message;
    const Value* boundary = evidence_of(*thousand).find("referenceBoundary");
    ASSERT_NE(boundary, nullptr);
    // The boundary lies square to the wind, so wind 0 gives bearing 90 and both ends share one
    // latitude.
    EXPECT_EQ(boundary->find("bearingDeg")->to_double(), 90.0);
    EXPECT_EQ(boundary->find("meaning")->as_string(), "Reviewed reference progress; not necessarily a physical finish");
    // The expected corner uses the distance the plan itself reports. The small error allowed in
    // that distance therefore does not spoil the much tighter 1e-12 comparison in degrees.
    const double d = *thousand->target_updist_abs;
    EXPECT_NEAR(d, 1000.0, 1e-6);
    EXPECT_NEAR(boundary->find("port")->find("lat")->to_double(), kLat0 + d / geo::metres_per_degree_latitude(kLat0),
                1e-12);
    // Looking into a wind from 0 degrees, port is to the west, hence the smaller longitude, and
    // starboard is to the east.
    EXPECT_NEAR(boundary->find("port")->find("lon")->to_double(),
                kLon0 - 25000 / geo::metres_per_degree_longitude(kLat0), 1e-12);
    EXPECT_NEAR(boundary->find("stbd")->find("lon")->to_double(),
                kLon0 + 25000 / geo::metres_per_degree_longitude(kLat0), 1e-12);

    // The same request, another nowMs: the same ids. Saving with the reviewed id passes.
    r.now_ms = 1.9e12;
    // A save is the same planning call with the reviewed id filled in. The plan is worked out
    // again and its id has to match, so neither the clock nor the reviewed id itself may feed into
    // the hash.
    r.guided->reviewed_plan_id = plan_id;
    auto save = plan_race_cut(s, r);
    ASSERT_TRUE(save) << save.error().front().message;
    EXPECT_EQ(evidence_of(*save).find("planId")->as_string(), plan_id);
    // Comparing the text of perLog also covers the output ids and end points, not just the plan
    // id.
    EXPECT_EQ(json::to_text(*evidence_of(*save).find("perLog")), json::to_text(*ev.find("perLog")));

    // A moved boundary changes the plan id; the save is refused.
    auto moved = r;
    // One second more moves the reference boat from 1505 m to 1510 m. The change is made on a
    // copy, since the next check needs the request that still matches its review.
    moved.slider_end_ts += 1000;
    EXPECT_EQ(guided_failure(s, moved),
              "The reviewed race changed or has unresolved boundaries. Review it again before saving.");
    // A value edit between review and save.
    s.revisions_mut().value_revision += 1;
    EXPECT_EQ(guided_failure(s, r), "Guided sources changed. Find or review races again.");
}

// Separates two results that are easy to confuse: canSave speaks for the whole race, status for
// one boat. An unconfirmed start or wind blocks the save while the boat itself stays "ready".
TEST(RaceCutGuided, WhatMaySave) {
    auto s = boats_session(three_boats());
    struct Case {
        const char* name;
        std::function<void(RaceCutPlanRequest&)> edit;
        bool can_save;
        const char* status_b;
    };
    // Wind confirmation counts for the reference method, where progress is measured along the
    // wind. With a finish line the same unconfirmed wind no longer blocks the save. For the line
    // at 2500 m, the second boat covers at most 4 * 599 = 2396 m in the recording and never
    // crosses; listing the unfinished boats as incomplete permits the save without making them
    // "ready".
    const Case cases[] = {
        {"everything confirmed", [](auto&) {}, true, "ready"},
        {"start not confirmed", [](auto& r) { r.guided->start_confirmed = false; }, false, "ready"},
        {"wind not confirmed", [](auto& r) { r.guided->wind_confirmed = false; }, false, "ready"},
        {"wind not confirmed, line finish",
         [](auto& r) {
             r.guided->wind_confirmed = false;
             r.finish_method = "finish_line";
             r.finish_line = line_north(1001);
         },
         true, "ready"},
        {"a boat that never finishes",
         [](auto& r) {
             r.finish_method = "finish_line";
             r.finish_line = line_north(2500);
         },
         false, "review_required"},
        {"accepted as incomplete",
         [](auto& r) {
             r.finish_method = "finish_line";
             r.finish_line = line_north(2500);
             r.guided->incomplete_log_ids = {"b", "c"};
         },
         true, "incomplete"},
    };
    for (const Case& c : cases) {
        auto r = guided_request(s);
        c.edit(r);
        auto p = plan_race_cut(s, r);
        ASSERT_TRUE(p) << c.name << ": " << p.error().front().message;
        const Value& ev = evidence_of(*p);
        EXPECT_EQ(ev.find("canSave")->as_bool(), c.can_save) << c.name;
        // Index 1 is boat "b", the slower boat whose status changes between the finish cases.
        EXPECT_EQ(ev.find("perLog")->as_array().at(1).find("status")->as_string(), c.status_b) << c.name;
    }
    // Only the start confirmation is withdrawn. The plan still succeeds and its evidence words the
    // start as an estimate.
    auto r = guided_request(s);
    r.guided->start_confirmed = false;
    EXPECT_EQ(evidence_of(*plan_race_cut(s, r)).find("startStatus")->as_string(),
              "estimated \xE2\x80\x94 confirm the gun time");
    // No wind direction with the reference method: the evidence alone.
    r.guided->wind_angle_deg.reset();
    // A missing wind direction is not an error here. The call succeeds with no boat results and no
    // plan id, so there is nothing a later save could refer to.
    auto only = plan_race_cut(s, r);
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->per_log.empty());
    EXPECT_TRUE(evidence_of(*only).find("wind")->find("directionDeg")->is_null());
    EXPECT_EQ(evidence_of(*only).find("planId"), nullptr);
}

// Each case breaks one thing in a valid request and expects its exact message. The second half
// then supplies a real gun observation and shows what makes it acceptable.
TEST(RaceCutGuided, ChecksOfTheGuidedRequest) {
    auto s = boats_session({{"a", "Alpha", 5.0}, {"b", "Bravo", 4.0}});
    struct Case {
        std::function<void(RaceCutPlanRequest&)> edit;
        const char* message;
    };
    // Several cases depend on fine distinctions. Equal scope ends are refused, so the end must lie
    // after the start, and the wind mode is case sensitive. A start at kT0 - 1000 is inside the
    // requested hour but before the first row, which shows that the captured scope is the limit. A
    // scope from kT0 + 700000 begins after the last row at 599000. The gun case fails because the
    // session holds no observation with that id yet.
    const Case cases[] = {
        {[](auto& r) { r.guided->contract_version = 2; }, "Guided sources changed. Find or review races again."},
        {[](auto& r) { r.guided->to_ts_ms = r.guided->from_ts_ms; }, "Choose a valid search scope and wind mode."},
        {[](auto& r) { r.guided->wind_mode = "Set"; }, "Choose a valid search scope and wind mode."},
        {[](auto& r) { r.log_handles.push_back(77); }, "A selected recording is no longer open"},
        {[](auto& r) { r.guided->evidence_log_handles = {1}; },
         "Auxiliary evidence must use classified mark, RC or support recordings."},
        {[](auto& r) { r.guided->evidence_log_handles = {78}; }, "An auxiliary evidence recording is no longer open"},
        {[](auto& r) { r.log_handles.clear(); }, "Include at least one boat."},
        {[](auto& r) { r.guided->from_ts_ms = kT0 + 700000; }, "The selected boats have no recording in this scope."},
        {[](auto& r) { r.slider_start_ts = kT0 - 1000; }, "Race boundaries must stay inside the captured search scope."},
        {[](auto& r) { r.guided->recorded_gun = *json::parse(R"({"id":"g1"})"); },
         "The chosen recorded gun is missing or changed. Choose its packet again or confirm a manual time."},
    };
    for (const Case& c : cases) {
        // The request is rebuilt for each case because the edits clear lists or replace fields.
        auto r = guided_request(s);
        c.edit(r);
        EXPECT_EQ(guided_failure(s, r), c.message);
    }

    // The recorded gun at the slider start, from a participant's packet.
    lines::LineObservation gun;
    gun.id = "g1";
    gun.kind = "start_signal";
    // The gun time equals the request's slider start exactly; the last check of this test relies
    // on that.
    gun.ts_ms = kT0 + 10000;
    gun.source_log_id = "a";
    gun.provider = "vakaros";
    // The copy differs in id and source recording. Its source is no participant, so it must not be
    // offered as a start event.
    lines::LineObservation foreign = gun;
    foreign.id = "g2";
    foreign.source_log_id = "elsewhere";
    s.lines_context_mut().observations = {gun, foreign};
    auto r = guided_request(s);
    // The request names the gun by id alone. The time, kind and provider in the evidence come from
    // the session's observation.
    r.guided->recorded_gun = *json::parse(R"({"id":"g1"})");
    auto p = plan_race_cut(s, r);
    ASSERT_TRUE(p) << p.error().front().message;
    const Value& start = *evidence_of(*p).find("selectedStart");
    EXPECT_EQ(start.find("source")->as_string(), "recorded start_signal");
    EXPECT_EQ(start.find("provider")->as_string(), "vakaros");
    EXPECT_EQ(start.find("sourceFingerprint")->as_string().rfind("sha256:", 0), 0u);
    // Two observations were stored and one is listed: the foreign one is left out.
    EXPECT_EQ(evidence_of(*p).find("startEvents")->as_array().size(), 1u);
    // One millisecond is enough to break the match between the slider start and the gun, so no
    // tolerance applies.
    r.slider_start_ts += 1;
    EXPECT_EQ(guided_failure(s, r),
              "The chosen recorded gun is missing or changed. Choose its packet again or confirm a manual time.");
}

// The same mark recording is refused as a participant and accepted as auxiliary evidence. Its
// classification decides, not its name or the fact that it does not move.
TEST(RaceCutGuided, ParticipantsMustBeRacingBoats) {
    auto snapshot = boats_snapshot({{"a", "Alpha", 5.0}, {"pin", "Pin", 0.0}});
    auto meta = json::parse(R"({"logId":"pin","teamName":"Pin","sailingClass":"mark"})");
    // The class has to be set on the snapshot before the session is restored from it. Index 1 is
    // the pin, matching the second handle used below.
    snapshot.logs[1].metadata = log_metadata::normalize_log_metadata(*meta);
    auto with_mark = core::testing::restore(std::move(snapshot));
    auto r = guided_request(with_mark);
    EXPECT_EQ(guided_failure(with_mark, r), "Mark, RC and support recordings provide evidence, not racing participants.");
    // The boat remains the only participant and is still the reference handle, while the pin moves
    // over to the evidence list.
    r.log_handles = {with_mark.handle_order()[0]};
    r.guided->evidence_log_handles = {with_mark.handle_order()[1]};
    auto p = plan_race_cut(with_mark, r);
    ASSERT_TRUE(p) << p.error().front().message;
    EXPECT_EQ(evidence_of(*p).find("auxiliarySources")->as_array().at(0).find("role")->as_string(), "auxiliary");
}

// Derives the order of marks from the course settings. Unusable settings give a null route instead
// of a failure, and the orderedRoute key is still present.
TEST(RaceCutGuided, CourseTopologyRoutes) {
    struct Case {
        const char* course;
        const char* route;  // text of orderedRoute
    };
    // The finish leg decides how much of the last lap is sailed. With 2 laps, a downwind finish
    // rounds windward twice and leeward once, a reaching finish rounds both twice, and an upwind
    // finish rounds each once before the last beat. One lap with an upwind finish therefore has no
    // marks at all. An offset mark follows each windward rounding. Lap counts of 0, 13, 2.5 and
    // the text "2" are refused, not rounded or converted.
    const Case cases[] = {
        {R"({"raceType":"WW/LW","windward":"single","leeward":"gate","laps":2,"finishLeg":"downwind"})",
         R"(["Start","WW mark","LW gate","WW mark","Finish"])"},
        {R"({"raceType":"WW/LW","windward":"single","leeward":"gate","laps":2,"finishLeg":"reaching"})",
         R"(["Start","WW mark","LW gate","WW mark","LW gate","Finish"])"},
        {R"({"raceType":"WW/LW","windward":"single","leeward":"gate","laps":2,"finishLeg":"upwind"})",
         R"(["Start","WW mark","LW gate","Finish"])"},
        {R"({"raceType":"WW/LW","laps":1,"finishLeg":"upwind"})", R"(["Start","Finish"])"},
        {R"({"raceType":"WW/LW","windward":"single","leeward":"gate","laps":3,"finishLeg":"upwind"})",
         R"(["Start","WW mark","LW gate","WW mark","LW gate","Finish"])"},
        {R"({"raceType":"WW/LW","windward":"offset","leeward":"single","laps":3,"finishLeg":"downwind"})",
         R"(["Start","WW mark","offset mark","LW mark","WW mark","offset mark","LW mark","WW mark","offset mark","Finish"])"},
        {R"({"raceType":"WW/LW","windward":"gate","laps":1,"finishLeg":"downwind"})", R"(["Start","WW gate","Finish"])"},
        {R"({"raceType":"WW/LW","laps":0,"finishLeg":"downwind"})", "null"},
        {R"({"raceType":"WW/LW","laps":13,"finishLeg":"downwind"})", "null"},
        {R"({"raceType":"WW/LW","laps":2.5,"finishLeg":"downwind"})", "null"},
        {R"({"raceType":"WW/LW","laps":"2","finishLeg":"downwind"})", "null"},
        {R"({"raceType":"WW/LW","laps":2,"finishLeg":"unknown"})", "null"},
        {R"({"raceType":"Other","laps":2,"finishLeg":"downwind"})", "null"},
        {"null", "null"},
    };
    for (const Case& c : cases) {
        const Value t = guided_course_topology(*json::parse(c.course));
        EXPECT_EQ(json::to_text(*t.find("orderedRoute")), c.route) << c.course;
    }
    // An empty value behaves like the parsed null in the table: the race type falls back to
    // "Other" and the lap count stays null instead of getting a default.
    const Value none = guided_course_topology(Value());
    EXPECT_EQ(none.find("raceType")->as_string(), "Other");
    EXPECT_FALSE(none.find("supportedTopology")->as_bool());
    EXPECT_TRUE(none.find("laps")->is_null());
}

// Ids are stable only if equal content always gives equal text. The keys arrive as c, b, a and are
// written as a, b, c without blanks, while array items keep their order.
TEST(RaceCutGuided, IdsHashTheCompactSortedKeyText) {
    auto identity = json::parse(R"({"c":{"d":true},"b":[1,2.5,null],"a":"x"})");
    ASSERT_TRUE(identity);
    EXPECT_EQ(json::to_text(*identity), R"({"a":"x","b":[1,2.5,null],"c":{"d":true}})");
    // The fixed digest guards the text form as well as the hash. A change in key order, spacing or
    // number format would alter it, and ids from earlier reviews would no longer match.
    EXPECT_EQ(guided_identity_id("guided-v1-", *identity),
              "guided-v1-567a5318d7bc0f3b84c80deb641ecdb1ae4d63a427c20a5f482e8fad2089876f");
}

// Calls the wind and track point helpers directly, without a plan around them.
TEST(RaceCutGuided, WindAndTrackPoints) {
    auto s = boats_session({{"a", "Alpha", 5.0}});
    const auto* log = s.log(s.handle_order()[0]);
    GuidedRaceCutRequest g;
    g.wind_mode = "set";
    // Directions are brought into the range from 0 up to but not including 360: -30 + 360 = 330,
    // and 720 is two full turns, so 0. Fractions such as 359.5 are kept.
    for (const auto& [angle, expected] : std::vector<std::pair<double, double>>{{-30, 330}, {720, 0}, {359.5, 359.5}}) {
        g.wind_angle_deg = angle;
        EXPECT_EQ(guided_wind_object(g, {log}, 0, 1).find("directionDeg")->to_double(), expected);
    }
    g.output_metadata = *json::parse(R"({"windSource":"Committee"})");
    EXPECT_EQ(guided_wind_object(g, {log}, 0, 1).find("source")->as_string(), "Committee");
    // Estimated: ten minutes around the middle of the window; these boats log no speed or course.
    g.wind_mode = "auto";
    const Value estimated = guided_wind_object(g, {log}, 0, 3600000);
    // The middle of 0 to 3600000 is 1800000; five minutes either side give 1500000 and 2100000.
    EXPECT_EQ(estimated.find("fromTsMs")->to_double(), 1500000);
    EXPECT_EQ(estimated.find("toTsMs")->to_double(), 2100000);
    EXPECT_TRUE(estimated.find("directionDeg")->is_null());
    EXPECT_TRUE(estimated.find("reviewRequired")->as_bool());
    EXPECT_EQ(estimated.find("recommendation")->find("contractName")->as_string(), "TillerwiseSwdRecommendation");

    // A time outside the recording gives the nearest end row with that row's own time, not the
    // time asked for. It does not count as estimated.
    const Value before = guided_track_point_at(*log, kT0 - 5000);
    EXPECT_EQ(before.find("ts")->to_double(), kT0);
    EXPECT_FALSE(before.find("estimated")->as_bool());
    const Value after = guided_track_point_at(*log, kT0 + 1e9);
    EXPECT_EQ(after.find("ts")->to_double(), kT0 + 599000);
    const Value mid = guided_track_point_at(*log, kT0 + 10500);
    // Halfway between the rows at 10 s and 11 s the position is interpolated: 5 * 10.5 = 52.5 m.
    // Rows one second apart are close enough that the point is not marked as estimated.
    EXPECT_NEAR(mid.find("lat")->to_double(), lat_north(52.5), 1e-12);
    EXPECT_FALSE(mid.find("estimated")->as_bool());

    BoatSpec gappy{"g", "Gap", 1.0};
    // Only two rows, 30 s apart. The halfway point is still interpolated, 1 * 15 = 15 m, but the
    // wide gap marks it as estimated.
    gappy.seconds = {0, 30};
    auto gs = boats_session({gappy});
    const Value across = guided_track_point_at(*gs.log(gs.handle_order()[0]), kT0 + 15000);
    EXPECT_TRUE(across.find("estimated")->as_bool());
    EXPECT_NEAR(across.find("lat")->to_double(), lat_north(15), 1e-12);
}

}  // namespace
}  // namespace tillerwise::core::race_cut
