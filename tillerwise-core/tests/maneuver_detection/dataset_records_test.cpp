// The stored event records of a detection run: tacks and gybes with their metrics, SailGP
// transitions, roundings, wind crossings and candidate diagnostics, built from small logs.

#include "analyses/maneuver_detection/dataset_records.hpp"
#include "json/writer.hpp"
#include "tests/maneuver_detection/records_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::kRecNaN;
using testing::records_log;
using testing::side_change;

// Builds stored event records from small in-memory logs and kernel records, then compares them key
// by key or as whole JSON text. Side changes and SailGP transitions are read together with a log,
// which supplies speeds and distances at the record's times; roundings take two steps, a base
// value and then an enrichment. Much of the checking is about missing data: a field may be left
// out, null, empty text or zero, and the choice depends on the field and the record. Times are in
// milliseconds and kRecNaN marks a missing number.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Absent, null and non-numeric fields all give nullopt, so a check that must tell null from
// missing calls find() itself.
std::optional<double> number_at(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// Takes out the nested typeSpec object, so that a whole-text comparison covers just the remaining
// fields.
void erase_type_spec(json::Value& event) {
    std::erase_if(event.members(), [](const json::Member& m) { return m.first == "typeSpec"; });
}

// Window 0..25 s, maneuver 10..15 s; upwind distance 100, 130, 129 (at 12.5 s), 131, 170 m.
ResidentLeanLog vmg_log() {
    // The dip to 129 during the maneuver separates the net distance, 131 - 130, from the path
    // through the event. The lowest speed, 4, falls on the same row.
    return records_log({{"ts", {0, 10000, 12500, 15000, 25000}},
                        {"updistabs", {100, 130, 129, 131, 170}},
                        {"sog", {8, 6, 4, 5, 7}}});
}

TEST(ManeuverSideChangeRecord, MetricsLettersAndKeysOfATack) {
    const ResidentLeanLog log = vmg_log();
    // The event on the maneuver start: the straight upwind difference.
    const json::Value tack = side_change_event_value(log, side_change(1, 0, 10000, 10000, 15000, 25000), nullptr, nullptr);
    const json::Value& values = *tack.find("values");
    // Upwind distance over time on each side of the maneuver: (130 - 100) / 10 s before it and
    // (170 - 131) / 10 s after it.
    EXPECT_DOUBLE_EQ(*number_at(values, "prevmg"), 3.0);
    EXPECT_DOUBLE_EQ(*number_at(values, "postvmg"), 3.9);
    // (131 - 130) / 5 s inside the maneuver. The benchmark is the mean of 3.0 and 3.9, and the
    // loss is what the slower progress cost: (3.45 - 0.2) * 5 s = 16.25 m.
    EXPECT_DOUBLE_EQ(*number_at(values, "maneuvervmg"), 0.2);
    EXPECT_DOUBLE_EQ(*number_at(values, "benchmarkvmg"), 3.45);
    EXPECT_DOUBLE_EQ(*number_at(values, "lossm"), 16.25);
    EXPECT_DOUBLE_EQ(*number_at(values, "updistm"), 1.0);
    EXPECT_DOUBLE_EQ(*number_at(values, "entrySpeed"), 6.0);
    EXPECT_DOUBLE_EQ(*number_at(values, "minSpeed"), 4.0);
    EXPECT_DOUBLE_EQ(*number_at(values, "crossingAngleBeforeDeg"), 40.0);
    // The same number as entrySpeed; no unit conversion takes place for the Kn key.
    EXPECT_EQ(*number_at(tack, "entrySpeedKn"), 6.0);
    EXPECT_EQ(*number_at(tack, "minSpeed"), 4.0);
    EXPECT_EQ(*number_at(tack, "htwTs"), 10000.0);
    EXPECT_EQ(tack.find("type")->as_string(), "tack");
    EXPECT_EQ(tack.find("family")->as_string(), "side_change");
    // Side sign +1 reads as side L and tack P, -1 as side W and tack S. The fixture's default goes
    // from +1 to -1.
    EXPECT_EQ(tack.find("label")->as_string(), "P->S");
    EXPECT_EQ(tack.find("fromSide")->as_string(), "L");
    EXPECT_EQ(tack.find("toSide")->as_string(), "W");
    EXPECT_EQ(tack.find("fromTack")->as_string(), "P");
    EXPECT_EQ(tack.find("toTack")->as_string(), "S");
    EXPECT_EQ(tack.find("typeSpec")->find("type")->as_string(), "tack");
    // Without invert timing the key is left out, not written as null.
    EXPECT_EQ(tack.find("invertTimeSec"), nullptr);

    // The event inside the maneuver at 129 m: the path through the side change, VMG unchanged.
    const json::Value inside =
        side_change_event_value(log, side_change(2, 0, 10000, 12500, 15000, 25000, 0, -1), nullptr, nullptr);
    // |129 - 130| + |131 - 129| = 3: ground lost on the way to the event adds to the path. The
    // loss uses the maneuver's two ends and stays the same.
    EXPECT_DOUBLE_EQ(*number_at(*inside.find("values"), "updistm"), 3.0);
    EXPECT_DOUBLE_EQ(*number_at(*inside.find("values"), "lossm"), 16.25);
    EXPECT_EQ(inside.find("type")->as_string(), "gybe");
    // Side sign 0 gives empty letters, and the label keeps its arrow.
    EXPECT_EQ(inside.find("label")->as_string(), "->S");
    EXPECT_EQ(inside.find("fromSide")->as_string(), "");
}

TEST(ManeuverSideChangeRecord, WholeGybeRecord) {
    maneuver::SideChangeRecord r = side_change(2, 0, 10000, 12500, 15000, 25000, -1, 1);
    r.sourceIndex = 2;
    json::Value gybe = side_change_event_value(vmg_log(), r, nullptr, nullptr);
    erase_type_spec(gybe);
    // Keys come out in alphabetical order. Doubles print with a decimal point and sourceIndex
    // without one, so a changed number type fails here as well.
    EXPECT_EQ(json::to_text(gybe),
              R"({"crossingAngleAfterDeg":-42.0,"crossingAngleBeforeDeg":40.0,"entrySpeed":6.0,"entrySpeedKn":6.0,)"
              R"("eventTs":12500.0,"family":"side_change","fromSide":"W","fromTack":"S","htwTs":12500.0,)"
              R"("label":"S->P","maneuverEndTs":15000.0,"maneuverStartTs":10000.0,"minSpeed":4.0,"minSpeedKn":4.0,)"
              R"("sourceIndex":2,"toSide":"L","toTack":"P","type":"gybe","values":{"benchmarkvmg":3.45,)"
              R"("crossingAngleAfterDeg":-42.0,"crossingAngleBeforeDeg":40.0,"entrySpeed":6.0,"lossm":16.25,)"
              R"("maneuvervmg":0.2,"minSpeed":4.0,"postvmg":3.9,"prevmg":3.0,"updistm":3.0},)"
              R"("windowEndTs":25000.0,"windowStartTs":0.0})");
}

TEST(ManeuverSideChangeRecord, MissingColumnsAndEmptyWindowsLeaveKeysOut) {
    const char* vmg_keys[] = {"prevmg", "postvmg", "maneuvervmg", "benchmarkvmg", "lossm"};
    // No "updistabs": no distances at all, speeds unaffected.
    const ResidentLeanLog no_ud = records_log({{"ts", {0, 10000, 15000, 25000}}, {"sog", {8, 6, 5, 7}}});
    json::Value a = side_change_event_value(no_ud, side_change(1, 0, 10000, 12000, 15000, 25000), nullptr, nullptr);
    for (const char* key : vmg_keys) EXPECT_EQ(a.find("values")->find(key), nullptr) << key;
    EXPECT_EQ(a.find("values")->find("updistm"), nullptr);
    // The maneuver holds the rows at 10000 (6) and 15000 (5), so the end row has to be included to
    // reach 5.
    EXPECT_DOUBLE_EQ(*number_at(*a.find("values"), "minSpeed"), 5.0);
    // Window start on the maneuver start: no VMG, the distance made stays.
    json::Value b = side_change_event_value(vmg_log(), side_change(1, 10000, 10000, 10000, 15000, 25000), nullptr, nullptr);
    // The span before the maneuver has zero length, so it yields no rate. The other figures go
    // with it, even postvmg, whose own 10 s span is intact.
    for (const char* key : vmg_keys) EXPECT_EQ(b.find("values")->find(key), nullptr) << key;
    // This needs just the two ends of the maneuver, 131 - 130.
    EXPECT_DOUBLE_EQ(*number_at(*b.find("values"), "updistm"), 1.0);
    // Non-finite times are null at the top level and take nothing from the log.
    json::Value c = side_change_event_value(vmg_log(), side_change(1, kRecNaN, kRecNaN, kRecNaN, kRecNaN, kRecNaN),
                                            nullptr, nullptr);
    // Times stay as keys with null, while the metrics looked up from them are left out.
    EXPECT_TRUE(c.find("eventTs")->is_null());
    EXPECT_TRUE(c.find("windowEndTs")->is_null());
    EXPECT_EQ(c.find("entrySpeed"), nullptr);
    EXPECT_EQ(c.find("values")->find("updistm"), nullptr);
}

TEST(ManeuverSideChangeRecord, MetricValueAtTime) {
    // The gap at 3000 sits between good samples: 2500 takes the earlier neighbour, 20, and 3500
    // the later one, 40, without interpolation. With both neighbours present, 1250 gives 10 + 0.25
    // * 10 = 12.5. Times outside the log take the nearest end value.
    const ResidentLeanLog log = records_log({{"ts", {1000, 2000, 3000, 4000}}, {"v", {10, 20, kRecNaN, 40}}});
    struct Case {
        double t;
        std::optional<double> expected;
    } cases[] = {
        {0, 10}, {1000, 10}, {1250, 12.5}, {2000, 20}, {2500, 20}, {3500, 40}, {9000, 40}, {kRecNaN, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(metric_value_at_time(log, "v", c.t), c.expected) << c.t;
    EXPECT_EQ(metric_value_at_time(log, "missing", 1500), std::nullopt);
    // With no rows there is no end value to fall back on.
    EXPECT_EQ(metric_value_at_time(records_log({{"ts", {}}, {"v", {}}}), "v", 0), std::nullopt);
}

TEST(ManeuverSideChangeRecord, InvertTimingFields) {
    const ResidentLeanLog log = vmg_log();
    InvertTimingResult timing{"twa_sgp_deg", "angle_ca1_deg", {}};
    InvertTimingRow partial;
    partial.twa_flip_ts = kRecNaN;
    partial.ca1_flip_ts = 11500;
    partial.invert_time_sec = 0.5;
    timing.rows.push_back(partial);
    // The timing result supplies the source names and the row passed beside it supplies the times.
    json::Value tack = side_change_event_value(log, side_change(1, 0, 10000, 12500, 15000, 25000), &timing, &partial);
    EXPECT_EQ(tack.find("invertTwaSource")->as_string(), "twa_sgp_deg");
    EXPECT_EQ(tack.find("ca1Source")->as_string(), "angle_ca1_deg");
    // A NaN flip time drops its own key and leaves the others in place.
    EXPECT_EQ(tack.find("twaFlipTs"), nullptr);
    EXPECT_EQ(*number_at(tack, "ca1FlipTs"), 11500.0);
    EXPECT_EQ(*number_at(tack, "invertTimeSec"), 0.5);
    EXPECT_EQ(*number_at(*tack.find("values"), "invertTimeSec"), 0.5);
}

TEST(ManeuverSailGpTransitionRecord, KeysLabelsAndValues) {
    // pitch and pitch_deg hold different numbers to show which is read first; heel exists under
    // its heel_deg name alone.
    const ResidentLeanLog log = records_log({{"ts", {0, 1000, 2000}},
                                             {"sog", {20, 22, 24}},
                                             {"heel_deg", {3, 5, 7}},
                                             {"pitch", {1, 1, 1}},
                                             {"pitch_deg", {9, 9, 9}}});
    maneuver::SailGpTransitionRecord r;
    r.typeCode = 1;
    r.statusCode = 1;
    r.eventTs = 1500;
    r.candidateTs = 1000;
    r.sourceIndex = 1;
    r.modeFrom = 1;
    r.modeTo = 2;
    r.windowStartTs = -3500;
    r.windowEndTs = 6500;
    r.preUnstableMs = kRecNaN;
    r.firstViolationTs = 1200;
    const json::Value event = sailgp_transition_event_value(log, r);
    EXPECT_EQ(event.find("type")->as_string(), "h2h1");
    EXPECT_EQ(event.find("family")->as_string(), "sailgp_transition");
    EXPECT_EQ(event.find("label")->as_string(), "H2->H1");
    EXPECT_EQ(event.find("transitionLabel")->as_string(), "H2->H1");
    EXPECT_EQ(*number_at(event, "htwTs"), 1500.0);
    // The maneuver keys repeat the window bounds, as the transition record is given no separate
    // maneuver span.
    EXPECT_EQ(*number_at(event, "maneuverStartTs"), -3500.0);
    EXPECT_EQ(*number_at(event, "maneuverEndTs"), 6500.0);
    EXPECT_EQ(event.find("boundaryKey")->as_string(), "none");
    EXPECT_EQ(event.find("nativeStatus")->as_string(), "keep");
    EXPECT_EQ(event.find("nativeReasonKey")->as_string(), "keep");
    // Here a NaN is stored as null, unlike the invert timing fields, which are left out.
    EXPECT_TRUE(event.find("preUnstableMs")->is_null());
    EXPECT_EQ(*number_at(event, "firstViolationTs"), 1200.0);
    EXPECT_FALSE(event.find("synthesized")->as_bool());
    EXPECT_EQ(event.find("typeSpec")->find("crossLabel"), nullptr);
    EXPECT_EQ(event.find("typeSpec")->find("type")->as_string(), "h2h1");
    const json::Value& values = *event.find("values");
    // Read at eventTs 1500, not at the candidate's 1000: sog is halfway from 22 to 24 and heel
    // halfway from 5 to 7. A pitch of 1.0 shows that pitch wins over pitch_deg.
    EXPECT_EQ(json::to_text(values), R"({"heel":6.0,"modeFrom":1,"modeTo":2,"pitch":1.0,"sog":23.0})");

    // Codes without a name must not fail: type 9 gives empty text, mode 0 a question mark and
    // reason 12 "unknown". Boundary 4 is a known code and keeps its name.
    r.typeCode = 9;
    r.modeTo = 0;
    r.boundaryCode = 4;
    r.statusCode = 0;
    r.reasonCode = 12;
    const json::Value odd = sailgp_transition_event_value(log, r);
    EXPECT_EQ(odd.find("type")->as_string(), "");
    EXPECT_EQ(odd.find("label")->as_string(), "H2->?");
    EXPECT_EQ(odd.find("boundaryKey")->as_string(), "heel4");
    EXPECT_EQ(odd.find("nativeStatus")->as_string(), "drop");
    EXPECT_EQ(odd.find("nativeReasonKey")->as_string(), "unknown");
    EXPECT_NE(odd.find("typeSpec")->find("crossLabel"), nullptr);
}

TEST(ManeuverRoundingRecord, Enrichment) {
    json::Value a = enrich_rounding_event_value(parsed(
        R"({"type":"bearaway","eventTs":1000,"windowStartTs":-9000,"windowEndTs":null,"transitionLabel":"  ",)"
        R"("values":{"legFrom":"upwind","legTo":"downwind","updistm":null,"postupdistm":4.5,"sog":null}})"));
    // eventTs is an integer in the input text, but htwTs has to be stored as a double and so
    // prints as 1000.0.
    EXPECT_EQ(a.find("htwTs")->kind(), json::Value::Kind::floating);
    EXPECT_EQ(json::to_text(*a.find("htwTs")), "1000.0");
    EXPECT_EQ(*number_at(a, "maneuverStartTs"), -9000.0);
    EXPECT_TRUE(a.find("maneuverEndTs")->is_null());
    EXPECT_EQ(a.find("label")->as_string(), "BearAway");
    EXPECT_EQ(a.find("typeSpec")->find("type")->as_string(), "bearaway");
    // legFrom and legTo are taken out of values. The null updistm turns into 0.0, while the null
    // sog stays null.
    EXPECT_EQ(json::to_text(*a.find("values")), R"({"postupdistm":4.5,"sog":null,"updistm":0.0})");

    struct Case {
        const char* input;
        const char* label;
    } cases[] = {
        {R"({"type":"bearaway"})", "BearAway"},
        {R"({"type":"roundup","transitionLabel":" Leg 2 "})", " Leg 2 "},
        {R"({"type":"roundup"})", "RoundUp"},
        {R"({"type":"reachtodw","transitionLabel":""})", "Reach->DW"},
        {R"({"type":5})", "Rounding"},
    };
    for (const Case& c : cases) {
        json::Value v = enrich_rounding_event_value(parsed(c.input));
        // A transitionLabel that isn't blank is used as it stands, outer spaces included.
        // Otherwise the type gives the label, and a type that is not text falls back to
        // "Rounding".
        EXPECT_EQ(v.find("label")->as_string(), c.label) << c.input;
        // A missing source time leaves the derived key out, whereas the null windowEndTs above
        // gave a null maneuverEndTs.
        EXPECT_EQ(v.find("htwTs"), nullptr);
        EXPECT_EQ(v.find("maneuverStartTs"), nullptr);
    }
    // A value that is not an object passes through unchanged.
    EXPECT_EQ(enrich_rounding_event_value(json::Value::string("x")), json::Value::string("x"));
}

TEST(ManeuverRoundingRecord, KernelEventBecomesAStoredRounding) {
    maneuver::ManeuverRoundingEvent e;
    e.type = "roundup";
    e.eventTs = 5000;
    e.sourceIndex = 3;
    e.windowStartTs = -5000;
    e.windowEndTs = 15000;
    e.values.legFrom = "downwind";
    e.values.legTo = "upwind";
    e.values.sog = 6;
    // All five are NaN, yet they end differently below: preupdistm, postupdistm and updistm become
    // 0.0, while vmg and updistabs become null.
    e.values.vmg = e.values.updistabs = e.values.preupdistm = e.values.postupdistm = e.values.updistm = kRecNaN;
    const json::Value v = enrich_rounding_event_value(rounding_event_base_value(e));
    EXPECT_EQ(v.find("family")->as_string(), "rounding");
    EXPECT_TRUE(v.find("prevLegNo")->is_null());
    EXPECT_EQ(json::to_text(*v.find("values")),
              R"({"postupdistm":0.0,"preupdistm":0.0,"sog":6.0,"updistabs":null,"updistm":0.0,"vmg":null})");
    EXPECT_EQ(v.find("label")->as_string(), "RoundUp");
}

TEST(ManeuverCandidateRecords, WindCrossAndDiagnosticObjects) {
    maneuver::SideChangeRecord r = side_change(1, 0, 1, 2, 3, 4, 0, -1);
    r.statusCode = 0;
    r.reasonCode = 8;
    r.axisCode = 0;
    r.lateralBeforeM = kRecNaN;
    r.lateralCrossRotX = 2.5;
    r.sourceIndex = 17;
    const json::Value d = candidate_diagnostic_value(r);
    // An unknown side is left out of a diagnostic; the wind cross at the end of this test writes
    // it as empty text.
    EXPECT_EQ(d.find("fromSide"), nullptr);
    EXPECT_EQ(d.find("fromTack"), nullptr);
    EXPECT_EQ(d.find("toTack")->as_string(), "S");
    EXPECT_EQ(d.find("reasonKey")->as_string(), "angle_axis_missing");
    // The stored reasonCode is a short text, not the kernel's number. Reason 8 has a key but no
    // short text of its own, hence UNK.
    EXPECT_EQ(d.find("reasonCode")->as_string(), "UNK");
    EXPECT_EQ(d.find("axis")->as_string(), "");
    EXPECT_EQ(d.find("status")->as_string(), "drop");
    EXPECT_EQ(d.find("angleSource")->as_string(), "starboard");
    EXPECT_TRUE(d.find("lateralBeforeM")->is_null());
    EXPECT_EQ(*number_at(d, "lateralCrossRotX"), 2.5);
    EXPECT_EQ(d.find("sourceIndex")->as_unsigned(), 17u);
    // Pins the size of the record, so a key added or lost by accident shows up.
    EXPECT_EQ(d.members().size(), 32u);

    struct Reason {
        uint8_t code;
        const char* key;
        const char* short_code;
    } reasons[] = {{0, "keep", "OK"},     {1, "lateral", "LAT"},      {3, "min_gap", "GAP"},
                   {5, "gybe_disabled", "OFF"}, {7, "wrong_axis_dead_downwind", "DDW"}, {9, "unknown", "UNK"}};
    for (const Reason& c : reasons) {
        EXPECT_EQ(candidate_reason_key(c.code), c.key);
        // The short code is looked up from the key text, not from the number.
        EXPECT_EQ(candidate_reason_short_code(c.key), c.short_code);
    }

    std::vector<maneuver::SideChangeRecord> diagnostics(4, r);
    // Record 0 is now kept, 1 and 3 still have reason 8, and 2 is an angle drop. The kept one must
    // not appear among the rejection counts.
    diagnostics[0].statusCode = 1;
    diagnostics[0].reasonCode = 0;
    diagnostics[2].reasonCode = 2;
    const std::map<std::string, uint64_t> expected{{"angle", 1}, {"angle_axis_missing", 2}};
    EXPECT_EQ(candidate_rejection_counts(diagnostics), expected);

    std::vector<json::Value> crosses;
    wind_cross_event_values(diagnostics, crosses);
    // Status is not a filter here: the three dropped records become wind crosses as well.
    ASSERT_EQ(crosses.size(), 4u);
    EXPECT_EQ(json::to_text(crosses[0]),
              R"({"fromSide":"","fromTack":"","htwTs":2.0,"toSide":"W","toTack":"S","type":"wind_cross"})");
}

}  // namespace
}  // namespace tillerwise::core::session
