#pragma once
// The embedded track presentation contract and the typed view of it that the core reads:
// the factory defaults of the track settings, their choice lists and ranges, the value aliases
// of retired settings and a few rendering constants. Decoded once, on first use.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::track::presentation {

struct TrackPresentationNumericOption {
    double minimum = 0.0;
    double maximum = 0.0;
};

struct TrackPresentationDefaults {
    bool showBoatShapes = false, showValues = false, showDistanceLines = false, showMap = false,
         showManeuverNumbers = false, showSegmentWinners = false, showLegPodium = false, showPodiumBadges = false,
         percentileColoringEnabled = false;
    std::string boatRotationMode, teamNameMode, boatLabelStyle, distanceLineScope, podiumHaloStyle, gateBiasMode,
        maneuverNumberMetricMode, percentilePalette, percentileScope, percentileRankDirection, percentileIdentityMode,
        mapProvider, mapStyle;
    uint64_t teamNameAbbreviationMinChars = 0, teamNameAbbreviationMaxChars = 0, teamNameFullMaxChars = 0,
             segmentWinnersSegmentCount = 0, percentileShades = 0, percentileSmoothing = 0;
    double lineThickness = 0, overlayTextScale = 0, zoom = 0, valuesAlongTrackDensityPercent = 0;
};

// Choice lists hold only the values.
struct TrackPresentationOptions {
    std::vector<std::string> boatRotationModes, teamNameModes, boatLabelStyles, distanceLineScopes, podiumHaloStyles,
        gateBiasModes, maneuverNumberMetricModes, percentilePalettes, percentileScopes, percentileRankDirections,
        percentileIdentityModes;
    TrackPresentationNumericOption lineThickness, zoom, overlayTextScale, segmentWinnersSegmentCount, percentileShades,
        percentileSmoothing, teamNameAbbreviationMinChars, teamNameAbbreviationMaxChars, teamNameFullMaxChars,
        valuesAlongTrackDensityPercent;
};

struct LandSeaMapStyle {
    std::string landColor;
    std::string coastColor;
    float coastWidthPx = 0.0f;
    uint32_t tileSizePx = 0;
    uint32_t tileGutterPx = 0;
    std::string styleRevision;
};

struct TrackPresentationRendering {
    std::string seaBackground;
    double fitScale = 0.0;
    LandSeaMapStyle landSeaMap;
    double sparseSpacingPx = 0.0;
    double crowdedSpacingPx = 0.0;
};

struct TrackPresentationContract {
    std::string contractName;
    uint64_t contractVersion = 0;
    TrackPresentationDefaults defaults;
    TrackPresentationOptions options;
    TrackPresentationRendering rendering;
    // setting key -> old value -> new value
    std::map<std::string, std::map<std::string, std::string>, std::less<>> valueAliases;
};

// The bytes of the embedded document.
std::string_view track_presentation_contract_document();

// The decoded view, shared for the life of the process; a document that does not decode stops
// the process with "the checked-in Track presentation contract must decode".
const TrackPresentationContract& track_presentation_contract();

}  // namespace tillerwise::core::track::presentation
