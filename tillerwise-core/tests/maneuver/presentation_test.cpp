// The maneuver presentation contract: the embedded document loads, every load check refuses
// a copy tampered for it, and the type and column lookups answer any id or key.

#include "maneuver/presentation.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::core::maneuver {
namespace {

// The embedded text with the first occurrence of `from` replaced.
std::string tampered(std::string_view from, std::string_view to) {
    std::string text(maneuvers_presentation_contract_document());
    const auto at = text.find(from);
    // EXPECT, not ASSERT, because a fatal assertion needs a void function. A text that is not
    // found therefore fails the test but still returns the untouched document.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ManeuverPresentation, EmbeddedDocumentLoads) {
    const ManeuversPresentationContract& c = maneuvers_presentation_contract();
    // The accessor hands out one shared object, not a fresh load on each call.
    EXPECT_EQ(&c, &maneuvers_presentation_contract());
    EXPECT_EQ(c.contractVersion, 2u);
    // Fatal, because the next lines index into types.
    ASSERT_EQ(c.types.size(), 8u);
    EXPECT_EQ(c.types[2].type, "h2h1");
    EXPECT_EQ(c.types[2].crossLabel, "");
    EXPECT_EQ(c.columns.size(), 23u);
    EXPECT_EQ(c.hiddenEventValueKeys.size(), 11u);
    EXPECT_EQ(c.toolbarActions.size(), 3u);
    EXPECT_EQ(c.rowActions.size(), 8u);
    EXPECT_EQ(c.headerActions.size(), 7u);
    EXPECT_EQ(c.headerActions[5].family, "sailgp_transition");
    EXPECT_EQ(c.defaults.fontSizePx, 12u);
    EXPECT_EQ(c.copy.loading, "Preparing maneuvers\u2026");
    const ManeuverColumnPresentation& time = c.columns[0];
    // An empty optional keeps "no digits given" apart from a digit count of 0.
    EXPECT_FALSE(time.digits.has_value());
    EXPECT_EQ(time.units, "");
    EXPECT_FALSE(time.visibleWhenPresent);
    EXPECT_TRUE(c.columns[8].visibleWhenPresent);
    EXPECT_EQ(c.columns[9].digits, 2u);
    EXPECT_EQ(c.hostProfiles.size(), 2u);
    EXPECT_EQ(c.dynamicTypeDefaults.prefix, "moment:");
}

// Each copy is changed so that a particular check is the first to refuse it. Renaming gybe to tack
// keeps eight types but leaves seven distinct ids, which trips the uniqueness check; renaming h1f
// to h1x keeps the ids distinct, so the load gets as far as the required types. The font size
// 4294967296 is 2^32, one more than a 32-bit unsigned integer holds.
TEST(ManeuverPresentation, EveryLoadCheckRefusesItsTamperedCopy) {
    struct Case {
        std::string text;
        std::string message_start;
    } cases[] = {
        {tampered("\"contractVersion\": 2", "\"contractVersion\": 3"), "assertion failed: contractVersion must be 2"},
        {tampered("\"TillerwiseManeuversWindowPayload\"", "\"Other\""),
         "assertion failed: sourcePayloadContractName must be \"TillerwiseManeuversWindowPayload\", found \"Other\""},
        {tampered("\"sourceSelectionStateContractVersion\": 1", "\"sourceSelectionStateContractVersion\": 4"),
         "assertion failed: sourceSelectionStateContractVersion must be 1, found 4"},
        {tampered("\"type\": \"gybe\"", "\"type\": \"tack\""),
         "assertion failed: maneuver type ids must be unique: 7 distinct ids for 8 types"},
        {tampered("\"type\": \"h1f\"", "\"type\": \"h1x\""), "assertion failed: the maneuver types must include \"h1f\""},
        {tampered("\"activeType\": \"tack\"", "\"activeType\": \"spin\""),
         "assertion failed: the maneuver types must include \"spin\""},
        {tampered("\"key\": \"count\"", "\"key\": \"time\""),
         "assertion failed: maneuver column keys must be unique: 22 distinct keys for 23 columns"},
        {tampered("\"key\": \"lossm\"", "\"key\": \"loss\""), "maneuver column lossm must be declared"},
        {tampered("\"mobile\":", "\"tablet\":"), "the mobile maneuver profile must exist"},
        {tampered("\"hiddenTypeFamilies\": [\n        \"sailgp_transition\"",
                  "\"hiddenTypeFamilies\": [\n        \"sailgp_transition\", \"rounding\""),
         "assertion failed: the mobile profile's hiddenTypeFamilies must be [\"sailgp_transition\"], found "
         "[\"sailgp_transition\", \"rounding\"]"},
        {tampered("\"share_private_sailgp\"\n", "\"share\"\n"),
         "assertion failed: the mobile profile's hiddenActionIds must contain \"share_private_sailgp\""},
        // Reading rules: duplicate keys, trailing data, integer range, missing field, wrong type.
        {tampered("\"contractVersion\": 2,", "\"contractVersion\": 2, \"contractVersion\": 2,"),
         "the checked-in Maneuvers presentation contract must decode: duplicate field `contractVersion`"},
        {tampered("\"effect\": \"Select detected tacks", "\"effect\": \"x\", \"effect\": \"Select detected tacks"),
         "the checked-in Maneuvers presentation contract must decode: duplicate field `effect`"},
        {std::string(maneuvers_presentation_contract_document()) + "{}",
         "the checked-in Maneuvers presentation contract must decode: "},
        {tampered("\"fontSizePx\": 12", "\"fontSizePx\": 4294967296"),
         "the checked-in Maneuvers presentation contract must decode: "},
        {tampered("\"shortLabel\": \"Tack\",", ""), "the checked-in Maneuvers presentation contract must decode: missing field `shortLabel`"},
        {tampered("\"supportsTypicalTrack\": true", "\"supportsTypicalTrack\": 1"),
         "the checked-in Maneuvers presentation contract must decode: invalid type"},
    };
    for (const Case& c : cases) {
        auto loaded = load_maneuvers_presentation_contract(c.text);
        // Fatal, because error() may only be read when the load has failed.
        ASSERT_FALSE(loaded) << c.message_start;
        // Only the start is compared, so a case can leave the decoder's closing detail open, as
        // the trailing data case does after "must decode: ". On a mismatch the full error is
        // printed.
        EXPECT_EQ(loaded.error().substr(0, c.message_start.size()), c.message_start) << loaded.error();
    }
    // What the load does not check: other profiles, hidden type ids, dynamic column orders.
    for (const std::string& text :
         {tampered("\"webDesktop\": {", "\"webDesktop\": {\"other\": 1, "),
          tampered("\"hiddenTypeIds\": [],\n      \"hiddenActionIds\": [\n        \"share", "\"hiddenTypeIds\": [\"x\"],\n      \"hiddenActionIds\": [\n        \"share"),
          tampered("\"listColumnOrder\": [\n      \"time\",\n      \"boat\",\n      \"transition\"",
                   "\"listColumnOrder\": [\n      \"time\",\n      \"boat\",\n      \"nothing\""),
          tampered("\"crossLabel\": \"\",", "")}) {
        // Code that reads these lists must expect ids that match nothing, since a hidden type "x"
        // and a column "nothing" both load. A dropped crossLabel is accepted too, unlike the
        // dropped shortLabel above.
        auto loaded = load_maneuvers_presentation_contract(text);
        EXPECT_TRUE(loaded) << loaded.error();
    }
}

TEST(ManeuverPresentation, TypeLookups) {
    // Type ids are trimmed and lower-cased before the lookup, so " GYBE " finds gybe.
    EXPECT_EQ(maneuver_type_presentation(" GYBE ").type, "gybe");
    EXPECT_EQ(maneuver_type_presentation("Gybe").crossLabel, "DDW");
    // An id that starts with the dynamic prefix is not declared among the types. It keeps its own
    // lower-cased id, while label, family and window are shared by such ids.
    const ManeuverTypePresentation moment = maneuver_type_presentation("Moment:Peak_1");
    EXPECT_EQ(moment.type, "moment:peak_1");
    EXPECT_EQ(moment.label, "Special Moment");
    EXPECT_EQ(moment.family, "special_moment");
    EXPECT_EQ(moment.defaultWindowSec, (ManeuverDefaultWindowSec{-5, 15, -5, 15}));
    // The bare prefix with nothing after it still counts as a dynamic id and does not fall back to
    // tack.
    EXPECT_EQ(maneuver_type_presentation("moment:").type, "moment:");
    // Unknown ids get the tack presentation, not an error. "tack2" shows that the fallback result
    // carries the id tack and not the id that was asked for, so a caller cannot tell from it that
    // the lookup missed.
    for (const char* unknown : {"spinnaker", "tack2", ""}) {
        const ManeuverTypePresentation p = maneuver_type_presentation(unknown);
        EXPECT_EQ(p.type, "tack") << unknown;
        EXPECT_EQ(p.listColumnOrder.size(), 13u);
    }
    const json::Value h2h1 = maneuver_type_presentation_json(maneuver_type_presentation("h2h1"));
    // The comparison is on exact text, so it pins the alphabetical key order, whole doubles
    // written as 5.0, and an empty crossLabel written as "" and not left out.
    EXPECT_EQ(json::to_text(h2h1),
              R"({"crossLabel":"","defaultGraphValues":["sog","vmg","heel","pitch"],"defaultWindowSec":{"end":5.0,)"
              R"("focusEnd":5.0,"focusStart":-5.0,"start":-5.0},"family":"sailgp_transition","label":"H2->H1",)"
              R"("listColumnOrder":["time","boat","sog","tws_sgp_km_h_1","twa_sgp_deg"],"shortLabel":"H2->H1",)"
              R"("supportsSameSideMirror":false,"supportsTypicalTrack":true,"type":"h2h1"})");
    // Decoding the written value must give back an equal presentation, so a field lost on either
    // side shows up here.
    auto back = deserialize_maneuver_type_presentation_value(h2h1);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, maneuver_type_presentation("h2h1"));
    auto null_cross = json::parse(R"({"type":"t","family":"f","label":"l","shortLabel":"s","crossLabel":null,)"
                                  R"("defaultGraphValues":[],"defaultWindowSec":[0,1,0,1],"listColumnOrder":[],)"
                                  R"("supportsTypicalTrack":true,"supportsSameSideMirror":false})");
    // The text must parse first, so that the refusal below comes from decoding the presentation
    // and not from bad JSON.
    ASSERT_TRUE(null_cross);
    EXPECT_FALSE(deserialize_maneuver_type_presentation_value(*null_cross));
}

TEST(ManeuverPresentation, ColumnLookupsAndGeneratedLabels) {
    const ManeuverColumnPresentation entry = maneuver_column_presentation("entrySpeed");
    EXPECT_EQ(entry.label, "Entry Spd");
    EXPECT_EQ(entry.kind, "speed");
    EXPECT_EQ(entry.metricKey, "sog");
    // Column keys are trimmed like type ids, but their case counts: "entryspeed" below misses the
    // declared column and gets a generated label and the kind "number".
    EXPECT_EQ(maneuver_column_presentation(" entrySpeed").label, "Entry Spd");
    const ManeuverColumnPresentation lower = maneuver_column_presentation("entryspeed");
    EXPECT_EQ(lower.label, "Entryspeed");
    EXPECT_EQ(lower.kind, "number");
    const ManeuverColumnPresentation heel = maneuver_column_presentation("heel-avg_deg");
    // The whole struct is compared, which pins the defaults of an undeclared key: the key doubles
    // as metricKey, units are empty and two digits are shown. Both '-' and '_' split the label
    // into words.
    EXPECT_EQ(heel, (ManeuverColumnPresentation{"heel-avg_deg", "Heel Avg Deg", "number", "heel-avg_deg", "", 2u,
                                                "right", true, false}));
    struct Case {
        const char* key;
        const char* label;
    } cases[] = {{"heel_deg", "Heel Deg"}, {"tws_sgp_km_h_1", "TWS"}, {"a__b", "A B"},  {"_x", " X"},
                 {"", ""},                 {"x_", "X "},           {"ßpeed_ǆx", "SSpeed Ǆx"}};
    // A run of separators becomes one space, so "a__b" gives "A B", while a separator at either
    // end leaves a space there. Upper-casing may lengthen a word: ß becomes SS.
    for (const Case& c : cases) EXPECT_EQ(maneuver_column_presentation(c.key).label, c.label) << c.key;
    // The generator alone spells out every part of the key. The lookup above gives "TWS" for the
    // same key, so that label does not come from here.
    EXPECT_EQ(generated_column_label("tws_sgp_km_h_1"), "Tws Sgp Km H 1");
}

}  // namespace
}  // namespace tillerwise::core::maneuver
