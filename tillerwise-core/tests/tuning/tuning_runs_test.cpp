// Tuning runs: request checks, sources, policy, the pair scan, the position screen, the wind
// evidence, the preview and the overlap groups.

#include "tuning_fixture.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tillerwise::core::analyses::tuning_runs {
using namespace analyses::tuning_runs;

using namespace model;

namespace {

using json::Value;
using namespace tuning_testing;

// Checks the tuning-run detection on small made-up boats whose timing is known to the second, so
// expected spans and counts can be worked out by hand. Tests build a session from the fixture's
// rows, vary one request and read the JSON result through small lookup helpers that return a
// recognisable fallback when a member is missing. Detection tests go through detect, while refusal
// tests call prepare_tuning_runs directly because they need its error text. Other tests call the
// steps beneath it on their own: policy, sources, alignment, geometry and wind.
std::string text_of(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string("<none>");
}
// NaN equals nothing, itself included, so a missing or non-numeric member fails both EXPECT_EQ and
// EXPECT_NEAR instead of passing as zero.
double num_of(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m != nullptr && m->is_number() ? m->to_double() : std::nan("");
}
// A missing member gives a reference to a static null, so lookups can be nested and still end in a
// valid reference. A found member lies inside `v`, which must outlive the reference.
const Value& member(const Value& v, std::string_view key) {
    static const Value null;
    const Value* m = v.find(key);
    return m != nullptr ? *m : null;
}
// The map holds just the reasons present in the result. Reading an absent one with `[]` gives 0,
// while `at` throws, which suits a reason that has to be there.
std::map<std::string, uint64_t> interruptions(const Value& result, std::size_t pair = 0) {
    std::map<std::string, uint64_t> out;
    const Value& counts = member(member(result, "pairEvidence").as_array().at(pair), "interruptionSeconds");
    for (const auto& [k, v] : counts.members()) out[k] = v.as_unsigned();
    return out;
}
// Candidate times become seconds after kT0, which match the row numbers of a boat without holes:
// 1700000014000 becomes 14. Both ends belong to the span.
std::vector<std::pair<double, double>> spans_s(const Value& result) {
    std::vector<std::pair<double, double>> out;
    for (const Value& c : member(result, "candidates").as_array()) {
        out.emplace_back((num_of(c, "startMs") - kT0) / 1000.0, (num_of(c, "endMs") - kT0) / 1000.0);
    }
    return out;
}

// For requests that should succeed. ASSERT cannot be used in a function that returns a value, so a
// refusal is recorded as a failure and null is returned; lookups on it then give their fallbacks.
Value detect(CoreSession& s, const TuningRequest& r) {
    auto result = prepare_tuning_runs(s, r);
    if (!result) {
        ADD_FAILURE() << result.error();
        return Value();
    }
    return std::move(*result);
}

TEST(TuningPolicy, InterpolatesBetweenTheThreeAnchors) {
    struct Case {
        double s, seconds, lengths, cog, speed;
    };
    // The anchors are sensitivities 0, 0.5 and 1, and the other two cases lie halfway between
    // neighbours. At 0.75 the length limit is (20 + 40) / 2 = 30, where one straight line from 0
    // to 1 would give 32.5. This shows that the middle anchor counts.
    for (const Case& c : {Case{0, 90, 10, 5, 0.10}, Case{0.25, 75, 15, 7.5, 0.125}, Case{0.5, 60, 20, 10, 0.15},
                          Case{0.75, 45, 30, 12.5, 0.20}, Case{1, 30, 40, 15, 0.25}}) {
        const TuningPolicy p = tuning_policy_for_sensitivity(c.s);
        EXPECT_DOUBLE_EQ(p.minimum_seconds, c.seconds) << c.s;
        EXPECT_DOUBLE_EQ(p.maximum_lengths, c.lengths) << c.s;
        EXPECT_DOUBLE_EQ(p.cog_difference_deg, c.cog) << c.s;
        // Speed limits are decimal fractions without an exact binary form, so they get a small
        // tolerance where the other limits are compared directly.
        EXPECT_NEAR(p.relative_speed_difference, c.speed, 1e-12) << c.s;
        EXPECT_EQ(p.version, 2u);
        EXPECT_EQ(p.minimum_lateral_lengths, 1);
        EXPECT_EQ(p.maximum_rung_lengths, 2);
    }
}

TEST(TuningRequestChecks, FirstFailingCheckNamesTheRefusal) {
    CoreSession s = boats_session({straight_boat("a", 0, 300), straight_boat("b", 20, 300)});
    // An edit is applied to a request that is otherwise accepted, so the message can be traced to
    // that edit.
    struct Case {
        std::function<void(TuningRequest&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](TuningRequest& r) { r.contract_version = 2; }, "Unsupported tuning request"},
        {[](TuningRequest& r) { r.contract_name = "Other"; }, "Unsupported tuning request"},
        {[](TuningRequest& r) { r.wind_mode = "Auto"; }, "Invalid tuning controls"},
        {[](TuningRequest& r) { r.range_scope = "all"; }, "Invalid tuning controls"},
        {[](TuningRequest& r) { r.sensitivity = 1.0000001; }, "Invalid tuning controls"},
        {[](TuningRequest& r) { r.sensitivity = std::nan(""); }, "Invalid tuning controls"},
        {[](TuningRequest& r) {
             // The fixture's revisions run from 1 to 9, and only the last differs here: one
             // changed revision out of nine is enough to refuse.
             r.expected_revisions = portable_state::RevisionSnapshot{1, 2, 3, 4, 5, 6, 7, 8, 10};
         },
         "Tuning sources changed; find runs again"},
        {[](TuningRequest& r) { r.range_scope = "time-selection"; }, "Choose a nonempty Time selection"},
        {[](TuningRequest& r) {
             // Equal ends make an empty selection, which is refused with the same text as a
             // selection without ends.
             r.range_scope = "time-selection";
             r.from_ts_ms = kT0 + 10;
             r.to_ts_ms = kT0 + 10;
         },
         "Choose a nonempty Time selection"},
        {[](TuningRequest& r) { r.wind_angle_deg = INFINITY; }, "Invalid wind direction"},
        {[](TuningRequest& r) { r.partner_log_ids = {"b", "gone"}; }, "A tuning boat is no longer open"},
        {[](TuningRequest& r) { r.reference_length_m = std::nullopt; },
         "Unknown class: review and enter the selected boat length in metres"},
        {[](TuningRequest& r) { r.reference_length_m = 0.49; },
         "Unknown class: review and enter the selected boat length in metres"},
        {[](TuningRequest& r) { r.reference_length_m = 100.5; },
         "Unknown class: review and enter the selected boat length in metres"},
    };
    // The request is made anew for each case, so an earlier edit cannot cause a later refusal.
    for (const Case& c : cases) {
        TuningRequest r = detection_request();
        c.edit(r);
        auto result = prepare_tuning_runs(s, r);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
    // Whole logs ignore a reversed time selection; matching revisions pass.
    TuningRequest r = detection_request();
    r.from_ts_ms = kT0 + 5000;
    r.to_ts_ms = kT0;
    // Takes the session's own revisions, so the check is made and passes, where leaving the field
    // unset would skip the comparison.
    r.expected_revisions = s.revisions();
    EXPECT_TRUE(prepare_tuning_runs(s, r));
}

// The partner list holds a duplicate, the focus itself and a mark. The focus comes first in the
// answer, followed by "b" once.
TEST(TuningSources, InventoryDedupsDropsMarksAndSkipsTheLengthCheck) {
    Boat mark = straight_boat("m", 40, 100);
    mark.extra_metadata = R"(,"sailingClass":"racesensemark")";
    Boat b = straight_boat("b", 20, 100, [](Row& r) {
        if (r.sec == 10) r.present = false;
    });
    CoreSession s = boats_session({straight_boat("a", 0, 100), b, mark});
    TuningRequest r = detection_request({"b", "a", "b", "m"});
    r.source_inventory_only = true;
    // A detection without a length is refused, so this passes only because an inventory does not
    // need one.
    r.reference_length_m = std::nullopt;
    const Value result = detect(s, r);
    EXPECT_TRUE(member(result, "sourceInventoryOnly").as_bool());
    const auto& sources = member(result, "sources").as_array();
    std::vector<std::string> ids;
    for (const Value& v : sources) ids.push_back(text_of(v, "logId"));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    ASSERT_GE(sources.size(), 2u);
    // One of the 100 rows was left out of the boat, which leaves 99.
    EXPECT_EQ(num_of(sources[1], "validRows"), 99);
    EXPECT_EQ(num_of(sources[0], "fromTsMs"), kT0);
    EXPECT_EQ(text_of(sources[0], "class"), "unknown");
    // An inventory detects nothing, so its result carries no detection limits.
    EXPECT_EQ(member(result, "policy").kind(), Value::Kind::null);
    EXPECT_TRUE(member(member(result, "request"), "preview").is_null());
}

// Of eight rows, row 3 repeats the time of row 2 and row 4 has a negative speed, so both are
// dropped. Rows 0, 1, 2, 5, 6 and 7 remain, which makes row 5 point 3, row 6 point 4 and row 7
// point 5 in the checks below.
TEST(TuningSources, RowsThatDoNotAdvanceOrAreInvalidAreDropped_RaceCodes) {
    Boat a = straight_boat("a", 0, 8, [](Row& r) {
        if (r.sec == 3) r.sec = 2;          // does not advance
        if (r.sec == 4) r.sog = -1;         // negative speed
        if (r.sec == 5) r.cog = -90;        // wraps to 270
        if (r.sec == 6) r.race = 88;        // no race
        if (r.sec == 7) r.race = 2.5;       // rounds away from zero
    });
    CoreSession s = boats_session({a});
    const ResidentLeanLog* log = s.log(*s.handle_for_log_id("a"));
    auto source = build_tuning_source(*log);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->points.size(), 6u);
    EXPECT_EQ(source->points[3].cog_deg, 270);
    EXPECT_EQ(source->points[4].race, 0);
    EXPECT_EQ(source->points[5].race, 3);
}

// Each row tests one source of the race number. With the flag set, "sailgp_race" goes before
// "race": row 0 gives 0 for code 88 and does not fall back to the 4 beside it, and row 1 gives 2.
// Rows 2 and 3 have a number only in "trk_race_num", where 188 gives 0 and -107 gives 7.
TEST(TuningSources, RaceNumbersFromSailGpAndTrackerColumns) {
    const double nan = std::nan("");
    BoatColumns c;
    c.ts = {kT0, kT0 + 1000, kT0 + 2000, kT0 + 3000};
    c.lat = {kLat0, kLat0, kLat0, kLat0};
    c.lon = {kLon0, kLon0, kLon0, kLon0};
    c.sog = {5, 5, 5, 5};
    c.cog = {0, 0, 0, 0};
    c.race = {4, 4, nan, nan};
    c.extra = {{"sailgp_race", {88.0, 2.0, nan, nan}}, {"trk_race_num", {nan, nan, 188, -107}}};
    CoreSession sgp = columns_session({{"a", c}}, R"(,"isSailGpCsv":true)");
    auto a = build_tuning_source(*sgp.log(*sgp.handle_for_log_id("a")));
    ASSERT_TRUE(a);
    std::vector<double> races;
    for (const TuningPoint& p : a->points) races.push_back(p.race);
    EXPECT_EQ(races, (std::vector<double>{0, 2, 0, 7}));
    // Without the SailGP flag the "race" column comes first.
    CoreSession plain = columns_session({{"a", c}});
    auto b = build_tuning_source(*plain.log(*plain.handle_for_log_id("a")));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->points[0].race, 4);
}

// Covers the steps from raw points to smoothed seconds: alignment to whole seconds, interpolation
// across short steps, and the mean over five samples.
TEST(TuningAlignment, ScopeAlignmentInterpolationAndCircularMean) {
    std::vector<TuningPoint> pts;
    auto add = [&](double t, double cog, double race = 1) {
        TuningPoint p;
        p.ts_ms = t;
        p.cog_deg = cog;
        p.sog_kn = t / 1000;
        p.race = race;
        pts.push_back(p);
    };
    add(10400, 350);
    add(13400, 10);   // 3.0 s after: interpolates
    add(16401, 10);   // 3.001 s after: none between
    add(17000, 10, 2);
    // The scope from 10.4 s to 110.6 s holds the whole seconds 11 to 110, so the grid starts at
    // 11000 and has 100 entries. Entry i is second 11 + i.
    const AlignedSeconds a = resample_pair(pts, pts, 10400, 110600);
    EXPECT_EQ(a.t0, 11000);
    EXPECT_EQ(a.focus.size(), 100u);
    ASSERT_TRUE(a.focus[1]);  // 12 s
    // Second 12 lies 1600 ms into a 3000 ms step. The course turns the short way from 350 through
    // north to 10, so it has gone 10.67 of 20 degrees and reads 0.67. Plain interpolation between
    // 350 and 10 would point almost south.
    EXPECT_NEAR(a.focus[1]->cog_deg, 350 + 20 * (1600.0 / 3000.0) - 360, 1e-9);
    EXPECT_FALSE(a.focus[3]);  // 14 s lies in the 3.001 s gap
    EXPECT_FALSE(point_at(pts, 16700));  // the race changes across the step
    std::vector<std::optional<TuningPoint>> five;
    // The plain mean of these courses is 144 degrees, while their mean as directions is north.
    for (double c : {350.0, 10.0, 350.0, 10.0, 0.0}) {
        TuningPoint p;
        p.cog_deg = c;
        five.push_back(p);
    }
    const auto sm = smoothed_sample(five, 4);
    ASSERT_TRUE(sm);
    // The mean may come out just below 360 or just above 0; wrapping brings both close to 0 before
    // the comparison.
    EXPECT_NEAR(wrap180(sm->cog_deg), 0, 1e-9);
    // Entry 3 has only four samples up to and including itself, one fewer than the mean needs.
    EXPECT_FALSE(smoothed_sample(five, 3));
}

TEST(TuningScan, ParallelBoatsGiveOneCandidateFromTheFifteenthSecond) {
    CoreSession s = boats_session({straight_boat("a", 0, 600), straight_boat("b", 20, 600)});
    const Value result = detect(s, detection_request());
    // Seconds 0 to 3 lack a full five-sample history and 4 to 8 settle, so 9 is the first clean
    // second. The span opens at the sixth clean one, 14, and runs to the last row, as the end of
    // the scope drops nothing.
    ASSERT_EQ(spans_s(result), (std::vector<std::pair<double, double>>{{14, 599}}));
    const Value& c = member(result, "candidates").as_array()[0];
    const std::string id = text_of(c, "id");
    EXPECT_EQ(id.rfind("tuning-v2:a:", 0), 0u) << id;
    EXPECT_NE(id.find(":b:"), std::string::npos);
    // The last 28 characters are two colons and two 13-digit times, the start and end of the span.
    // The parts between the boat names are left unchecked.
    EXPECT_EQ(id.substr(id.size() - 28), ":1700000014000:1700000599000");
    EXPECT_NEAR(num_of(c, "separationM"), 20, 0.2);
    // 20 m between the boats divided by the 10 m reference length gives 2.
    EXPECT_NEAR(num_of(c, "separationLengths"), 2, 0.01);
    EXPECT_EQ(num_of(c, "overlapGroup"), 1);
    EXPECT_EQ(text_of(member(c, "geometry"), "status"), "passes-provisional-screen");
    // The last interruption before the run names its start: the five settling seconds.
    EXPECT_EQ(text_of(member(c, "evidence"), "startReason"), "settling");
    EXPECT_EQ(text_of(member(c, "evidence"), "endReason"), "scope-end");
    // Both boats sail 6 kn straight into a wind from north, so their speeds towards it are equal.
    EXPECT_NEAR(num_of(c, "vmgDifferenceKn"), 0, 1e-9);
    EXPECT_EQ(text_of(member(c, "wind"), "evidence"), "Current configured wind; not independently estimated");
    EXPECT_EQ(text_of(member(c, "wind"), "source"), "test wind");
    EXPECT_EQ(interruptions(result), (std::map<std::string, uint64_t>{{"gap", 4}, {"settling", 5}}));
    const Value& ev = member(result, "pairEvidence").as_array()[0];
    EXPECT_EQ(num_of(ev, "alignedSeconds"), 600);
    // 600 aligned seconds less 4 gaps and 5 settling leave 591. The longest clean stretch has the
    // same size because nothing interrupts it.
    EXPECT_EQ(num_of(ev, "cleanSeconds"), 591);
    EXPECT_EQ(num_of(ev, "maximumCleanSeconds"), 591);
    EXPECT_EQ(text_of(result, "lengthSource"), "reviewed override");
    EXPECT_EQ(num_of(result, "referenceLengthM"), 10);
}

TEST(TuningScan, InterruptionsSplitTheRunAndAreCounted) {
    // An empty edit leaves that boat sailing straight. `count` covers the named reason alone;
    // other interruptions are not compared.
    struct Case {
        std::string name;
        std::function<void(Row&)> focus_edit;
        std::function<void(Row&)> partner_edit;
        std::string reason;
        uint64_t count;
        std::vector<std::pair<double, double>> spans;
    };
    // Spans reopen at the sixth clean second after an interruption. In the "gap" case seconds 300
    // to 307 are gaps and 308 to 312 settle, so 313 is clean and the span starts at 318. In the
    // "wake" case there is no settling: 360 passes again and the span starts at 365.
    const std::vector<Case> cases = {
        // 46 degrees for one second: two one-second turns, the last four entries dropped.
        {"turn", [](Row& r) { if (r.sec == 300) r.cog = 46; }, {}, "turn", 2, {{14, 295}, {307, 599}}},
        // A 4 s hole: the eight seconds whose history holds it, then five settling.
        {"gap", [](Row& r) { if (r.sec >= 300 && r.sec <= 303) r.present = false; }, {}, "gap", 4 + 8,
         {{14, 299}, {318, 599}}},
        // 3.0 s between rows still interpolates.
        {"gap3", [](Row& r) { if (r.sec == 300 || r.sec == 301) r.present = false; }, {}, "gap", 4, {{14, 599}}},
        // 3.001 s between rows leaves three seconds without a sample.
        {"gap3001", [](Row& r) {
             // The rows at 299 and 302.001 leave seconds 300, 301 and 302 without a sample, and
             // 303 to 306 still have one of those in their history, seven in all. Seconds 307 to
             // 311 settle, 312 is clean and the span starts at 317.
             if (r.sec == 300 || r.sec == 301) r.present = false;
             if (r.sec == 302) r.sec = 302.001;
         }, {}, "gap", 4 + 7, {{14, 299}, {317, 599}}},
        // Both boats change race: four gaps, one race boundary, four settling.
        {"race", [](Row& r) { if (r.sec >= 300) r.race = 2; }, [](Row& r) { if (r.sec >= 300) r.race = 2; },
         "race-boundary", 1, {{14, 299}, {314, 599}}},
        // Both boats slow from 6 to 4 kn: five seconds of slowdown, the last four entries dropped.
        {"slowdown", [](Row& r) { if (r.sec >= 300) r.sog = 4; }, [](Row& r) { if (r.sec >= 300) r.sog = 4; },
         "slowdown", 5, {{14, 297}, {312, 599}}},
        // The partner falls in behind (in the wake) for a minute.
        {"wake", {}, [](Row& r) { if (r.sec >= 300 && r.sec < 360) r.east_m = 0; }, "inline-or-wake", 60,
         {{14, 299}, {365, 599}}},
    };
    for (const Case& c : cases) {
        CoreSession s = boats_session({straight_boat("a", 0, 600, c.focus_edit), straight_boat("b", 20, 600, c.partner_edit)});
        const Value result = detect(s, detection_request());
        // The map is a temporary, and `[]` gives 0 for a reason that did not occur, so a missing
        // interruption fails the comparison without throwing.
        EXPECT_EQ(interruptions(result)[c.reason], c.count) << c.name;
        EXPECT_EQ(spans_s(result), c.spans) << c.name;
    }
}

TEST(TuningScan, SpeedToleranceAndRaceScope) {
    // 7.9 kn five seconds after 6.9 kn is within tolerance, 8.0 accelerates, 5.8 slows down.
    for (auto [after, reason] : {std::pair{7.9, ""}, std::pair{8.0, "acceleration"}, std::pair{5.8, "slowdown"}}) {
        auto edit = [after = after](Row& r) { r.sog = r.sec >= 300 ? after : 6.9; };
        CoreSession s = boats_session({straight_boat("a", 0, 400, edit), straight_boat("b", 20, 400, edit)});
        const auto counts = interruptions(detect(s, detection_request()));
        if (std::string(reason).empty()) {
            // Either reason would be wrong for the speed within tolerance, so both must be absent
            // from the map.
            EXPECT_EQ(counts.count("acceleration") + counts.count("slowdown"), 0u) << after;
        } else {
            EXPECT_GT(counts.at(reason), 0u) << after;
        }
    }
    // The race changes at second 200 in both boats, so selecting race 3 must end the span at 199.
    auto race3 = [](Row& r) { r.race = r.sec < 200 ? 3 : 4; };
    CoreSession s = boats_session({straight_boat("a", 0, 400, race3), straight_boat("b", 20, 400, race3)});
    TuningRequest r = detection_request();
    // The selected race is compared as a number, so "3.0" finds race 3.
    r.selected_race = "3.0";
    Value result = detect(s, r);
    EXPECT_EQ(spans_s(result), (std::vector<std::pair<double, double>>{{14, 199}}));
    // Text that is not a number matches no race. The request is still accepted, and the seconds
    // are counted as outside the race scope instead.
    r.selected_race = "three";
    result = detect(s, r);
    EXPECT_TRUE(spans_s(result).empty());
    EXPECT_GT(interruptions(result)["race-scope"], 300u);
    r.selected_race = "all";
    // With all races selected, the race change still cuts the run in two.
    EXPECT_EQ(spans_s(detect(s, r)).size(), 2u);
}

TEST(TuningScan, WindowScreenCutsOnLadderRungsAndWindCover) {
    // One second with the partner 25 m further up the wind axis: the second candidate starts
    // six passing entries later.
    CoreSession s = boats_session({straight_boat("a", 0, 600),
                                   straight_boat("b", 20, 600, [](Row& r) { if (r.sec == 300) r.north_m += 25; })});
    Value result = detect(s, detection_request());
    EXPECT_EQ(interruptions(result)["different-ladder-rungs"], 1u);
    // A position cut drops no seconds before it, so the first span runs up to 299. Second 301
    // passes again, and the sixth passing second is 306.
    EXPECT_EQ(spans_s(result), (std::vector<std::pair<double, double>>{{14, 299}, {306, 599}}));
    const Value& second = member(result, "candidates").as_array()[1];
    EXPECT_EQ(text_of(member(second, "evidence"), "startReason"), "different-ladder-rungs");
    EXPECT_EQ(text_of(member(member(result, "candidates").as_array()[0], "evidence"), "endReason"),
              "different-ladder-rungs");

    // Wind from the east puts the partner straight downwind: possible cover throughout.
    CoreSession s2 = boats_session({straight_boat("a", 0, 600), straight_boat("b", 15, 600)});
    TuningRequest r = detection_request();
    // The boats lie 15 m apart along this wind. That is within the 20 m rung limit, so the rung
    // rule lets them through and the cover rule decides.
    r.wind_angle_deg = 90.0;
    result = detect(s2, r);
    EXPECT_TRUE(spans_s(result).empty());
    // These are seconds 14 to 599, the stretch that would have been the candidate without the
    // cover rule.
    EXPECT_EQ(interruptions(result)["possible-wind-cover"], 586u);

    // Without a wind direction only the lateral rule applies.
    r.wind_angle_deg = std::nullopt;
    result = detect(s2, r);
    // 15 m sideways is more than the minimum of one length, 10 m, so the same boats now give a
    // candidate.
    ASSERT_EQ(spans_s(result).size(), 1u);
    const Value& c = member(result, "candidates").as_array()[0];
    EXPECT_EQ(text_of(member(c, "geometry"), "status"), "wind-unassessed");
    // Speed towards the wind has no meaning without a direction, so the values built on it are
    // null and not zero.
    EXPECT_TRUE(member(c, "vmgDifferenceKn").is_null());
    EXPECT_TRUE(member(member(c, "evidence"), "focusVmgMadKn").is_null());
}

TEST(TuningScan, NoOverlapAndOverlapGroups) {
    Boat late = straight_boat("b", 20, 100);
    // The partner's rows run from second 1000 to 1099, after the focus has ended at 99.
    for (Row& row : late.rows) row.sec += 1000;
    CoreSession s = boats_session({straight_boat("a", 0, 100), late});
    const Value result = detect(s, detection_request());
    const Value& ev = member(result, "pairEvidence").as_array()[0];
    // The pair still gets an evidence entry that names the reason, although it has no scope of its
    // own.
    EXPECT_EQ(text_of(ev, "reason"), "no-overlap");
    EXPECT_TRUE(member(result, "pairScopes").as_array().empty());

    // Builds a candidate from nothing but its times and its partner, which is enough for the
    // grouping.
    auto cand = [](double start, double end, std::string partner) {
        Value c = Value::object();
        c.set("startMs", Value::floating(start));
        c.set("endMs", Value::floating(end));
        c.set("partnerLogId", Value::string(std::move(partner)));
        return c;
    };
    // The list is given out of order and is sorted in place by start. Spans that touch share a
    // group: one ends at 20000, where two others start. The last starts at 30001, 1 ms after the
    // latest end so far, and opens group 2.
    std::vector<Value> list = {cand(30001, 40000, "b"), cand(20000, 30000, "c"), cand(10000, 20000, "b"),
                               cand(20000, 25000, "a")};
    assign_overlap_groups(list);
    std::vector<std::pair<std::string, double>> got;
    for (const Value& c : list) got.emplace_back(text_of(c, "partnerLogId"), num_of(c, "overlapGroup"));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"b", 1}, {"a", 1}, {"c", 1}, {"b", 2}}));
}

TEST(TuningScreen, GeometryExamples) {
    const TuningPolicy p = tuning_policy_for_sensitivity(0.5);
    // Places a boat by metres east and north of the fixture's origin, so the expected distances
    // can be read off the arguments.
    auto at = [](double east, double north, double cog) {
        TuningPoint q;
        q.lat = kLat0 + north / geo::metres_per_degree_latitude(kLat0);
        q.lon = kLon0 + east / geo::metres_per_degree_longitude(kLat0);
        q.cog_deg = cog;
        return q;
    };
    const TuningPoint o0 = at(0, 0, 0);
    PairGeometry g = pair_geometry(o0, at(20, 0, 0), false, p, 0, 10);
    EXPECT_NEAR(g.lateral_m, 20, 0.2);
    EXPECT_EQ(screen_failure(g, p, 10), "");
    // 5 m sideways is under the minimum of one length, 10 m.
    EXPECT_EQ(screen_failure(pair_geometry(o0, at(5, 0, 0), false, p, 0, 10), p, 10), "inline-or-wake");
    // Both on course 90, partner 30 m north, wind from north: rungs before cover.
    g = pair_geometry(at(0, 0, 90), at(0, 30, 90), true, p, 0, 10);
    EXPECT_NEAR(g.lateral_m, 30, 0.3);
    EXPECT_NEAR(*g.rung_m, 30, 0.3);
    EXPECT_NEAR(*g.crosswind_m, 0, 0.05);
    // The two cover margins expected in this test fit a cover reaching one length plus a quarter
    // of the rung to each side: here 0 - (10 + 7.5) = -17.5, and further down 15 - (10 + 2.5) =
    // 2.5.
    EXPECT_NEAR(*g.cover_margin_m, -17.5, 0.3);
    // The negative margin would fail the cover rule as well, but the 30 m rung exceeds 20 m and is
    // reported first.
    EXPECT_EQ(screen_failure(g, p, 10), "different-ladder-rungs");
    // With both boats heading north, the partner is dead ahead. The sideways rule is reported,
    // although the 30 m rung breaks its limit too.
    EXPECT_EQ(screen_failure(pair_geometry(o0, at(0, 30, 0), true, p, 0, 10), p, 10), "inline-or-wake");
    g = pair_geometry(o0, at(15, 10, 0), true, p, 0, 10);
    EXPECT_NEAR(*g.cover_margin_m, 2.5, 0.3);
    EXPECT_EQ(screen_failure(g, p, 10), "");

    // Without samples nothing fails and there is no minimum to report. The status then depends on
    // the wind flag alone, as the next two checks show.
    const Value empty = position_screen({}, false, p, 0, 10);
    EXPECT_EQ(num_of(empty, "failureSeconds"), 0);
    EXPECT_TRUE(member(empty, "minimumLateralM").is_null());
    EXPECT_EQ(text_of(empty, "status"), "wind-unassessed");
    EXPECT_EQ(text_of(position_screen({}, true, p, 0, 10), "status"), "passes-provisional-screen");
    const Value one = position_screen({{o0, at(5, 0, 0)}}, true, p, 0, 10);
    EXPECT_EQ(text_of(one, "status"), "does-not-qualify");
    // 5 m divided by the 10 m reference length.
    EXPECT_NEAR(num_of(one, "minimumLateralLengths"), 0.5, 0.01);
}

TEST(TuningWind, SetAndAutoEvidence) {
    CoreSession s = boats_session({straight_boat("a", 0, 60), straight_boat("b", 20, 60)});
    auto a = build_tuning_source(*s.log(*s.handle_for_log_id("a")));
    auto b = build_tuning_source(*s.log(*s.handle_for_log_id("b")));
    ASSERT_TRUE(a && b);
    TuningRequest r = detection_request();
    r.wind_angle_deg = std::nullopt;
    // The first pair of times is the encounter, the second the search scope. In "set" mode the
    // reported window is the scope, and the encounter is passed through separately.
    Value w = wind_evidence(*a, *b, r, kT0 + 10000, kT0 + 20000, kT0, kT0 + 59000);
    EXPECT_EQ(text_of(w, "mode"), "set");
    EXPECT_TRUE(member(w, "directionDeg").is_null());
    EXPECT_EQ(num_of(w, "fromTsMs"), kT0);
    EXPECT_EQ(num_of(w, "encounterEndMs"), kT0 + 20000);
    // The request keeps this mode for the remaining calls, including those on the second session.
    r.wind_mode = "auto";
    w = wind_evidence(*a, *b, r, kT0 + 10000, kT0 + 20000, kT0 + 5000, kT0 + 59000);
    EXPECT_EQ(text_of(w, "mode"), "auto");
    EXPECT_EQ(text_of(w, "source"), "Detached canonical SWD");
    EXPECT_EQ(num_of(w, "fromTsMs"), kT0 + 5000);
    EXPECT_EQ(text_of(w, "evidence"), text_of(member(member(w, "recommendation"), "diagnostics"), "reason") +
                                          "; direction orientation: " + text_of(w, "orientationSource"));

    // One second of track is too little for an estimate. The direction is then null, and the
    // reason goes into the evidence text.
    w = wind_evidence(*a, *b, r, kT0 + 10000, kT0 + 11000, kT0 + 10000, kT0 + 11000);
    EXPECT_TRUE(member(w, "directionDeg").is_null());
    EXPECT_EQ(text_of(w, "evidence"), "too_few_samples; direction orientation: unavailable");

    // The middle lies in race 2 of the focus: the estimate window stays inside that race.
    CoreSession s2 = boats_session({straight_boat("a", 0, 600, [](Row& row) { row.race = row.sec < 250 ? 1 : 2; }),
                                    straight_boat("b", 20, 600)});
    auto a2 = build_tuning_source(*s2.log(*s2.handle_for_log_id("a")));
    auto b2 = build_tuning_source(*s2.log(*s2.handle_for_log_id("b")));
    w = wind_evidence(*a2, *b2, r, kT0 + 280000, kT0 + 320000, kT0, kT0 + 599000);
    // The encounter's middle is second 300, in race 2. That race begins at 250, so the window
    // starts there instead of at the scope's start.
    EXPECT_EQ(num_of(w, "fromTsMs"), kT0 + 250000);
    EXPECT_EQ(num_of(w, "toTsMs"), kT0 + 599000);
}

TEST(TuningPreview, ChecksContextScreenPointsAndRanges) {
    auto race = [](Row& r) { r.race = r.sec < 100 ? 1 : 2; };
    Boat b = straight_boat("b", 20, 600, race);
    CoreSession s = boats_session({straight_boat("a", 0, 600, race), b});
    // Takes the interval in seconds after kT0 and leaves the wind encounter unset. The edit runs
    // last, so a case can change the request or the preview itself. The result is returned
    // unchecked, for refusals and successes alike.
    auto preview = [&](double start_s, double end_s, std::function<void(TuningRequest&)> edit = {}) {
        TuningRequest r = detection_request();
        r.preview = TuningPreview{"b", kT0 + 1000 * start_s, kT0 + 1000 * end_s, std::nullopt, std::nullopt};
        if (edit) edit(r);
        return prepare_tuning_runs(s, r);
    };
    // Without an edit, the interval alone has to cause the refusal.
    struct Refusal {
        double start, end;
        std::function<void(TuningRequest&)> edit;
        std::string message;
    };
    // The race changes at second 100, so 200 to 260 lies inside race 2 and is a good interval
    // unless the edit spoils it, while 50 to 150 crosses the change. The one starting at -1 leaves
    // the scope by a second.
    const std::vector<Refusal> refusals = {
        {200, 260, [](TuningRequest& r) { r.preview->partner_log_id = "a"; }, "Choose a comparison boat"},
        {200, 200, {}, "Review boundaries must stay inside captured search scope"},
        {-1, 60, {}, "Review boundaries must stay inside captured search scope"},
        {50, 150, {}, "Keep the reviewed interval inside one selected race section"},
        {200, 260, [](TuningRequest& r) { r.selected_race = "1"; }, "Keep the reviewed interval inside one selected race section"},
        {200, 260, [](TuningRequest& r) { r.preview->wind_encounter_end_ms = kT0 + 300000; },
         "Wind encounter context must contain the preview inside captured search scope"},
        {200, 260, [](TuningRequest& r) {
             // This encounter starts at 210, ten seconds after the preview does, so it does not
             // contain the preview.
             r.preview->wind_encounter_start_ms = kT0 + 210000;
             r.preview->wind_encounter_end_ms = kT0 + 300000;
         },
         "Wind encounter context must contain the preview inside captured search scope"},
        {200, 260, [](TuningRequest& r) {
             // This encounter contains the preview but starts at second 50, in race 1.
             r.preview->wind_encounter_start_ms = kT0 + 50000;
             r.preview->wind_encounter_end_ms = kT0 + 300000;
         },
         "Wind encounter context must stay inside the preview race section"},
    };
    for (const Refusal& c : refusals) {
        auto result = preview(c.start, c.end, c.edit);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
    // An interval from the scope's start to its end is inside the scope (and refused only for the race).
    EXPECT_EQ(preview(0, 599).error(), "Keep the reviewed interval inside one selected race section");
    // 60 s in the middle of a race: 120 s of context.
    auto mid = preview(300, 360);
    ASSERT_TRUE(mid) << mid.error();
    const Value& pv = member(*mid, "preview");
    // The 60 s interval is widened by 30 s on both sides, from 300 back to 270 and from 360 on to
    // 390.
    EXPECT_EQ(num_of(pv, "fromTsMs"), kT0 + 270000);
    EXPECT_EQ(num_of(pv, "toTsMs"), kT0 + 390000);
    // One point a second with both ends counted, hence 121 for 120 seconds.
    EXPECT_EQ(member(pv, "points").as_array().size(), 121u);
    EXPECT_TRUE(member(*mid, "candidates").as_array().empty());
    EXPECT_EQ(text_of(member(pv, "geometry"), "status"), "passes-provisional-screen");
    EXPECT_EQ(num_of(member(pv, "geometry"), "unassessedSeconds"), 0);
    const Value& p0 = member(pv, "points").as_array()[0];
    // The first point is second 270, which belongs to the context and comes before the interval's
    // start at 300.
    EXPECT_FALSE(member(p0, "inside").as_bool());
    EXPECT_NEAR(num_of(member(p0, "focus"), "vmgKn"), 6, 1e-9);
    const Value& ranges = member(member(pv, "scopeSourceRangesByLog"), "a");
    ASSERT_EQ(ranges.as_array().size(), 2u);
    EXPECT_EQ(ranges.as_array()[0].as_unsigned(), 270u);
    // Row ranges are half-open, and no row is missing, so row numbers equal seconds: the context
    // ends at 390 and the range at 391.
    EXPECT_EQ(ranges.as_array()[1].as_unsigned(), 391u);
    const auto& members = member(member(pv, "trackPreview"), "memberships").as_array();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(text_of(members[0], "logId"), "a");
    // The membership covers the chosen interval and not its context, so it runs from row 300 up to
    // but not including 361.
    EXPECT_EQ(members[0].find("startIndex")->as_unsigned(), 300u);
    EXPECT_EQ(members[0].find("endIndex")->as_unsigned(), 361u);
    EXPECT_EQ(text_of(member(pv, "trackPreview"), "scopeLabel"), "Captured tuning interval");

    // Ten seconds after the race change: the context starts 1 ms after the last row of race 1.
    auto early = preview(110, 170);
    ASSERT_TRUE(early) << early.error();
    // Thirty seconds of context before 110 would reach back to second 80, into race 1, so it is
    // cut at the race change.
    EXPECT_EQ(num_of(member(*early, "preview"), "fromTsMs"), kT0 + 99001);

    // Without a wind direction every point's VMG is null and the screen stays unassessed.
    auto no_wind = preview(300, 360, [](TuningRequest& r) { r.wind_angle_deg = std::nullopt; });
    ASSERT_TRUE(no_wind);
    for (const Value& p : member(member(*no_wind, "preview"), "points").as_array()) {
        EXPECT_TRUE(member(member(p, "focus"), "vmgKn").is_null());
    }
    EXPECT_EQ(text_of(member(member(*no_wind, "preview"), "geometry"), "status"), "wind-unassessed");
}

TEST(TuningPreview, GapsDecideCoverageAndCompleteness) {
    // The steps fall on either side of the 3 s limit for interpolation, which decides whether a
    // boundary inside the hole can be used.
    auto holes = [](Row& r) {
        if (r.sec >= 201 && r.sec <= 203) r.present = false;  // 4 s step: no sample at 201..203
        if (r.sec == 301 || r.sec == 302) r.present = false;  // 3 s step: interpolated
    };
    CoreSession s = boats_session({straight_boat("a", 0, 600, holes), straight_boat("b", 20, 600)});
    auto preview = [&](double start_s, double end_s) {
        TuningRequest r = detection_request();
        r.preview = TuningPreview{"b", kT0 + 1000 * start_s, kT0 + 1000 * end_s, std::nullopt, std::nullopt};
        return prepare_tuning_runs(s, r);
    };
    // The end, 202, lies in the 4 s step and has no sample. The accepted interval below ends at
    // 302, inside the 3 s step, where a sample can be interpolated.
    auto refused = preview(150, 202);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Choose boundaries with recorded boat coverage");
    EXPECT_TRUE(preview(250, 302));
    // An interval holding seconds without a smoothed sample is incomplete.
    auto partial = preview(150, 260);
    ASSERT_TRUE(partial) << partial.error();
    const Value& g = member(member(*partial, "preview"), "geometry");
    EXPECT_EQ(text_of(g, "status"), "incomplete");
    // Seconds 201 to 203 have no sample, and 204 to 207 still have one of them in their
    // five-sample history.
    EXPECT_EQ(num_of(g, "unassessedSeconds"), 7);
    bool gap_point = false;
    // One marked point is enough here; the number of such points is not checked.
    for (const Value& p : member(member(*partial, "preview"), "points").as_array()) {
        gap_point = gap_point || member(p, "gap").as_bool();
    }
    EXPECT_TRUE(gap_point);
}

TEST(TuningRequestContract, DecodesDefaultsAndEchoesAllSixteenFields) {
    // The object form gives the four required members and nothing more, so the values checked next
    // are the defaults.
    auto r = json::decode_text<TuningRequest>(
        R"({"contractName":"TillerwiseTuningRequest","contractVersion":1,"focusLogId":"a","partnerLogIds":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->range_scope, "time-selection");
    EXPECT_EQ(r->wind_mode, "set");
    EXPECT_EQ(r->sensitivity, 0.5);
    EXPECT_FALSE(r->selected_race);
    // The array form gives the same members by position. Left-out trailing fields take their
    // defaults, so the two requests must be equal.
    auto arr = json::decode_text<TuningRequest>(R"(["TillerwiseTuningRequest",1,"a",[]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr, *r);
    // Sensitivity may be left out but may not be null; null does not stand for the default.
    EXPECT_FALSE(json::decode_text<TuningRequest>(
        R"({"contractName":"x","contractVersion":1,"focusLogId":"a","partnerLogIds":[],"sensitivity":null})"));
    EXPECT_FALSE(json::decode_text<TuningRequest>(R"({"contractName":"x","contractVersion":1,"focusLogId":"a"})"));
    // The partner, start and end are required, and the two encounter times may be left out at the
    // end. Two values are therefore too few.
    auto pv = json::decode_text<TuningPreview>(R"(["b",1,2])");
    ASSERT_TRUE(pv);
    EXPECT_FALSE(pv->wind_encounter_start_ms);
    EXPECT_FALSE(json::decode_text<TuningPreview>(R"(["b",1])"));
    // Fields without a value are written too, so the count stays at sixteen for a request that
    // sets only four.
    EXPECT_EQ(json::encode_value(*r).members().size(), 16u);
}

}  // namespace
}  // namespace tillerwise::core::analyses::tuning_runs
