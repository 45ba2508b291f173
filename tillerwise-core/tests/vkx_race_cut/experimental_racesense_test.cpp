// The experimental RaceSense detector on a synthetic two-lap windward/leeward fleet with gun
// packets: the options refusals, the gun groups, the course-axis turns, the lap alternatives,
// the review reasons, preview and save with the plan id, and saved cuts whose provenance the
// byte-level cut accepts.

#include "vkx_fleet_fixture.hpp"

#include "../sw2_v4_log_builder.hpp"
#include "analyses/experimental_racesense/course.hpp"
#include "analyses/vkx_race_cut/plan.hpp"
#include "json/record.hpp"
#include "race_cut/slice.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut::experimental {
using namespace analyses::vkx_race_cut::experimental;
using namespace analyses::vkx_race_cut;
using namespace model;
namespace {

using namespace vkx_testing;

// Gives one RaceSense gun packet as JSON text, with the start time truncated to whole
// milliseconds: start_s 0.5 becomes kGun + 500. line_shift_m moves the port end alone, so two
// packets with different shifts disagree about the line at that end and share the starboard end.
std::string gun_packet(double start_s, double line_shift_m = 0) {
    auto point = [](double east, double north) {
        return R"({"lat":)" + json::to_text(json::Value::floating(lat_of(north))) + R"(,"lon":)" +
               json::to_text(json::Value::floating(lon_of(east))) + "}";
    };
    return R"({"startTime":)" + std::to_string(static_cast<int64_t>(kGun + 1000 * start_s)) + R"(,"port":)" +
           point(-kHalfLineM + line_shift_m, 0) + R"(,"stbd":)" + point(kHalfLineM, 0) + "}";
}

// Two laps: north to the windward mark 1000 m up, south to a leeward mark 100 m below the line
// (so that the first run crosses the line), north again and south across the line to 200 m
// below it, at 5 m/s from a start 5 m below the line. Rows from -120 s to `to_s`.
FleetLog wl_boat(std::string id, std::string team, double east, std::string packets, double to_s = 1000,
                 double from_s = -120) {
    // Walks the legs in order, taking each leg's duration off t until the remaining time falls
    // inside one. At s = 401 the first leg uses 201 s and ends 1000 m north, and the other 200 s
    // run 1000 m back south to north = 0. The downwind line crossings at 401 s and 841 s that the
    // tests expect come from this arithmetic, so a changed leg length or speed moves them.
    auto north_at = [](double s) {
        // The boat stands still 5 m below the line until kGun, so it crosses upwind one second
        // later whatever start time its own packet carries.
        if (s < 0) return -5.0;
        const double legs[] = {1005, 1100, 1100, 1200};  // metres of each leg
        double north = -5;
        double t = s;
        for (int leg = 0; leg < 4; ++leg) {
            const double d = legs[leg] / 5.0;
            const double dir = leg % 2 == 0 ? 1 : -1;
            if (t < d) return north + dir * 5 * t;
            north += dir * legs[leg];
            t -= d;
        }
        // After 881 s the legs are used up and the boat stays 200 m below the line for the rest of
        // the recording.
        return north;
    };
    // The packets go as raw text into a JSON array, so several must be joined with commas by the
    // caller, and an empty string leaves an empty array. The event name "Cup" shows up again in
    // lower case as the prefix of the race ids.
    FleetLog log = track_log(std::move(id), boat_meta(team, R"(,"eventName":"Cup","importedStartEvents":{"raceSense":[)" +
                                                                 packets + "]}"),
                             from_s, to_s, [east, north_at](double s) { return std::make_pair(east, north_at(s)); });
    return log;
}

// The spaces around the reason are deliberate input: the gun test expects the reason back
// unchanged. With default options no lap count is requested, so the detector has to infer one.
VkxRaceCutPlanRequest experimental_request(ExperimentalRaceCutOptions options = {}) {
    VkxRaceCutPlanRequest r;
    r.contract_name = std::string(kVkxRaceCutPlanRequestName);
    r.contract_version = 1;
    r.reason = " exp ";
    r.experimental = std::move(options);
    return r;
}

// Joins code and message into one string, so that a single comparison checks both and a failed
// assertion prints both. It also expects a refusal to carry exactly one error.
std::string failure(const VkxPlanOutcome& outcome) {
    if (outcome) return "ok";
    EXPECT_EQ(outcome.error().size(), 1u);
    return outcome.error().front().code + "|" + outcome.error().front().message;
}

// Three boats sail the same track 20 m apart, with guns at 0, 0.5 and 1 s that fall into one race.
// The middle value, kGun + 500, becomes the race's gun. The pin and RC logs are marks and must not
// appear among the race's boats.
CoreSession wl_fleet() {
    return fleet_session({wl_boat("a", "Alpha", -20, gun_packet(0)), wl_boat("b", "Bravo", 0, gun_packet(0.5)),
                          wl_boat("c", "Charlie", 20, gun_packet(1)), pin_log(), rc_log()});
}

TEST(ExperimentalRaceSense, RefusesInvalidOptions) {
    CoreSession s = wl_fleet();
    // Two lines with different faults: one has valid coordinates but ends only 4 m apart, the
    // other has a latitude beyond 90 degrees.
    const log_metadata::RaceCutLine four_metres{{lat_of(0), lon_of(0)}, {lat_of(0), lon_of(4)}};
    const log_metadata::RaceCutLine far_north{{91, 4}, {52, 4.01}};
    struct Case {
        const char* name;
        std::function<void(ExperimentalRaceCutOptions&)> edit;
    };
    // Each case starts from default options and spoils one field, so a refusal can come from that
    // field alone. The numbers sit just outside the limits (0 and 13 laps, 600.5 s). "Gate" shows
    // that the arrangement is case-sensitive, and "offset" is refused for leeward although the
    // edge request below uses it for windward. NaN needs its own case because it compares false
    // against both ends of a range.
    const std::vector<Case> cases = {
        {"laps 0", [](auto& o) { o.laps = 0; }},
        {"laps 13", [](auto& o) { o.laps = 13; }},
        {"windward Gate", [](auto& o) { o.windward = "Gate"; }},
        {"leeward offset", [](auto& o) { o.leeward = "offset"; }},
        {"post 600.5", [](auto& o) { o.post_finish_seconds = 600.5; }},
        {"post NaN", [](auto& o) { o.post_finish_seconds = NAN; }},
        {"post -1", [](auto& o) { o.post_finish_seconds = -1; }},
        {"finish line 4 m", [&](auto& o) { o.finish_line = four_metres; }},
        {"finish line latitude 91", [&](auto& o) { o.finish_line = far_north; }},
    };
    for (const Case& c : cases) {
        ExperimentalRaceCutOptions o;
        c.edit(o);
        EXPECT_EQ(failure(plan_vkx_race_cut(s, experimental_request(o))),
                  "experimental_racesense_options_invalid|Choose 1\u201312 laps, a WW/LW arrangement and a valid "
                  "finish line/padding.")
            << c.name;
    }
    // The largest accepted values, 12 laps and 600 s, must pass. The boats sail only two laps, so
    // "ok" means that the request was valid, not that a cut was found.
    ExperimentalRaceCutOptions edge;
    edge.laps = 12;
    edge.windward = "offset";
    edge.post_finish_seconds = 600;
    EXPECT_EQ(failure(plan_vkx_race_cut(s, experimental_request(edge))), "ok");
}

TEST(ExperimentalRaceSense, GunGroupsBoatsAndSources) {
    // The grouping limit is inclusive: guns 2.0 s apart make one race, and 2.1 s apart make two.
    for (const auto& [offset, races] : {std::pair{2.0, 1u}, std::pair{2.1, 2u}}) {
        // Neither of these logs may count as a source. The first has a gun packet but a team name
        // that reads as the pin once trimmed and compared without case.
        FleetLog pinned = wl_boat("p", " pin ", 0, gun_packet(0));
        FleetLog bare = wl_boat("n", "None", 0, "");
        // An empty packet string would still leave an empty raceSense array, so the metadata is
        // replaced to have no imported start events at all.
        bare.metadata = boat_meta("None");
        CoreSession s = fleet_session(
            {wl_boat("a", "Alpha", 0, gun_packet(0)), wl_boat("b", "Bravo", 10, gun_packet(offset)), pinned, bare});
        auto out = plan_vkx_race_cut(s, experimental_request());
        ASSERT_TRUE(out) << failure(out);
        ASSERT_TRUE(out->experimental_plan);
        const ExperimentalRaceCutPlan& plan = *out->experimental_plan;
        EXPECT_EQ(plan.races.size(), races) << offset;
        EXPECT_EQ(plan.sources.size(), 2u) << offset;
        EXPECT_EQ(out->counts, (VkxRaceCutCounts{2, 0, 0, races})) << offset;
        EXPECT_EQ(out->reason, " exp ");
        EXPECT_TRUE(out->datasets.empty());
        // The id carries the gun time of the group: guns at 0 and 2 s give kGun + 1000, while with
        // two races the first keeps its own gun at kGun.
        EXPECT_EQ(plan.races[0].id, "cup:" + std::to_string(static_cast<int64_t>(
                                                  races == 1 ? kGun + 1000 : kGun)));
        EXPECT_EQ(plan.races[0].day_utc, "2023-11-14");
        EXPECT_EQ(plan.plan_id.size(), 64u);
    }
}

TEST(ExperimentalRaceSense, CourseAxisTurnsNeedASustainedReversal) {
    // Reduced records every 5 s (times in ms): up at 2 m/s to `peak`, then back down at 2 m/s.
    auto reversal = [](double peak, double back) {
        std::vector<LineProjection> r;
        double across = 0;
        double t = 0;
        std::size_t i = 0;
        for (; across < peak; t += 5000, across += 10) r.push_back({i++, t, 0, across});
        // The loop below changes across, so the peak is kept aside as the fixed point from which
        // the way back is measured.
        const double top = across;
        for (; across >= top - back; t += 5000, across -= 10) r.push_back({i++, t, 0, across});
        return r;
    };
    // A climb of only 280 m gives no turn, although the boat then runs 600 m back, to -320.
    EXPECT_TRUE(course_axis_turns(reversal(280, 600)).empty());
    // Here the rows climb from 0 to 320 and return to exactly 20. A reversal of exactly 300 m is
    // therefore enough, and the turn is reported at the peak, not at the row that confirmed it.
    const auto turns = course_axis_turns(reversal(320, 300));
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_TRUE(turns[0].windward);
    EXPECT_EQ(turns[0].across, 320);
    // A reversal of 300 m within 20 s of the extreme does not count.
    std::vector<LineProjection> quick = {{0, 0, 0, 0}, {1, 5000, 0, 400}, {2, 10000, 0, 90}, {3, 15000, 0, 80}};
    // The extreme is 400 m at 5 s and the last row is at 15 s, so the 320 m drop has lasted only
    // 10 s.
    EXPECT_TRUE(course_axis_turns(quick).empty());
    // This row comes exactly 20 s after the extreme and still lies 330 m below it, which makes the
    // same peak count.
    quick.push_back({4, 25000, 0, 70});
    EXPECT_EQ(course_axis_turns(quick).size(), 1u);
}

TEST(ExperimentalRaceSense, LapAlternativesReasonsVisitsAndRegions) {
    CoreSession s = wl_fleet();
    auto preview = plan_vkx_race_cut(s, experimental_request());
    ASSERT_TRUE(preview) << failure(preview);
    const ExperimentalRaceCutPlan& plan = *preview->experimental_plan;
    ASSERT_EQ(plan.races.size(), 1u);
    const ExperimentalRaceProposal& race = plan.races[0];
    EXPECT_EQ(race.gun_ts, kGun + 500);
    ASSERT_TRUE(race.start_line);
    // No finish line was supplied in the options, so the start line serves as the finish line too.
    EXPECT_EQ(race.finish_line, race.start_line);
    EXPECT_EQ(race.direction_evidence, "Start-line normal oriented by sustained first-leg progress from 3 boat(s).");
    ASSERT_EQ(race.boats.size(), 3u);
    const ExperimentalBoatCut& a = race.boats[0];
    EXPECT_EQ(a.cut_id, "experimental:cup:" + std::to_string(static_cast<int64_t>(kGun + 500)) + ":a");
    EXPECT_EQ(a.status, "needs_review");
    EXPECT_EQ(a.laps, 1u);
    // The track crosses the line southward at 401 s and again at 841 s, so one lap and two laps
    // both fit. The detector proposes the shorter one and asks for review instead of settling the
    // matter.
    ASSERT_EQ(a.alternatives.size(), 2u);
    EXPECT_EQ(a.alternatives[0].find("finishTs")->to_double(), kGun + 401000);
    // The fraction runs from the port end: a boat at 20 m west on a line from -50 to 50 m gives
    // (-20 + 50) / 100 = 0.3.
    EXPECT_NEAR(a.alternatives[0].find("lineFraction")->to_double(), 0.3, 1e-6);
    EXPECT_EQ(*a.alternatives[1].find("laps"), json::Value::unsigned_integer(2));
    EXPECT_EQ(a.review_reasons,
              std::vector<std::string>{"Several lap counts fit finish-line crossings. Specify laps and preview again."});
    ASSERT_TRUE(a.start_crossing_ts);
    // The individual crossing is 1 s after kGun, which is only 0.5 s after the race's gun; the two
    // times are kept apart.
    EXPECT_NEAR(*a.start_crossing_ts, kGun + 1000, 1);
    EXPECT_EQ(a.evidence.at(0), "RaceSense gun packet (not individual start crossing).");
    EXPECT_EQ(a.evidence.at(1), "Inferred 1 lap(s) from ordered windward/leeward region visits.");
    // With one lap the finish takes the place of a leeward rounding, so the windward turn at 201 s
    // is the only visit.
    ASSERT_EQ(a.visits.size(), 1u);
    EXPECT_EQ(a.visits[0].kind, "windward_mark_candidate");
    EXPECT_EQ(a.visits[0].lap, 1u);
    EXPECT_EQ(a.visits[0].ts, kGun + 201000);
    ASSERT_FALSE(race.rounding_regions.empty());
    EXPECT_EQ(*race.rounding_regions[0].find("boatCount"), json::Value::unsigned_integer(3));
    EXPECT_NE(std::find(a.evidence.begin(), a.evidence.end(),
                        "3 boat(s) share a windward_mark_candidate candidate region on lap 1 (spread 20 m)."),
              a.evidence.end());
    EXPECT_FALSE(a.route.empty());
    EXPECT_EQ(a.route.front().ts, kGun + 1000);  // the reduced track begins at the first sample after the gun
    EXPECT_EQ(a.route.back().ts, kGun + 461000);   // 60 s after the finish

    // Naming the lap count removes the ambiguity, so the same fleet now yields a supported cut
    // with a single alternative. The windward option also changes the kind given to the visits.
    ExperimentalRaceCutOptions two;
    two.laps = 2;
    two.windward = "gate";
    auto fitted = plan_vkx_race_cut(s, experimental_request(two));
    ASSERT_TRUE(fitted) << failure(fitted);
    const ExperimentalBoatCut& b = fitted->experimental_plan->races[0].boats[1];
    EXPECT_EQ(b.status, "supported") << json::encode_text(b.review_reasons);
    EXPECT_EQ(b.laps, 2u);
    ASSERT_EQ(b.alternatives.size(), 1u);
    ASSERT_EQ(b.visits.size(), 3u);
    EXPECT_EQ(b.visits[0].kind, "windward_gate_candidate");
    EXPECT_EQ(b.visits[1].kind, "leeward_mark_candidate");
    // The visits run windward, leeward, windward; the third belongs to lap 2, and the finish
    // closes that lap.
    EXPECT_EQ(b.visits[2].lap, 2u);
    EXPECT_NEAR(*b.finish_ts, kGun + 841000, 1);
    // The default options add no time after the finish, so the cut ends on the crossing itself.
    EXPECT_EQ(*b.cut_end_ts, *b.finish_ts);
    // Boat b sails over the middle of the line, hence 0.5, and its recording ends at 1000 s, 159 s
    // after the finish at 841 s. This entry stands at index 1 because no lap count was inferred
    // when the request gave one.
    EXPECT_EQ(b.evidence.at(1),
              "Downwind GPS crossing fraction 0.5000; line segment plus 20 m allowance. Post-crossing recorded "
              "coverage: 159.0 seconds.");
}

TEST(ExperimentalRaceSense, ReviewReasonsOfShortRecordingsAndDisagreeingLines) {
    ExperimentalRaceCutOptions o;
    o.laps = 2;
    o.post_finish_seconds = 10;
    CoreSession s = fleet_session({wl_boat("a", "Alpha", 0, gun_packet(0), 844, 30),  // starts late, stops 3 s after
                                   wl_boat("b", "Bravo", 0, gun_packet(1, 31)),      // pin 31 m off
                                   wl_boat("c", "Charlie", 0, gun_packet(1, 29))});
    auto out = plan_vkx_race_cut(s, experimental_request(o));
    ASSERT_TRUE(out) << failure(out);
    const ExperimentalRaceProposal& race = out->experimental_plan->races.at(0);
    const ExperimentalBoatCut& a = race.boats.at(0);
    // The recording starts 30 s after kGun, so the cut can begin no earlier than its first row.
    EXPECT_EQ(a.cut_start_ts, kGun + 30000);
    // The finish is at 841 s and the rows stop at 844 s: 3 s neither confirm the finish nor cover
    // the 10 s requested. The last reason comes from comparing the fleet's packets, since this
    // boat's own line is not shifted. The whole vector is compared, so the order of the reasons
    // matters as well.
    EXPECT_EQ(a.review_reasons,
              (std::vector<std::string>{"Recording begins after the gun; prestart/start coverage is incomplete.",
                                        "Recording stops at the candidate finish; finish is unconfirmed.",
                                        "Requested post-finish context is not fully recorded.",
                                        "RaceSense start-line observations disagree by more than 30 m."}));
    EXPECT_EQ(a.status, "needs_review");
    // The wanted end would be 851 s, so it is cut back to the last row.
    EXPECT_EQ(*a.cut_end_ts, kGun + 844000);

    // Without the packet that is 31 m off, the remaining difference of 29 m stays within the
    // limit. The boat checked is Charlie, the one with the shifted line.
    CoreSession agree = fleet_session({wl_boat("b", "Bravo", 0, gun_packet(0)), wl_boat("c", "Charlie", 0, gun_packet(1, 29))});
    auto fine = plan_vkx_race_cut(agree, experimental_request(o));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->experimental_plan->races[0].boats[1].status, "supported");

    // No course at all: a boat that never leaves the line.
    CoreSession idle = fleet_session({track_log("i", boat_meta("Idle", R"(,"importedStartEvents":{"raceSense":[)" +
                                                                         gun_packet(0) + "]}"),
                                                -60, 900, [](double) { return std::make_pair(0.0, -5.0); })});
    auto none = plan_vkx_race_cut(idle, experimental_request());
    ASSERT_TRUE(none);
    const ExperimentalBoatCut& i = none->experimental_plan->races[0].boats[0];
    // A boat with no finish candidate is incomplete, which differs from needs_review, where a
    // candidate exists but is in doubt.
    EXPECT_EQ(i.status, "incomplete");
    EXPECT_EQ(i.review_reasons,
              std::vector<std::string>{"No complete WW/LW sequence followed by a downwind finish-line crossing before "
                                       "the next gun or recording end."});
    EXPECT_FALSE(i.cut_end_ts);
    // The absent values must be written as explicit nulls and not left out of the JSON.
    EXPECT_EQ(json::encode_text(i).find(R"("cutEndTs":null,"laps":null)") != std::string::npos, true);
}

TEST(ExperimentalRaceSense, PreviewThenSaveWithThePlanId) {
    CoreSession s = wl_fleet();
    ExperimentalRaceCutOptions o;
    o.laps = 2;
    VkxRaceCutPlanRequest r = experimental_request(o);
    r.starting_race_number = 4;
    r.prestart_minutes = 1;
    auto preview = plan_vkx_race_cut(s, r);
    ASSERT_TRUE(preview) << failure(preview);
    const std::string plan_id = preview->experimental_plan->plan_id;
    const ExperimentalBoatCut& b = preview->experimental_plan->races[0].boats[1];
    ASSERT_EQ(b.status, "supported");
    // A preview only proposes; explicit cuts appear once a reviewed plan id and a selection are
    // sent back.
    EXPECT_TRUE(preview->explicit_cuts.empty());

    // The save repeats the preview request and adds the plan id, the selection and a gap decision.
    // The plan id must come out the same, so these three fields may not enter into it.
    VkxRaceCutPlanRequest save = r;
    save.experimental->reviewed_plan_id = plan_id;
    save.experimental->selected_cut_ids = {b.cut_id};
    save.experimental->gap_decisions = {{"some-key", "next_point"}};
    auto saved = plan_vkx_race_cut(s, save);
    ASSERT_TRUE(saved) << failure(saved);
    EXPECT_EQ(saved->experimental_plan->plan_id, plan_id);
    ASSERT_EQ(saved->explicit_cuts.size(), 1u);
    const VkxExplicitCut& cut = saved->explicit_cuts[0];
    EXPECT_EQ(cut.cut_id, b.cut_id);
    EXPECT_EQ(cut.dataset_id, preview->experimental_plan->races[0].id);
    EXPECT_EQ(cut.title, "Race 4");
    EXPECT_EQ(cut.race_type, "WW/LW");
    EXPECT_EQ(cut.event_name, "Cup");
    // One prestart minute is taken from the race's gun at kGun + 500, not from the boat's own line
    // crossing.
    EXPECT_EQ(cut.start_ts, kGun + 500 - 60000);
    EXPECT_EQ(cut.end_ts, *b.cut_end_ts);
    ASSERT_TRUE(cut.metadata);
    ASSERT_TRUE(cut.metadata->experimental_provenance);
    const json::Value& provenance = *cut.metadata->experimental_provenance;
    EXPECT_EQ(provenance.find("contractName")->as_string(), "TillerwiseExperimentalRaceCutProvenance");
    EXPECT_EQ(provenance.find("planId")->as_string(), plan_id);
    EXPECT_EQ(provenance.find("source")->find("logId")->as_string(), "b");
    EXPECT_TRUE(cut.race_lines.start_complete);
    EXPECT_TRUE(cut.race_lines.finish_complete);
    EXPECT_EQ(cut.race_lines.finish_port->value.kind, "finish_line_end");

    // The byte-level cut accepts the provenance and stores it in the header.
    sw2_v4::testing::LogBuilder builder(1200);
    auto source = sw2_v4::encode_sw2_v4_columnar(builder.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                 sw2_v4::canonical_columnar_provenance());
    ASSERT_TRUE(source) << source.error();
    race_cut::RaceCutSliceRequest slice;
    slice.contract_name = std::string(race_cut::kRaceCutSliceRequestName);
    slice.contract_version = 1;
    // The cut starts 59.5 s before kGun, so the slice is moved up to kGun. The bytes come from a
    // builder log and not from boat b; what this part checks is the metadata that travels with the
    // cut.
    slice.from_ts_ms = cut.start_ts < kGun ? kGun : cut.start_ts;
    slice.to_ts_ms = cut.end_ts;
    slice.metadata = *cut.metadata;
    auto sliced = race_cut::cut_sw2_source_bytes(source->bytes, slice);
    ASSERT_TRUE(sliced) << sliced.error();
    auto reopened = sw2_v4::parse_sw2_columnar_bytes(sliced->bytes, std::nullopt);
    ASSERT_TRUE(reopened) << reopened.error();
    ASSERT_NE(reopened->meta.find("experimentalRaceCut"), nullptr);
    // Comparing the JSON text shows that the provenance survives encoding and parsing unchanged.
    EXPECT_EQ(json::to_text(*reopened->meta.find("experimentalRaceCut")), json::to_text(provenance));

    // Changing a course option makes the reviewed plan stale; the selection alone does not.
    VkxRaceCutPlanRequest stale = save;
    stale.experimental->post_finish_seconds = 5;
    EXPECT_EQ(failure(plan_vkx_race_cut(s, stale)),
              "experimental_racesense_review_stale|Sources or course options changed. Preview the races again before "
              "saving.");
    VkxRaceCutPlanRequest renamed = save;
    // The reason is not a course option, yet changing it makes the reviewed plan stale too.
    renamed.reason = "other";
    EXPECT_EQ(failure(plan_vkx_race_cut(s, renamed)).substr(0, 35), "experimental_racesense_review_stale");
    // The plan id here is still valid, so the refusal comes from the selection. An empty selection
    // and an unknown cut id get the same answer.
    VkxRaceCutPlanRequest none = save;
    none.experimental->selected_cut_ids = {};
    EXPECT_EQ(failure(plan_vkx_race_cut(s, none)),
              "experimental_selection_invalid|Select reviewed boat/race cuts before saving.");
    none.experimental->selected_cut_ids = {"experimental:nope"};
    EXPECT_EQ(failure(plan_vkx_race_cut(s, none)),
              "experimental_selection_invalid|Select reviewed boat/race cuts before saving.");

    // A cut that needs review cannot be saved.
    VkxRaceCutPlanRequest unsure = experimental_request();
    auto unsure_preview = plan_vkx_race_cut(s, unsure);
    ASSERT_TRUE(unsure_preview);
    // The plan id and cut id both match this preview, which leaves the cut's status as the ground
    // for refusal. The message names the boat's team and repeats its review reason.
    unsure.experimental->reviewed_plan_id = unsure_preview->experimental_plan->plan_id;
    unsure.experimental->selected_cut_ids = {unsure_preview->experimental_plan->races[0].boats[0].cut_id};
    EXPECT_EQ(failure(plan_vkx_race_cut(s, unsure)),
              "experimental_cut_needs_review|Alpha: Several lap counts fit finish-line crossings. Specify laps and "
              "preview again.");
}

TEST(ExperimentalRaceSense, OddGunPacketsGiveFewerRacesNotFailures) {
    const std::string gun = std::to_string(static_cast<int64_t>(kGun));
    // The first six entries have no usable start time and must be skipped. The last one has a
    // valid time but a port latitude given as text, so it yields a gun without a line.
    const std::string odd = R"(1,"x",null,{"startTime":"a"},{"startTime":null},{"port":{}},)"
                            R"({"startTime":)" + gun + R"(,"port":{"lat":"52","lon":4},"stbd":{"lat":52,"lon":4.001}})";
    FleetLog lineless = wl_boat("a", "Alpha", 0, odd);
    FleetLog no_array = wl_boat("b", "Bravo", 0, "");
    // Here raceSense is an object where an array is expected, so the boat counts as having no
    // packets.
    no_array.metadata = boat_meta("Bravo", R"(,"importedStartEvents":{"raceSense":{"startTime":1}})");
    FleetLog no_times = wl_boat("c", "Charlie", 0, R"({"startTime":"soon"})");
    FleetLog no_lat = wl_boat("d", "Delta", 0, gun_packet(0));
    // The positions are wiped but the packet is kept, so this log still supplies a gun and a line
    // while its own track cannot be followed.
    std::fill(no_lat.lat.begin(), no_lat.lat.end(), NAN);
    CoreSession s = fleet_session({lineless, no_array, no_times, no_lat});
    auto out = plan_vkx_race_cut(s, experimental_request());
    ASSERT_TRUE(out) << failure(out);
    const ExperimentalRaceCutPlan& plan = *out->experimental_plan;
    EXPECT_EQ(out->counts.boats, 2u);  // a (a packet without a line) and d (a packet, positions all missing)
    ASSERT_EQ(plan.races.size(), 1u);
    const ExperimentalRaceProposal& race = plan.races[0];
    ASSERT_TRUE(race.start_line);  // d's packet has the line
    ASSERT_EQ(race.boats.size(), 2u);
    EXPECT_EQ(race.boats[1].status, "incomplete");

    // Without the fourth log no packet has a usable line. The race is still proposed from its gun
    // time, but there is no line to measure the track against, so the route is empty and the
    // reason names the missing geometry.
    CoreSession alone = fleet_session({lineless});
    auto only = plan_vkx_race_cut(alone, experimental_request());
    ASSERT_TRUE(only) << failure(only);
    const ExperimentalRaceProposal& r = only->experimental_plan->races.at(0);
    EXPECT_FALSE(r.start_line);
    EXPECT_FALSE(r.finish_line);
    EXPECT_EQ(r.boats.at(0).review_reasons,
              std::vector<std::string>{"Missing valid RaceSense start-line or supplied finish-line geometry."});
    EXPECT_TRUE(r.boats.at(0).route.empty());
}

}  // namespace
}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental
