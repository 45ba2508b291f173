// The course editor on small races: request checks, race choice, the working course and its
// evidence, the per-boat results, and the apply plan submitted through the atomic batch.

#include "course/editor.hpp"
#include "course/model.hpp"
#include "course_track_fixture.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "legs/legs_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::course {
namespace {

using core::testing::LegsLogShape;

// Synthetic races are built in memory and passed to course_editor, whose JSON answers and error
// texts are then checked. race_session turns these specs into a restored session, and request_for
// stamps a request with that session's current revisions, so a test can spoil one field at a time.
// Most expected times come from the boundaries in leg_list. The apply test also decodes the
// returned plan and submits it to the batch, which changes the session that its later requests
// read.
struct BoatSpec {
    std::string log_id;
    // Text appended to an existing object's members, so a nonempty value starts with a comma, as
    // kRace does.
    std::string metadata;  // extra members
    // Whether a legList annotation is stored with the log; the mark recording goes without one.
    bool legs = true;
    double east = 0;       // where the boat sits
};

// Each leg starts where the one before it ends, leaving the boundaries 10000, 200000, 400000 and
// 550000 ms. Tests expect these as passage times, so changing one here changes the expected values
// for windward:1 and finish:1.
json::Value leg_list() {
    auto v = json::parse(R"([{"legNo":0,"kind":"prestart","startTsMs":0,"endTsMs":10000},)"
                         R"({"legNo":1,"kind":"upwind","startTsMs":10000,"endTsMs":200000},)"
                         R"({"legNo":2,"kind":"downwind","startTsMs":200000,"endTsMs":400000},)"
                         R"({"legNo":3,"kind":"upwind","startTsMs":400000,"endTsMs":550000}])");
    return std::move(*v);
}

// Each log moves north at 1 m/s with one sample a second from 0 to 600 s, so its distance north in
// metres equals the time in seconds. At 200 s a boat with east 20 is at (20, 200).
model::CoreSession race_session(const std::vector<BoatSpec>& boats) {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{testing::kOriginLat, testing::kOriginLon};
    // The leading 41 is the model revision; the apply test finds it again in the plan's
    // transaction id and expected revision.
    s.revisions = {41, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const auto& b : boats) {
        LegsLogShape shape{b.log_id, b.metadata, {}, 0};
        for (int t = 0; t <= 600; ++t) {
            log_metadata::Point p = testing::at(b.east, t);
            shape.columns["ts"].push_back(t * 1000.0);
            shape.columns["lat"].push_back(p.lat);
            shape.columns["lon"].push_back(p.lon);
        }
        auto log = core::testing::legs_log(shape);
        // The annotation goes in before the snapshot is restored, so the session starts out with
        // committed legs.
        if (b.legs) log.auxiliary_state.annotations.push_back({"legList", leg_list()});
        s.logs.push_back(std::move(log));
    }
    return core::testing::restore(std::move(s));
}

// Logs given this same text are grouped into one race. The start time of 10000 matches the end of
// the prestart in leg_list.
const std::string kRace = R"(,"raceType":"ww/lw","raceStartTime":10000,"eventName":"Spring Cup","raceNumber":3)";

// The boats are 20 m apart, which puts the centre of their turn region at east 10.
std::vector<BoatSpec> two_boats() { return {{"alpha", kRace}, {"bravo", kRace, true, 20}}; }

// Copies the revisions as they are at the call, so a request for a session that has since been
// changed should be made anew.
CourseEditorRequest request_for(const model::CoreSession& session, std::string action) {
    CourseEditorRequest r;
    r.contract_name = std::string(kCourseEditorRequestContract);
    r.contract_version = 1;
    r.action = std::move(action);
    r.expected_revisions = session.revisions();
    return r;
}

// Gives one string per mutation, in plan order: the command, then its key if that is a nonempty
// string, then the key of the first wind annotation. A legList write reads "setWindAnnotations
// legList". An annotation array must have at least one entry, and entries after the first are not
// shown.
std::vector<std::string> commands(const json::Value& plan) {
    std::vector<std::string> out;
    for (const auto& m : plan.find("mutations")->as_array()) {
        std::string c = m.find("command")->as_string();
        if (const json::Value* key = m.find("key"); key && key->is_string() && !key->as_string().empty())
            c += " " + key->as_string();
        if (const json::Value* annotations = m.find("windAnnotations"); annotations && annotations->is_array())
            c += " " + annotations->as_array().at(0).find("key")->as_string();
        out.push_back(c);
    }
    return out;
}

TEST(CourseEditorTest, RequestChecksComeFirst) {
    auto session = race_session(two_boats());
    // Success becomes text too, so a request accepted by mistake shows as "accepted" in the
    // failure output.
    auto refused = [&](const CourseEditorRequest& r) {
        auto result = course_editor(session, r);
        return result ? std::string("accepted") : result.error();
    };
    const std::string invalid = "Invalid Course request.";
    // Action names are case-sensitive. The stale revision set below does not change the message,
    // which shows that the request's form is checked before its revisions.
    auto r = request_for(session, "Apply");
    r.expected_revisions.model_revision = 99;  // not reached
    EXPECT_EQ(refused(r), invalid);
    r = request_for(session, "review");
    r.wind_deg = std::nan("");
    EXPECT_EQ(refused(r), invalid);
    r = request_for(session, "review");
    r.contract_version = 2;
    EXPECT_EQ(refused(r), invalid);
    r = request_for(session, "review");
    // The selection revision alone is enough to make a request stale, even with the model revision
    // unchanged.
    r.expected_revisions.selection_revision += 1;
    EXPECT_EQ(refused(r), "Race evidence changed. Reopen Course before reviewing or applying.");

    auto full = course_editor(session, request_for(session, "preview"));
    ASSERT_TRUE(full) << full.error();
    // The sources from an answer are what a later request sends back as expected_sources.
    // Unchanged they are accepted; one missing entry or one different revision is refused.
    json::Array sources = full->find("sources")->as_array();
    ASSERT_EQ(sources.size(), 2u);
    r = request_for(session, "preview");
    r.expected_sources = sources;
    EXPECT_EQ(refused(r), "accepted");
    r.expected_sources.pop_back();
    EXPECT_EQ(refused(r), "Race recordings changed. Reopen Course.");
    r.expected_sources = sources;
    r.expected_sources[1].set("revision", json::Value::string("other"));
    EXPECT_EQ(refused(r), "Race recordings changed. Reopen Course.");
    r = request_for(session, "preview");
    r.race_key = "nope";
    EXPECT_EQ(refused(r), "Choose one available race.");
}

TEST(CourseEditorTest, RacesAndTheChooser) {
    // Six logs give two races. alpha and bravo share one, and charlie's later start makes another.
    // coastal and nostart appear in neither, and rc is not counted as a boat although it carries
    // kRace.
    auto session = race_session({{"alpha", kRace},
                                 {"bravo", kRace, true, 20},
                                 {"charlie", R"(,"raceType":"fleet race","raceStartTime":900000,"eventName":"Spring Cup")"},
                                 {"coastal", R"(,"raceType":"coastal","raceStartTime":10000)"},
                                 {"nostart", R"(,"raceType":"ww/lw")"},
                                 {"rc", kRace + R"(,"sourceType":"rc")"}});
    // With several races and no race_key, a review returns the list to choose from instead of a
    // course.
    auto chooser = course_editor(session, request_for(session, "review"));
    ASSERT_TRUE(chooser) << chooser.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : chooser->members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"contractName", "contractVersion", "races", "revisions", "sources"}));
    const auto& races = chooser->find("races")->as_array();
    ASSERT_EQ(races.size(), 2u);
    std::vector<std::string> labels;
    for (const auto& r : races) labels.push_back(r.find("label")->as_string());
    // Sorted so that the check does not depend on the order of the races; "3" sorts before "?".
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Spring Cup \u00b7 Race 3 \u00b7 2 boat(s)",
                                                "Spring Cup \u00b7 Race ? \u00b7 1 boat(s)"}));

    auto r = request_for(session, "review");
    // The key is looked up through the label, so the test does not rely on how keys are formed.
    for (const auto& race : races)
        if (race.find("label")->as_string().find("2 boat") != std::string::npos) r.race_key = race.find("key")->as_string();
    auto chosen = course_editor(session, r);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->find("boats")->as_array().size(), 2u);
}

TEST(CourseEditorTest, ReviewOfAFreshRace) {
    auto session = race_session(two_boats());
    auto review = course_editor(session, request_for(session, "review"));
    ASSERT_TRUE(review) << review.error();
    // A review proposes no changes, so the plan is null.
    EXPECT_TRUE(review->find("atomicPlan")->is_null());
    EXPECT_FALSE(review->find("hasCorrections")->as_bool());
    auto course = json::decode_value<log_metadata::Course>(*review->find("course"));
    ASSERT_TRUE(course) << course.error().message;
    EXPECT_EQ(course->laps, 2u);
    EXPECT_EQ(course->family, "ww-lw");
    EXPECT_EQ(course->finish, "downwind");
    // windward:1 from the boats at north 200 m, east 0 and 20: the centre between them.
    const log_metadata::Geometry& windward = course->positions.at("windward:1");
    EXPECT_EQ(windward.status, "estimated");
    EXPECT_EQ(windward.radius_m, 30.0);
    EXPECT_NEAR(distance(windward.a, testing::at(10, 200)), 0.0, 0.01);
    EXPECT_EQ(windward.evidence, "Fleet turn region, not a surveyed buoy.");
    // Leg 1 ends at 200000 and the last leg at 550000, and these boundaries become the automatic
    // passages.
    EXPECT_EQ(course->automatic_passages.at("alpha").at("windward:1"), 200000.0);
    EXPECT_EQ(course->automatic_passages.at("alpha").at("finish:1"), 550000.0);
    // The window spans the two legs that meet at the mark, from the start of leg 2 to the end of
    // leg 3, with the rounding at 400000 inside it.
    EXPECT_EQ((course->evidence_windows.at("bravo").at("leeward:1")), (std::array<double, 2>{200000.0, 550000.0}));

    const auto& boats = review->find("boats")->as_array();
    ASSERT_EQ(boats.size(), 2u);
    EXPECT_EQ(boats[0].find("logId")->as_string(), "alpha");
    EXPECT_EQ(boats[0].find("label")->as_string(), "Team");
    // Two laps with a downwind finish give five visits: start, windward:1, leeward:1, windward:2
    // and finish. The four committed legs below are the stored leg_list, prestart included.
    EXPECT_EQ(boats[0].find("passages")->as_array().size(), 5u);
    EXPECT_EQ(boats[0].find("committedLegs")->as_array().size(), 4u);
    EXPECT_EQ(review->find("visits")->as_array().size(), 5u);

    // A preview does not estimate positions.
    auto preview = course_editor(session, request_for(session, "preview"));
    EXPECT_TRUE(preview->find("course")->find("positions")->members().empty());
}

TEST(CourseEditorTest, ApplyPlanThroughTheAtomicBatchThenReview) {
    auto session = race_session(two_boats());
    auto r = request_for(session, "apply");
    r.course = default_course();
    r.course->laps = 2;
    auto apply = course_editor(session, r);
    ASSERT_TRUE(apply) << apply.error();
    const json::Value& plan = *apply->find("atomicPlan");
    EXPECT_EQ(plan.find("transactionId")->as_string(), "course:41");
    EXPECT_EQ(plan.find("expectedModelRevision")->as_unsigned(), 41u);
    // Order matters here: the checks further down pick alpha's gateDetection at index 1 and its
    // legList at index 5.
    const std::vector<std::string> per_log = {"updateMeta", "setWindAnnotations gateDetection",
                                              "setDerivedColumn upwindleg", "setSubsetSeries leg",
                                              "setSubsetSeries leg_kind", "setWindAnnotations legList"};
    std::vector<std::string> expected = per_log;
    // The plan finishes one log before it starts the next, so the six commands repeat as a block.
    expected.insert(expected.end(), per_log.begin(), per_log.end());
    EXPECT_EQ(commands(plan), expected);
    const json::Value& gate_detection = plan.find("mutations")->as_array()[1].find("windAnnotations")->as_array()[0];
    // The annotation is written even when there are no gate events.
    EXPECT_EQ(gate_detection.find("value")->find("eventCount")->as_unsigned(), 0u);

    // The plan has to decode as a batch request as it stands, without any rewriting by the caller.
    auto batch = json::decode_value<edits::AtomicMutationBatchRequest>(plan);
    ASSERT_TRUE(batch) << batch.error().message;
    auto applied = edits::apply_atomic_mutation_batch(session, *batch);
    ASSERT_TRUE(applied) << applied.error().front().message;
    // Both logs must hold the same course, because a race whose recordings disagree is refused as
    // conflicting.
    for (const char* id : {"alpha", "bravo"})
        EXPECT_EQ(session.log(*session.handle_for_log_id(id))->metadata.course_corrections, apply->find("course") ?
                      json::decode_value<log_metadata::Course>(*apply->find("course")).value_or(log_metadata::Course{}) : log_metadata::Course{});

    // A new request picks up the revisions as they are after the batch.
    auto review = course_editor(session, request_for(session, "review"));
    ASSERT_TRUE(review) << review.error();
    EXPECT_TRUE(review->find("hasCorrections")->as_bool());
    // The saved course is read back; its automatic passages follow the legs just stored.
    auto saved = json::decode_value<log_metadata::Course>(*review->find("course"));
    auto stored = json::decode_value<log_metadata::Course>(*apply->find("course"));
    EXPECT_EQ(saved->laps, stored->laps);
    EXPECT_EQ(saved->positions, stored->positions);
    EXPECT_EQ(saved->automatic_passages.at("alpha").at("windward:1"), 200000.0);
    const json::Value& stored_legs = plan.find("mutations")->as_array()[5].find("windAnnotations")->as_array()[0];
    // The review's committed legs must equal what the plan wrote, which ties the stored annotation
    // to what is read back.
    EXPECT_EQ(*review->find("boats")->as_array()[0].find("committedLegs"), *stored_legs.find("value"));
    // Prestart and three legs: the last mark and the finish fall on the same boundary, so the
    // finish passage conflicts and the last leg stays open.
    EXPECT_EQ(stored_legs.find("value")->as_array().size(), 4u);

    auto automatic = course_editor(session, request_for(session, "automatic"));
    ASSERT_TRUE(automatic) << automatic.error();
    // Going back to automatic touches only the metadata, once per log; no leg or annotation writes
    // are planned.
    EXPECT_EQ(commands(*automatic->find("atomicPlan")), (std::vector<std::string>{"updateMeta", "updateMeta"}));
    // The member has to be present with a null value to clear the course; if it were absent, find
    // would give no value to test.
    EXPECT_TRUE(automatic->find("atomicPlan")->find("mutations")->as_array()[0].find("metadataPatch")->find(
        "courseCorrections")->is_null());
}

TEST(CourseEditorTest, SavedCoursesAndEdits) {
    auto session = race_session(two_boats());
    log_metadata::Course saved = default_course();
    saved.automatic_passages["alpha"]["windward:1"] = 1;
    // Only bravo holds a saved course at this point, and one recording with a course beside one
    // without already counts as a conflict.
    session.log_mut(*session.handle_for_log_id("bravo"))->metadata.course_corrections = saved;
    const std::string conflict =
        "This race contains conflicting saved courses. Reconcile its recordings before editing.";
    EXPECT_EQ(course_editor(session, request_for(session, "review")).error(), conflict);
    session.log_mut(*session.handle_for_log_id("alpha"))->metadata.course_corrections = saved;
    EXPECT_TRUE(course_editor(session, request_for(session, "review")));
    // A difference of 1 ms in an automatic passage is enough for a conflict, so the comparison
    // covers derived times as well as edits.
    saved.automatic_passages["alpha"]["windward:1"] = 2;
    session.log_mut(*session.handle_for_log_id("alpha"))->metadata.course_corrections = saved;
    EXPECT_EQ(course_editor(session, request_for(session, "review")).error(), conflict);

    // Edits the new course cannot hold.
    auto fresh = race_session(two_boats());
    log_metadata::Course previous = default_course();
    // The third lap gives the old course visits that the default one lacks.
    previous.laps = 3;
    previous.positions["windward:3"] = log_metadata::Geometry{testing::at(0, 500), std::nullopt, "confirmed", 30, ""};
    previous.positions["leeward:2"] = log_metadata::Geometry{testing::at(0, 0), std::nullopt, "estimated", 30, ""};
    auto r = request_for(fresh, "preview");
    r.course = default_course();
    r.course->positions = previous.positions;
    r.previous_course = previous;
    auto result = course_editor(fresh, r);
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : result->members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"contractName", "contractVersion", "incompatibleEdits", "revisions"}));
    // Both old positions have no visit in the new course, but only the confirmed one is reported.
    // The estimated leeward:2 is dropped without a mention, as the empty positions after
    // discarding show.
    EXPECT_EQ(result->find("incompatibleEdits")->as_array(), json::Array{json::Value::string("windward:3")});
    // Until this is set, the answer lists the edits and contains no course.
    r.discard_incompatible = true;
    result = course_editor(fresh, r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->find("course")->find("positions")->members().empty());

    // Unconfirmed family, propagation, recorded positions.
    auto loop = race_session({{"alpha", R"(,"raceType":"outer/inner loop","raceStartTime":10000)"}});
    EXPECT_EQ(course_editor(loop, request_for(loop, "apply")).error(),
              "Choose Outer loop or Inner loop before applying this course.");
    auto loop_review = course_editor(loop, request_for(loop, "review"));
    ASSERT_TRUE(loop_review);
    EXPECT_FALSE(loop_review->find("course")->find("familyConfirmed")->as_bool());
    EXPECT_EQ(loop_review->find("course")->find("family")->as_string(), "outer");

    r = request_for(fresh, "preview");
    r.course = default_course();
    // The course has no positions, so there is nothing at windward:1 to propagate.
    r.propagate_visit = "windward:1";
    EXPECT_EQ(course_editor(fresh, r).error(), "Place this visit first");
    // Cleared so that the errors below come from recorded_position alone.
    r.propagate_visit.reset();
    // The next requests get one step further each time: a plain string names no visit, an object
    // without logId names no recording, and alpha is a racing boat rather than a mark recording.
    r.recorded_position = json::Value::string("windward:1");
    EXPECT_EQ(course_editor(fresh, r).error(), "Choose a visit");
    r.recorded_position = *json::parse(R"({"visitId":"windward:1"})");
    EXPECT_EQ(course_editor(fresh, r).error(), "Choose a recorded mark");
    r.recorded_position = *json::parse(R"({"visitId":"windward:1","logId":"alpha"})");
    EXPECT_EQ(course_editor(fresh, r).error(), "This mark recording does not cover the selected visit.");
}

TEST(CourseEditorTest, RecordedMarkPositions) {
    // A mark recording sits at north 200 m; the fleet reaches windward:1 at 200 s.
    auto session = race_session({{"alpha", kRace}, {"mark", R"(,"sailingClass":"Race Sense Mark","logName":"Pin")", false, 5}});
    auto r = request_for(session, "preview");
    auto result = course_editor(session, r);
    ASSERT_TRUE(result) << result.error();
    const auto& evidence = result->find("recordedEvidence")->as_array();
    ASSERT_FALSE(evidence.empty());
    EXPECT_EQ(evidence[0].find("visitId")->as_string(), "windward:1");
    EXPECT_EQ(evidence[0].find("logId")->as_string(), "mark");
    // The time is the fleet's windward:1 passage, taken from the end of leg 1.
    EXPECT_EQ(evidence[0].find("ts")->to_double(), 200000.0);

    r.recorded_position = *json::parse(R"({"visitId":"windward:1","logId":"mark"})");
    result = course_editor(session, r);
    ASSERT_TRUE(result) << result.error();
    auto course = json::decode_value<log_metadata::Course>(*result->find("course"));
    const log_metadata::Geometry& g = course->positions.at("windward:1");
    EXPECT_EQ(g.status, "recorded");
    EXPECT_EQ(g.radius_m, 30.0);
    // A windward mark is a single point, so no second member is set.
    EXPECT_FALSE(g.b);
    // The text names the log id, not the logName "Pin".
    EXPECT_EQ(g.evidence, "Recorded position from mark at UTC milliseconds 200000.0. Mark identity explicitly selected.");

    // Member b of a gate without a position puts the point in both members, which validation
    // then refuses.
    r.recorded_position = *json::parse(R"({"visitId":"leeward:1","logId":"mark","member":"b"})");
    EXPECT_EQ(course_editor(session, r).error(), "Gate/line members must be distinct.");
    r.course = default_course();
    // With member a already placed, the recording fills only b. Position a and the radius of 44
    // are kept, while the status changes from estimated to recorded.
    r.course->positions["leeward:1"] = log_metadata::Geometry{testing::at(-40, 0), std::nullopt, "estimated", 44, ""};
    result = course_editor(session, r);
    ASSERT_TRUE(result) << result.error();
    course = json::decode_value<log_metadata::Course>(*result->find("course"));
    const log_metadata::Geometry& gate = course->positions.at("leeward:1");
    ASSERT_TRUE(gate.b);
    EXPECT_EQ(gate.a, testing::at(-40, 0));
    EXPECT_EQ(gate.radius_m, 44.0);
    EXPECT_EQ(gate.status, "recorded");
}

}  // namespace
}  // namespace tillerwise::core::course
