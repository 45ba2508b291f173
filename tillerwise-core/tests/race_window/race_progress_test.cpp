// Race progress: every refusal in its order, passages, ranks with ties, gains that add up to 0,
// checkpoint labels, coverage, the clean leg sequence and the helpers' edge values.

#include "../chart_window/graph_fixture.hpp"
#include "race_fixture.hpp"

#include "windows/race_window/race_progress.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;

using namespace log_metadata;

namespace {

using testing::RaceBoatPlan;
using testing::RaceLegPlan;

// A boat whose legs last the given numbers of rows (1 s apart), with the given kind codes.
RaceBoatPlan progress_boat(std::string id, std::string team, std::optional<int32_t> boat,
                           const std::vector<std::size_t>& rows, const std::vector<int32_t>& kinds,
                           std::string members = testing::race_fixture_start_members()) {
    // The lists of rows and kinds run in parallel, so there must be at least as many kinds as row
    // counts. Position and speed are the same for each boat, which leaves the row counts to decide
    // the passage times.
    RaceBoatPlan plan;
    plan.id = std::move(id);
    plan.team = std::move(team);
    plan.boat = boat;
    plan.metadata_members = std::move(members);
    for (std::size_t i = 0; i < rows.size(); ++i) plan.legs.push_back({rows[i], 1, 1, kinds[i], 5});
    return plan;
}

RaceProgressResult progress_of(const std::vector<RaceBoatPlan>& plans, std::optional<double> start = std::nullopt,
                               std::vector<double> t0 = {}) {
    std::vector<testing::LeanLogSnapshot> logs;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // The list of start times may be shorter than the list of boats. Boats beyond its end
        // begin at the fixture's start.
        logs.push_back(testing::race_log(plans[i], i < t0.size() ? t0[i] : testing::kRaceFixtureStart));
    }
    CoreSession session = testing::restore(testing::race_snapshot(std::move(logs)));
    return compute_race_progress(testing::race_log_inputs(session), start);
}

// A refused result has no fleet and exactly one diagnostic. Any other result gives an empty text,
// so a comparison with "" means that the race was accepted.
std::string refusal(const RaceProgressResult& r) {
    return r.report_logs.fleet_count == 0 && r.report_logs.diagnostics.size() == 1 ? r.report_logs.diagnostics[0] : "";
}

// An upwind leg and a downwind leg are the smallest course with M1 and a later checkpoint, so the
// other checks can be tested without tripping over the course.
const std::vector<int32_t> kUpDown = {1, -1};

TEST(RaceProgress, RefusesInTheOrderOfItsChecks) {
    // These members replace the fixture's start members, so the log is marked by its file source
    // alone.
    const std::string mark = R"(,"fileSource":"velocitekrtkmark")";
    auto race = [](int n) { return testing::race_fixture_start_members() + ",\"raceNumber\":" + std::to_string(n); };
    const double day = 86400000.0;
    // The first UTC midnight after the fixture's start: the start is rounded down to its day, then
    // one day is added. Starts a minute before and after it are two minutes apart but on different
    // dates.
    const double midnight = std::floor(testing::kRaceFixtureStart / day) * day + day;
    struct Case {
        const char* name;
        std::vector<RaceBoatPlan> boats;
        std::optional<double> start;
        std::vector<double> t0;
        std::string message;
    };
    // Each case is built to pass the checks before the one it names, since the first failing check
    // decides the message. Two logs with the same team and boat number make that identity
    // ambiguous, and both are dropped, not just the second.
    const std::vector<Case> cases = {
        {"only marks", {progress_boat("m", "Pin", 1, {3, 3}, kUpDown, mark)}, {}, {}, "No boats are available for Race progress."},
        {"two race numbers before two dates",
         {progress_boat("a", "A", 1, {3, 3}, kUpDown, race(1)), progress_boat("b", "B", 2, {3, 3}, kUpDown, race(2))},
         {}, {}, "Progress requires one canonical race identity; multiple races were selected."},
        {"a start that is not finite",
         {progress_boat("a", "A", 1, {3, 3}, kUpDown)}, std::numeric_limits<double>::quiet_NaN(), {},
         "Progress race start identity must be finite."},
        {"a start 10 minutes and 1 ms away",
         {progress_boat("a", "A", 1, {3, 3}, kUpDown)}, testing::kRaceFixtureStart + 600001, {},
         "One or more logs do not match the selected race occurrence/start."},
        {"starts at 23:59 and 00:01 UTC",
         {progress_boat("a", "A", 1, {3, 3}, kUpDown, ""), progress_boat("b", "B", 2, {3, 3}, kUpDown, "")}, {},
         {midnight - 60000, midnight + 60000}, "Progress requires one race occurrence; selected logs span multiple dates."},
        {"one boat twice", {progress_boat("a", "A", 7, {3, 3}, kUpDown), progress_boat("b", "A", 7, {3, 3}, kUpDown)}, {}, {},
         "No unambiguous boat identities are available for progress."},
        {"an unclean leg sequence only", {[] {
             // Renumbering the third leg gives the sequence 1, 2, 1, so the boat is dropped for
             // its legs and no identity is left.
             RaceBoatPlan p = progress_boat("a", "A", 1, {3, 3, 3}, {1, -1, 1});
             p.legs[2].number = 1;
             return p;
         }()},
         {}, {}, "No unambiguous boat identities are available for progress."},
        {"the first racing leg is a reach", {progress_boat("a", "A", 1, {3, 3, 3}, {2, 1, -1})}, {}, {},
         "M1 is unavailable because the first canonical racing leg is not a complete upwind leg."},
        {"the first upwind leg is leg 2", {[] {
             // The leg is upwind but its number is 2, so the kind alone does not make it M1.
             RaceBoatPlan p = progress_boat("a", "A", 1, {3, 3}, kUpDown);
             p.first_leg = 2;
             return p;
         }()},
         {}, {}, "M1 is unavailable because the first canonical racing leg is not a complete upwind leg."},
        {"one checkpoint", {[] {
             // Leg 0 is prestart and gives no checkpoint, so leg 1 is the only one.
             RaceBoatPlan p = progress_boat("a", "A", 1, {3, 3}, {0, 1});
             p.first_leg = 0;
             return p;
         }()},
         {}, {},
         "Race progress needs M1 and at least one later canonical checkpoint."},
    };
    for (const Case& c : cases) {
        const RaceProgressResult r = progress_of(c.boats, c.start, c.t0);
        // The contract name and the label basis are filled in on a refusal too.
        EXPECT_EQ(r.contract_name, "TillerwiseRaceProgressResult") << c.name;
        EXPECT_EQ(r.checkpoint_label_basis, "canonical_leg_transitions_from_m1") << c.name;
        EXPECT_EQ(refusal(r), c.message) << c.name;
    }
    // Exactly 10 minutes away is the same race.
    EXPECT_EQ(refusal(progress_of({progress_boat("a", "A", 1, {3, 3}, kUpDown)}, testing::kRaceFixtureStart + 600000)), "");
    // Two starts on the same UTC day pass.
    EXPECT_EQ(refusal(progress_of({progress_boat("a", "A", 1, {3, 3}, kUpDown, ""), progress_boat("b", "B", 2, {3, 3}, kUpDown, "")},
                                  std::nullopt, {midnight - 3600000, midnight - 60000})),
              "");
}

TEST(RaceProgress, CleanLegSequences) {
    struct Case {
        std::vector<double> leg;
        bool clean;
    };
    const double n = testing::kNoValue;
    // Values are rounded first, so 0.6 and 1.4 are both leg 1. A missing value does not end a run,
    // but a leg that returns after a row of leg 0 is a repeat, as in {1, 2, 0, 2}. A direct step
    // down fails, as in {2, 1}, while {3, 0, 2} passes, because the 0 separates the two legs and
    // neither repeats.
    const std::vector<Case> cases = {
        {{1, 1, 2, 3}, true},       {{1, 2, 1}, false},    {{0, 1, 2, 0, 3}, true}, {{2, 1}, false},
        {{1, n, 1, 2}, true},       {{1, 2, -1, 3}, true}, {{3, 0, 2}, true},       {{0.6, 1.4, 2.2}, true},
        {{1, 2, 0, 2}, false},
    };
    for (const Case& c : cases) {
        std::vector<double> ts(c.leg.size());
        for (std::size_t r = 0; r < ts.size(); ++r) ts[r] = 1000.0 * static_cast<double>(r);
        CoreSession session = testing::restore(testing::chart_snapshot({testing::chart_log("a", ts, {{"leg", c.leg}})}));
        EXPECT_EQ(has_clean_leg_sequence(session.logs().front(), "leg"), c.clean) << ::testing::PrintToString(c.leg);
        // A log without the named column counts as not clean, which keeps it out of the progress.
        EXPECT_FALSE(has_clean_leg_sequence(session.logs().front(), "sailgp_leg"));
    }
}

TEST(RaceProgress, LabelsKeysAndTolerances) {
    // The last leg is the measured finish whatever its kind, so the reach here is not called an
    // offset.
    const std::vector<std::string> course = {"Upwind", "Downwind", "Upwind", "Downwind", "Reach"};
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < course.size(); ++i) labels.push_back(checkpoint_label(course, i));
    EXPECT_EQ(labels, (std::vector<std::string>{"M1", "Gate 1", "M2", "Gate 2", "Measured finish / cut"}));
    // The offset number does not grow with each offset leg: the reach and the later offset leg are
    // both "Offset 1", with one upwind leg sailed before them. A leg without a kind gets its
    // position, index 4 plus 1.
    const std::vector<std::string> offset = {"Upwind", "Reach", "Downwind", "Offset", "", "Upwind", "Reach"};
    labels.clear();
    for (std::size_t i = 0; i < offset.size(); ++i) labels.push_back(checkpoint_label(offset, i));
    EXPECT_EQ(labels, (std::vector<std::string>{"M1", "Offset 1", "Gate 1", "Offset 1", "Checkpoint 5", "M2",
                                                "Measured finish / cut"}));

    LogMetadata meta;
    // The name part keeps plain letters and digits in lower case, so spacing and punctuation do
    // not split one team into two identities.
    meta.team_name = " Team One! ";
    EXPECT_EQ(race_boat_key(meta), "name:teamone");
    meta.boat_number = 7;
    EXPECT_EQ(race_boat_key(meta), "number:7|name:teamone");
    // Neither character survives, so the name part is left out and the boat number alone is the
    // key.
    meta.team_name = "\u00e9 ?";
    EXPECT_EQ(race_boat_key(meta), "number:7");

    auto tolerance = [](std::vector<double> ts) {
        CoreSession session = testing::restore(testing::chart_snapshot({testing::chart_log("a", ts, {})}));
        return passage_tolerance_ms(session.logs().front());
    };
    // The tolerance is six times the median time step, with a floor of 2000 ms: steps of 200 ms
    // would give 1200.
    EXPECT_EQ(tolerance({0, 1000, 2000, 5000}), 6000.0);  // median of 1000, 1000, 3000
    EXPECT_EQ(tolerance({0, 200, 400}), 2000.0);
    // Steps of zero are left out. With an even number of steps the upper middle one is taken, not
    // the average: 3000 x 6 = 18000.
    EXPECT_EQ(tolerance({0, 1000, 1000, 4000, 4000}), 18000.0);  // steps 1000, 3000: index 1
    // With a single row there is no step, and the tolerance is the same as for steps of one
    // second.
    EXPECT_EQ(tolerance({5}), 6000.0);
}

// Three boats over an upwind, a reach and a downwind leg; the finish is measured (saved race lines).
std::vector<RaceBoatPlan> three_boat_plans() {
    return {progress_boat("a", "Alpha", 1, {10, 8, 6}, {1, 2, -1}), progress_boat("b", "Bravo", 2, {12, 5, 8}, {1, 2, -1}),
            progress_boat("c", "Charlie", 3, {11, 9, 3}, {1, 2, -1})};
}

TEST(RaceProgress, ThreeBoatsGainAndLosePlacesFromMarkToMark) {
    const RaceProgressResult r = progress_of(three_boat_plans());
    const RaceProgressScope& s = r.report_logs;
    ASSERT_EQ(s.diagnostics, std::vector<std::string>{});
    EXPECT_EQ(s.fleet_count, 3u);
    ASSERT_EQ(s.checkpoints.size(), 3u);
    // A checkpoint lies at the end of its leg. It carries that leg's number and kind, and its last
    // member counts the boats with a passage there.
    EXPECT_EQ(s.checkpoints[0], (RaceProgressCheckpoint{"leg-end:1", "M1", 1, "upwind", 3}));
    EXPECT_EQ(s.checkpoints[1], (RaceProgressCheckpoint{"leg-end:2", "Offset 1", 2, "reach", 3}));
    EXPECT_EQ(s.checkpoints[2], (RaceProgressCheckpoint{"leg-end:3", "Measured finish / cut", 3, "downwind", 3}));
    // Boats in key order: number:1|name:alpha, number:2|name:bravo, number:3|name:charlie.
    ASSERT_EQ(s.boats.size(), 3u);
    EXPECT_EQ(s.boats[0].boat_key, "number:1|name:alpha");
    const double t0 = testing::kRaceFixtureStart;
    // A passage is timed at the last row of the leg: Alpha's legs of 10, 8 and 6 rows end at rows
    // 9, 17 and 23. A missing time would come out as a large negative number and fail the
    // comparison.
    auto times = [&](std::size_t b) {
        std::vector<double> out;
        for (const auto& p : s.boats[b].passages) out.push_back(p.timestamp_ms.value_or(-1) - t0);
        return out;
    };
    EXPECT_EQ(times(0), (std::vector<double>{9000, 17000, 23000}));
    EXPECT_EQ(times(1), (std::vector<double>{11000, 16000, 24000}));
    EXPECT_EQ(times(2), (std::vector<double>{10000, 19000, 22000}));
    // Ranks start at 1, so 0 can stand for a missing one.
    auto ranks = [&](std::size_t b) {
        std::vector<uint64_t> out;
        for (const auto& p : s.boats[b].passages) out.push_back(p.estimated_rank.value_or(0));
        return out;
    };
    EXPECT_EQ(ranks(0), (std::vector<uint64_t>{1, 2, 2}));
    EXPECT_EQ(ranks(1), (std::vector<uint64_t>{3, 1, 3}));
    EXPECT_EQ(ranks(2), (std::vector<uint64_t>{2, 3, 1}));
    ASSERT_EQ(s.legs.size(), 2u);
    // A gain is the rank before minus the rank after, so Bravo's move from third to first is +2.
    // The places won and lost on a leg must add up to 0.
    EXPECT_EQ(s.legs[0].gains, (std::vector<RaceProgressGain>{{"a", -1}, {"b", 2}, {"c", -1}}));
    EXPECT_EQ(s.legs[1].gains, (std::vector<RaceProgressGain>{{"a", 0}, {"b", -2}, {"c", 2}}));
    for (const RaceProgressLeg& leg : s.legs) {
        EXPECT_TRUE(leg.zero_sum);
        EXPECT_EQ(leg.cohort_count, 3u);
    }
    // The net figure compares the rank at M1 with the rank at the last checkpoint: Alpha goes from
    // 1 to 2, Bravo is third at both, Charlie goes from 2 to 1.
    EXPECT_EQ(s.boats[0].net_from_m1, -1);
    EXPECT_EQ(s.boats[1].net_from_m1, 0);
    EXPECT_EQ(s.boats[2].net_from_m1, 1);
    // Bravo's net of 0 is in neither list.
    EXPECT_EQ(s.biggest_gains, (std::vector<RaceProgressGain>{{"c", 1}}));
    EXPECT_EQ(s.biggest_losses, (std::vector<RaceProgressGain>{{"a", -1}}));
    EXPECT_EQ(s.coverage_text, "M1 3/3 | Offset 1 3/3 | Measured finish / cut 3/3");
}

TEST(RaceProgress, TiedPassagesShareARankAndLeaveTheGains) {
    // Four boats reach M1 after 4, 5, 5 and 7 s and finish after 9, 8, 10 and 11 s.
    const std::vector<RaceBoatPlan> boats = {
        progress_boat("a", "A", 1, {5, 5}, kUpDown), progress_boat("b", "B", 2, {6, 3}, kUpDown),
        progress_boat("c", "C", 3, {6, 5}, kUpDown), progress_boat("d", "D", 4, {8, 4}, kUpDown)};
    const RaceProgressScope s = progress_of(boats).report_logs;
    std::vector<uint64_t> m1;
    for (const auto& b : s.boats) m1.push_back(*b.passages[0].estimated_rank);
    // Two boats share second place, so third is left out and the last boat is fourth.
    EXPECT_EQ(m1, (std::vector<uint64_t>{1, 2, 2, 4}));
    // b and c are tied at M1: only a and d are compared, and their places still add up to 0.
    ASSERT_EQ(s.legs.size(), 1u);
    // The two boats are ranked again among themselves, first and second at both ends. With the
    // fleet ranks Alpha's counterpart here would go from 1 to 2 while d stayed fourth, and the sum
    // would be -1.
    EXPECT_EQ(s.legs[0].gains, (std::vector<RaceProgressGain>{{"a", 0}, {"d", 0}}));
    EXPECT_TRUE(s.legs[0].zero_sum);
    // A tie at M1 leaves no single place to count from, so there is no net figure.
    EXPECT_FALSE(s.boats[1].net_from_m1);
    // Tied boats still have a passage, so they count for coverage even though they are out of the
    // gains.
    EXPECT_EQ(s.coverage_text, "M1 4/4 | Measured finish / cut 4/4");
    // Gains of 0 do not make a boat the biggest gainer.
    EXPECT_TRUE(s.biggest_gains.empty());
}

TEST(RaceProgress, SkippedLegsAmbiguousBoatsAndMarksLeaveTheComparison) {
    // Boat b skips leg 2 (its leg 1 is followed by leg 3): no passage at the end of leg 1 or 2.
    RaceBoatPlan skipper = progress_boat("b", "B", 2, {4, 6}, {1, 1});
    // The legs become 1 and 3, a rising sequence, so the boat passes the clean sequence check and
    // stays in the fleet.
    skipper.legs[1].number = 3;
    const RaceProgressScope s =
        progress_of({progress_boat("a", "A", 1, {4, 3, 3}, {1, -1, 1}), skipper,
                     progress_boat("c", "C", 3, {5, 3, 3}, {1, -1, 1}), progress_boat("d1", "Dee", 7, {5, 3, 3}, {1, -1, 1}),
                     progress_boat("d2", "Dee", 7, {5, 3, 3}, {1, -1, 1}),
                     progress_boat("m", "Pin", 9, {5, 3, 3}, {1, -1, 1}, R"(,"fileSource":"racesensemark")")})
            .report_logs;
    // Both logs of the doubled identity are taken out and reported, but enough boats remain, so
    // the diagnostic comes with a result and not as a refusal.
    EXPECT_EQ(s.diagnostics, std::vector<std::string>{"Excluded ambiguous boat identities: number:7|name:dee"});
    ASSERT_EQ(s.boats.size(), 3u);  // a, b, c: no mark, no ambiguous boat
    EXPECT_EQ(s.boats[1].log_id, "b");
    // Each boat has one entry per checkpoint, also where it has no passage, so the index still
    // names the checkpoint.
    EXPECT_FALSE(s.boats[1].passages[0].timestamp_ms);
    EXPECT_FALSE(s.boats[1].passages[1].timestamp_ms);
    // The end of leg 3 is measured from the boat's own last leg, so the skipped leg does not take
    // away its finish.
    EXPECT_TRUE(s.boats[1].passages[2].timestamp_ms);
    // Boats a and c have a passage at M1. Boat b is in the fleet but not in this count.
    EXPECT_EQ(s.checkpoints[0].coverage_count, 2u);
    for (const RaceProgressLeg& leg : s.legs) {
        // A boat needs a passage at both ends of a leg to be compared. Boat b has none at the
        // start of either leg, so its finish alone brings it no gain.
        for (const RaceProgressGain& g : leg.gains) EXPECT_NE(g.log_id, "b");
    }
}

}  // namespace
}  // namespace tillerwise::core::session
