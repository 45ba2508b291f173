/*
 * Checks how mark roundings become gates. Apices from several logs are grouped by race key and
 * time, and a group that turns both ways with enough room between its sides yields one gate
 * object, whose bias against the wind names the favoured side. Hand-built apices go either to
 * cluster_gate_apices, checked through its gates and diagnostics, or as one ready cluster to
 * finalize_gate. The remaining tests build a gate from two given marks, read loosely typed
 * metadata and leg fields, and decode the options. The tests share no state, and the wind is 0
 * except where the wrap of its angle is checked.
 */
#include "legs/gate_detection.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::legs {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// With wind 0 the wind frame is up = y, crossRight = x.
RoundingApex apex(std::string log_id, std::string key, double t_s, double turn, double x, double y,
                  double boat_length = 6.0) {
    RoundingApex a;
    a.log_id = std::move(log_id);
    a.team_name = "Team";
    a.group_key = std::move(key);
    a.boat_number = json::Value::floating(0.0);
    a.lat = json::Value::floating(0.0);
    a.lon = json::Value::floating(0.0);
    a.prev_leg_no = json::Value::floating(2.0);
    a.next_leg_no = json::Value::floating(3.0);
    // One row a second: an apex at 13 s gets row 13 and the timestamp 13000 ms, which the expected
    // gate object below relies on.
    a.apex_row = static_cast<uint64_t>(t_s);
    a.apex_ts = 1000.0 * t_s;
    a.x = x;
    a.y = y;
    a.up = y;
    a.cross_right = x;
    a.turn = turn;
    a.boat_length = boat_length;
    return a;
}

// The key has to be present. find gives a null pointer for an absent key, and these three helpers
// dereference it unchecked.
double number(const json::Value& gate, const char* key) { return gate.find(key)->to_double(); }
std::string text(const json::Value& gate, const char* key) { return gate.find(key)->as_string(); }
uint64_t count(const GateDetectionResult& r, const char* key) { return r.diagnostics.find(key)->as_unsigned(); }

// The gap is measured from the previous apex: 0, 80 and 160 s stay one cluster although the ends
// are 160 s apart. The default limit is inclusive, since 90 s still joins and 95 s splits.
TEST(GateClusters, TimeWindows) {
    struct Case {
        std::vector<double> times_s;
        std::optional<double> window;
        uint64_t clusters;
    } cases[] = {
        {{0, 80, 160}, std::nullopt, 1},
        {{0, 95}, std::nullopt, 2},
        {{0, 90}, std::nullopt, 1},
        {{0, 14}, 1.0, 1},   // raised to 15 s
        {{0, 16}, 1.0, 2},
        {{0, 95}, 0.0, 2},   // zero: the default
        {{0, 95}, NaN, 2},
        {{0, 95}, 100000.0, 1},
    };
    for (const Case& c : cases) {
        std::vector<RoundingApex> apices;
        for (double t : c.times_s) apices.push_back(apex("a", "R1", t, 30, 0, 0));
        GateOptions options;
        // The window is in milliseconds while the case times are in seconds, so 100000 means 100 s
        // and takes in the gap of 95 s.
        options.cluster_window_ms = c.window;
        const GateDetectionResult r = cluster_gate_apices(apices, options, 0.0, false);
        EXPECT_EQ(count(r, "clusterCount"), c.clusters) << c.times_s.back();
        EXPECT_EQ(count(r, "eventCount"), 0u);  // one rotation only: never a gate
    }

    // Groups by race key across logs: the same key shares clusters, another key never does.
    std::vector<RoundingApex> apices = {apex("b", "R2", 10, -30, 40, 0), apex("a", "R1", 0, 30, 0, 0),
                                        apex("c", "R1", 5, -30, 40, 0)};
    const GateDetectionResult r = cluster_gate_apices(apices, {}, 0.0, false);
    // All three apices lie within 10 s, so time alone would make one cluster; the second one comes
    // from the key R2.
    EXPECT_EQ(count(r, "clusterCount"), 2u);
    EXPECT_EQ(count(r, "candidateCount"), 3u);
    ASSERT_EQ(r.gates.size(), 1u);
    EXPECT_EQ(text(r.gates[0], "raceKey"), "R1");
    const json::Value& summaries = *r.diagnostics.find("clusterSummaries");
    // The centre is the mean time, (0 + 5000) / 2 = 2500 ms. R1 is listed before R2 although the
    // input starts with R2.
    EXPECT_EQ(json::to_text(summaries),
              R"([{"candidateCount":2,"centerTs":2500.0,"negativeCount":1,"positiveCount":1,"raceKey":"R1",)"
              R"("twoSided":true},{"candidateCount":1,"centerTs":10000.0,"negativeCount":1,"positiveCount":0,)"
              R"("raceKey":"R2","twoSided":false}])");
}

TEST(GateClusters, SpanAgainstSpacing) {
    // The rotation groups lie far apart across the wind; only the two mark apices are close.
    for (const auto& [distance, gate] : {std::pair{17.9, false}, std::pair{18.0, true}}) {
        // The mean x of p1 and p2 is -20, so a span between group centres would be 37.9 m in the
        // first case and pass. Refusal at 17.9 and acceptance at 18.0 show that the near pair
        // counts, and that a span equal to three 6 m boat lengths is enough.
        const std::vector<RoundingApex> cluster = {apex("p1", "R", 0, 30, 0, 0), apex("p2", "R", 1, 30, -40, -5),
                                                   apex("s1", "R", 2, -30, distance, 0)};
        EXPECT_EQ(finalize_gate("R", cluster, 0.0, {}, false).has_value(), gate) << distance;
    }

    struct Case {
        double boat_length;
        std::optional<double> min_spacing;
        double spacing;
    } cases[] = {{6, std::nullopt, 18}, {6, 25, 25}, {0.1, 0.5, 1}, {6, NaN, 18}, {0, std::nullopt, 18}};
    // Without an option the spacing is three boat lengths, 3 x 6 = 18. An option of 25 replaces
    // it, 0.5 is raised to 1, and NaN is ignored. A boat length of 0 gives 18 as well, as a 6 m
    // boat would.
    for (const Case& c : cases) {
        GateOptions options;
        options.min_gate_spacing_m = c.min_spacing;
        // The sides are 100 m apart, so no spacing in the table refuses the gate and the value
        // used can be read from the object.
        const auto gate = finalize_gate(
            "R", {apex("a", "R", 0, 30, 0, 0, c.boat_length), apex("b", "R", 1, -30, 100, 0, c.boat_length)}, 0.0,
            options, false);
        ASSERT_TRUE(gate.has_value());
        EXPECT_DOUBLE_EQ(number(*gate, "minGateSpacingM"), c.spacing) << c.boat_length;
    }
}

TEST(GateClusters, GateObjectAndConfidence) {
    // Two boats, span equal to the spacing, mean turn 45 degrees.
    const auto gate = finalize_gate("Race 3", {apex("west", "Race 3", 10, 45, 0, 0), apex("east", "Race 3", 13, -45, 18, 0)},
                                    0.0, {}, false);
    ASSERT_TRUE(gate.has_value());
    EXPECT_NEAR(number(*gate, "confidence"), 0.575, 1e-12);
    // The id joins the key in lower case with a dash for the space, lw for a cluster that is not
    // windward, and the mean time (10000 + 13000) / 2 = 11500 ms.
    EXPECT_EQ(text(*gate, "eventId"), "race-3-lw-gate-11500");
    EXPECT_EQ(number(*gate, "biasMeters"), 0.0);
    EXPECT_EQ(number(*gate, "biasAngleDeg"), 0.0);
    // Both marks are equally far upwind; such a tie goes to port.
    EXPECT_EQ(text(*gate, "favoredSide"), "port");
    EXPECT_EQ(gate->find("portMark")->find("sourceLogId")->as_string(), "west");
    EXPECT_EQ(gate->find("starboardMark")->find("sourceLogId")->as_string(), "east");
    // The turn of -45 is split into a sign and an unsigned strength.
    EXPECT_EQ(json::to_text(gate->find("assignments")->as_array()[1]),
              R"({"apex":{"lat":0.0,"lon":0.0,"x":18.0,"y":0.0},"apexIdx":13,"apexTs":13000.0,"boatNumber":0.0,)"
              R"("logId":"east","nextLegNo":3.0,"prevLegNo":2.0,"side":"starboard","teamName":"Team","turnSign":-1,)"
              R"("turnStrengthDeg":45.0,"windFrame":{"crossRight":18.0,"up":0.0}})");
    EXPECT_TRUE(gate->find("rejectionReason")->is_null());
    // rejectionReason is present and null, whereas geometrySource is absent altogether. Only the
    // windward gate further down carries that key.
    EXPECT_EQ(gate->find("geometrySource"), nullptr);

    // Four boats, span 1.5 spacings, mean turn 90: confidence 1.
    const auto full = finalize_gate("R", {apex("a", "R", 0, 90, 0, 0), apex("b", "R", 1, 90, 0, -1),
                                          apex("c", "R", 2, -90, 27, 0), apex("d", "R", 3, -90, 27, -1)},
                                    0.0, {}, false);
    ASSERT_TRUE(full.has_value());
    EXPECT_DOUBLE_EQ(number(*full, "confidence"), 1.0);

    // A windward cluster needs the positive rotation on the left.
    const std::vector<RoundingApex> right_positive = {apex("a", "K", 0, 90, 30, 0), apex("b", "K", 1, -90, 0, 0)};
    // A leeward cluster accepts either arrangement: here the positive turn lies on the right at x
    // = 30, in the first gate of this test it lay on the left.
    EXPECT_TRUE(finalize_gate("K", right_positive, 0.0, {}, false).has_value());
    EXPECT_FALSE(finalize_gate("K", right_positive, 0.0, {}, true).has_value());
    const auto windward = finalize_gate("R1:visit:2", {apex("a", "K", 0, 90, 0, 0), apex("b", "K", 1, -90, 30, 0)},
                                        0.0, {}, true);
    ASSERT_TRUE(windward.has_value());
    EXPECT_EQ(text(*windward, "eventId"), "r1-visit-2-ww-gate-500");
    EXPECT_EQ(text(*windward, "geometrySource"), "track_rounding_apices");
    EXPECT_TRUE(windward->find("geometryUnresolved")->as_bool());
    EXPECT_EQ(text(*windward, "prevLegKind"), "upwind");

    // A key of dashes alone leaves nothing for the id, so the word race takes its place.
    EXPECT_EQ(text(*finalize_gate("---", right_positive, 0.0, {}, false), "eventId"), "race-lw-gate-500");
}

TEST(GateClusters, OnlyTheFirstTwelveClustersAreSummarised) {
    std::vector<RoundingApex> apices;
    // 100 s between neighbours exceeds the default window of 90 s, so each of these apices stays a
    // cluster of its own.
    for (int c = 0; c < 12; ++c) apices.push_back(apex("a", "R", 100.0 * c, 30, 0, 0));
    apices.push_back(apex("a", "R", 1200, 30, 0, 0));
    apices.push_back(apex("b", "R", 1201, -30, 50, 0));
    apices.push_back(apex("c", "R", 1202, -30, 50, 1));
    const GateDetectionResult r = cluster_gate_apices(apices, {}, 0.0, false);
    EXPECT_EQ(count(r, "clusterCount"), 13u);
    EXPECT_EQ(count(r, "eventCount"), 1u);
    EXPECT_EQ(r.gates.size(), 1u);
    EXPECT_EQ(r.diagnostics.find("clusterSummaries")->as_array().size(), 12u);
    // The only two-sided cluster, which also has the most candidates (3), is the thirteenth. This
    // count and the next cover just the twelve summarised clusters and give 0 and 1, while
    // clusterCount and eventCount cover all thirteen.
    EXPECT_EQ(count(r, "twoSidedClusterCount"), 0u);
    EXPECT_EQ(count(r, "maxClusterCandidates"), 1u);

    const GateDetectionResult none = cluster_gate_apices({}, {}, 0.0, true);
    EXPECT_EQ(json::to_text(none.diagnostics),
              R"({"candidateCount":0,"clusterCount":0,"clusterSummaries":[],"eventCount":0,)"
              R"("maxClusterCandidates":0,"twoSidedClusterCount":0})");
}

TEST(GateBias, AcrossAndAlongTheWind) {
    const GateBias across = gate_bias(-10, 0, 10, 0, 0);
    EXPECT_EQ(across.meters, 0.0);
    EXPECT_EQ(across.angle_deg, 0.0);
    EXPECT_EQ(across.favored_side, "port");
    // Both points have the same position across the wind, so there is no angle to give; the second
    // is 10 m further upwind and is favoured.
    const GateBias in_line = gate_bias(0, 0, 0, 10, 0);
    EXPECT_FALSE(in_line.angle_deg.has_value());
    EXPECT_EQ(in_line.favored_side, "starboard");
    // The distance is unsigned and the angle holds the direction: atan(-5 / 20) is about -14.04
    // degrees, and the first point, now the more upwind one, is favoured.
    const GateBias tilted = gate_bias(0, 0, 20, -5, 0);
    EXPECT_EQ(tilted.meters, 5.0);
    EXPECT_NEAR(*tilted.angle_deg, -14.036243467926479, 1e-12);
    EXPECT_EQ(tilted.favored_side, "port");
}

TEST(GateGeometry, ReviewedMarks) {
    auto mark = [](double x, double y) {
        json::Value v = json::Value::object();
        v.set("x", json::Value::floating(x));
        v.set("y", json::Value::floating(y));
        return v;
    };
    // The side starts as "old", so a test can tell whether the geometry has overwritten it.
    auto member = [](const char* m) {
        json::Value v = json::Value::object();
        v.set("gateMember", json::Value::string(m));
        v.set("side", json::Value::string("old"));
        return v;
    };
    auto geometry = [&](json::Value a, json::Value b, json::Value assignment, double wind) {
        return gate_geometry_from_assignments("ev", "R1", std::move(a), std::move(b), std::move(assignment), false,
                                              1000.0, wind);
    };
    auto side = [](const std::optional<json::Value>& gate) {
        return gate->find("assignments")->as_array()[0].find("side")->as_string();
    };

    // The marks are given right one first. Port has to be the left one seen upwind, so they swap
    // and a member "a" ends up on starboard.
    const auto g = geometry(mark(10, 0), mark(-10, 0), member("a"), 0);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(number(*g->find("portMark"), "x"), -10.0);
    EXPECT_EQ(side(g), "starboard");
    EXPECT_EQ(text(*g, "favoredSide"), "port");
    EXPECT_EQ(number(*g, "biasAngleDeg"), 0.0);
    EXPECT_EQ(text(*g, "geometrySource"), "reviewed_course");
    EXPECT_FALSE(g->find("geometryUnresolved")->as_bool());
    EXPECT_EQ(text(*g, "prevLegKind"), "downwind");
    EXPECT_EQ(number(*g, "gateSpanM"), 20.0);
    // Only the exact text "a" means the first mark; an empty, upper-case or longer text is treated
    // as the second.
    for (const char* other : {"b", "", "A", "aa"}) EXPECT_EQ(side(geometry(mark(10, 0), mark(-10, 0), member(other), 0)), "port");
    // Without a gateMember there is nothing to derive a side from, so the stored one stays.
    json::Value no_member = json::Value::object();
    no_member.set("side", json::Value::string("kept"));
    EXPECT_EQ(side(geometry(mark(10, 0), mark(-10, 0), no_member, 0)), "kept");

    const auto biased = geometry(mark(-10, 0), mark(10, 5), member("a"), 0);
    EXPECT_EQ(number(*biased, "biasMeters"), 5.0);
    EXPECT_NEAR(number(*biased, "biasAngleDeg"), 14.036243467926479, 1e-12);
    EXPECT_EQ(text(*biased, "favoredSide"), "starboard");

    // Wind angles a full turn apart must give the same text to the last digit: 360 like 0, and -90
    // like 270.
    EXPECT_EQ(json::to_text(*geometry(mark(-10, 0), mark(10, 5), member("a"), 360)), json::to_text(*biased));
    EXPECT_EQ(json::to_text(*geometry(mark(-10, 0), mark(10, 5), member("a"), -90)),
              json::to_text(*geometry(mark(-10, 0), mark(10, 5), member("a"), 270)));

    // With the marks in line with the wind neither is left of the other, and the first one given
    // stays port.
    const auto in_line = geometry(mark(0, 0), mark(0, 30), member("a"), 0);
    EXPECT_EQ(number(*in_line->find("portMark"), "y"), 0.0);
    EXPECT_TRUE(in_line->find("biasAngleDeg")->is_null());

    // A coordinate must be a JSON number; numeric text is refused here, although
    // gate_boat_length_of accepts it.
    json::Value text_x = json::Value::object();
    text_x.set("x", json::Value::string("12.5"));
    text_x.set("y", json::Value::floating(0));
    EXPECT_FALSE(geometry(text_x, mark(-10, 0), member("a"), 0).has_value());
    // Marks must be at least 1 m apart, with 1.0 itself accepted.
    EXPECT_FALSE(geometry(mark(0, 0), mark(0.99, 0), member("a"), 0).has_value());
    EXPECT_TRUE(geometry(mark(0, 0), mark(1.0, 0), member("a"), 0).has_value());
    json::Value integers = json::Value::object();
    integers.set("x", json::Value::signed_integer(-10));
    integers.set("y", json::Value::unsigned_integer(0));
    EXPECT_TRUE(geometry(integers, mark(10, 0), member("a"), 0).has_value());
}

TEST(GateReaders, MetadataAndLegFields) {
    auto parse = [](const char* t) { return json::parse(t).value(); };
    struct RaceCase {
        const char* meta;
        const char* key;
    } races[] = {{R"({"raceId":"","race":"R9"})", "all"},
                 {R"({"raceId":12})", "12"},
                 {R"({"raceId":null,"race":" R9 "})", "R9"},
                 {R"({"raceId":true,"race":"R9"})", "all"},
                 {R"({"raceNumber":2.5})", "2.5"},
                 {R"({})", "all"}};
    // Only an absent or null raceId lets the next key be read. An empty text or a boolean ends the
    // search with "all", even with R9 in race.
    for (const RaceCase& c : races) EXPECT_EQ(gate_race_key_of(parse(c.meta)), c.key) << c.meta;

    EXPECT_EQ(gate_boat_length_of(parse(R"({"boatLengthM":"7.5"})"), 6), 7.5);
    // A length of 0 counts as not given, so the next key supplies 4.4; where no key holds a
    // positive number the fallback of 6 is returned.
    EXPECT_EQ(gate_boat_length_of(parse(R"({"boatLengthM":0,"boatLength":4.4})"), 6), 4.4);
    EXPECT_EQ(gate_boat_length_of(parse(R"({"loa":"x","lengthOverall":-2})"), 6), 6.0);

    const json::Value leg = parse(R"({"startIdx":12.5,"endIndex":-4,"endIdx":9,"kind":" Downwind Run "})");
    // The first name is absent, so the second is read and 12.5 rounds up to 13. In the next check
    // endIndex is present, so its -4 wins over endIdx and is held at 0.
    EXPECT_EQ(gate_index(leg, "startIndex", "startIdx"), 13u);
    EXPECT_EQ(gate_index(leg, "endIndex", "endIdx"), 0u);
    EXPECT_EQ(gate_index(leg, "missing", "other"), 0u);
    // A number beyond the integer range stops at the largest value instead of wrapping.
    EXPECT_EQ(gate_index(parse(R"({"a":"1e300"})"), "a", "b"), UINT64_MAX);
    EXPECT_EQ(gate_leg_kind(leg), "downwind");
    EXPECT_EQ(gate_leg_kind(parse(R"({"kind":"Offset reach"})")), "offset");
    EXPECT_EQ(gate_leg_kind(parse(R"({"kind":"Prestart"})")), "prestart");
    EXPECT_EQ(gate_leg_kind(parse(R"({"kind":3})")), "3");
    EXPECT_EQ(gate_text(nullptr), "");
    // The pointer leads into a temporary document that lives until the end of the statement, so it
    // must be read within it.
    EXPECT_EQ(gate_number(&*parse(R"({"n":" 4 "})").find("n")), 4.0);
    EXPECT_FALSE(gate_number(&*parse(R"({"n":"inf"})").find("n")).has_value());

    // The second argument is the lower limit and the third the default: absent, zero and infinite
    // values take 8000, 100 is raised to 3000, and 12000 stays.
    EXPECT_EQ(gate_option_or(std::nullopt, 3000, 8000), 8000.0);
    EXPECT_EQ(gate_option_or(0.0, 3000, 8000), 8000.0);
    EXPECT_EQ(gate_option_or(100.0, 3000, 8000), 3000.0);
    EXPECT_EQ(gate_option_or(-INFINITY, 3000, 8000), 8000.0);
    EXPECT_EQ(gate_option_or(12000.0, 3000, 8000), 12000.0);
}

TEST(GateOptionsContract, EveryFieldIsDefaulted) {
    const auto empty = json::decode_text<GateOptions>("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->pre_window_ms.has_value());
    EXPECT_TRUE(empty->metadata_by_log.empty());

    const auto full = json::decode_text<GateOptions>(
        R"({"minGateSpacingM":25,"preWindowMs":null,"metadataByLog":{"b":[1],"a":{"x":2}},"other":true})");
    // null reads as absent, an unknown key is skipped, and the metadata map is sorted, so "a"
    // comes first although "b" was written first.
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->min_gate_spacing_m, 25.0);
    EXPECT_FALSE(full->pre_window_ms.has_value());
    ASSERT_EQ(full->metadata_by_log.size(), 2u);
    EXPECT_EQ(full->metadata_by_log.begin()->first, "a");

    // The options can also come as an array read by position; fields past its end keep their
    // defaults.
    const auto short_array = json::decode_text<GateOptions>("[5000,null,20000]");
    ASSERT_TRUE(short_array.ok());
    EXPECT_EQ(short_array->pre_window_ms, 5000.0);
    EXPECT_EQ(short_array->cluster_window_ms, 20000.0);
    // A number given as text and a key given twice both fail the decoding instead of falling back
    // to a default.
    EXPECT_FALSE(json::decode_text<GateOptions>(R"({"minTurnDeg":"5"})").ok());
    EXPECT_FALSE(json::decode_text<GateOptions>(R"({"minTurnDeg":5,"minTurnDeg":6})").ok());
}

}  // namespace
}  // namespace tillerwise::core::legs
