/*
 * Checks how windward roundings are read from leg kinds, grouped into fleet visits, given an
 * arrangement and, at a gate, moved to the row where a boat crosses the gate line. Small helpers
 * build the input: bare records from kinds and times, a three-boat fleet with tracks and a
 * matching session, and one straight approach to a line. A decision holds one pivot row per boat;
 * the refinement step then edits those pivots and the records' leg kinds in place, so it has to
 * run after the decisions exist. Leeward gates are checked on the same fleet, from its session
 * columns and leg lists.
 */
#include "legs/gate_detection.hpp"
#include "legs/windward_arrangement.hpp"

#include "json/writer.hpp"
#include "legs_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::legs {
namespace {

using testing::LegsLogShape;
using testing::legs_session;

const double kArrangementNaN = std::numeric_limits<double>::quiet_NaN();
// In milliseconds. Whole numbers of this size are exact in a double, so the casts to uint64_t in
// the expected event ids lose nothing.
constexpr double kWindwardT0 = 1.7e12;

// Codes in `kinds`: 0 prestart, 1 upwind, -1 downwind, 3 offset; NaN is labelled prestart too.
// Lengths are not checked, and `ts` may be empty where a test needs labels or rounding rows alone.
LegSourceRecord record(std::string log_id, std::vector<double> kinds, std::vector<double> ts,
                       std::string fleet = "F", std::string klass = "Mystery", std::string race_type = "ww/lw") {
    LegSourceRecord r;
    r.log_id = std::move(log_id);
    r.leg_kind = std::move(kinds);
    // Copied from the member because `kinds` has been moved from by now. The `leg` column gets the
    // same codes, so in these records it holds kinds and not leg numbers.
    r.upwindleg = r.leg_kind;
    r.leg = r.leg_kind;
    r.ts = std::move(ts);
    r.fleet_key = std::move(fleet);
    r.sailing_class = std::move(klass);
    r.race_type = std::move(race_type);
    return r;
}

// Kinds 1 up to `turn`, -1 from there, `n` rows; times `step` ms apart from `t0`.
LegSourceRecord rounding(std::string log_id, std::size_t turn, std::size_t n, double t0, std::string fleet = "F",
                         std::string klass = "Mystery") {
    std::vector<double> kinds(n, 1.0);
    // Row `turn` is the first downwind row and so the expected rounding row. It must lie between 1
    // and n - 1, or the boat has no change from upwind to downwind.
    for (std::size_t i = turn; i < n; ++i) kinds[i] = -1.0;
    std::vector<double> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = t0 + 1000.0 * static_cast<double>(i);
    return record(std::move(log_id), std::move(kinds), std::move(ts), std::move(fleet), std::move(klass));
}

// Mode words are matched without regard to case or outer blanks, and several words share one mode:
// "none" and "SINGLE" both give "off", "force" and "Offset" both give "on".
TEST(WindwardArrangement, ModesAndClassDefaults) {
    struct Case {
        const char* text;
        const char* mode;
    } modes[] = {{" Offset ", "on"}, {"SINGLE", "off"}, {"none", "off"}, {"force", "on"}, {"Gate", "gate"},
                 {"automatic", "auto"}, {"", "auto"}, {"on", "on"}, {"off", "off"}};
    for (const Case& c : modes) EXPECT_EQ(resolve_offset_leg_mode(c.text), c.mode) << c.text;

    EXPECT_EQ(class_default_windward_arrangement("49er"), "single");
    EXPECT_EQ(class_default_windward_arrangement(" AC40 "), "gate");
    EXPECT_EQ(class_default_windward_arrangement("m32"), "gate");
    // A class without a known default is left open instead of being forced to single or gate; the
    // tests below use it to reach the track search.
    EXPECT_EQ(class_default_windward_arrangement("Mystery"), "pending-offset");
    EXPECT_EQ(visit_window_ms(60000), 60000.0);
    // The window follows the requested value, 60 s staying 60 s, but is capped: an hour comes back
    // as 120 s.
    EXPECT_EQ(visit_window_ms(3600000), 120000.0);
}

TEST(WindwardArrangement, LegKindLabelsAndRoundingRows) {
    // Equal neighbours merge into one label with an inclusive end, so rows 0 and 1 become 0 to 1.
    // NaN never equals NaN, so the last two rows give two prestart labels of one row each.
    LegSourceRecord r = record("a", {0, 0, 1, 1, -1, 3, kArrangementNaN, kArrangementNaN}, {});
    const auto labels = leg_kind_labels(r);
    json::Array array(labels.begin(), labels.end());
    EXPECT_EQ(json::to_text(json::Value::array(array)),
              R"([{"endIndex":1,"kind":"prestart","legNo":1,"startIndex":0},)"
              R"({"endIndex":3,"kind":"upwind","legNo":2,"startIndex":2},)"
              R"({"endIndex":4,"kind":"downwind","legNo":3,"startIndex":4},)"
              R"({"endIndex":5,"kind":"offset","legNo":4,"startIndex":5},)"
              R"({"endIndex":6,"kind":"prestart","legNo":5,"startIndex":6},)"
              R"({"endIndex":7,"kind":"prestart","legNo":6,"startIndex":7}])");
    // The rounding row is the first downwind row straight after an upwind leg, here row 4.
    EXPECT_EQ(windward_rounding_rows(r), std::vector<uint64_t>{4});
    // An offset leg between upwind and downwind means the two are not adjacent, so no row is
    // reported.
    EXPECT_TRUE(windward_rounding_rows(record("b", {1, 3, -1}, {})).empty());
    // Cached labels are preferred.
    r.leg_kind_labels = leg_kind_labels(record("c", {1, 1, 1, -1}, {}));
    // The leg_kind column still turns at row 4 while the cached labels turn at row 3, so the
    // result shows which of the two was read.
    EXPECT_EQ(windward_rounding_rows(r), std::vector<uint64_t>{3});

    EXPECT_TRUE(takes_part_in_windward_arrangement(r));
    for (const char* race_type : {"", "None", "Outer/Inner-Loop"}) {
        r.race_type = race_type;
        EXPECT_FALSE(takes_part_in_windward_arrangement(r)) << race_type;
    }
    // A course that takes part is put back first, so that the flag alone can cause the refusal.
    r.race_type = "ww/lw";
    r.sail_gp = true;
    EXPECT_FALSE(takes_part_in_windward_arrangement(r));
}

TEST(WindwardArrangement, VisitsAndDecisions) {
    // Two boats of one fleet rounding 100 s apart, a third fleet of one boat rounding twice.
    std::vector<LegSourceRecord> records = {
        rounding("b", 10, 30, kWindwardT0 + 100000.0),
        rounding("a", 10, 30, kWindwardT0),
        record("c", {1, 1, -1, 1, 1, -1, -1}, {kWindwardT0, kWindwardT0 + 1, kWindwardT0 + 2, kWindwardT0 + 3, kWindwardT0 + 4, kWindwardT0 + 5, kWindwardT0 + 6}, "G"),
        rounding("sgp", 10, 30, kWindwardT0),
        rounding("loop", 10, 30, kWindwardT0),
    };
    // Both boats belong to fleet F and round at the same moment as "a", so letting either in would
    // add its id to the first visit.
    records[3].sail_gp = true;
    records[4].race_type = "outer/inner loop";

    WindwardArrangementRequest request;
    // The turn at row 10 comes 10 s after t0 for "a" and 110 s after it for "b". The 100 s between
    // them fit into this 120 s window, so they share a visit.
    request.mark_search_window_ms = 120000;
    auto decisions = decide_windward_arrangements(records, request, nullptr);
    ASSERT_EQ(decisions.size(), 3u);
    EXPECT_EQ(decisions[0].id, "F:visit:1");
    // "b" comes first in the input, so this also pins that the ids do not simply follow record
    // order.
    EXPECT_EQ(decisions[0].log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(decisions[0].pivots, (std::map<std::string, uint64_t>{{"a", 10}, {"b", 10}}));
    EXPECT_EQ(decisions[0].arrangement, "pending-offset");
    EXPECT_EQ(decisions[0].source, "track-offset-search");
    // The class has no default and the records carry no positions, so nothing can settle the
    // arrangement and both flags stay set.
    EXPECT_TRUE(decisions[0].unresolved);
    EXPECT_TRUE(decisions[0].geometry_unresolved);
    EXPECT_EQ(decisions[0].boundary, "approximate-wind-axis-turn");
    EXPECT_EQ(decisions[0].evidence,
              std::vector<std::string>{"Windward visit 1: track-offset-search; base family ww/lw retained"});
    // The second rounding of one boat opens a visit of its own.
    EXPECT_EQ(decisions[1].id, "G:visit:1");
    EXPECT_EQ(decisions[2].id, "G:visit:2");
    // The turns at rows 2 and 5 are only 3 ms apart, far inside the window, so the repeated boat
    // splits the visits and not the time. The pivot belongs to the second turn.
    EXPECT_EQ(decisions[2].pivots, (std::map<std::string, uint64_t>{{"c", 5}}));
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(json::to_text(serialize_windward_arrangement_decision(decisions[2])),
              R"({"id":"G:visit:2","fleetKey":"G","visitOrdinal":2,"arrangement":"pending-offset",)"
              R"("source":"track-offset-search","evidence":["Windward visit 2: track-offset-search; base family )"
              R"(ww/lw retained"],"unresolved":true,"geometryUnresolved":true,"offsetApplied":false,)"
              R"("boundary":"approximate-wind-axis-turn","logIds":["c"],"pivots":{"c":5}})");

    // The same 100 s now exceed the window: F splits into two visits and G keeps its two, which
    // makes four.
    request.mark_search_window_ms = 60000;
    decisions = decide_windward_arrangements(records, request, nullptr);
    ASSERT_EQ(decisions.size(), 4u);
    EXPECT_EQ(decisions[0].log_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(decisions[1].id, "F:visit:2");
    EXPECT_EQ(decisions[1].log_ids, std::vector<std::string>{"b"});

    // Precedence from weakest to strongest: the class default, a manual mode, the course family.
    // The last row shows the top of it, as a reaching start stays a gate although both the 49er
    // default and the "off" mode say single.
    struct Case {
        const char* klass;
        const char* mode;
        const char* race_type;
        const char* arrangement;
        const char* source;
    } cases[] = {
        {"49er", "auto", "ww/lw", "single", "class-default"},
        {"AC40", "auto", "ww/lw", "gate", "class-default"},
        {"49er", "Gate", "ww/lw", "gate", "manual"},
        {"AC40", "offset", "ww/lw", "pending-offset", "manual"},
        {"AC40", "none", "ww/lw", "single", "manual"},
        {"49er", "off", " WW/LW reaching start", "gate", "course-family"},
    };
    for (const Case& c : cases) {
        std::vector<LegSourceRecord> fleet = {rounding("a", 10, 30, kWindwardT0, "F", c.klass)};
        fleet[0].race_type = c.race_type;
        request.offset_leg_mode = c.mode;
        const auto d = decide_windward_arrangements(fleet, request, nullptr);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].arrangement, c.arrangement) << c.klass << " " << c.mode;
        EXPECT_EQ(d[0].source, c.source) << c.klass << " " << c.mode;
        // Only an arrangement still waiting for an offset search counts as unresolved, even when
        // it was asked for by hand.
        EXPECT_EQ(d[0].unresolved, std::string(c.arrangement) == "pending-offset");
    }

    // Visit ids order as text.
    std::vector<double> kinds;
    // Rows are 200 s apart and each round of four rows has one turn, so turns lie 800 s apart and
    // twelve visits result.
    std::vector<double> ts;
    for (int v = 0; v < 12; ++v) {
        for (double k : {1.0, 1.0, -1.0, -1.0}) {
            kinds.push_back(k);
            ts.push_back(kWindwardT0 + 200000.0 * static_cast<double>(kinds.size()));
        }
    }
    // The loop above left the mode at "off", which would count as a manual choice here.
    request.offset_leg_mode = "auto";
    const auto many = decide_windward_arrangements({record("m", kinds, ts)}, request, nullptr);
    ASSERT_EQ(many.size(), 12u);
    // Text order is 1, 10, 11, 12, 2 and so on, which puts visit 10 at index 1 and visit 2 at
    // index 4. Code that needs time order has to use visit_ordinal.
    EXPECT_EQ(many[1].id, "F:visit:10");
    EXPECT_EQ(many[4].id, "F:visit:2");
    EXPECT_EQ(many[4].visit_ordinal, 2u);
}

// Piecewise straight tracks sampled once a second.
struct Waypoint {
    // The end of a straight leg; the leg begins where the previous one ended.
    double x, y;
    // Rows this leg adds, which is also its length in seconds.
    int steps;
};

// Returns one row for the start plus the sum of all steps. A boat below has 1 + 41 + 4 + 8 + 115 +
// 10 + 8 + 40 = 227 rows.
std::pair<std::vector<double>, std::vector<double>> sample_track(double x0, double y0, const std::vector<Waypoint>& legs) {
    std::vector<double> xs{x0}, ys{y0};
    for (const Waypoint& w : legs) {
        // The leg's start is kept by value, since back() changes with every row pushed below.
        const double sx = xs.back(), sy = ys.back();
        for (int k = 1; k <= w.steps; ++k) {
            xs.push_back(sx + (w.x - sx) * k / w.steps);
            ys.push_back(sy + (w.y - sy) * k / w.steps);
        }
    }
    return {xs, ys};
}

// Wind from the north (up = y, crossRight = x). Each boat sails up through the windward gate
// line y = 560, rounds its mark (the apex at row 45) and runs down to a leeward gate, rounds it at
// row 178 and sails up again. L and L2 round the west marks, R the east ones.
constexpr std::size_t kWindwardApex = 45;
// These rows follow from the step counts: 41 + 4 = 45, and 45 + 8 + 115 + 10 = 178. Changing a
// step count in a boat's legs moves them, and the expected event ids with them.
constexpr std::size_t kLeewardApex = 178;

// Entry i of the records and log i of the session are the same boat; leeward_tracks pairs them by
// index.
struct Fleet {
    model::CoreSession session;
    std::vector<LegSourceRecord> records;
};

Fleet synthetic_fleet() {
    struct Boat {
        const char* id;
        double x0;
        std::vector<Waypoint> legs;
        // Staggers the boats by 3 s, so the windward apexes fall at 45, 48 and 51 s and the
        // leeward ones at 178, 181 and 184 s.
        double offset_ms;
    } boats[] = {
        {"L", -30, {{-30, 566, 41}, {-40, 560, 4}, {-56, 500, 8}, {-30, 40, 115}, {-30, 0, 10}, {-40, 30, 8}, {-40, 200, 40}}, 0},
        {"L2", -26, {{-26, 566, 41}, {-36, 560, 4}, {-52, 500, 8}, {-26, 40, 115}, {-26, -2, 10}, {-36, 28, 8}, {-36, 200, 40}}, 3000},
        {"R", 30, {{30, 566, 41}, {40, 560, 4}, {56, 500, 8}, {30, 50, 115}, {30, 10, 10}, {40, 40, 8}, {40, 200, 40}}, 6000},
    };
    std::vector<LegsLogShape> shapes;
    std::vector<LegSourceRecord> records;
    for (const Boat& b : boats) {
        const auto [xs, ys] = sample_track(b.x0, 402, b.legs);
        std::vector<double> ts(xs.size()), lat(xs.size()), lon(xs.size()), kinds(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            ts[i] = kWindwardT0 + b.offset_ms + 1000.0 * static_cast<double>(i);
            // Latitude and longitude come from the same x and y by fixed metres per degree, so
            // both position forms describe one track.
            lat[i] = 52.0 + ys[i] / 111000.0;
            lon[i] = 4.0 + xs[i] / 68000.0;
            // The windward change of kind is placed at the apex on purpose: the boats cross y =
            // 560 five rows earlier, which leaves the refinement something to move.
            kinds[i] = i < kWindwardApex || i >= kLeewardApex ? 1.0 : -1.0;
        }
        shapes.push_back({b.id, R"(,"raceType":"ww/lw","raceNumber":1)", {{"ts", ts}, {"lat", lat}, {"lon", lon}, {"x", xs}, {"y", ys}}});
        LegSourceRecord r = record(b.id, kinds, ts);
        r.x = xs;
        r.y = ys;
        // Handles count from 1, in the order the logs are added to the session.
        r.log_handle = records.size() + 1;
        records.push_back(std::move(r));
    }
    return {legs_session(shapes), std::move(records)};
}

// The legs come from the record but the columns from the session's log, so both must have the same
// rows. Every boat gets the same metadata.
std::vector<ResidentGateTrack> leeward_tracks(const Fleet& fleet, const char* metadata) {
    std::vector<ResidentGateTrack> tracks;
    for (std::size_t i = 0; i < fleet.records.size(); ++i) {
        const model::ResidentLeanLog& log = fleet.session.logs()[i];
        ResidentGateTrack t;
        t.legs = leg_kind_labels(fleet.records[i]);
        t.metadata = json::parse(metadata).value();
        t.log_id = log.log_id;
        t.row_count = log.length;
        for (const char* key : {"ts", "x", "y", "lat", "lon"}) t.columns[key] = log.metric_by_key(key);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

TEST(WindwardArrangement, SyntheticFleetWithGates) {
    Fleet fleet = synthetic_fleet();
    auto& session = fleet.session;
    auto& records = fleet.records;

    // Leeward: one gate from the resident columns and the leg lists.
    const auto tracks = leeward_tracks(fleet, R"({"raceType":"WW/LW","raceNumber":1,"teamName":" Crew "})");
    const GateDetectionResult leeward = detect_leeward_gates(tracks, {}, 0.0);
    ASSERT_EQ(leeward.gates.size(), 1u);
    const json::Value& gate = leeward.gates[0];
    // The time in the id is 181 s, the middle of the three apex times.
    EXPECT_EQ(gate.find("eventId")->as_string(), "1-lw-gate-" + std::to_string(static_cast<uint64_t>(kWindwardT0) + 181000));
    EXPECT_EQ(gate.find("portMark")->find("sourceLogId")->as_string(), "L");
    // L turns at x = -30 and L2 at x = -26 on the same side; the outer of the two gives the mark.
    EXPECT_EQ(gate.find("portMark")->find("x")->to_double(), -30.0);
    EXPECT_EQ(gate.find("starboardMark")->find("sourceLogId")->as_string(), "R");
    EXPECT_EQ(gate.find("starboardMark")->find("y")->to_double(), 10.0);
    EXPECT_NEAR(gate.find("starboardMark")->find("lat")->to_double(), 52.0 + 10.0 / 111000.0, 1e-12);
    // The marks are (-30, 0) and (30, 10): 10 m of difference along the wind over 60 m across it.
    // The starboard mark lies further upwind, so that side is favoured.
    EXPECT_NEAR(gate.find("biasMeters")->to_double(), 10.0, 1e-9);
    EXPECT_NEAR(gate.find("biasAngleDeg")->to_double(), std::atan2(10.0, 60.0) * 180.0 / M_PI, 1e-9);
    EXPECT_EQ(gate.find("favoredSide")->as_string(), "starboard");
    const auto& assignments = gate.find("assignments")->as_array();
    ASSERT_EQ(assignments.size(), 3u);
    EXPECT_EQ(assignments[1].find("logId")->as_string(), "L2");
    EXPECT_EQ(assignments[1].find("side")->as_string(), "port");
    // The metadata holds the name with blanks around it; they are trimmed.
    EXPECT_EQ(assignments[1].find("teamName")->as_string(), "Crew");
    EXPECT_EQ(assignments[2].find("side")->as_string(), "starboard");
    EXPECT_EQ(leeward.diagnostics.find("candidateCount")->as_unsigned(), 3u);

    // Windward: one gate visit; every boat's boundary moves to its crossing of the gate line.
    WindwardArrangementRequest request;
    auto decisions = decide_windward_arrangements(records, request, &session);
    ASSERT_EQ(decisions.size(), 1u);
    // A reference into the vector, so the checks after the refinement see its edits. It stays
    // valid only while `decisions` is neither resized nor assigned.
    WindwardArrangementDecision& d = decisions[0];
    EXPECT_EQ(d.arrangement, "gate");
    EXPECT_EQ(d.source, "fleet-rounding-evidence");
    ASSERT_TRUE(d.gate.has_value());
    // 48 s is the middle of the apex times 45, 48 and 51 s.
    EXPECT_EQ(d.gate->find("eventId")->as_string(), "f-visit-1-ww-gate-" + std::to_string(static_cast<uint64_t>(kWindwardT0) + 48000));
    EXPECT_EQ(d.gate->find("portMark")->find("sourceLogId")->as_string(), "L");
    EXPECT_EQ(d.gate->find("starboardMark")->find("sourceLogId")->as_string(), "R");
    EXPECT_EQ(d.gate->find("minGateSpacingM")->to_double(), 21.0);  // the unknown class: 7 m
    EXPECT_EQ(d.log_ids, (std::vector<std::string>{"L", "L2", "R"}));

    refine_windward_gate_crossings(records, decisions, request, &session);
    EXPECT_EQ(d.boundary, "approximate-track-gate-crossing");
    // Up the first leg a boat gains 4 m a row from y = 402: 558 at row 39, 562 at row 40. The
    // pivot is the first row beyond the line at 560.
    EXPECT_EQ(d.pivots, (std::map<std::string, uint64_t>{{"L", 40}, {"L2", 40}, {"R", 40}}));
    const std::vector<std::string> evidence = {
        "Separated opposite outward fleet turns meet minimum three boat lengths; gate members are track estimates, "
        "not surveyed marks",
        "Windward visit 1: fleet-rounding-evidence; base family ww/lw retained",
        "L: unique valid inbound finite-line crossing at original sample 40; rounding apex 45; gate line remains "
        "track-estimated",
        "L2: unique valid inbound finite-line crossing at original sample 40; rounding apex 45; gate line remains "
        "track-estimated",
        "R: unique valid inbound finite-line crossing at original sample 40; rounding apex 45; gate line remains "
        "track-estimated",
    };
    EXPECT_EQ(d.evidence, evidence);
    for (const LegSourceRecord& r : records) {
        // Rows 40 to 44 turn from upwind to downwind in both kind columns, while the later leeward
        // change at row 178 stays where it was.
        EXPECT_EQ(r.leg_kind[39], 1.0);
        EXPECT_EQ(r.leg_kind[40], -1.0);
        EXPECT_EQ(r.upwindleg[44], -1.0);
        EXPECT_EQ(r.leg_kind[kLeewardApex], 1.0);
    }
}

TEST(GateRoundings, AdmissionOrdinalsAndTrackGaps) {
    const Fleet fleet = synthetic_fleet();
    // A race type of "none", in any case and with blanks, and a missing race type both keep a
    // track out.
    for (const char* metadata : {R"({"raceType":" NONE ","raceNumber":1})", R"({"raceNumber":1})"}) {
        EXPECT_TRUE(leeward_rounding_apices(leeward_tracks(fleet, metadata), {}, 0.0).empty()) << metadata;
    }
    auto windward = [&](const char* metadata, double step_after_row = 0.0) {
        // A copy, so each call starts from the untouched times. The track holds only a pointer to
        // it, so the copy has to live until the apices are computed.
        LegSourceRecord r = fleet.records[0];
        std::vector<double> ts = r.ts.to_vector();
        // Shifting every later row changes one step alone: its normal 1 s plus the given
        // milliseconds.
        for (std::size_t i = 47; i < ts.size(); ++i) ts[i] += step_after_row;  // the step from row 46 to 47
        r.ts = std::move(ts);
        WindwardGateTrack t;
        t.legs = leg_kind_labels(r);
        t.metadata = json::parse(metadata).value();
        t.record = &r;
        const auto apices = windward_rounding_apices({t}, {}, 0.0);
        return apices.empty() ? std::string("none") : apices[0].group_key;
    };
    EXPECT_EQ(windward(R"({"raceType":"ww/lw","race":"F"})"), "F:visit:1");
    // Ordinals are looked up by the rounding row written as text, here "45". The value must be a
    // number; the string "2" in the next case is ignored and the visit falls back to 1.
    EXPECT_EQ(windward(R"({"raceType":"ww/lw","race":"F","windwardVisitOrdinals":{"45":2}})"), "F:visit:2");
    EXPECT_EQ(windward(R"({"raceType":"ww/lw","race":"F","windwardVisitOrdinals":{"45":"2"}})"), "F:visit:1");
    EXPECT_EQ(windward(R"({"raceType":"ww/lw","race":"F"})", 9000.0), "F:visit:1");   // a 10 s step
    EXPECT_EQ(windward(R"({"raceType":"ww/lw","race":"F"})", 9001.0), "none");        // 10.001 s
    EXPECT_EQ(windward(R"({"raceType":"ww/lw","race":"F"})", -1000.0), "none");       // a repeated time
}

// One boat sailing north towards the gate line y = 100 between x = -50 and x = 50; its rounding
// row is `pivot`.
struct CrossingCase {
    const char* name;
    std::vector<double> xs, ys, ts;
    std::size_t pivot;
    double window_ms = 120000;
    // Distance between the marks, which lie evenly on both sides of x = 0.
    double mark_span = 100;
    bool found;
    // The expected new pivot, the first row beyond the line; it is not read when `found` is false.
    std::size_t crossing = 0;
};

CrossingCase north_track(const char* name, double x, std::size_t pivot, bool found, std::size_t crossing = 25) {
    CrossingCase c{name, {}, {}, {}, pivot};
    // Five rows follow the pivot, so the track does not end at the rounding.
    for (std::size_t i = 0; i <= pivot + 5; ++i) {
        c.xs.push_back(x);
        c.ys.push_back(2.0 + 4.0 * static_cast<double>(i));  // 98 at row 24, 102 at row 25
        c.ts.push_back(kWindwardT0 + 1000.0 * static_cast<double>(i));
    }
    c.found = found;
    c.crossing = crossing;
    return c;
}

TEST(WindwardGateCrossings, Outcomes) {
    std::vector<CrossingCase> cases;
    cases.push_back(north_track("middle, 20 s before", 0, 45, true));
    {
        CrossingCase c = north_track("outside the window", 0, 45, false);
        // The crossing at row 25 is 20 s before the pivot, so a 15 s window no longer reaches it.
        c.window_ms = 15000;
        cases.push_back(c);
    }
    // Crossings close to a mark are refused: x = -47 is 3 m from the port end of a 100 m line, x =
    // -44 is 6 m from it and passes.
    cases.push_back(north_track("3% from port", -47, 45, false));
    cases.push_back(north_track("6% from port", -44, 45, true));
    {
        CrossingCase c = north_track("10 s step", 0, 45, true);
        // Only the step from row 5 to row 6 grows, to exactly 10 s, the longest gap still
        // accepted. One millisecond more, in the next case, spoils the track although the gap is
        // nowhere near the crossing.
        for (std::size_t i = 6; i < c.ts.size(); ++i) c.ts[i] += 9000.0;
        cases.push_back(c);
    }
    {
        CrossingCase c = north_track("10.001 s step", 0, 45, false);
        for (std::size_t i = 6; i < c.ts.size(); ++i) c.ts[i] += 9001.0;
        cases.push_back(c);
    }
    {
        CrossingCase c = north_track("repeated time", 0, 45, false);
        c.ts[40] = c.ts[39];
        cases.push_back(c);
    }
    {
        CrossingCase c = north_track("-0.4 to +3", 0, 45, false);
        // The line is still crossed between rows 24 and 25, but the near side is only 0.4 m from
        // it, which is too little to count as a clear pass.
        c.ys[24] = 99.6;
        c.ys[25] = 103.0;
        cases.push_back(c);
    }
    {
        CrossingCase c = north_track("twice", 0, 45, false);
        // Rows 26, 27 and 28 are at 106, 97 and 114, so there are two upward crossings and neither
        // can be preferred.
        c.ys[27] = 97.0;  // back below the line, then up through it again
        cases.push_back(c);
    }
    {
        CrossingCase c = north_track("marks 0.8 m apart", 0, 45, false);
        // The boat passes right between the marks; the line itself is too short to be used.
        c.mark_span = 0.8;
        cases.push_back(c);
    }
    {
        CrossingCase c = north_track("kArrangementNaN position", 0, 45, false);
        // Row 30 lies after the crossing but before the pivot, so a gap there is enough to refuse
        // it.
        c.xs[30] = kArrangementNaN;
        cases.push_back(c);
    }

    for (const CrossingCase& c : cases) {
        std::vector<double> kinds(c.xs.size(), 1.0);
        for (std::size_t i = c.pivot; i < kinds.size(); ++i) kinds[i] = -1.0;
        std::vector<LegSourceRecord> records = {record("boat", kinds, c.ts)};
        records[0].x = c.xs;
        records[0].y = c.ys;
        WindwardArrangementDecision d;
        d.arrangement = "gate";
        d.log_ids = {"boat"};
        d.pivots = {{"boat", c.pivot}};
        d.gate = json::parse(R"({"portMark":{"x":)" + std::to_string(-c.mark_span / 2) +
                             R"(,"y":100},"starboardMark":{"x":)" + std::to_string(c.mark_span / 2) + R"(,"y":100}})")
                     .value();
        WindwardArrangementRequest request;
        request.mark_search_window_ms = c.window_ms;
        std::vector<WindwardArrangementDecision> decisions = {d};
        refine_windward_gate_crossings(records, decisions, request, nullptr);
        const WindwardArrangementDecision& out = decisions[0];
        // Each boat gets exactly one line of evidence, whether its crossing was found or not.
        ASSERT_EQ(out.evidence.size(), 1u) << c.name;
        if (c.found) {
            EXPECT_EQ(out.pivots.at("boat"), c.crossing) << c.name;
            EXPECT_EQ(out.boundary, "approximate-track-gate-crossing") << c.name;
            EXPECT_EQ(records[0].leg_kind[c.crossing - 1], 1.0) << c.name;
            EXPECT_EQ(records[0].leg_kind[c.crossing], -1.0) << c.name;
            // The last row before the old pivot is downwind now, so the whole stretch from the
            // crossing was rewritten and not just its first row.
            EXPECT_EQ(records[0].upwindleg[c.pivot - 1], -1.0) << c.name;
        } else {
            EXPECT_EQ(out.pivots.at("boat"), c.pivot) << c.name;
            EXPECT_EQ(out.boundary, "approximate-wind-axis-turn") << c.name;
            EXPECT_EQ(out.evidence[0],
                      "boat: inbound gate crossing unavailable or ambiguous; original wind-axis boundary retained");
            // A refused crossing must leave the record's kinds exactly as they were.
            EXPECT_EQ(records[0].leg_kind, kinds) << c.name;
        }
    }
}

TEST(WindwardGateCrossings, OnlyGateVisitsWithAGateAndValidPositions) {
    // The same track is refined in the test above, so here a skip can only come from the decision.
    CrossingCase c = north_track("middle", 0, 45, true);
    std::vector<double> kinds(c.xs.size(), 1.0);
    for (std::size_t i = c.pivot; i < kinds.size(); ++i) kinds[i] = -1.0;
    const json::Value gate = json::parse(R"({"portMark":{"x":-50,"y":100},"starboardMark":{"x":50.0,"y":100}})").value();

    // Four decisions on one boat, each with a single reason to be skipped; a skip leaves no
    // evidence at all, unlike a refused crossing.
    std::vector<WindwardArrangementDecision> decisions(4);
    for (auto& d : decisions) {
        d.arrangement = "gate";
        d.log_ids = {"boat"};
        d.pivots = {{"boat", 45}};
        d.gate = gate;
    }
    decisions[0].arrangement = "single";
    decisions[1].arrangement = "pending-offset";
    decisions[2].gate.reset();
    decisions[3].pivots.clear();  // no pivot for the boat: skipped
    std::vector<LegSourceRecord> records = {record("boat", kinds, c.ts)};
    records[0].x = c.xs;
    records[0].y = c.ys;
    refine_windward_gate_crossings(records, decisions, {}, nullptr);
    for (const auto& d : decisions) EXPECT_TRUE(d.evidence.empty());
    EXPECT_EQ(records[0].leg_kind, kinds);

    // A resident log with a kArrangementNaN latitude inside the window makes the outcome unavailable.
    std::vector<double> lat(c.xs.size(), 52.0), lon(c.xs.size(), 4.0);
    // Row 44 is just before the pivot. The x and y columns are complete, so only the session's
    // latitude can cause the refusal.
    lat[44] = kArrangementNaN;
    auto session = legs_session({{"boat", "", {{"ts", c.ts}, {"lat", lat}, {"lon", lon}}}});
    records[0].log_handle = 1;
    std::vector<WindwardArrangementDecision> one(1);
    one[0].arrangement = "gate";
    one[0].log_ids = {"boat"};
    one[0].pivots = {{"boat", 45}};
    one[0].gate = gate;
    refine_windward_gate_crossings(records, one, {}, &session);
    EXPECT_EQ(one[0].pivots.at("boat"), 45u);
    // Without that log in the session the check is skipped.
    records[0].log_handle = 42;
    // The refusal left pivot and kinds untouched, so the same decision can be used again and now
    // moves to row 25.
    refine_windward_gate_crossings(records, one, {}, &session);
    EXPECT_EQ(one[0].pivots.at("boat"), 25u);
}

}  // namespace
}  // namespace tillerwise::core::legs
