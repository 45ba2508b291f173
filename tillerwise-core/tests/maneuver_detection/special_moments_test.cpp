// Special moments: the definition decoder, the normalisation of user-typed definitions, the
// threshold and travel scans with their guards, and the stable and dependent keys.

#include "analyses/maneuver_detection/special_moments.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "tests/maneuver_detection/steps_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;
namespace {

using testing::step_column;
using testing::step_log;
using testing::StepColumns;

// Decodes one definition from JSON text. A decoding failure is reported with the text itself and a
// default config is returned, so the calling test runs on and shows its other failures too.
SpecialMomentDefinitionConfig sm_config(const std::string& json_text) {
    auto decoded = json::decode_text<SpecialMomentDefinitionConfig>(json_text);
    EXPECT_TRUE(decoded) << json_text << ": " << (decoded ? "" : decoded.error().message);
    return decoded ? *decoded : SpecialMomentDefinitionConfig{};
}

// Reads a numeric member whichever number kind it is stored as, so expectations need not know
// whether a value was written as floating or as an integer. A missing member gives NaN, which
// equals nothing and lies near nothing, so the expectation using it fails instead of crashing.
double sm_num(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (m == nullptr) return std::numeric_limits<double>::quiet_NaN();
    if (m->kind() == json::Value::Kind::floating) return m->as_float();
    if (m->kind() == json::Value::Kind::unsigned_integer) return static_cast<double>(m->as_unsigned());
    // Kinds other than floating and unsigned all end up here, so the member asked for must be a
    // number.
    return static_cast<double>(m->as_signed());
}

// Runs definitions through the same path as user input: JSON text, decoder, then the computation.
// The time column is taken from the same columns as the log, which keeps both at the same row
// count. The wind only matters to tests that look at the dependent key.
SpecialMomentsResult sm_run(const StepColumns& columns, const std::vector<std::string>& definitions,
                            double wind = 45) {
    std::vector<SpecialMomentDefinitionConfig> defs;
    for (const std::string& d : definitions) defs.push_back(sm_config(d));
    return compute_special_moments(step_log(columns), step_column(columns, "ts"), defs, wind);
}

TEST(SpecialMomentDefinitionDecoder, ObjectAndArrayFormsWithDefaults) {
    // The unknown key holds an array on purpose: the decoder has to step over a whole nested
    // value, not just a scalar, and still succeed.
    const SpecialMomentDefinitionConfig absent = sm_config(R"({"metricKey":"sog","surprise":[1,2]})");
    SpecialMomentDefinitionConfig expected;
    expected.metric_key = "sog";
    // Comparing the whole struct catches any field whose value for an absent key differs from the
    // struct's own default. The single checks below then pin what those defaults are.
    EXPECT_EQ(absent, expected);
    EXPECT_EQ(absent.kind, "threshold");
    EXPECT_EQ(absent.compare_mode, "original");
    EXPECT_EQ(absent.direction, "either");
    EXPECT_EQ(absent.travel_direction, "either");
    EXPECT_TRUE(absent.enabled);
    EXPECT_FALSE(absent.guard_enabled);
    EXPECT_FALSE(absent.threshold.has_value());
    EXPECT_FALSE(absent.timeout_sec.has_value());
    EXPECT_EQ(absent.pre_sec, 10);
    EXPECT_EQ(absent.guard_after_sec, 10);

    // The array form in key order; the keys left off at the end take their defaults.
    const SpecialMomentDefinitionConfig array =
        sm_config(R"(["a","travel",false,"heel","Heel","deg","absolute","rising","falling",null,"",5,"5",15])");
    // The array has 14 entries and stops after the end value 15, so the end value's display text
    // is the first key to take its default.
    EXPECT_EQ(array.id, "a");
    EXPECT_EQ(array.kind, "travel");
    EXPECT_FALSE(array.enabled);
    // The two neighbouring direction entries are given different values, "rising" and then
    // "falling", so reading them in the wrong order would show here.
    EXPECT_EQ(array.travel_direction, "falling");
    EXPECT_FALSE(array.threshold.has_value());
    EXPECT_EQ(array.start_value, 5.0);
    EXPECT_EQ(array.start_value_display, "5");
    EXPECT_EQ(array.end_value, 15.0);
    EXPECT_EQ(array.end_value_display, "");
    EXPECT_EQ(array.post_sec, 10);

    // A number given as a string is an error, whereas null in the same place is accepted and means
    // that no threshold is set.
    auto bad = json::decode_text<SpecialMomentDefinitionConfig>(R"({"threshold":"ten"})");
    EXPECT_FALSE(bad);
    auto tree = json::parse(R"({"id":"t","enabled":false,"guardEnabled":true,"threshold":null})");
    ASSERT_TRUE(tree);
    // The same rules have to hold when the definition comes from an already parsed tree instead of
    // text. The tree is moved in, so it must not be read afterwards.
    auto from_tree = decode_special_moment_definition(std::move(*tree));
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(from_tree->id, "t");
    EXPECT_FALSE(from_tree->enabled);
    EXPECT_TRUE(from_tree->guard_enabled);
    EXPECT_FALSE(from_tree->threshold.has_value());
    // A bare string is neither the object form nor the array form, so it is refused.
    EXPECT_FALSE(decode_special_moment_definition(json::Value::string("x")));
    // Each list element picks its own form, so objects and arrays may be mixed in one list.
    auto list = json::decode_text<std::vector<SpecialMomentDefinitionConfig>>(R"([{"id":"x"},["y"]])");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].id, "y");
}

TEST(SpecialMomentNormalisation, IdsLabelsKeysAndDrops) {
    // Seven definitions go in and the first, fourth and seventh come out. The second is dropped
    // because "max heel" and "Max Heel!" reduce to the same id, the third has no metric key, the
    // fifth travels from 5 to 5, and the sixth is a travel without a timeout.
    const auto defs = normalize_special_moment_definitions({
        sm_config(R"({"id":"Max Heel!","metricKey":" Heel_Windward ","threshold":20,"direction":"RISING"})"),
        sm_config(R"({"id":"max heel","metricKey":"sog","threshold":1})"),
        sm_config(R"({"metricKey":""})"),
        sm_config(R"({"metricKey":"sog","kind":" Travel ","startValue":15,"endValue":5,"timeoutSec":2,
                      "travelDirection":"rising","startValueDisplay":"fifteen","compareMode":"absolute"})"),
        sm_config(R"({"id":"same","metricKey":"sog","kind":"travel","startValue":5,"endValue":5,"timeoutSec":2})"),
        sm_config(R"({"id":"nt","metricKey":"sog","kind":"travel","startValue":5,"endValue":6})"),
        sm_config(R"({"id":"__","metricKey":"twa_ww_deg","compareMode":"normal","threshold":123.456,
                      "preSec":99,"postSec":-3,"label":" Custom ","timeoutSec":9999})"),
    });
    // This has to be an ASSERT, since the references below index the list up to element 2.
    ASSERT_EQ(defs.size(), 3u);

    const SpecialMomentDefinition& heel = defs[0];
    // The id is lower-cased, the space becomes an underscore and the trailing punctuation goes.
    // The type is built from this cleaned id, so two spellings of one id would otherwise collide
    // as map keys.
    EXPECT_EQ(heel.id, "max_heel");
    EXPECT_EQ(heel.type, "moment:max_heel");
    EXPECT_EQ(heel.metric_key, "heel_windward");
    EXPECT_EQ(heel.compare_key, "heel_windward");
    EXPECT_EQ(heel.metric_label, "Heel Windward");
    EXPECT_EQ(heel.direction, "rising");
    // A rising threshold is written with ">", while the default direction "either" is written with
    // "@", as in the last label of this test.
    EXPECT_EQ(heel.label, "Heel Windward>20 cross");
    EXPECT_EQ(heel.short_label, heel.label);
    EXPECT_EQ(heel.wind_dependency, "dependent");

    // Rising travel with its bounds (and their texts) swapped; absolute compares the metric
    // without a windward suffix.
    const SpecialMomentDefinition& travel = defs[1];
    // A generated id uses the position in the input, counted from 1, and not the position among
    // the kept definitions: this is the fourth input but the second one kept. Dropping an earlier
    // definition therefore does not renumber the later ones.
    EXPECT_EQ(travel.id, "sm_4");
    EXPECT_EQ(travel.kind, "travel");
    EXPECT_EQ(travel.start_value, 5.0);
    EXPECT_EQ(travel.end_value, 15.0);
    // The typed text "fifteen" belongs to the value 15 and moves with it when the bounds are
    // swapped. The bound 5 had no text, so its display is made from the number.
    EXPECT_EQ(travel.start_value_display, "5");
    EXPECT_EQ(travel.end_value_display, "fifteen");
    EXPECT_EQ(travel.label, "Sog abs 5->fifteen travel");
    EXPECT_EQ(travel.wind_dependency, "stable");

    const SpecialMomentDefinition& custom = defs[2];
    // The id "__" has nothing left after cleaning, so it is replaced by a generated one just as a
    // missing id is.
    EXPECT_EQ(custom.id, "sm_7");
    // In this key "ww" stands in the middle and is not a suffix, so the "normal" mode leaves the
    // key as it is and the moment stays dependent on the wind. Compare heel_windward below, which
    // loses its suffix and becomes stable.
    EXPECT_EQ(custom.compare_key, "twa_ww_deg");
    EXPECT_EQ(custom.wind_dependency, "dependent");
    // The number of decimals shrinks as the value grows: 123.456 is shown with one, while 0.125
    // below gets two.
    EXPECT_EQ(custom.threshold_display, "123.5");
    EXPECT_EQ(custom.label, "Custom");
    // Out-of-range times are clamped rather than refused: 99 becomes 60, -3 becomes 0 and the
    // timeout 9999 becomes 600.
    EXPECT_EQ(custom.pre_sec, 60);
    EXPECT_EQ(custom.post_sec, 0);
    EXPECT_EQ(custom.timeout_sec, 600.0);
    // The window in the type spec is built from the clamped values, so it starts at -60 and not at
    // -99. Comparing the full text also pins the member names, their order and the way floating
    // numbers are written.
    EXPECT_EQ(json::to_text(custom.type_spec),
              R"({"crossLabel":"","defaultGraphValues":["twa_ww_deg"],"defaultWindowSec":{"end":0.0,"focusEnd":0.0,)"
              R"("focusStart":-5.0,"start":-60.0},"family":"special_moment","label":"Custom","listColumnOrder":)"
              R"(["time","boat","transition","twa_ww_deg"],"metricKey":"twa_ww_deg","shortLabel":"Custom",)"
              R"("supportsSameSideMirror":false,"supportsTypicalTrack":true,"type":"moment:sm_7"})");

    const auto normal = normalize_special_moment_definitions(
        {sm_config(R"({"metricKey":"heel_windward","compareMode":"normal","threshold":0.125})")});
    ASSERT_EQ(normal.size(), 1u);
    // The wind dependency follows the key that is compared, not the key that was typed:
    // heel_windward would be dependent, but with the suffix removed the moment compares plain heel
    // and is stable.
    EXPECT_EQ(normal[0].compare_key, "heel");
    EXPECT_EQ(normal[0].threshold_display, "0.13");
    EXPECT_EQ(normal[0].wind_dependency, "stable");
    EXPECT_EQ(normal[0].label, "Heel Windward@0.13 cross");
}

TEST(SpecialMomentNormalisation, NonFiniteNumbersAreRefusedWithIndexAndField) {
    std::vector<SpecialMomentDefinitionConfig> defs(3);
    // The values are set on the structs directly because JSON has no way to write NaN or infinity,
    // so the decoder could not deliver them from text.
    defs[1].threshold = std::numeric_limits<double>::quiet_NaN();
    defs[2].pre_sec = std::numeric_limits<double>::infinity();
    defs[2].timeout_sec = -std::numeric_limits<double>::infinity();
    const SessionDiagnostics d = validate_special_moment_numbers(defs);
    // Each bad field gives its own entry, in definition order and then field order. The untouched
    // first definition gives none, so an unset optional number does not count as non-finite.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].code, "maneuver_special_moment_config");
    // The index in the message counts from 0, so "1" names the second definition. This differs
    // from the generated ids, which count from 1.
    EXPECT_EQ(d[0].message, "Special Moment 1 threshold must be finite");
    EXPECT_EQ(d[1].message, "Special Moment 2 preSec must be finite");
    EXPECT_EQ(d[2].message, "Special Moment 2 timeoutSec must be finite");
}

TEST(SpecialMomentThresholds, CrossingsByDirectionAndMode) {
    // One row of the table: three samples of speed at 0, 1000 and 2000 ms, a definition, the
    // expected event times, and the metric value expected in the first event.
    struct Case {
        const char* name;
        std::vector<double> values;
        std::string definition;
        std::vector<double> times;
        double value_at;
    };
    // Times come from linear interpolation between two rows. From 9 to 11 the value 10 lies
    // halfway, so 1000 becomes 1500. From 11 down to 8 it lies a third of the way, giving
    // 1333.333. A row exactly on the threshold must give one event, not one for each step that
    // touches it. In absolute mode -25 to -15 is a fall from 25 to 15, which passes 20 at 500 ms.
    const std::vector<Case> cases = {
        {"rising interpolated", {8, 9, 11}, R"({"metricKey":"sog","threshold":10,"direction":"rising"})", {1500}, 10},
        {"row on the threshold skipped", {9, 10, 11}, R"({"metricKey":"sog","threshold":10})", {1000}, 10},
        {"falling ignores up", {8, 11, 8}, R"({"metricKey":"sog","threshold":10,"direction":"falling"})", {1333.333}, 10},
        {"either counts both", {8, 11, 8}, R"({"metricKey":"sog","threshold":10})", {666.667, 1333.333}, 10},
        {"absolute falling", {-25, -15, -15}, R"({"metricKey":"sog","threshold":20,"compareMode":"absolute",
                                                  "direction":"falling"})", {500}, 20},
    };
    for (const Case& c : cases) {
        const StepColumns columns = {{"ts", {0, 1000, 2000}}, {"sog", c.values}};
        const SpecialMomentsResult r = sm_run(columns, {c.definition});
        // The list of events must match in length before it is indexed. The code after the loop
        // reads the first event, so each case needs at least one expected time.
        ASSERT_EQ(r.events.size(), c.times.size()) << c.name;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_NEAR(sm_num(r.events[i], "eventTs"), c.times[i], 1e-3) << c.name;
            // Both members carry the same instant, so they are compared exactly, while the
            // expected times are rounded to three decimals and need a tolerance.
            EXPECT_EQ(sm_num(r.events[i], "eventTs"), sm_num(r.events[i], "htwTs")) << c.name;
        }
        const json::Value* values = r.events[0].find("values");
        ASSERT_NE(values, nullptr);
        EXPECT_NEAR(sm_num(*values, "sog"), c.value_at, 1e-9) << c.name;
        // The case name is turned into a std::string so that the comparison looks at the
        // characters and not at two pointers.
        EXPECT_EQ(sm_num(*values, "threshold"), c.name == std::string("absolute falling") ? 20 : 10) << c.name;
    }

    const SpecialMomentsResult one = sm_run({{"ts", {0, 1000, 2000}}, {"sog", {8, 9, 11}}},
                                            {R"({"id":"Fast","metricKey":"sog","threshold":10,"preSec":2,"postSec":3})"});
    ASSERT_EQ(one.events.size(), 1u);
    // With the crossing at 1500 ms, preSec 2 and postSec 3 give a window from -500 to 4500. It is
    // not cut to the log, which covers only 0 to 2000. The source index 2 is the row after the
    // crossing. The type spec is taken from the result, so this text also proves that the event
    // embeds the same spec.
    EXPECT_EQ(json::to_text(one.events[0]),
              R"({"eventTs":1500.0,"family":"special_moment","htwTs":1500.0,"label":"Sog@10 cross",)"
              R"("maneuverEndTs":4500.0,"maneuverStartTs":-500.0,"sourceIndex":2,"specialMomentCompareKey":"sog",)"
              R"("specialMomentCompareMode":"original","specialMomentDirection":"either","specialMomentGuardAfterSec":10.0,)"
              R"("specialMomentGuardBeforeSec":10.0,"specialMomentGuardEnabled":false,"specialMomentId":"fast",)"
              R"("specialMomentKind":"threshold","specialMomentMetricKey":"sog","specialMomentWindDependency":"stable",)"
              R"("transitionLabel":"Sog@10 cross","type":"moment:fast","typeSpec":)" +
                  json::to_text(one.type_specs.at("moment:fast")) +
                  R"(,"values":{"sog":10.0,"threshold":10.0},"windowEndTs":4500.0,"windowStartTs":-500.0})");
}

TEST(SpecialMomentThresholds, GuardsCheckBothSidesInsideTheLog) {
    // One sample a second; the rise through 10 lies between 5 s and 6 s.
    std::vector<double> ts, sog;
    // Rows 0 to 5 hold 8 and rows 6 to 20 hold 12, so the crossing is at 5.5 s and the log ends at
    // 20 s.
    for (int i = 0; i <= 20; ++i) {
        ts.push_back(i * 1000.0);
        sog.push_back(i <= 5 ? 8 : 12);
    }
    const StepColumns columns = {{"ts", ts}, {"sog", sog}};
    const std::string base = R"({"metricKey":"sog","threshold":10,"guardEnabled":true,)";
    // Ten seconds before 5.5 s would be -4.5 s. A guard that cannot be checked in full rejects the
    // crossing instead of judging by the rows that exist.
    EXPECT_EQ(sm_run(columns, {base + R"("guardBeforeSec":10,"guardAfterSec":0})"}).events.size(), 0u)
        << "the before interval starts ahead of the first row";
    // The intervals run from 1.5 s to 15.5 s, inside the log and on the right side of the
    // threshold throughout. With 15 s after the crossing the end would be 20.5 s, just past the
    // last row.
    EXPECT_EQ(sm_run(columns, {base + R"("guardBeforeSec":4,"guardAfterSec":10})"}).events.size(), 1u);
    EXPECT_EQ(sm_run(columns, {base + R"("guardBeforeSec":4,"guardAfterSec":15})"}).events.size(), 0u)
        << "the after interval runs past the last row";
    // The dip at 12 s breaks the first crossing's after interval, which lasts until 15.5 s. It
    // also adds two crossings of its own, near 11.7 s and 12.3 s, whose after intervals pass the
    // end of the log. Zero events means that all three were rejected. `columns` holds a copy made
    // earlier, so the changed samples are passed as new columns.
    sog[12] = 9;  // a dip back below inside the after interval
    EXPECT_EQ(sm_run({{"ts", ts}, {"sog", sog}}, {base + R"("guardBeforeSec":4,"guardAfterSec":10})"}).events.size(),
              0u);
}

TEST(SpecialMomentTravels, CompletedWithinTheTimeout) {
    const std::string travel =
        R"({"id":"build","metricKey":"sog","kind":"travel","startValue":5,"endValue":15,"timeoutSec":2})";
    // Speed rises by 12 in 1500 ms, which is 125 ms for each unit. It therefore passes 5 at 125 ms
    // and 15 at 1375 ms, both within one pair of rows, and the travel takes 1250 ms.
    const SpecialMomentsResult quick = sm_run({{"ts", {0, 1500}}, {"sog", {4, 16}}}, {travel});
    ASSERT_EQ(quick.events.size(), 1u);
    const json::Value& e = quick.events[0];
    EXPECT_DOUBLE_EQ(sm_num(e, "eventTs"), 125);
    EXPECT_EQ(sm_num(e, "sourceIndex"), 1);  // the row where the start crossing was found
    EXPECT_DOUBLE_EQ(sm_num(e, "specialMomentCompletionTs"), 1375);
    EXPECT_DOUBLE_EQ(sm_num(e, "specialMomentTravelDurationMs"), 1250);
    EXPECT_EQ(sm_num(e, "specialMomentStartValue"), 5);
    EXPECT_EQ(sm_num(e, "specialMomentEndValue"), 15);
    EXPECT_EQ(e.find("specialMomentDetectedDirection")->as_string(), "rising");
    // The transition label shows the direction found in the data, while the label describes the
    // definition, where "either" is written with "<->".
    EXPECT_EQ(e.find("transitionLabel")->as_string(), "Sog 5->15 travel");
    EXPECT_EQ(e.find("label")->as_string(), "Sog 5<->15 travel");
    const json::Value* values = e.find("values");
    // The duration is in seconds among the values but in milliseconds as a member of the event.
    EXPECT_DOUBLE_EQ(sm_num(*values, "traveldurationsec"), 1.25);
    EXPECT_DOUBLE_EQ(sm_num(*values, "traveltimeoutsec"), 2);
    EXPECT_DOUBLE_EQ(sm_num(*values, "sog"), 5);

    EXPECT_TRUE(sm_run({{"ts", {0, 3600}}, {"sog", {4, 16}}}, {travel}).events.empty())
        << "crossings 3000 ms apart exceed the 2 s timeout";

    // Falling travels: counted by "either" and "falling", not by "rising".
    const StepColumns down = {{"ts", {0, 1000}}, {"sog", {16, 4}}};
    EXPECT_EQ(sm_run(down, {travel}).events.size(), 1u);
    // The text is left open after the timeout so that each run can append its own travel
    // direction, including the falling one.
    const std::string rising = R"({"metricKey":"sog","kind":"travel","startValue":5,"endValue":15,"timeoutSec":2,)";
    EXPECT_TRUE(sm_run(down, {rising + R"("travelDirection":"rising"})"}).events.empty());
    const SpecialMomentsResult falling = sm_run(down, {rising + R"("travelDirection":"falling"})"});
    ASSERT_EQ(falling.events.size(), 1u);
    EXPECT_EQ(falling.events[0].find("specialMomentDetectedDirection")->as_string(), "falling");
    // In a falling travel the bounds change roles: it starts at the upper one, 15, which is passed
    // a twelfth of the way from 16 to 4, at 83.333 ms.
    EXPECT_EQ(sm_num(falling.events[0], "specialMomentStartValue"), 15);
    EXPECT_NEAR(sm_num(falling.events[0], "eventTs"), 83.333, 1e-3);

    // A rise that stalls between the bounds and falls back starts over.
    EXPECT_TRUE(sm_run({{"ts", {0, 500, 1000, 1500}}, {"sog", {4, 10, 4, 10}}}, {travel}).events.empty());
}

// A column whose rows are all usable is scanned a group of 16 rows at a time; one unusable row
// appended after the last crossing sends the same rows through the row-by-row scan, which must
// find the same events. Crossings sit on group edges, values land exactly on the bounds, and
// the last group is partial.
TEST(SpecialMomentScans, WholeGroupsFindWhatRowsFind) {
    std::vector<double> ts, sog;
    // With 110 rows there are six full groups, rows 0 to 95, and a last group of 14 rows. Later
    // assignments in the loop override earlier ones for the same row.
    for (int i = 0; i < 110; ++i) {
        ts.push_back(i * 1000.0);
        double v = 8;
        if (i >= 16 && i < 32) v = 12;   // up at a group's first row, down at the next group's
        if (i == 40) v = 10;              // on the threshold and the travel's low bound
        if (i >= 41 && i < 47) v = 15;    // one step to the travel's high bound
        // Rows 47 and 63 are the last rows of their groups and lie exactly on the threshold, so
        // what happened before them has to be carried over into the next group.
        if (i == 47 || i == 63) v = 10;
        if (i >= 64 && i < 79) v = 16;    // a rise at a group's first row, a fall at its last
        if (i >= 79) v = 4;
        if (i >= 84 && i < 87) v = 16;    // a spike inside a group that starts and ends low
        if (i >= 100 && i < 103) v = 12;  // a rise and fall inside the partial last group
        sog.push_back(v);
    }
    // Between them the definitions cover a plain and a guarded threshold, a falling one at 12 that
    // equals sample values, an absolute one at 11 that no sample hits, and both sorts of travel.
    // The travel to 15.5 must ignore the stretch at 15 and count only falls from 16.
    const std::vector<std::string> definitions = {
        R"({"id":"e","metricKey":"sog","threshold":10})",
        R"({"id":"r","metricKey":"sog","threshold":10,"direction":"rising","guardEnabled":true,
            "guardBeforeSec":3,"guardAfterSec":2})",
        R"({"id":"f","metricKey":"sog","threshold":12,"direction":"falling"})",
        R"({"id":"a","metricKey":"sog","threshold":11,"compareMode":"absolute"})",
        R"({"id":"t","metricKey":"sog","kind":"travel","startValue":10,"endValue":15,"timeoutSec":2})",
        R"({"id":"u","metricKey":"sog","kind":"travel","startValue":8,"endValue":15.5,"timeoutSec":30,
            "travelDirection":"falling"})",
    };
    const SpecialMomentsResult groups = sm_run({{"ts", ts}, {"sog", sog}}, definitions);
    // The extra row keeps the one-second spacing and has no usable speed, so it adds no crossing
    // of its own. It comes after the groups result has been computed, because the same vectors are
    // reused.
    ts.push_back(110000);
    sog.push_back(std::numeric_limits<double>::quiet_NaN());
    const SpecialMomentsResult rows = sm_run({{"ts", ts}, {"sog", sog}}, definitions);
    ASSERT_EQ(groups.events.size(), rows.events.size());
    // Without this check two empty results would compare equal and the test would prove nothing
    // for that definition.
    for (const auto& [type, events] : rows.events_by_type) {
        EXPECT_FALSE(events.empty()) << type;
    }
    for (std::size_t i = 0; i < rows.events.size(); ++i) {
        // Comparing the full text covers every member, including source indexes and interpolated
        // times, and not just the number of events.
        EXPECT_EQ(json::to_text(groups.events[i]), json::to_text(rows.events[i])) << i;
    }
}

TEST(SpecialMomentResults, OrderStateAndKeys) {
    const StepColumns columns = {{"ts", {0, 1000, 2000}}, {"sog", {8, 11, 8}}, {"heel_windward", {30, 10, 30}}};
    const std::vector<std::string> defs = {
        R"({"id":"b","metricKey":"sog","threshold":10})",
        R"({"id":"a","metricKey":"heel_windward","threshold":20})",
        R"({"id":"off","metricKey":"sog","threshold":10,"enabled":false})",
        R"({"id":"nocol","metricKey":"pitch","threshold":1})",
    };
    const SpecialMomentsResult r = sm_run(columns, defs, 45);
    // The configured count includes the disabled definition. The enabled count includes the pitch
    // definition although the log has no such column.
    EXPECT_EQ(r.configured_count, 4u);
    EXPECT_EQ(r.enabled_count, 3u);
    ASSERT_EQ(r.events.size(), 4u);
    // Heel crosses at 500 and 1500 ms, speed at 666.7 and 1333.3 ms.
    auto order_of = [](const SpecialMomentsResult& result) {
        std::vector<std::string> order;
        for (const json::Value& e : result.events) order.push_back(e.find("type")->as_string());
        return order;
    };
    // Events of all definitions are merged by time, so the definition listed first does not come
    // first.
    EXPECT_EQ(order_of(r), (std::vector<std::string>{"moment:a", "moment:b", "moment:b", "moment:a"}));
    // Equal times fall back to the type.
    const SpecialMomentsResult tie = sm_run(columns, {defs[0], R"({"id":"a","metricKey":"sog","threshold":10})"});
    EXPECT_EQ(order_of(tie), (std::vector<std::string>{"moment:a", "moment:b", "moment:a", "moment:b"}));
    // An enabled definition without its column still gets an entry with an empty list, which sets
    // it apart from a disabled one, which gets no entry and no type spec.
    EXPECT_EQ(r.events_by_type.size(), 3u);
    EXPECT_TRUE(r.events_by_type.at("moment:nocol").empty());
    EXPECT_EQ(r.type_specs.size(), 3u);
    EXPECT_EQ(r.type_specs.count("moment:off"), 0u);

    ASSERT_TRUE(r.state);
    // Entries are sorted by id and not by input order, so reordering the definitions keeps the
    // key. The disabled definition is part of the key with 0 in its enabled field, which means
    // that switching it on changes the key. Unset numbers are written as "-".
    EXPECT_EQ(r.state->find("stableKey")->as_string(),
              "b:threshold:1:sog:original:either:either:10:-:-:0:10:10:0:10:10:stable|"
              "nocol:threshold:1:pitch:original:either:either:1:-:-:0:10:10:0:10:10:stable|"
              "off:threshold:0:sog:original:either:either:10:-:-:0:10:10:0:10:10:stable");
    // Only this key ends with the wind, written with two decimals. Moments that do not depend on
    // the wind keep their key when it changes.
    EXPECT_EQ(r.state->find("dependentKey")->as_string(),
              "a:threshold:1:heel_windward:original:either:either:20:-:-:0:10:10:0:10:10:dependent|w:45.00");
    const json::Value* dependent = r.state->find("dependentEventsByType");
    const json::Value* stable = r.state->find("stableEventsByType");
    EXPECT_EQ(dependent->members().size(), 1u);
    EXPECT_NE(dependent->find("moment:a"), nullptr);
    // The stable key names three definitions but only two have event lists, since the disabled one
    // is never scanned.
    EXPECT_EQ(stable->members().size(), 2u);
    EXPECT_NE(stable->find("moment:nocol"), nullptr);

    const SpecialMomentsResult other_wind = sm_run(columns, defs, 200.125);
    EXPECT_EQ(other_wind.state->find("stableKey")->as_string(), r.state->find("stableKey")->as_string());
    EXPECT_NE(other_wind.state->find("dependentKey")->as_string(), r.state->find("dependentKey")->as_string());
    // An unknown wind gets a fixed text, so two runs without wind share the same key.
    const SpecialMomentsResult no_wind = sm_run(columns, defs, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(no_wind.state->find("dependentKey")->as_string().ends_with("|w:na"));

    const SpecialMomentsResult none = sm_run(columns, {defs[2]});
    EXPECT_EQ(none.configured_count, 1u);
    EXPECT_EQ(none.enabled_count, 0u);
    EXPECT_TRUE(none.events.empty());
    EXPECT_TRUE(none.type_specs.empty());
    // With no enabled definition there is no state at all, so a reader must test it before looking
    // up its members.
    EXPECT_FALSE(none.state);

    // A crossing needs two rows to lie between. A single row above the threshold gives no event,
    // but the type still gets its empty list.
    const SpecialMomentsResult one_row = sm_run({{"ts", {0}}, {"sog", {20}}}, {defs[0]});
    EXPECT_TRUE(one_row.events.empty());
    EXPECT_EQ(one_row.events_by_type.size(), 1u);
}

}  // namespace
}  // namespace tillerwise::core::session
