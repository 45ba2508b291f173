/*
 * Holds the settings record, the view state and the mapping of the settings to JSON. Decoding
 * fills the record and takes missing keys from the default functions; normalized() then gives the
 * copy whose choices and counts lie within the contract. Until that call a decoded record may hold
 * any text or count. A new setting therefore touches several places that must agree: the member,
 * the constructor's initialiser list, the JSON field entry and, where it has limits, normalized().
 */
#pragma once
// The track window's feature settings: what the track map shows and how, with the defaults and
// limits of the embedded presentation contract, and the one normalisation every request's
// settings pass through before the payload reads them.

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::track::window {

// Choices are kept as text rather than enums, so the type itself rules out no spelling; code that
// compares them with a literal relies on the lower-case form normalized() gives. Members stand in
// the same order as the JSON entries below, which keeps the written key order equal to the
// declaration order.
struct TrackWindowFeatureSettings {
    bool showBoatShapes;
    std::string boatRotationMode;
    std::string teamNameMode;
    // At most teamNameAbbreviationMaxChars once normalised; in a raw record the two may be the
    // wrong way round.
    uint64_t teamNameAbbreviationMinChars;
    uint64_t teamNameAbbreviationMaxChars;
    uint64_t teamNameFullMaxChars;
    bool showValues;
    bool showValuesAlongTrack;
    // Checked against no list of metrics, so even a normalised record may hold an empty key or one
    // that matches no metric.
    std::string valuesAlongTrackMetricKey;
    // The named density and the percentage below are normalised separately; neither is derived
    // from the other, so a record can hold "sparse" beside a high percentage.
    std::string valuesAlongTrackDensity;
    double valuesAlongTrackDensityPercent;
    std::string boatLabelStyle;
    bool showDistanceLines;
    bool showStartLineDistance;
    bool showOffsetMarks;
    std::string distanceLineScope;
    bool showMap;
    bool showManeuverNumbers;
    bool showSegmentWinners;
    uint64_t segmentWinnersSegmentCount;
    bool showLegPodium;
    bool showPodiumBadges;
    std::string podiumHaloStyle;
    std::string gateBiasMode;
    std::string maneuverNumberMetricMode;
    double lineThickness;
    double overlayTextScale;
    bool percentileColoringEnabled;
    std::string percentilePalette;
    std::string percentileScope;
    std::string percentileRankDirection;
    uint64_t percentileShades;
    uint64_t percentileSmoothing;
    std::string percentileIdentityMode;
    // Provider and style are free text: anything not blank is kept with its case, so a reader has
    // to cope with names it does not know.
    std::string mapProvider;
    std::string mapStyle;

    // The factory settings: the contract's defaults and five literal ones.
    TrackWindowFeatureSettings();

    // Returns the corrected copy and leaves this object untouched, so the result has to be used.
    // Nothing is rejected: an unknown choice becomes its default and an out-of-range count moves
    // to the nearest bound.
    TrackWindowFeatureSettings normalized() const;

    // Compares member by member and text exactly, so "Auto" and "auto" make two records differ
    // though both may normalise alike. A NaN in a number makes a record unequal even to itself.
    friend bool operator==(const TrackWindowFeatureSettings&, const TrackWindowFeatureSettings&) = default;
};

// The two centre coordinates and the scale are separate optionals, and nothing here forces them to
// be set together, so each has to be tested before it is read. Unlike the settings, this record
// has no normalisation of its own: mode and zoom stay as they were assigned.
struct TrackWindowViewState {
    std::optional<double> centerXM;
    std::optional<double> centerYM;
    std::optional<double> pixelsPerMeter;
    std::string mode;
    double zoom;

    // No centre or scale, mode "auto" and the contract's default zoom.
    TrackWindowViewState();
    // An empty optional equals only another empty one, so a centre at 0 is not the same as no
    // centre.
    friend bool operator==(const TrackWindowViewState&, const TrackWindowViewState&) = default;
};

// Trimmed and ASCII lower-cased; the matching choice, else the fallback.
std::string normalize_choice(std::string_view value, const std::vector<std::string>& choices, std::string_view fallback);
// Trimmed and ASCII lower-cased, then mapped through the contract's aliases of `field`.
std::string apply_value_alias(std::string_view field, std::string_view value);
// Trimmed; the fallback when that is empty.
std::string non_empty_or_default(std::string_view text, std::string_view fallback);
// One of the known purposes, trimmed and lower-cased; anything else is "settled".
std::string canonical_track_purpose(std::string_view purpose);

// Field defaults for the JSON decoders of the requests.
double default_zoom();
// From here to default_bearing_reference the results are fixed texts in which the contract has no
// part, so changing the contract does not change them.
std::string default_view_mode();
std::string default_segment_winner_mode();
std::string default_purpose();
std::string default_speed_unit();
std::string default_color_metric_key();
std::string default_value_metric_key();
std::string default_bearing_reference();
// From here on each function supplies one member of TrackWindowFeatureSettings, and its return
// type is that member's type. Both the constructor and the JSON entry use it, so a change of a
// member's type has to be made here too.
bool default_show_boat_shapes();
std::string default_boat_rotation_mode();
std::string default_team_name_mode();
uint64_t default_team_name_abbreviation_min_chars();
uint64_t default_team_name_abbreviation_max_chars();
uint64_t default_team_name_full_max_chars();
bool default_show_values();
std::string default_values_along_track_density();
double default_values_along_track_density_percent();
std::string default_boat_label_style();
bool default_show_distance_lines();
std::string default_distance_line_scope();
bool default_show_map();
bool default_show_maneuver_numbers();
bool default_show_segment_winners();
uint64_t default_segment_count();
bool default_show_leg_podium();
bool default_show_podium_badges();
std::string default_podium_halo_style();
std::string default_gate_bias_mode();
std::string default_maneuver_metric_mode();
double default_line_thickness();
double default_overlay_text_scale();
bool default_percentile_coloring_enabled();
// The names differ from the members in this group: default_color_steps supplies percentileShades,
// default_color_scope percentileScope, and the palette, smoothing and identity functions the
// percentile members of those names.
std::string default_color_palette();
std::string default_color_scope();
std::string default_rank_direction();
uint64_t default_color_steps();
uint64_t default_color_smoothing();
std::string default_color_identity_mode();
std::string default_map_provider();
std::string default_map_style();

}  // namespace tillerwise::core::track::window

// Written in declaration order with every key; every key is optional when read ("showBoats"
// reads as showBoatShapes) and a missing one takes its field default.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::track::window::TrackWindowFeatureSettings> {
    using T = tillerwise::core::track::window::TrackWindowFeatureSettings;
    static constexpr std::string_view name = "TrackWindowFeatureSettings";
    // Each entry ties a key to a member, and the order of the entries is the order of the written
    // keys. The four entries with a bare defaulted() are the ones the constructor sets to false or
    // an empty text, so no function is named for them. No entry carries a range or a list of
    // choices; a request with a count of 1000000 decodes as such, and only normalized() brings it
    // down.
    static constexpr auto fields = std::make_tuple(
        json::field("showBoatShapes", &T::showBoatShapes).alias("showBoats").defaulted_by(&track::window::default_show_boat_shapes),
        json::field("boatRotationMode", &T::boatRotationMode).defaulted_by(&track::window::default_boat_rotation_mode),
        json::field("teamNameMode", &T::teamNameMode).defaulted_by(&track::window::default_team_name_mode),
        json::field("teamNameAbbreviationMinChars", &T::teamNameAbbreviationMinChars).defaulted_by(&track::window::default_team_name_abbreviation_min_chars),
        json::field("teamNameAbbreviationMaxChars", &T::teamNameAbbreviationMaxChars).defaulted_by(&track::window::default_team_name_abbreviation_max_chars),
        json::field("teamNameFullMaxChars", &T::teamNameFullMaxChars).defaulted_by(&track::window::default_team_name_full_max_chars),
        json::field("showValues", &T::showValues).defaulted_by(&track::window::default_show_values),
        json::field("showValuesAlongTrack", &T::showValuesAlongTrack).defaulted(),
        json::field("valuesAlongTrackMetricKey", &T::valuesAlongTrackMetricKey).defaulted(),
        json::field("valuesAlongTrackDensity", &T::valuesAlongTrackDensity).defaulted_by(&track::window::default_values_along_track_density),
        json::field("valuesAlongTrackDensityPercent", &T::valuesAlongTrackDensityPercent).defaulted_by(&track::window::default_values_along_track_density_percent),
        json::field("boatLabelStyle", &T::boatLabelStyle).defaulted_by(&track::window::default_boat_label_style),
        json::field("showDistanceLines", &T::showDistanceLines).defaulted_by(&track::window::default_show_distance_lines),
        json::field("showStartLineDistance", &T::showStartLineDistance).defaulted(),
        json::field("showOffsetMarks", &T::showOffsetMarks).defaulted(),
        json::field("distanceLineScope", &T::distanceLineScope).defaulted_by(&track::window::default_distance_line_scope),
        json::field("showMap", &T::showMap).defaulted_by(&track::window::default_show_map),
        json::field("showManeuverNumbers", &T::showManeuverNumbers).defaulted_by(&track::window::default_show_maneuver_numbers),
        json::field("showSegmentWinners", &T::showSegmentWinners).defaulted_by(&track::window::default_show_segment_winners),
        json::field("segmentWinnersSegmentCount", &T::segmentWinnersSegmentCount).defaulted_by(&track::window::default_segment_count),
        json::field("showLegPodium", &T::showLegPodium).defaulted_by(&track::window::default_show_leg_podium),
        json::field("showPodiumBadges", &T::showPodiumBadges).defaulted_by(&track::window::default_show_podium_badges),
        json::field("podiumHaloStyle", &T::podiumHaloStyle).defaulted_by(&track::window::default_podium_halo_style),
        json::field("gateBiasMode", &T::gateBiasMode).defaulted_by(&track::window::default_gate_bias_mode),
        json::field("maneuverNumberMetricMode", &T::maneuverNumberMetricMode).defaulted_by(&track::window::default_maneuver_metric_mode),
        json::field("lineThickness", &T::lineThickness).defaulted_by(&track::window::default_line_thickness),
        json::field("overlayTextScale", &T::overlayTextScale).defaulted_by(&track::window::default_overlay_text_scale),
        json::field("percentileColoringEnabled", &T::percentileColoringEnabled).defaulted_by(&track::window::default_percentile_coloring_enabled),
        json::field("percentilePalette", &T::percentilePalette).defaulted_by(&track::window::default_color_palette),
        json::field("percentileScope", &T::percentileScope).defaulted_by(&track::window::default_color_scope),
        json::field("percentileRankDirection", &T::percentileRankDirection).defaulted_by(&track::window::default_rank_direction),
        json::field("percentileShades", &T::percentileShades).defaulted_by(&track::window::default_color_steps),
        json::field("percentileSmoothing", &T::percentileSmoothing).defaulted_by(&track::window::default_color_smoothing),
        json::field("percentileIdentityMode", &T::percentileIdentityMode).defaulted_by(&track::window::default_color_identity_mode),
        json::field("mapProvider", &T::mapProvider).defaulted_by(&track::window::default_map_provider),
        json::field("mapStyle", &T::mapStyle).defaulted_by(&track::window::default_map_style));
};
// Stands after the specialisation, which has to be declared before anything instantiates the
// template for this type. feature_settings.cpp ends with the matching TW_JSON_CODECS line; the
// type and the two function names must be the same in both.
TW_JSON_CODECS_EXTERN(tillerwise::core::track::window::TrackWindowFeatureSettings, read_text, write_text);
