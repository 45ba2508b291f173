/*
 * Supplies the defaults of the track window's settings and brings incoming settings within the
 * presentation contract. The constructor and the JSON record draw on the same default_* functions,
 * so a setting left out of a request and a freshly built record start alike. normalized() then
 * works on a copy: choice texts are matched against the contract's lists, numbers are clamped to
 * its ranges, and a few fields follow rules written out here. The text helpers below it return new
 * strings and report no errors; whatever they cannot match ends as a fallback.
 */
#include "windows/track_window/feature_settings.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "track/presentation/presentation_contract.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::track::window {

namespace {

using presentation::TrackPresentationNumericOption;
using presentation::track_presentation_contract;

const presentation::TrackPresentationDefaults& defaults() { return track_presentation_contract().defaults; }
const presentation::TrackPresentationOptions& options() { return track_presentation_contract().options; }

// A range bound as an unsigned count: truncated toward zero, negative values giving 0.
uint64_t unsigned_bound(double bound) {
    // The negated test also catches NaN, which would pass a plain bound <= 0 check and reach the
    // cast.
    if (!(bound > 0)) return 0;
    // As a double this literal rounds to 2^64, one more than UINT64_MAX. Converting a double that
    // large to uint64_t is undefined, so it saturates first. A bound of 12.9 passes both tests and
    // gives 12.
    if (bound >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(bound);
}

// Needs a contract range whose minimum does not exceed its maximum, as std::clamp is undefined
// otherwise. Both ends are truncated first: with a range of 2 to 20.7, a value of 50 gives 20.
uint64_t clamp_count(uint64_t value, const TrackPresentationNumericOption& range) {
    return std::clamp(value, unsigned_bound(range.minimum), unsigned_bound(range.maximum));
}

// NaN fails both comparisons and comes back as it is, while an infinity lands on the nearer bound.
double clamp_number(double value, const TrackPresentationNumericOption& range) {
    if (value < range.minimum) return range.minimum;
    if (value > range.maximum) return range.maximum;
    return value;
}

// The alias is resolved before the list is searched, because an alias that is not itself a choice
// would otherwise end as the fallback.
std::string aliased_choice(std::string_view field, std::string_view value, const std::vector<std::string>& choices,
                           std::string_view fallback) {
    return normalize_choice(apply_value_alias(field, value), choices, fallback);
}

}  // namespace

// The numbers and switches have no initialisers in the struct, so a new field left out of this
// list would start with an indeterminate value. Members are initialised in declaration order
// whatever the order here, and the list follows that order. The contract's defaults are taken as
// they stand, without a pass through normalized().
TrackWindowFeatureSettings::TrackWindowFeatureSettings()
    : showBoatShapes(default_show_boat_shapes()),
      boatRotationMode(default_boat_rotation_mode()),
      teamNameMode(default_team_name_mode()),
      teamNameAbbreviationMinChars(default_team_name_abbreviation_min_chars()),
      teamNameAbbreviationMaxChars(default_team_name_abbreviation_max_chars()),
      teamNameFullMaxChars(default_team_name_full_max_chars()),
      showValues(default_show_values()),
      showValuesAlongTrack(false),
      valuesAlongTrackMetricKey(),
      valuesAlongTrackDensity(default_values_along_track_density()),
      valuesAlongTrackDensityPercent(default_values_along_track_density_percent()),
      boatLabelStyle(default_boat_label_style()),
      showDistanceLines(default_show_distance_lines()),
      showStartLineDistance(false),
      showOffsetMarks(false),
      distanceLineScope(default_distance_line_scope()),
      showMap(default_show_map()),
      showManeuverNumbers(default_show_maneuver_numbers()),
      showSegmentWinners(default_show_segment_winners()),
      segmentWinnersSegmentCount(default_segment_count()),
      showLegPodium(default_show_leg_podium()),
      showPodiumBadges(default_show_podium_badges()),
      podiumHaloStyle(default_podium_halo_style()),
      gateBiasMode(default_gate_bias_mode()),
      maneuverNumberMetricMode(default_maneuver_metric_mode()),
      lineThickness(default_line_thickness()),
      overlayTextScale(default_overlay_text_scale()),
      percentileColoringEnabled(default_percentile_coloring_enabled()),
      percentilePalette(default_color_palette()),
      percentileScope(default_color_scope()),
      percentileRankDirection(default_rank_direction()),
      percentileShades(default_color_steps()),
      percentileSmoothing(default_color_smoothing()),
      percentileIdentityMode(default_color_identity_mode()),
      mapProvider(default_map_provider()),
      mapStyle(default_map_style()) {}

// Each rule reads the member and writes to the copy, so the original stays usable for comparison.
// Fields without a rule, such as showMap or showValues, keep the value they came with.
TrackWindowFeatureSettings TrackWindowFeatureSettings::normalized() const {
    const auto& d = defaults();
    const auto& o = options();
    TrackWindowFeatureSettings out = *this;
    out.boatRotationMode = normalize_choice(boatRotationMode, o.boatRotationModes, d.boatRotationMode);
    out.teamNameMode = normalize_choice(teamNameMode, o.teamNameModes, d.teamNameMode);
    out.distanceLineScope = normalize_choice(distanceLineScope, o.distanceLineScopes, d.distanceLineScope);
    out.boatLabelStyle = normalize_choice(boatLabelStyle, o.boatLabelStyles, d.boatLabelStyle);
    out.maneuverNumberMetricMode =
        normalize_choice(maneuverNumberMetricMode, o.maneuverNumberMetricModes, d.maneuverNumberMetricMode);
    out.percentilePalette = normalize_choice(percentilePalette, o.percentilePalettes, d.percentilePalette);
    out.percentileScope = normalize_choice(percentileScope, o.percentileScopes, d.percentileScope);
    out.percentileRankDirection =
        normalize_choice(percentileRankDirection, o.percentileRankDirections, d.percentileRankDirection);
    // These three accept the contract's aliases as well as its choices; the fields above match on
    // the choices alone.
    out.podiumHaloStyle = aliased_choice("podiumHaloStyle", podiumHaloStyle, o.podiumHaloStyles, d.podiumHaloStyle);
    out.gateBiasMode = aliased_choice("gateBiasMode", gateBiasMode, o.gateBiasModes, d.gateBiasMode);
    out.percentileIdentityMode =
        aliased_choice("percentileIdentityMode", percentileIdentityMode, o.percentileIdentityModes, d.percentileIdentityMode);

    // The maximum has to be settled before the minimum, which is clamped against the result.
    out.teamNameAbbreviationMaxChars = clamp_count(teamNameAbbreviationMaxChars, o.teamNameAbbreviationMaxChars);
    // The lower end is itself capped at the settled maximum, so std::clamp never gets a low end
    // above its high end. With a contract minimum of 3 and a maximum settled at 8, a request of 12
    // gives 8 and a request of 1 gives 3. If the maximum settles at 2, the range shrinks to 2 to 2
    // and the minimum becomes 2.
    out.teamNameAbbreviationMinChars =
        std::clamp(teamNameAbbreviationMinChars,
                   std::min(unsigned_bound(o.teamNameAbbreviationMinChars.minimum), out.teamNameAbbreviationMaxChars),
                   out.teamNameAbbreviationMaxChars);
    out.teamNameFullMaxChars = clamp_count(teamNameFullMaxChars, o.teamNameFullMaxChars);
    out.segmentWinnersSegmentCount = clamp_count(segmentWinnersSegmentCount, o.segmentWinnersSegmentCount);
    out.percentileShades = clamp_count(percentileShades, o.percentileShades);
    out.percentileSmoothing = clamp_count(percentileSmoothing, o.percentileSmoothing);
    out.lineThickness = clamp_number(lineThickness, o.lineThickness);
    out.overlayTextScale = clamp_number(overlayTextScale, o.overlayTextScale);
    // The finite test comes first because clamp_number would return NaN unchanged and turn an
    // infinity into a bound; both take the default instead.
    out.valuesAlongTrackDensityPercent =
        std::isfinite(valuesAlongTrackDensityPercent)
            ? clamp_number(valuesAlongTrackDensityPercent, o.valuesAlongTrackDensityPercent)
            : d.valuesAlongTrackDensityPercent;
    // These names are literals here, not a contract list, and they are compared exactly: "dense"
    // stays, while "Dense" becomes "balanced". A new density has to be added to this test or it is
    // replaced.
    if (valuesAlongTrackDensity != "dense" && valuesAlongTrackDensity != "balanced" &&
        valuesAlongTrackDensity != "sparse") {
        out.valuesAlongTrackDensity = "balanced";
    }
    // There is no fallback, so a blank key becomes an empty one.
    out.valuesAlongTrackMetricKey = std::string(text::trim_unicode_whitespace(valuesAlongTrackMetricKey));
    out.mapProvider = non_empty_or_default(mapProvider, d.mapProvider);
    out.mapStyle = non_empty_or_default(mapStyle, d.mapStyle);
    // Cleared whatever the request says, so normalised settings never have it on.
    out.showOffsetMarks = false;
    return out;
}

TrackWindowViewState::TrackWindowViewState() : mode(default_view_mode()), zoom(default_zoom()) {}

// Only the value is trimmed and lower-cased, so a choice holding a capital letter could never
// match. " Auto " finds a choice "auto". The fallback is returned as given, without checking that
// it is one of the choices, and an empty list always leads to it.
std::string normalize_choice(std::string_view value, const std::vector<std::string>& choices, std::string_view fallback) {
    const std::string lowered = text::trimmed_lower_ascii(value);
    for (const std::string& choice : choices) {
        if (choice == lowered) return choice;
    }
    return std::string(fallback);
}

// Either lookup may miss: a field without a table and a value without an entry both give the
// lowered text. The mapped text is returned as the table spells it, and it is not looked up again,
// so an alias of an alias resolves one step only.
std::string apply_value_alias(std::string_view field, std::string_view value) {
    std::string lowered = text::trimmed_lower_ascii(value);
    const auto& aliases = track_presentation_contract().valueAliases;
    const auto table = aliases.find(field);
    if (table != aliases.end()) {
        const auto mapped = table->second.find(lowered);
        if (mapped != table->second.end()) return mapped->second;
    }
    return lowered;
}

// Emptiness is judged after trimming, so a text of spaces counts as empty and "  dark " gives
// "dark". The fallback is not trimmed.
std::string non_empty_or_default(std::string_view text, std::string_view fallback) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

// "settled" needs no entry in the list because every text that is not found gives it, including an
// empty one. " Report " gives "report".
std::string canonical_track_purpose(std::string_view purpose) {
    static constexpr std::string_view kKnown[] = {"report",         "snapshot",        "leg-preview",
                                                  "opening-basic",  "tuning-preview",  "day-leg-preview",
                                                  "interactive-time", "guided-race-preview"};
    std::string lowered = text::trimmed_lower_ascii(purpose);
    for (std::string_view known : kKnown) {
        if (lowered == known) return lowered;
    }
    return "settled";
}

// These are functions, not constants, so that the JSON record can take their addresses. Those that
// go through defaults() ask for the contract when called, so no copy of its values has to be set
// up at static initialisation.
double default_zoom() { return defaults().zoom; }
std::string default_view_mode() { return "auto"; }
std::string default_segment_winner_mode() { return "auto"; }
// The same text canonical_track_purpose gives an unknown purpose; the two have to change together.
std::string default_purpose() { return "settled"; }
std::string default_speed_unit() { return "kn"; }
std::string default_color_metric_key() { return "vmg"; }
std::string default_value_metric_key() { return "sog"; }
std::string default_bearing_reference() { return "true"; }
bool default_show_boat_shapes() { return defaults().showBoatShapes; }
std::string default_boat_rotation_mode() { return defaults().boatRotationMode; }
std::string default_team_name_mode() { return defaults().teamNameMode; }
uint64_t default_team_name_abbreviation_min_chars() { return defaults().teamNameAbbreviationMinChars; }
uint64_t default_team_name_abbreviation_max_chars() { return defaults().teamNameAbbreviationMaxChars; }
uint64_t default_team_name_full_max_chars() { return defaults().teamNameFullMaxChars; }
bool default_show_values() { return defaults().showValues; }
// Must stay one of the three names normalized() accepts, and equal to the one it falls back to.
std::string default_values_along_track_density() { return "balanced"; }
double default_values_along_track_density_percent() { return defaults().valuesAlongTrackDensityPercent; }
std::string default_boat_label_style() { return defaults().boatLabelStyle; }
bool default_show_distance_lines() { return defaults().showDistanceLines; }
std::string default_distance_line_scope() { return defaults().distanceLineScope; }
bool default_show_map() { return defaults().showMap; }
bool default_show_maneuver_numbers() { return defaults().showManeuverNumbers; }
bool default_show_segment_winners() { return defaults().showSegmentWinners; }
uint64_t default_segment_count() { return defaults().segmentWinnersSegmentCount; }
bool default_show_leg_podium() { return defaults().showLegPodium; }
bool default_show_podium_badges() { return defaults().showPodiumBadges; }
std::string default_podium_halo_style() { return defaults().podiumHaloStyle; }
std::string default_gate_bias_mode() { return defaults().gateBiasMode; }
std::string default_maneuver_metric_mode() { return defaults().maneuverNumberMetricMode; }
double default_line_thickness() { return defaults().lineThickness; }
double default_overlay_text_scale() { return defaults().overlayTextScale; }
bool default_percentile_coloring_enabled() { return defaults().percentileColoringEnabled; }
std::string default_color_palette() { return defaults().percentilePalette; }
std::string default_color_scope() { return defaults().percentileScope; }
std::string default_rank_direction() { return defaults().percentileRankDirection; }
uint64_t default_color_steps() { return defaults().percentileShades; }
uint64_t default_color_smoothing() { return defaults().percentileSmoothing; }
std::string default_color_identity_mode() { return defaults().percentileIdentityMode; }
std::string default_map_provider() { return defaults().mapProvider; }
std::string default_map_style() { return defaults().mapStyle; }

}  // namespace tillerwise::core::track::window

// The compiled codecs of the records of feature_settings.hpp.
TW_JSON_CODECS(tillerwise::core::track::window::TrackWindowFeatureSettings, read_text, write_text);
