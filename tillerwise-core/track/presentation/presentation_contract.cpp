/*
 * Turns the embedded JSON document into a typed contract and hands out one shared copy of it.
 * decode parses the text and walks its sections, taking each value through a small set of checked
 * readers that end in stop() when a key is absent or its value has the wrong type. Callers
 * therefore have no partly filled contract and no error to handle. The first request for the
 * contract triggers the decoding; the raw text is available without it.
 */
#include "track/presentation/presentation_contract.hpp"

#include "json/value.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tillerwise::core::track::presentation {

namespace {

#include "track/presentation/contract_document.inc"

// Being noreturn lets the readers below use a value straight after their check, with no error path
// of their own.
[[noreturn]] void stop() {
    std::fputs("the checked-in Track presentation contract must decode\n", stderr);
    std::abort();
}

// A key looked up in something that is not an object counts as absent, so a section of the wrong
// shape stops here too. Callers use the reference only while decode's parsed document is alive.
const json::Value& member(const json::Value& object, std::string_view key) {
    const json::Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr) stop();
    return *found;
}

bool flag(const json::Value& o, std::string_view key) {
    const json::Value& v = member(o, key);
    if (!v.is_bool()) stop();
    return v.as_bool();
}

std::string text(const json::Value& o, std::string_view key) {
    const json::Value& v = member(o, key);
    if (!v.is_string()) stop();
    return v.as_string();
}

double number(const json::Value& o, std::string_view key) {
    const json::Value& v = member(o, key);
    if (!v.is_number()) stop();
    return v.to_double();
}

// Stricter than number: only the unsigned integer kind passes, so a count written as 2.5 or -1
// stops the process instead of being rounded or wrapped.
uint64_t unsigned_number(const json::Value& o, std::string_view key) {
    const json::Value& v = member(o, key);
    if (v.kind() != json::Value::Kind::unsigned_integer) stop();
    return v.as_unsigned();
}

// Each list item must itself be an object with a string under "value"; its other members are
// ignored. Document order and repeats are kept, and an empty array gives an empty list.
std::vector<std::string> choices(const json::Value& o, std::string_view key) {
    const json::Value& list = member(o, key);
    if (!list.is_array()) stop();
    std::vector<std::string> out;
    for (const json::Value& item : list.as_array()) out.push_back(text(item, "value"));
    return out;
}

// Both bounds are read as doubles even for settings whose default is a whole number, such as
// percentileShades.
TrackPresentationNumericOption range(const json::Value& o, std::string_view key) {
    const json::Value& r = member(o, key);
    return {number(r, "minimum"), number(r, "maximum")};
}

TrackPresentationContract decode() {
    auto parsed = json::parse(std::string_view(kTrackPresentationContractDocument, kTrackPresentationContractDocumentSize));
    if (!parsed) stop();
    // root and the section references below point into parsed, which ends with this function; what
    // goes into the contract is copied out as strings and numbers.
    const json::Value& root = *parsed;
    TrackPresentationContract c;
    c.contractName = text(root, "contractName");
    c.contractVersion = unsigned_number(root, "contractVersion");

    // Adding a setting takes a field in the struct, a line here and the key in the document
    // together: a line without its key stops the process, while a key without a line goes
    // unnoticed.
    const json::Value& d = member(root, "defaults");
    TrackPresentationDefaults& f = c.defaults;
    f.showBoatShapes = flag(d, "showBoatShapes");
    f.showValues = flag(d, "showValues");
    f.showDistanceLines = flag(d, "showDistanceLines");
    f.showMap = flag(d, "showMap");
    f.showManeuverNumbers = flag(d, "showManeuverNumbers");
    f.showSegmentWinners = flag(d, "showSegmentWinners");
    f.showLegPodium = flag(d, "showLegPodium");
    f.showPodiumBadges = flag(d, "showPodiumBadges");
    f.percentileColoringEnabled = flag(d, "percentileColoringEnabled");
    f.boatRotationMode = text(d, "boatRotationMode");
    f.teamNameMode = text(d, "teamNameMode");
    f.boatLabelStyle = text(d, "boatLabelStyle");
    f.distanceLineScope = text(d, "distanceLineScope");
    f.podiumHaloStyle = text(d, "podiumHaloStyle");
    f.gateBiasMode = text(d, "gateBiasMode");
    f.maneuverNumberMetricMode = text(d, "maneuverNumberMetricMode");
    f.percentilePalette = text(d, "percentilePalette");
    f.percentileScope = text(d, "percentileScope");
    f.percentileRankDirection = text(d, "percentileRankDirection");
    f.percentileIdentityMode = text(d, "percentileIdentityMode");
    f.mapProvider = text(d, "mapProvider");
    f.mapStyle = text(d, "mapStyle");
    f.teamNameAbbreviationMinChars = unsigned_number(d, "teamNameAbbreviationMinChars");
    f.teamNameAbbreviationMaxChars = unsigned_number(d, "teamNameAbbreviationMaxChars");
    f.teamNameFullMaxChars = unsigned_number(d, "teamNameFullMaxChars");
    f.segmentWinnersSegmentCount = unsigned_number(d, "segmentWinnersSegmentCount");
    f.percentileShades = unsigned_number(d, "percentileShades");
    f.percentileSmoothing = unsigned_number(d, "percentileSmoothing");
    f.lineThickness = number(d, "lineThickness");
    f.overlayTextScale = number(d, "overlayTextScale");
    f.zoom = number(d, "zoom");
    f.valuesAlongTrackDensityPercent = number(d, "valuesAlongTrackDensityPercent");

    const json::Value& o = member(root, "options");
    TrackPresentationOptions& p = c.options;
    p.boatRotationModes = choices(o, "boatRotationModes");
    p.teamNameModes = choices(o, "teamNameModes");
    p.boatLabelStyles = choices(o, "boatLabelStyles");
    p.distanceLineScopes = choices(o, "distanceLineScopes");
    p.podiumHaloStyles = choices(o, "podiumHaloStyles");
    p.gateBiasModes = choices(o, "gateBiasModes");
    p.maneuverNumberMetricModes = choices(o, "maneuverNumberMetricModes");
    p.percentilePalettes = choices(o, "percentilePalettes");
    p.percentileScopes = choices(o, "percentileScopes");
    p.percentileRankDirections = choices(o, "percentileRankDirections");
    p.percentileIdentityModes = choices(o, "percentileIdentityModes");
    p.lineThickness = range(o, "lineThickness");
    p.zoom = range(o, "zoom");
    p.overlayTextScale = range(o, "overlayTextScale");
    p.segmentWinnersSegmentCount = range(o, "segmentWinnersSegmentCount");
    p.percentileShades = range(o, "percentileShades");
    p.percentileSmoothing = range(o, "percentileSmoothing");
    p.teamNameAbbreviationMinChars = range(o, "teamNameAbbreviationMinChars");
    p.teamNameAbbreviationMaxChars = range(o, "teamNameAbbreviationMaxChars");
    p.teamNameFullMaxChars = range(o, "teamNameFullMaxChars");
    p.valuesAlongTrackDensityPercent = range(o, "valuesAlongTrackDensityPercent");

    const json::Value& r = member(root, "rendering");
    c.rendering.seaBackground = text(r, "seaBackground");
    c.rendering.fitScale = number(r, "fitScale");
    const json::Value& map = member(r, "landSeaMap");
    c.rendering.landSeaMap.landColor = text(map, "landColor");
    c.rendering.landSeaMap.coastColor = text(map, "coastColor");
    c.rendering.landSeaMap.coastWidthPx = static_cast<float>(number(map, "coastWidthPx"));
    // The casts to uint32_t keep the low 32 bits, so the document's sizes must stay below
    // 4294967296.
    c.rendering.landSeaMap.tileSizePx = static_cast<uint32_t>(unsigned_number(map, "tileSizePx"));
    c.rendering.landSeaMap.tileGutterPx = static_cast<uint32_t>(unsigned_number(map, "tileGutterPx"));
    c.rendering.landSeaMap.styleRevision = text(map, "styleRevision");
    const json::Value& along = member(r, "valuesAlongTrack");
    c.rendering.sparseSpacingPx = number(along, "sparseSpacingPx");
    c.rendering.crowdedSpacingPx = number(along, "crowdedSpacingPx");

    const json::Value& aliases = member(member(root, "migration"), "valueAliases");
    if (!aliases.is_object()) stop();
    for (const auto& [field, table] : aliases.members()) {
        if (!table.is_object()) stop();
        // Indexing creates the entry before any alias is read, so a setting with an empty table
        // still appears in valueAliases. The reference stays good while the map grows, since
        // std::map does not move its nodes.
        auto& out = c.valueAliases[field];
        for (const auto& [from, to] : table.members()) {
            if (!to.is_string()) stop();
            out[from] = to.as_string();
        }
    }
    return c;
}

}  // namespace

std::string_view track_presentation_contract_document() {
    return std::string_view(kTrackPresentationContractDocument, kTrackPresentationContractDocumentSize);
}

const TrackPresentationContract& track_presentation_contract() {
    // A function-local static is initialised once even when threads race to the first call; the
    // others wait until decode returns.
    static const TrackPresentationContract contract = decode();
    return contract;
}

}  // namespace tillerwise::core::track::presentation
