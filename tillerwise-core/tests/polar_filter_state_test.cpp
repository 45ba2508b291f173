/*
 * Checks how polar filter entries travel from JSON text to a reduced state. Entries are decoded
 * leniently in lists, brought to a normal form or dropped, and joined into a state key. The
 * reducer takes a state and an action and hands back the state, its key, a changed flag,
 * diagnostics and, for an inspection, the speeds worked out. The reducer tests feed one result's
 * state into the next call or compare a refused action with the normalised input, so they rest on
 * the normal form that the earlier tests pin down.
 */
#include "windows/polar_filter_state.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tillerwise::core::session {
using namespace windows;
namespace {

// An array is read by position: in ["band",null,12] the null leaves mode unset and 12 lands in
// thresholdKn. Null is accepted for the optional mode but not for type, and an absent type reads
// as an empty string. Unknown object keys such as "other" are ignored, while an array of 8
// elements is refused.
TEST(PolarFilterStateTest, EntriesReadFromObjectsAndArrays) {
    struct Case {
        const char* text;
        const char* written;  // the entry written back, or the reader's error
    };
    const Case cases[] = {
        {"{}", R"({"type":""})"},
        {"[]", R"({"type":""})"},
        {R"(["band",null,12])", R"({"thresholdKn":12.0,"type":"band"})"},
        {R"({"type":"circle","centerAbsAtwDeg":40,"centerSogKn":8.5,"radiusKn":1,"other":true})",
         R"({"centerAbsAtwDeg":40.0,"centerSogKn":8.5,"radiusKn":1.0,"type":"circle"})"},
        {R"({"type":"heel","mode":null})", R"({"type":"heel"})"},
        {"[null]", "invalid type: null, expected a string"},
        {R"({"type":null})", "invalid type: null, expected a string"},
        {R"(["a",null,1,2,3,4,5,6])", "invalid length 8, expected fewer elements in array"},
        {R"({"thresholdKn":"12"})", "invalid type"},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        auto entry = json::decode_value<PolarFilterEntry>(std::move(*value));
        // Going through a json::Value writes the keys in alphabetical order, so type comes last
        // here; encode_text in the normalising test writes it first.
        const std::string out = entry ? json::to_text(json::encode_value(*entry)) : entry.error().text();
        // Only the length of the expected text is compared, so "invalid type" accepts whatever
        // detail follows it. An expected object ends in its closing brace and so still has to
        // match in full.
        EXPECT_EQ(out.substr(0, std::string(c.written).size()), c.written) << c.text << " -> " << out;
    }
}

TEST(PolarFilterStateTest, ListsDropWhatDoesNotReadAndStatesTakeTheCurrentContract) {
    // The number 7 and the entry whose type is 3 are skipped without failing the list, so the
    // array-form vmg entry moves up to index 1.
    auto list = json::parse(R"([{"type":"sog","mode":"above","thresholdKn":12},7,{"type":3},["vmg","below",4]])");
    ASSERT_TRUE(list);
    const std::vector<PolarFilterEntry> entries = read_polar_filter_entries(*list);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].type, "vmg");
    EXPECT_EQ(entries[1].threshold_kn, 4.0);
    // A value that is not an array gives an empty list rather than an error.
    EXPECT_TRUE(read_polar_filter_entries(json::Value::object()).empty());

    const PolarFilterState state = normalize_polar_filter_state({"TillerwisePolarFilterState", 1, entries});
    EXPECT_EQ(state.contract_version, kPolarFilterStateContractVersion);
    EXPECT_EQ(state.filters, entries);  // both already in normal form
    // A state can be read from an array too, here name then version. Leaving filters out gives an
    // empty list, but an explicit null for it, as in the last check, is refused.
    auto decoded = json::decode_text<PolarFilterState>(R"(["TillerwisePolarFilterState",2])");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->filters.empty());
    EXPECT_FALSE(json::decode_text<PolarFilterState>(R"({"contractName":"x","contractVersion":2,"filters":null})"));
}

// Uses EXPECT rather than ASSERT because the ASSERT macros return void and cannot stand in a
// function with a result. After a failed decode the caller carries on with an empty entry.
PolarFilterEntry entry_of(const char* text) {
    auto e = json::decode_text<PolarFilterEntry>(text);
    EXPECT_TRUE(e) << text;
    return e ? *e : PolarFilterEntry{};
}

// Type and mode are trimmed and lower-cased, and hyphens in a mode become underscores. Fields that
// the type does not use are removed, such as radiusKn on a sog entry or mode on a circle. An entry
// is dropped when its type is unknown or a number its type needs is absent.
TEST(PolarFilterStateTest, EntriesNormaliseOrDrop) {
    struct Case {
        const char* entry;
        const char* normal;  // written back, or empty when dropped
    };
    // Angles lose their sign (-40 becomes 40), a negative zero becomes 0.0, and a circle's radius
    // is held between 0.2 and 30, so 0.05 gives 0.2 and 45 gives 30. An unknown mode such as
    // "sideways" falls back to above.
    const Case cases[] = {
        {R"({"type":" SOG ","mode":"Strict-Below","thresholdKn":8,"radiusKn":3})",
         R"({"type":"sog","mode":"strict_below","thresholdKn":8.0})"},
        {R"({"type":"vmg","thresholdKn":-0.0})", R"({"type":"vmg","mode":"above","thresholdKn":0.0})"},
        {R"({"type":"vmg","mode":"BELOW","thresholdKn":2})", R"({"type":"vmg","mode":"below","thresholdKn":2.0})"},
        {R"({"type":"atw","mode":"sideways","thresholdAbsDeg":-40})",
         R"({"type":"atw","mode":"above","thresholdAbsDeg":40.0})"},
        {R"({"type":"circle","mode":"below","centerAbsAtwDeg":-30,"centerSogKn":-0.0,"radiusKn":0.05,"thresholdKn":1})",
         R"({"type":"circle","centerAbsAtwDeg":30.0,"centerSogKn":0.0,"radiusKn":0.2})"},
        {R"({"type":"circle","centerAbsAtwDeg":30,"centerSogKn":9,"radiusKn":45})",
         R"({"type":"circle","centerAbsAtwDeg":30.0,"centerSogKn":9.0,"radiusKn":30.0})"},
        {R"({"type":"circle","centerAbsAtwDeg":30,"centerSogKn":9})", ""},
        {R"({"type":"sog"})", ""},
        {R"({"type":"atw","thresholdKn":3})", ""},
        {R"({"type":"heel","thresholdKn":3})", ""},
        {R"({"type":"  ","thresholdKn":3})", ""},
    };
    for (const Case& c : cases) {
        const auto normal = normalize_metric_threshold_filter(entry_of(c.entry));
        // A kept entry encodes to at least a pair of braces, so the empty string can only match a
        // dropped one.
        EXPECT_EQ(normal ? json::encode_text(*normal) : std::string(), c.normal) << c.entry;
    }
    EXPECT_EQ(normalize_polar_filter_mode(std::nullopt), "above");
    EXPECT_EQ(normalize_polar_filter_mode(" strict_ABOVE "), "strict_above");
}

TEST(PolarFilterStateTest, StateKeys) {
    // An empty list and a list whose entries are all dropped have different keys: "off" for the
    // first, an empty string for the second.
    EXPECT_EQ(polar_filter_state_key({}), "off");
    EXPECT_EQ(polar_filter_state_key({entry_of(R"({"type":"sog"})")}), "");
    // Parts are joined with a bar and the dropped second entry leaves no gap. A circle writes its
    // radius before angle and speed, giving 0.5:45:12.5, and 1e21 is written out in digits without
    // an exponent.
    EXPECT_EQ(polar_filter_state_key({entry_of(R"({"type":"SOG","mode":"Strict-Below","thresholdKn":8})"),
                                      entry_of(R"({"type":"sog"})"),
                                      entry_of(R"({"type":"atw","thresholdAbsDeg":-40.25})"),
                                      entry_of(R"({"type":"circle","centerAbsAtwDeg":45,"centerSogKn":12.5,"radiusKn":0.5})"),
                                      entry_of(R"({"type":"vmg","mode":"below","thresholdKn":1e21})")}),
              "sog:strict_below:8|atw:above:40.25|circle:0.5:45:12.5|vmg:below:1000000000000000000000");
}

// The numeric fields stay unset, so each test fills in just what its action needs, and a bare
// action("sog_above") is enough to reach the missing speed diagnostic.
PolarFilterAction action(const char* id, uint32_t version = 2) {
    PolarFilterAction a;
    a.contract_name = std::string(kPolarFilterActionContractName);
    a.contract_version = version;
    a.action_id = id;
    return a;
}

PolarFilterState state_of(std::vector<PolarFilterEntry> entries, uint32_t version = 2) {
    return {std::string(kPolarFilterStateContractName), version, std::move(entries)};
}

// Each step works on the state left by the one before, so the order matters: the filter count goes
// 0, 1, 3, 5 and back to 0.
TEST(PolarFilterStateTest, ReducerActions) {
    // A version 1 state is rewritten, so a sync changes it.
    PolarFilterResult r = reduce_polar_filter_state(state_of({}, 1), action("sync"));
    EXPECT_EQ(r.state.contract_version, 2u);
    EXPECT_EQ(r.state_key, "off");
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.diagnostics.empty());
    // The id is trimmed before it is matched. The state is already at version 2 and in normal
    // form, so a second sync has nothing to change.
    r = reduce_polar_filter_state(r.state, action(" sync "));
    EXPECT_FALSE(r.changed);

    // The hyphen in the id is read as an underscore. The resulting mode is strict_above, whereas
    // sog_below further down yields plain below.
    PolarFilterAction vmg = action(" vmg-above ");
    vmg.sog_kn = 20;
    vmg.atw_deg = 120;
    r = reduce_polar_filter_state(r.state, vmg);
    ASSERT_EQ(r.state.filters.size(), 1u);
    EXPECT_EQ(r.state.filters[0].type, "vmg");
    EXPECT_EQ(r.state.filters[0].mode, "strict_above");
    // The threshold is the size of the speed along the wind axis: 20 * cos(120°) is -10, stored as
    // 10. The cosine is not exact in floating point, hence the tolerance.
    EXPECT_NEAR(*r.state.filters[0].threshold_kn, 10.0, 1e-12);
    EXPECT_TRUE(r.changed);

    // An action at version 1 is still accepted; version 3 is refused in the next test.
    PolarFilterAction sog = action("sog_below", 1);
    sog.sog_kn = -0.0;
    r = reduce_polar_filter_state(r.state, sog);
    // Repeating the same action appends a second equal entry, since the reducer does not merge
    // duplicates: 1 + 2 = 3 filters.
    r = reduce_polar_filter_state(r.state, sog);
    ASSERT_EQ(r.state.filters.size(), 3u);
    EXPECT_EQ(r.state.filters[2].mode, "below");
    // An equality check would pass for -0.0 as well, so the sign bit is tested directly.
    EXPECT_FALSE(std::signbit(*r.state.filters[2].threshold_kn));

    PolarFilterAction atw = action("atw_above");
    atw.atw_deg = -35;
    PolarFilterAction circle = action("circle");
    circle.atw_deg = -50;
    circle.sog_kn = 14;
    circle.radius_kn = 0.01;
    r = reduce_polar_filter_state(reduce_polar_filter_state(r.state, atw).state, circle);
    ASSERT_EQ(r.state.filters.size(), 5u);
    EXPECT_EQ(r.state.filters[3].threshold_abs_deg, 35.0);
    // The circle was added last, so its part follows the last bar. Its radius of 0.01 was raised
    // to 0.2 and its angle of -50 became 50.
    EXPECT_EQ(r.state_key.substr(r.state_key.rfind('|') + 1), "circle:0.2:50:14");

    r = reduce_polar_filter_state(r.state, action("clear"));
    EXPECT_TRUE(r.state.filters.empty());
    EXPECT_EQ(r.state_key, "off");
    EXPECT_TRUE(r.changed);
}

TEST(PolarFilterStateTest, ReducerProblemsKeepTheState) {
    // One entry needs normalising and the other is dropped, so the state that comes back differs
    // from the input even when the action is refused. That is why changed is true in each case
    // below.
    const PolarFilterState start =
        state_of({entry_of(R"({"type":"Sog","thresholdKn":5})"), entry_of(R"({"type":"bad"})")});
    PolarFilterAction vmg = action("vmg_below");
    vmg.sog_kn = -1;
    vmg.atw_deg = 0;
    // Speed and angle are given but the radius is left unset, which alone is enough for the
    // refusal.
    PolarFilterAction circle = action("circle");
    circle.sog_kn = 3;
    circle.atw_deg = 3;
    PolarFilterAction atw = action("atw_below");
    atw.atw_deg = std::numeric_limits<double>::infinity();
    PolarFilterAction stale = action("clear", 3);
    PolarFilterState old_state = start;
    old_state.contract_name = "Other";
    struct Case {
        PolarFilterState state;
        PolarFilterAction action;
        const char* code;
        const char* message;
    };
    // Action ids are trimmed but not lower-cased, so VMG_ABOVE is unsupported although types and
    // modes ignore case. An id of one space is trimmed to nothing, leaving the message to end
    // after its own blank.
    const Case cases[] = {
        {start, action("sog_above"), "polar_filter_action_sog", "Polar SOG filter action requires a finite sogKn"},
        {start, vmg, "polar_filter_action_vmg", "Polar VMG filter action requires finite atwDeg and non-negative sogKn"},
        {start, atw, "polar_filter_action_atw", "Polar ATW filter action requires a finite atwDeg"},
        {start, circle, "polar_filter_action_circle", "Polar Circle action requires finite atwDeg, sogKn, and radiusKn"},
        {start, action("VMG_ABOVE"), "polar_filter_action", "Unsupported Polar filter action VMG_ABOVE"},
        {start, action(" "), "polar_filter_action", "Unsupported Polar filter action "},
        {start, stale, "polar_filter_action_contract",
         "Expected TillerwisePolarFilterAction/v2, got TillerwisePolarFilterAction/v3"},
        {old_state, action("clear"), "polar_filter_state_contract", "Expected TillerwisePolarFilterState/v2, got Other/v2"},
    };
    for (const Case& c : cases) {
        const PolarFilterResult r = reduce_polar_filter_state(c.state, c.action);
        ASSERT_EQ(r.diagnostics.size(), 1u) << c.code;
        EXPECT_EQ(r.diagnostics[0].code, c.code);
        EXPECT_EQ(r.diagnostics[0].message, c.message);
        // The normalised input: the unknown entry dropped, the sog entry in normal form.
        ASSERT_EQ(r.state.filters.size(), 1u) << c.code;
        EXPECT_EQ(r.state.filters[0].type, "sog");
        EXPECT_EQ(r.state_key, "sog:above:5");
        EXPECT_TRUE(r.changed);
        EXPECT_FALSE(r.inspection);
    }
}

TEST(PolarFilterStateTest, InspectionEchoesTheState) {
    // Version 1 and the upper-case type would both be rewritten by normalising, so this state
    // shows whether an inspection leaves its input alone.
    const PolarFilterState start = state_of({entry_of(R"({"type":"SOG","thresholdKn":5})")}, 1);
    PolarFilterAction inspect = action(" inspect ");
    inspect.speed_unit = "km/h";
    // With a speed unit set, sog_kn holds a speed in that unit: 37.04 km/h / 1.852 = 20 kn. The
    // result's speed and vmg stay in the given unit, and at an angle of 0 the two are equal.
    inspect.sog_kn = 37.04;
    inspect.atw_deg = 0;
    PolarFilterResult r = reduce_polar_filter_state(start, inspect);
    ASSERT_TRUE(r.diagnostics.empty());
    ASSERT_TRUE(r.inspection);
    EXPECT_NEAR(r.inspection->speed_kn, 20.0, 1e-9);
    EXPECT_EQ(r.inspection->speed, 37.04);
    EXPECT_EQ(r.inspection->vmg, 37.04);
    EXPECT_EQ(r.inspection->angle_deg, 0.0);
    EXPECT_EQ(r.state.contract_version, 1u);
    EXPECT_EQ(r.state.filters, start.filters);  // as given, not normalised
    // The key is built from the normalised entries, hence the lower-case sog and the default mode,
    // although the state itself is echoed unchanged.
    EXPECT_EQ(r.state_key, "sog:above:5");
    EXPECT_FALSE(r.changed);
    const std::string written = json::encode_text(r);
    // The closing quote in the search text keeps it from stopping at a longer key that merely
    // starts with state.
    EXPECT_EQ(written.substr(0, written.find(",\"state\"")),
              R"({"contractName":"TillerwisePolarFilterResult","contractVersion":2)");
    EXPECT_NE(written.find(R"("diagnostics":[],"inspection":{"speedKn":)"), std::string::npos) << written;

    inspect.speed_unit = "mph";
    r = reduce_polar_filter_state(start, inspect);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].code, "polar_inspection_speed_unit");
    // Without a unit the unit check passes, so the negative speed is what gets reported.
    inspect.speed_unit.reset();
    inspect.sog_kn = -1;
    r = reduce_polar_filter_state(start, inspect);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].message, "Polar inspection requires finite angle and non-negative speed");
    // A refused inspection leaves the key out of the JSON altogether instead of writing null.
    EXPECT_EQ(json::encode_text(r).find("\"inspection\""), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::core::session
