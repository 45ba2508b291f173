/*
 * Feeds JSON texts through normalize_feature_value and compares what comes out, as text, with the
 * expected JSON. The helpers parse the input, find the family's row by id, run the normalization
 * and read one member back by a dotted path. Expected values are therefore written as JSON: a
 * string keeps its quotes, and 10.0 is a different text from 10. A missing member reads as the
 * bare word absent, which no JSON text can equal. The tests share no state, so a table row can be
 * added or moved without touching its neighbours.
 */
#include "feature_settings/feature_values.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::feature_settings {
namespace {

namespace json = core::json;

// A text that does not parse marks the test as failed but still yields a default value, so the
// remaining rows run. The ASSERT macros could not be used here because they need a function
// returning void.
json::Value feature_values_parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

const FeatureFamilyRow& row(std::string_view id) {
    const FeatureFamilyRow* r = find_feature_family(id);
    EXPECT_NE(r, nullptr) << id;
    return *r;
}

// Version 0 is a marker for the row's own settings contract version. Tests pass a real number when
// they need the value read as a given version, so a stored version of 0 cannot be tried through
// this helper.
json::Value normalized(std::string_view id, std::string_view value, uint32_t version = 0) {
    const FeatureFamilyRow& r = row(id);
    return normalize_feature_value(r, version == 0 ? r.settings_contract_version : version, feature_values_parse(value));
}

// Walks one name at a time: for "view.zoom" it finds view, then zoom inside it. The walk ends at
// the first missing name, and an empty path gives the whole value. A key that itself contains a
// dot cannot be reached.
std::string member(const json::Value& v, std::string_view path) {
    const json::Value* at = &v;
    while (!path.empty() && at != nullptr) {
        const auto dot = path.find('.');
        // Without a dot, substr gets npos as its length and takes the whole rest, so the last name
        // needs no branch of its own.
        at = at->find(path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    // "null" and "absent" are different answers: the first means the member exists and holds null,
    // the second that it was not written.
    return at == nullptr ? "absent" : json::to_text(*at);
}

TEST(FeatureValuesTest, EveryDefaultIsAnObjectThatNormalisesToItself) {
    // Stops the test when a family is added or removed, and keeps the loop below from passing on
    // an empty table.
    ASSERT_EQ(feature_family_table().size(), 30u);
    for (const FeatureFamilyRow& r : feature_family_table()) {
        const json::Value d = default_feature_value(r);
        ASSERT_TRUE(d.is_object()) << r.feature_id;
        // The second pass is compared with the first, not with the default. A default may thus
        // still change once, but a normalized value must stay as it is when normalized again.
        const json::Value once = normalize_feature_value(r, r.settings_contract_version, d);
        EXPECT_EQ(normalize_feature_value(r, r.settings_contract_version, once), once) << r.feature_id;
        // These four are exempt from the contract member checks. For time_player, for instance,
        // the default carries both contract members while its normalized value carries neither.
        const bool delegated = r.feature_id == "boat_identity" || r.feature_id == "help" ||
                               r.feature_id == "time_player" || r.feature_id == "csv_import_profiles";
        if (!delegated) {
            // The name is read from the default and the version from the normalized value, so the
            // two lines cover both sources. The added quotes match the JSON form that member
            // returns.
            EXPECT_EQ(member(d, "contractName"), "\"" + std::string(r.settings_contract_name) + "\"") << r.feature_id;
            EXPECT_EQ(member(once, "contractVersion"), std::to_string(r.settings_contract_version)) << r.feature_id;
        }
    }
}

TEST(FeatureValuesTest, DefaultsCarryTheFeatureAdjustments) {
    const json::Value table = default_feature_value(row("table"));
    // The key is present with null, unlike the members further down that the default leaves out
    // entirely.
    EXPECT_EQ(member(table, "sortMetricKey"), "null");
    EXPECT_EQ(member(table, "sortDescending"), "true");
    EXPECT_EQ(member(table, "modeBucketSize"), "null");
    EXPECT_EQ(member(default_feature_value(row("race_setup")), "sharedDayLegs"), "true");
    EXPECT_EQ(member(default_feature_value(row("track")), "zoom"), "absent");
    EXPECT_EQ(member(default_feature_value(row("race")), "metricKeys"), "absent");
    EXPECT_EQ(member(default_feature_value(row("boxplot")), "sortValueKey"), "absent");
    EXPECT_EQ(member(default_feature_value(row("segments")), "valueKey"), "absent");
    const json::Value start = default_feature_value(row("start"));
    // For start the zoom lives inside view, and the top level must not carry a second one.
    EXPECT_EQ(member(start, "view.zoom"), "1.0");
    EXPECT_EQ(member(start, "valueMetricKey"), "absent");
    EXPECT_EQ(member(start, "zoom"), "absent");
    EXPECT_EQ(member(default_feature_value(row("filters")), "commonPolar.mode"), "\"top_percentage\"");
    EXPECT_EQ(member(default_feature_value(row("compass")), "minimumSpeedKn"), "4.0");
    // Comparing the whole text also catches an extra member, which a look at single members would
    // miss.
    EXPECT_EQ(json::to_text(default_feature_value(row("lines"))),
              R"({"contractName":"TillerwiseLinesFeatureSettings","contractVersion":1})");
    EXPECT_EQ(json::to_text(default_feature_value(row("time_player"))),
              R"({"clip":{"format":"mp4","gif":{},"mp4":{}},"contractName":"TillerwiseTimePlayerFeatureSettings",)"
              R"("contractVersion":1,"speed":10.0})");
}

TEST(FeatureValuesTest, FeatureRulesOfTheGenericPath) {
    struct Case {
        std::string_view feature, value;
        uint32_t version;
        std::string_view path, expected;
    };
    // A row checks one member, so an input is repeated where two matter. With track, showBoats
    // false becomes showBoatShapes false at version 4 and the old key goes; at version 5 it stays
    // as an ordinary key and showBoatShapes remains true. Out of range does not mean one thing:
    // bandwidthMultiplier 9 is cut to 5.0, but 0 gives 1.0. Equal crop limits 50 and 50 fall back
    // to 1 and 99, whereas box limits 90 and 10 are swapped. For boat, showHeel false survives
    // only while another of the three stays on.
    const Case cases[] = {
        {"race_setup", R"({"offsetLegMode":"OFFSET"})", 0, "offsetLegMode", R"("auto")"},
        {"race_setup", R"({"offsetLegMode":"on"})", 0, "offsetLegMode", R"("offset")"},
        {"race_setup", R"({"calculateOffsetLegs":true})", 0, "offsetLegMode", R"("auto")"},
        {"race_setup", R"({"calculateOffsetLegs":true})", 0, "calculateOffsetLegs", "absent"},
        {"track", R"({"showBoats":false})", 4, "showBoatShapes", "false"},
        {"track", R"({"showBoats":false})", 4, "showBoats", "absent"},
        {"track", R"({"showBoats":false})", 5, "showBoats", "false"},
        {"track", R"({"showBoats":false})", 5, "showBoatShapes", "true"},
        {"track", R"({"podiumStyle":"strong_halo"})", 4, "podiumHaloStyle", R"("strong")"},
        {"track", R"({"podiumStyle":"strong_halo"})", 4, "podiumStyle", R"("strong_halo")"},
        {"track", R"({"podiumStyle":"rank_badges"})", 4, "podiumHaloStyle", R"("none")"},
        {"distribution", R"({"resolutionMode":"Manual"})", 0, "resolutionMode", R"("manual")"},
        {"distribution", R"({"gridPoints":150})", 0, "resolutionMode", R"("manual")"},
        {"distribution", R"({"gridPoints":200})", 0, "resolutionMode", R"("auto")"},
        {"distribution", R"({"gridPoints":250})", 1, "manualGridPoints", "250.0"},
        {"distribution", R"({"manualGridPoints":203})", 0, "manualGridPoints", "210.0"},
        {"distribution", R"({"bandwidthMultiplier":0})", 0, "bandwidthMultiplier", "1.0"},
        {"distribution", R"({"bandwidthMultiplier":9})", 0, "bandwidthMultiplier", "5.0"},
        {"distribution", R"({"cropLowPct":50,"cropHighPct":50})", 0, "cropLowPct", "1.0"},
        {"distribution", R"({"cropLowPct":50,"cropHighPct":50})", 0, "cropHighPct", "99.0"},
        {"boxplot", R"({"boxLowPct":90,"boxHighPct":10})", 0, "boxLowPct", "10.0"},
        {"boxplot", R"({"boxLowPct":90,"boxHighPct":10})", 0, "boxHighPct", "90.0"},
        {"boxplot", R"({"medianPct":40})", 0, "medianPct", "50"},
        {"boxplot", R"({"sortEnabled":false})", 0, "sortEnabled", "true"},
        {"boxplot", R"({"gridColumns":0})", 0, "gridColumns", "2.0"},
        {"boxplot", R"({"gridColumns":7.6})", 0, "gridColumns", "6.0"},
        {"segments", R"({"fontSizePx":13.6})", 0, "fontSizePx", "14.0"},
        {"start", R"({"fontSizePx":13.6})", 0, "fontSizePx", "13.6"},
        {"start", R"({"fontSizePx":30})", 0, "fontSizePx", "24.0"},
        {"maneuvers", R"({"activeType":"moment:abc"})", 0, "activeType", R"("moment:abc")"},
        {"maneuvers", R"({"activeType":"rounding"})", 0, "activeType", R"("tack")"},
        {"maneuvers", R"({"activeType":"roundup"})", 0, "activeType", R"("roundup")"},
        {"boat", R"({"showHeel":false,"showPitch":false,"showVmg":false})", 0, "showHeel", "true"},
        {"boat", R"({"showHeel":false,"showPitch":true,"showVmg":false})", 0, "showHeel", "false"},
        {"boat", R"({"heelMinimumDeg":3})", 0, "heelMinimumDeg", "absent"},
        {"display", R"({"trackDeveloperLayerEnabled":true})", 0, "trackDeveloperLayerEnabled", "absent"},
        {"filters", R"({"autoSwdOnLegEnter":true})", 0, "autoSwdOnLegEnter", "absent"},
        {"filters", R"({"commonPolar":{"mode":"cluster_radius","grouping":"global"}})", 0, "commonPolarDefaults",
         R"({"grouping":"global","mode":"cluster_radius"})"},
        {"filters", R"({"polar":{"filters":[{"type":"sog","mode":"above","thresholdKn":12},7,{"type":3},[]]}})", 0,
         "polar.filters", R"([{"mode":"above","thresholdKn":12.0,"type":"sog"}])"},  // incomplete entries drop
        {"lines", R"({"anything":[1,2]})", 0, "anything", "[1,2]"},
        {"lines", "[1]", 0, "contractName", R"("TillerwiseLinesFeatureSettings")"},
        {"table", R"({"unknownKey":"kept","fontSizePx":99})", 0, "unknownKey", R"("kept")"},
        {"table", R"({"unknownKey":"kept","fontSizePx":99})", 0, "fontSizePx", "48.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(member(normalized(c.feature, c.value, c.version), c.path), c.expected)
            << c.feature << " " << c.value << " v" << c.version;
    }
}

TEST(FeatureValuesTest, SpecialMomentsKeepTheFirstFiftyObjects) {
    // The two leading entries are not objects. They must be dropped before the list is cut to 50:
    // cutting first would leave 48 objects, m0 to m47, instead of m0 to m49.
    std::string moments = R"({"specialMoments":[1,"x",)";
    for (int i = 0; i < 60; ++i) moments += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
    moments += "]}";
    const json::Value out = normalized("maneuver_detection", moments);
    const json::Array& kept = out.find("specialMoments")->as_array();
    // Has to stop the test on a wrong size, since front and back below need a non-empty list.
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(json::to_text(kept.front()), R"({"id":"m0"})");
    EXPECT_EQ(json::to_text(kept.back()), R"({"id":"m49"})");
}

TEST(FeatureValuesTest, TimePlayerAcceptsOnlyItsListsAndBounds) {
    struct Case {
        std::string_view value, expected;
    };
    // Here the expected text is the whole value, so dropped members such as x and contractName are
    // checked too. Speeds 0.25 and 200 are kept, while 3 and the string "2" fall back to 10.0. The
    // format is case sensitive: "GIF" gives mp4. Within mp4, fps 29.6 is rounded to 30.0 and an
    // edge of 1919.5 to 1920, but the gif values 20 and 100 are dropped rather than moved to a
    // neighbour.
    const Case cases[] = {
        {"null", R"({"clip":{"format":"mp4","gif":{},"mp4":{}},"speed":10.0})"},
        {R"({"speed":3})", R"({"clip":{"format":"mp4","gif":{},"mp4":{}},"speed":10.0})"},
        {R"({"speed":"2"})", R"({"clip":{"format":"mp4","gif":{},"mp4":{}},"speed":10.0})"},
        {R"({"speed":0.25,"clip":{"format":"GIF"}})", R"({"clip":{"format":"mp4","gif":{},"mp4":{}},"speed":0.25})"},
        {R"({"clip":{"format":"gif","mp4":{"fps":29.6,"longestEdge":1919.5,"durationSec":60,"x":1},)"
         R"("gif":{"fps":20,"longestEdge":100,"recordingDurationSec":0.25}}})",
         R"({"clip":{"format":"gif","gif":{"recordingDurationSec":0.25},)"
         R"("mp4":{"durationSec":60.0,"fps":30.0,"longestEdge":1920}},"speed":10.0})"},
        {R"({"contractName":"X","speed":200})", R"({"clip":{"format":"mp4","gif":{},"mp4":{}},"speed":200.0})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_text(normalized("time_player", c.value)), c.expected) << c.value;
}

}  // namespace
}  // namespace tillerwise::host::feature_settings
