/*
 * Pins what a track window may be configured with: the values decoded from the presentation
 * contract, the defaults and JSON form of the settings record, and the helpers that clean single
 * texts. The core rule is that normalized() returns a corrected record and leaves its own object
 * alone. The table therefore changes a default record, checks the returned one, and compares the
 * input's JSON before and after. Words that the contract lists as aliases, such as strong_halo for
 * strong, appear again in the table as input.
 */
#include "json/record.hpp"
#include "track/presentation/presentation_contract.hpp"
#include "windows/track_window/feature_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tillerwise::core::track::window {
namespace {

TEST(TrackPresentationContract, EmbeddedDocumentDecodes) {
    const auto& c = presentation::track_presentation_contract();
    EXPECT_EQ(c.contractName, "TillerwiseTrackPresentationContract");
    EXPECT_EQ(c.contractVersion, 7u);
    // The vectors compare element by element, so the order of the modes is pinned as well as their
    // names.
    EXPECT_EQ(c.options.boatRotationModes, (std::vector<std::string>{"cog", "heading", "both"}));
    EXPECT_EQ(c.options.percentileIdentityModes, (std::vector<std::string>{"outline", "dots", "off"}));
    EXPECT_EQ(c.options.teamNameFullMaxChars.minimum, 3);
    EXPECT_EQ(c.options.zoom.maximum, 64);
    EXPECT_EQ(c.rendering.fitScale, 0.94);
    EXPECT_EQ(c.rendering.landSeaMap.styleRevision, "land-sea-v4");
    EXPECT_EQ(c.rendering.landSeaMap.tileSizePx, 256u);
    EXPECT_EQ(c.rendering.sparseSpacingPx, 120);
    EXPECT_EQ(c.valueAliases.at("podiumHaloStyle").at("strong_halo"), "strong");
    // Equal addresses show that a second call hands out the same object, so a reference kept by a
    // caller stays the shared contract.
    EXPECT_EQ(&c, &presentation::track_presentation_contract());
}

TEST(TrackFeatureSettings, DefaultsFromTheContract) {
    const TrackWindowFeatureSettings d;
    EXPECT_TRUE(d.showBoatShapes);
    EXPECT_EQ(d.boatRotationMode, "cog");
    EXPECT_EQ(d.teamNameMode, "abbreviation");
    EXPECT_EQ(d.teamNameAbbreviationMinChars, 3u);
    EXPECT_EQ(d.teamNameFullMaxChars, 6u);
    EXPECT_FALSE(d.showValuesAlongTrack);
    EXPECT_EQ(d.valuesAlongTrackMetricKey, "");
    EXPECT_EQ(d.valuesAlongTrackDensity, "balanced");
    EXPECT_EQ(d.valuesAlongTrackDensityPercent, 100);
    EXPECT_FALSE(d.showSegmentWinners);
    EXPECT_EQ(d.segmentWinnersSegmentCount, 10u);
    EXPECT_EQ(d.podiumHaloStyle, "subtle");
    EXPECT_EQ(d.lineThickness, 2);
    EXPECT_EQ(d.percentileSmoothing, 40u);
    EXPECT_EQ(d.percentileIdentityMode, "dots");
    EXPECT_EQ(d.mapProvider, "openstreetmap");
    EXPECT_EQ(d.mapStyle, "land_sea");
    // The defaults must be a fixed point of normalized(); a default outside its own limits would
    // make untouched settings change.
    EXPECT_EQ(d.normalized(), d);

    // An empty settings object decodes to the same record; the writer puts every key in order.
    auto decoded = json::decode_text<TrackWindowFeatureSettings>("{}");
    // ASSERT rather than EXPECT, because the next check dereferences the result and must not run
    // after a failed decode.
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, d);
    const std::string text = json::encode_text(d);
    // Only the first three and the last two keys are pinned. A new key in the middle passes, one
    // at either end does not.
    EXPECT_TRUE(text.starts_with(R"({"showBoatShapes":true,"boatRotationMode":"cog","teamNameMode":"abbreviation",)")) << text;
    EXPECT_TRUE(text.ends_with(R"("mapProvider":"openstreetmap","mapStyle":"land_sea"})")) << text;
    // The key showBoats is read into showBoatShapes, and 3.5 shows that the line thickness keeps
    // fractions although its default is a whole number.
    auto alias = json::decode_text<TrackWindowFeatureSettings>(R"({"showBoats":false,"lineThickness":3.5})");
    ASSERT_TRUE(alias.ok());
    EXPECT_FALSE(alias->showBoatShapes);
    EXPECT_EQ(alias->lineThickness, 3.5);

    const TrackWindowViewState view;
    EXPECT_EQ(view.mode, "auto");
    EXPECT_EQ(view.zoom, 1);
    // One check covers both members: it fails as soon as either the centre or the scale is set.
    EXPECT_FALSE(view.centerXM || view.pixelsPerMeter);
}

// Numbers outside their range move to the nearest limit: a thickness of 0.1 becomes 0.8 and 12
// becomes 8. NaN has no nearest limit, so the density percent returns to its default of 100.
// Unknown words such as "rainbow" also fall back to the default. In the first case the minimum 9
// comes down to the maximum 5, not the other way round, and a maximum of 0 is first raised to 1.
TEST(TrackFeatureSettings, NormalizedTable) {
    struct Case {
        const char* name;
        // Edits a default record, so a case names only the fields it is about and the others keep
        // their defaults.
        std::function<void(TrackWindowFeatureSettings&)> set;
        // Receives the normalized copy. Choices come back trimmed and in lower case, while free
        // texts such as map style and provider are only trimmed: " Tiles " gives "Tiles".
        std::function<void(const TrackWindowFeatureSettings&)> check;
    } cases[] = {
        {"abbreviation min above max", [](auto& s) { s.teamNameAbbreviationMinChars = 9; s.teamNameAbbreviationMaxChars = 5; },
         [](const auto& s) { EXPECT_EQ(s.teamNameAbbreviationMinChars, 5u); EXPECT_EQ(s.teamNameAbbreviationMaxChars, 5u); }},
        {"abbreviation max 0", [](auto& s) { s.teamNameAbbreviationMinChars = 0; s.teamNameAbbreviationMaxChars = 0; },
         [](const auto& s) { EXPECT_EQ(s.teamNameAbbreviationMinChars, 1u); EXPECT_EQ(s.teamNameAbbreviationMaxChars, 1u); }},
        {"abbreviation max 40", [](auto& s) { s.teamNameAbbreviationMaxChars = 40; s.teamNameFullMaxChars = 1; },
         [](const auto& s) { EXPECT_EQ(s.teamNameAbbreviationMaxChars, 24u); EXPECT_EQ(s.teamNameFullMaxChars, 3u); }},
        {"counts", [](auto& s) { s.segmentWinnersSegmentCount = 1; s.percentileShades = 0; s.percentileSmoothing = 250; },
         [](const auto& s) { EXPECT_EQ(s.segmentWinnersSegmentCount, 2u); EXPECT_EQ(s.percentileShades, 3u); EXPECT_EQ(s.percentileSmoothing, 100u); }},
        {"segments 99", [](auto& s) { s.segmentWinnersSegmentCount = 99; },
         [](const auto& s) { EXPECT_EQ(s.segmentWinnersSegmentCount, 30u); }},
        {"numbers low", [](auto& s) { s.lineThickness = 0.1; s.overlayTextScale = 3; s.valuesAlongTrackDensityPercent = -5; },
         [](const auto& s) { EXPECT_EQ(s.lineThickness, 0.8); EXPECT_EQ(s.overlayTextScale, 2); EXPECT_EQ(s.valuesAlongTrackDensityPercent, 0); }},
        {"numbers high", [](auto& s) { s.lineThickness = 12; s.valuesAlongTrackDensityPercent = 140; },
         [](const auto& s) { EXPECT_EQ(s.lineThickness, 8); EXPECT_EQ(s.valuesAlongTrackDensityPercent, 100); }},
        {"density percent NaN", [](auto& s) { s.valuesAlongTrackDensityPercent = std::nan(""); },
         [](const auto& s) { EXPECT_EQ(s.valuesAlongTrackDensityPercent, 100); }},
        {"density words", [](auto& s) { s.valuesAlongTrackDensity = "Dense"; },
         [](const auto& s) { EXPECT_EQ(s.valuesAlongTrackDensity, "balanced"); }},
        {"density sparse", [](auto& s) { s.valuesAlongTrackDensity = "sparse"; },
         [](const auto& s) { EXPECT_EQ(s.valuesAlongTrackDensity, "sparse"); }},
        {"aliases", [](auto& s) { s.gateBiasMode = " ON "; s.percentileIdentityMode = "CIRCLES"; s.podiumHaloStyle = "Strong_Halo"; },
         [](const auto& s) { EXPECT_EQ(s.gateBiasMode, "show"); EXPECT_EQ(s.percentileIdentityMode, "dots"); EXPECT_EQ(s.podiumHaloStyle, "strong"); }},
        {"choices", [](auto& s) { s.boatRotationMode = "  Heading "; s.teamNameMode = ""; s.percentilePalette = "rainbow"; },
         [](const auto& s) { EXPECT_EQ(s.boatRotationMode, "heading"); EXPECT_EQ(s.teamNameMode, "abbreviation"); EXPECT_EQ(s.percentilePalette, "white_black"); }},
        {"empty rotation", [](auto& s) { s.boatRotationMode = ""; },
         [](const auto& s) { EXPECT_EQ(s.boatRotationMode, "cog"); }},
        {"map texts", [](auto& s) { s.mapStyle = "   "; s.mapProvider = " Tiles "; s.valuesAlongTrackMetricKey = "  SOG_kn "; },
         [](const auto& s) { EXPECT_EQ(s.mapStyle, "land_sea"); EXPECT_EQ(s.mapProvider, "Tiles"); EXPECT_EQ(s.valuesAlongTrackMetricKey, "SOG_kn"); }},
        {"map style case kept", [](auto& s) { s.mapStyle = "Satellite"; },
         [](const auto& s) { EXPECT_EQ(s.mapStyle, "Satellite"); }},
        {"offset marks", [](auto& s) { s.showOffsetMarks = true; s.showStartLineDistance = true; },
         [](const auto& s) { EXPECT_FALSE(s.showOffsetMarks); EXPECT_TRUE(s.showStartLineDistance); }},
    };
    for (const Case& c : cases) {
        // The expectations sit inside the lambdas, so the trace is what puts the case name into a
        // failure message.
        SCOPED_TRACE(c.name);
        TrackWindowFeatureSettings s;
        c.set(s);
        // Taken after the edit, so it holds the odd values themselves. Comparing text also works
        // for the NaN case, where NaN would not equal itself.
        const std::string before = json::encode_text(s);
        c.check(s.normalized());
        EXPECT_EQ(json::encode_text(s), before);  // the input stays as it was
    }
}

TEST(TrackFeatureSettings, TextHelpersAndPurpose) {
    // Purposes are trimmed and lower-cased before the lookup; an unknown or empty one becomes
    // "settled", the same word default_purpose() gives.
    EXPECT_EQ(canonical_track_purpose("  Interactive-TIME "), "interactive-time");
    EXPECT_EQ(canonical_track_purpose("warm"), "settled");
    EXPECT_EQ(canonical_track_purpose(""), "settled");
    EXPECT_EQ(canonical_track_purpose("day-leg-preview"), "day-leg-preview");
    EXPECT_EQ(apply_value_alias("gateBiasMode", " Hide "), "hide");
    // A field without aliases still gets trimming and lower case: "ON" stays "on" here, while
    // gateBiasMode turns it into "show".
    EXPECT_EQ(apply_value_alias("unknownField", "ON"), "on");
    // Text of nothing but spaces and tabs counts as empty.
    EXPECT_EQ(non_empty_or_default(" \t", "x"), "x");
    EXPECT_EQ(normalize_choice("BOTH", {"cog", "both"}, "cog"), "both");
    EXPECT_EQ(default_purpose(), "settled");
    EXPECT_EQ(default_bearing_reference(), "true");
}

}  // namespace
}  // namespace tillerwise::core::track::window
