// Race lines, line selection entries and line value snapshots: contracts, key positions,
// the consistency check, parsing and the legacy start line.

#include "contract_outcome.hpp"
#include "lines/race_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::lines {
namespace {

using testing::expect_text_outcomes;
using testing::expect_value_outcomes;
using testing::parse_or_die;

TEST(RaceLinesContractTest, ObjectForm) {
    // The text is left without its closing brace on purpose. Each case appends its own fields and
    // the brace. It already holds every required field, so a refusal comes from what the case
    // adds.
    const std::string base =
        R"({"contractName":"TillerwiseRaceLines","contractVersion":1,"raceStartTime":1000,"startComplete":false,"finishComplete":false,"savedAtMs":2000)";
    auto lines = json::decode_value<RaceLines>(parse_or_die(base + R"(,"startPort":null})"));
    ASSERT_TRUE(lines);
    // startPort was null and the other four keys were absent, and both read as an empty optional.
    EXPECT_FALSE(lines->start_port || lines->start_starboard || lines->start_time || lines->finish_port ||
                 lines->finish_starboard);
    EXPECT_EQ(lines->race_start_time, 1000.0);

    // When several required fields are missing, the error names the first in key order: the second
    // text also lacks raceStartTime and savedAtMs, yet only contractName is reported. A note that
    // is null is refused, although a note may be left out altogether.
    expect_value_outcomes<RaceLines>({
        {R"({"contractName":"c","contractVersion":1,"raceStartTime":0,"startComplete":false,"finishComplete":false})",
         "missing field `savedAtMs`"},
        {R"({"contractVersion":1,"startComplete":false,"finishComplete":false})", "missing field `contractName`"},
        {R"({"contractName":"c","contractVersion":1,"startComplete":false,"finishComplete":false})",
         "missing field `raceStartTime`"},
        {base + R"(,"startPort":{"observationId":"o1"}})", "missing field `value`"},
        {base + R"(,"startPort":"x"})", "invalid type: string \"x\", expected struct LineSelectionEntry"},
        {base + R"(,"startPort":{"value":{"kind":"start_line_end"}}})", "missing field `tsMs`"},
        {base + R"(,"startPort":{"value":{"kind":"k","tsMs":1,"note":null}}})", "invalid type: null, expected a string"},
        {R"({"contractName":"c","contractVersion":1,"raceStartTime":"1000","startComplete":false,"finishComplete":false,"savedAtMs":0})",
         "invalid type: string \"1000\", expected f64"},
        {R"({"contractName":"c","contractVersion":1,"raceStartTime":0,"startComplete":1,"finishComplete":false,"savedAtMs":0})",
         "invalid type: integer `1`, expected a boolean"},
        {"null", "invalid type: null, expected struct RaceLines"},
    });
    // A repeated key is refused even when both values are null. The column depends on the length
    // of the base text: base is 140 characters, the first startPort with its null takes 17 and the
    // comma with the second key 12, so the key's closing quote stands at 169. Any edit to base
    // moves it.
    expect_text_outcomes<RaceLines>({
        {base + R"(,"startPort":null,"startPort":null})", "duplicate field `startPort` at line 1 column 169"},
    });
    // A time the system wrote as null (not finite) reads back.
    auto nan_time = json::decode_value<RaceLines>(parse_or_die(
        R"({"contractName":"c","contractVersion":1,"raceStartTime":null,"startComplete":false,"finishComplete":false,"savedAtMs":0})"));
    ASSERT_TRUE(nan_time);
    // NaN compares unequal to itself, so the value has to be tested with isnan and not with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(nan_time->race_start_time));
}

TEST(RaceLinesContractTest, ArrayForms) {
    // The reported length is the position of the first required element that is missing, not the
    // size of the array. With three elements, positions 3 to 7 are optional line entries and pass
    // as absent, so reading fails at startComplete and reports 8.
    expect_value_outcomes<RaceLines>({
        {"[]", "invalid length 0, expected struct RaceLines with 11 elements"},
        {R"(["TillerwiseRaceLines",1])", "invalid length 2, expected struct RaceLines with 11 elements"},
        {R"(["TillerwiseRaceLines",1,1000])", "invalid length 8, expected struct RaceLines with 11 elements"},
        {R"(["TillerwiseRaceLines",1,1000,null,null,null,null,null,true])",
         "invalid length 9, expected struct RaceLines with 11 elements"},
        {R"(["TillerwiseRaceLines",1,1000,null,null,null,null,null,true,false,2000])", "ok"},
        {R"(["TillerwiseRaceLines",1,1000,null,null,null,null,null,true,false,2000,0])",
         "invalid length 12, expected fewer elements in array"},
    });
    // An empty array reports length 1 because observationId at position 0 may be absent while
    // value at position 1 may not. The value nested in an array may itself be an array.
    expect_value_outcomes<LineSelectionEntry>({
        {"[]", "invalid length 1, expected struct LineSelectionEntry with 2 elements"},
        {"[null]", "invalid length 1, expected struct LineSelectionEntry with 2 elements"},
        {R"([null,["start_signal",null,5]])", "ok"},
        {R"({"value":{"kind":"k","tsMs":1}})", "ok"},
    });
    // side may be absent, so one element already reports 2, the position of tsMs. Everything after
    // tsMs may be left off the end, but a null written in the place of note is still refused,
    // while null for lat and lon is accepted.
    expect_value_outcomes<LineValueSnapshot>({
        {"[]", "invalid length 0, expected struct LineValueSnapshot with 7 elements"},
        {R"(["k"])", "invalid length 2, expected struct LineValueSnapshot with 7 elements"},
        {R"(["k","port"])", "invalid length 2, expected struct LineValueSnapshot with 7 elements"},
        {R"(["k",null,5])", "ok"},
        {R"(["k",null,5,null,null,null])", "invalid type: null, expected a string"},
        {R"(["k",null,5,1,2,"n","m",0])", "invalid length 8, expected fewer elements in array"},
        {R"({"tsMs":5})", "missing field `kind`"},
    });
    auto snapshot = json::decode_value<LineValueSnapshot>(parse_or_die(R"(["k",null,5])"));
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->side || snapshot->lat || snapshot->lon);
    EXPECT_EQ(snapshot->note, "");
    EXPECT_EQ(snapshot->source_mode, "");
}

TEST(RaceLinesContractTest, KeyPositions) {
    // This order is also the element order of the array form, so moving a field changes both the
    // index returned here and which array element fills it.
    const std::string_view race_lines[] = {"contractName",   "contractVersion", "raceStartTime", "startPort",
                                           "startStarboard", "startTime",       "finishPort",    "finishStarboard",
                                           "startComplete",  "finishComplete",  "savedAtMs"};
    for (std::size_t i = 0; i < std::size(race_lines); ++i) EXPECT_EQ(json::match_key<RaceLines>(race_lines[i]), i);
    EXPECT_EQ(json::match_key<RaceLines>("startTime"), 5u);
    EXPECT_EQ(json::match_key<RaceLines>("startPort"), 3u);
    // Keys match by exact case. A key that matches nothing returns the number of fields, here 11,
    // one past the last valid index.
    EXPECT_EQ(json::match_key<RaceLines>("StartPort"), 11u);

    const std::string_view snapshot[] = {"kind", "side", "tsMs", "lat", "lon", "note", "sourceMode"};
    for (std::size_t i = 0; i < std::size(snapshot); ++i) EXPECT_EQ(json::match_key<LineValueSnapshot>(snapshot[i]), i);
    EXPECT_EQ(json::match_key<LineValueSnapshot>("sourcemode"), 7u);
    // A mere prefix of tsMs does not match either.
    EXPECT_EQ(json::match_key<LineValueSnapshot>("ts"), 7u);
}

// The position lies within range and away from 0/0, so the result is acceptable as a line end. Two
// ends made here share that position, and the consistency check accepts them all the same.
LineSelectionEntry line_end(std::string kind, std::string side, std::optional<std::string> id = std::nullopt) {
    LineSelectionEntry e;
    e.observation_id = std::move(id);
    e.value.kind = std::move(kind);
    e.value.side = std::move(side);
    e.value.ts_ms = 1000;
    e.value.lat = 52.0;
    e.value.lon = 4.0;
    return e;
}

// The consistent record from which each case departs. The two ids have to differ, and
// start_complete has to be true because both ends are present.
RaceLines complete_start() {
    RaceLines r;
    r.contract_name = "TillerwiseRaceLines";
    r.contract_version = 1;
    r.race_start_time = 1000;
    r.start_port = line_end("start_line_end", "port", "a");
    r.start_starboard = line_end("start_line_end", "starboard", "b");
    r.start_complete = true;
    r.saved_at_ms = 5;
    return r;
}

TEST(RaceLinesTest, ConsistencyAndParsing) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the edits capture nothing.
        void (*edit)(RaceLines&);
        bool consistent;
    };
    // The ids are compared only when present: two ends with the same id are refused, two ends
    // without ids pass. start_complete must agree with the presence of both ends.
    const Case cases[] = {
        {"complete start line", [](RaceLines&) {}, true},
        {"flag disagrees", [](RaceLines& r) { r.start_complete = false; }, false},
        {"same observation on both ends", [](RaceLines& r) { r.start_starboard->observation_id = "a"; }, false},
        {"ends without ids", [](RaceLines& r) { r.start_port->observation_id.reset(); r.start_starboard->observation_id.reset(); }, true},
        {"other contract", [](RaceLines& r) { r.contract_name = "RaceLines"; }, false},
        {"version 2", [](RaceLines& r) { r.contract_version = 2; }, false},
        {"saved time not finite", [](RaceLines& r) { r.saved_at_ms = NAN; }, false},
        {"wrong side", [](RaceLines& r) { r.start_port->value.side = "starboard"; }, false},
        {"kind in capitals", [](RaceLines& r) { r.start_port->value.kind = "START_LINE_END"; }, false},
        {"line end at 0/0", [](RaceLines& r) { r.start_port->value.lat = 0.0; r.start_port->value.lon = 0.0; }, false},
        {"line end without lon", [](RaceLines& r) { r.start_port->value.lon.reset(); }, false},
        {"entry time not finite", [](RaceLines& r) { r.start_port->value.ts_ms = INFINITY; }, false},
        {"start signal without position",
         [](RaceLines& r) {
             r.start_time = line_end("start_signal", "");
             // A start signal that carries a side is refused, so the side set by line_end has to
             // go. Only lat is cleared and lon stays at 4.0: half a position is accepted here, but
             // not for a line end.
             r.start_time->value.side.reset();
             r.start_time->value.lat.reset();
         },
         true},
        {"start signal with a side", [](RaceLines& r) { r.start_time = line_end("start_signal", "port"); }, false},
        {"complete finish flagged incomplete",
         [](RaceLines& r) {
             r.finish_port = line_end("finish_line_end", "port");
             r.finish_starboard = line_end("finish_line_end", "starboard");
         },
         false},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps one edit from leaking into the next.
        RaceLines r = complete_start();
        c.edit(r);
        EXPECT_EQ(race_lines_consistent(r), c.consistent) << c.name;
        // parse_race_lines keeps exactly the consistent records, unchanged.
        auto parsed = parse_race_lines(json::encode_value(r));
        EXPECT_EQ(parsed.has_value(), c.consistent) << c.name;
        if (parsed) {
            // Only consistent records get here, and none of those cases holds a NaN that would
            // spoil the comparison.
            EXPECT_EQ(*parsed, r) << c.name;
        }
    }
    EXPECT_FALSE(parse_race_lines(json::Value::string("x")).has_value());
    EXPECT_FALSE(parse_race_lines(json::Value()).has_value());
}

TEST(RaceLinesTest, LegacyStartLine) {
    // Without a finite start time there is no record at all, however good the positions are.
    EXPECT_FALSE(synthesize_legacy_race_lines(std::nullopt, 1, 2, 3, 4));
    EXPECT_FALSE(synthesize_legacy_race_lines(NAN, 1, 2, 3, 4));

    auto both = synthesize_legacy_race_lines(1000.5, 52.0, 4.0, 52.1, 4.1);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->contract_name, "TillerwiseRaceLines");
    // Halves round away from zero: 1000.5 becomes 1001, and further down -1000.5 becomes -1001.
    // Adding 0.5 and taking the floor would give -1000 there.
    EXPECT_EQ(both->race_start_time, 1001.0);
    EXPECT_EQ(both->start_port->value.kind, "start_line_end");
    EXPECT_EQ(both->start_port->value.side, std::optional<std::string>("port"));
    EXPECT_EQ(both->start_port->value.ts_ms, 1001.0);
    // With no observation ids, the rule against one observation on both ends cannot refuse a
    // synthesized record.
    EXPECT_FALSE(both->start_port->observation_id);
    EXPECT_TRUE(both->start_complete);
    EXPECT_FALSE(both->finish_complete);
    EXPECT_EQ(both->saved_at_ms, 0.0);
    EXPECT_TRUE(race_lines_consistent(*both));

    // The first pair is the port end. A pair of 0, 0 counts as no position, so that end is
    // dropped, but the record is still made with the other end and marked incomplete.
    auto one = synthesize_legacy_race_lines(1000, 0.0, 0.0, 52.1, 4.1);
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->start_port);
    EXPECT_TRUE(one->start_starboard);
    EXPECT_FALSE(one->start_complete);

    // Latitude 91 is out of range and the starboard end has no latitude, so both ends are dropped.
    // The start time alone is enough for a record.
    auto none = synthesize_legacy_race_lines(-1000.5, 91.0, 4.0, std::nullopt, 4.0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->race_start_time, -1001.0);
    EXPECT_FALSE(none->start_port || none->start_starboard);
}

}  // namespace
}  // namespace tillerwise::core::lines
