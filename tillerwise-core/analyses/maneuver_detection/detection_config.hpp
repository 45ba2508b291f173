/*
 * Carries the detection's tuning values from JSON into plain structs that compare by value. Each
 * special moment is decoded through the record contract below, which fills absent keys with the
 * defaults the struct itself starts from. Text defaults come from shared constants, while numeric
 * ones are written out in both places and have to be kept equal. No ranges are enforced here, so a
 * decoded record can hold negative or oversized numbers until the detection's checks and clamps
 * have run.
 */
#pragma once
// The maneuver detection settings as the analysis intent and the recompute request carry them:
// the overall configuration, the tack and gybe thresholds and the user's special-moment
// definitions. Plain records with their defaults; validation and clamping happen where the
// detection runs.

#include "json/contract.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::analyses {

// Used by the member initializer below and by the JSON default of the same field, so both change
// together. The key is also in the fixed source key list, which makes the default source resident
// without any special moment naming it.
inline constexpr std::string_view default_sailgp_portstarboard_source = "twa_sgp_deg";

// The initial values are the tack settings; the gybe settings start from them and change the
// angle. The JSON contract of this type declares no per-field defaults, so the defaults for a
// whole absent object come from the two functions below.
struct ManeuverDetectionTypeConfig {
    // Normalization limits a positive angle to 5 to 90 and replaces 0 by the default of the
    // maneuver type.
    double min_angle_deg = 45;
    double min_lateral_dist_bl = 1;
    // This and the next three are seconds, each limited to 0 to 60 by normalization.
    double pre_sec = 5;
    double post_sec = 15;
    double sail_before_sec = 20;
    double sail_after_sec = 20;
    friend bool operator==(const ManeuverDetectionTypeConfig&, const ManeuverDetectionTypeConfig&) = default;
};

// A function, not a constant, because the JSON contract takes its address as the source of the
// default.
inline ManeuverDetectionTypeConfig default_tack_config() { return ManeuverDetectionTypeConfig{}; }
inline ManeuverDetectionTypeConfig default_gybe_config() {
    ManeuverDetectionTypeConfig c;
    // Normalization substitutes the same 20 for a gybe angle of 0; changing one without the other
    // would make "absent" and "zero" mean different angles.
    c.min_angle_deg = 20;
    return c;
}

namespace special_moment_defaults {
inline constexpr std::string_view default_kind = "threshold";
// Serves both `direction` and `travel_direction`.
inline constexpr std::string_view default_direction = "either";
inline constexpr std::string_view default_compare_mode = "original";
}  // namespace special_moment_defaults

// One definition as the user typed it; every key may be absent.
struct SpecialMomentDefinitionConfig {
    std::string id;
    std::string kind = std::string(special_moment_defaults::default_kind);
    bool enabled = true;
    // Case and surrounding blanks do not matter when source keys are collected, as both are
    // normalized there; the text stored here stays as typed. The same holds for `compare_key`.
    std::string metric_key;
    std::string metric_label;
    std::string unit_label;
    std::string compare_mode = std::string(special_moment_defaults::default_compare_mode);
    std::string direction = std::string(special_moment_defaults::default_direction);
    std::string travel_direction = std::string(special_moment_defaults::default_direction);
    // Optional, so that a value not given stays distinct from a threshold of 0.
    std::optional<double> threshold;
    // Kept apart from the number; nothing in this record keeps the two in step.
    std::string threshold_display;
    std::optional<double> start_value;
    std::string start_value_display;
    std::optional<double> end_value;
    std::string end_value_display;
    std::optional<double> timeout_sec;
    // `normalize_maneuver_config` copies special moments unchanged, so the 0 to 60 limit on the
    // tack and gybe times is not applied to these times.
    double pre_sec = 10;
    double post_sec = 10;
    bool guard_enabled = false;
    double guard_before_sec = 10;
    double guard_after_sec = 10;
    std::string compare_key;
    std::string wind_dependency;
    std::string label;
    std::string short_label;
    // Labels and display texts take part, so renaming a special moment makes two otherwise equal
    // configurations differ. Numbers compare exactly, and a NaN makes a record unequal even to
    // itself.
    friend bool operator==(const SpecialMomentDefinitionConfig&, const SpecialMomentDefinitionConfig&) = default;
};

// The JSON contract of this record repeats these numbers as literals. A default changed in one
// place only would make a configuration built in code differ from one decoded with the key absent.
struct ManeuverDetectionConfig {
    bool enabled = true;
    // Normalization limits both spacings to 1 to 60 seconds.
    double min_time_between_tacks_sec = 5;
    double min_time_between_gybes_sec = 5;
    bool gybe_enabled = true;
    ManeuverDetectionTypeConfig tack = default_tack_config();
    ManeuverDetectionTypeConfig gybe = default_gybe_config();
    double rounding_pre_sec = 10;
    double rounding_post_sec = 10;
    bool sail_gp_transitions_enabled = true;
    double sail_gp_transition_pre_sec = 5;
    double sail_gp_transition_post_sec = 5;
    double sail_gp_transition_pre_stable_sec = 5;
    // Limited during normalization to at most `sail_gp_transition_pre_stable_sec`; the defaults, 3
    // and 5, already satisfy this.
    double sail_gp_transition_pre_hiccup_max_sec = 3;
    std::string sail_gp_port_starboard_source = std::string(default_sailgp_portstarboard_source);
    std::vector<SpecialMomentDefinitionConfig> special_moments;
    friend bool operator==(const ManeuverDetectionConfig&, const ManeuverDetectionConfig&) = default;
};

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

// One element of `specialMoments`: object or array form, unknown keys ignored, every key
// optional with the record's default.
template <>
struct RecordContract<analyses::SpecialMomentDefinitionConfig> {
    using T = analyses::SpecialMomentDefinitionConfig;
    static constexpr std::string_view name = "SpecialMomentDefinitionConfig";
    // A field added to the struct needs an entry here to be read from JSON, with the same default
    // as its member initializer.
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id).defaulted(), field("kind", &T::kind).defaulted(analyses::special_moment_defaults::default_kind),
        field("enabled", &T::enabled).defaulted(true), field("metricKey", &T::metric_key).defaulted(),
        field("metricLabel", &T::metric_label).defaulted(), field("unitLabel", &T::unit_label).defaulted(),
        field("compareMode", &T::compare_mode).defaulted(analyses::special_moment_defaults::default_compare_mode),
        field("direction", &T::direction).defaulted(analyses::special_moment_defaults::default_direction),
        field("travelDirection", &T::travel_direction).defaulted(analyses::special_moment_defaults::default_direction),
        field("threshold", &T::threshold).defaulted(), field("thresholdDisplay", &T::threshold_display).defaulted(),
        field("startValue", &T::start_value).defaulted(),
        field("startValueDisplay", &T::start_value_display).defaulted(),
        field("endValue", &T::end_value).defaulted(), field("endValueDisplay", &T::end_value_display).defaulted(),
        field("timeoutSec", &T::timeout_sec).defaulted(), field("preSec", &T::pre_sec).defaulted(10.0),
        field("postSec", &T::post_sec).defaulted(10.0), field("guardEnabled", &T::guard_enabled).defaulted(false),
        field("guardBeforeSec", &T::guard_before_sec).defaulted(10.0),
        field("guardAfterSec", &T::guard_after_sec).defaulted(10.0), field("compareKey", &T::compare_key).defaulted(),
        field("windDependency", &T::wind_dependency).defaulted(), field("label", &T::label).defaulted(),
        field("shortLabel", &T::short_label).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::SpecialMomentDefinitionConfig, read_text, read_value);

}  // namespace tillerwise::core::json

namespace tillerwise::core::analyses {

// The decoder of one element of `specialMoments` (a value of the request's tree).
inline Result<SpecialMomentDefinitionConfig, json::Error> decode_special_moment_definition(json::Value value) {
    // The tree value is moved into the decoder; a failed decode is handed back as the
    // `json::Error` of the result.
    return json::decode_value<SpecialMomentDefinitionConfig>(std::move(value));
}

}  // namespace tillerwise::core::analyses
