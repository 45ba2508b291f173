// The checks, clamps, source keys and transaction id of maneuver detection.

#include "analyses/maneuver_detection/detection.hpp"
#include "analyses/maneuver_detection/special_moments.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

namespace tillerwise::core::analyses {

using namespace diagnostics;

namespace {

// Entries are in lower case because user keys are lowercased before they join the same set; a
// mixed-case entry here would not merge with the same key typed by a user.
constexpr std::array<std::string_view, 17> kManeuverFixedSourceKeys = {
    "rotated_x", "atw",      "starboard",     "twd",         "twd_sgp_deg",     "sog",
    "vmg",       "updistabs", "sailgpmode",   "heel_windward", "heel_deg_windward", "heel_deg",
    "pitch_deg", "angle_ca1_deg", "length_rh_lw_mm", "tws_sgp_km_h_1", "twa_sgp_deg"};

// The 20 configuration numbers under their dotted names, in check order.
std::vector<std::pair<std::string_view, double>> maneuver_config_numbers(const ManeuverDetectionConfig& c) {
    // Names follow the JSON spelling, with a `tack.` or `gybe.` prefix for nested values, and end
    // up in the finding text. A number left out of this list is not checked by
    // `maneuver_config_findings`. Special-moment numbers have their own check.
    return {{"minTimeBetweenTacksSec", c.min_time_between_tacks_sec},
            {"minTimeBetweenGybesSec", c.min_time_between_gybes_sec},
            {"tack.minAngleDeg", c.tack.min_angle_deg},
            {"tack.minLateralDistBL", c.tack.min_lateral_dist_bl},
            {"tack.preSec", c.tack.pre_sec},
            {"tack.postSec", c.tack.post_sec},
            {"tack.sailBeforeSec", c.tack.sail_before_sec},
            {"tack.sailAfterSec", c.tack.sail_after_sec},
            {"gybe.minAngleDeg", c.gybe.min_angle_deg},
            {"gybe.minLateralDistBL", c.gybe.min_lateral_dist_bl},
            {"gybe.preSec", c.gybe.pre_sec},
            {"gybe.postSec", c.gybe.post_sec},
            {"gybe.sailBeforeSec", c.gybe.sail_before_sec},
            {"gybe.sailAfterSec", c.gybe.sail_after_sec},
            {"roundingPreSec", c.rounding_pre_sec},
            {"roundingPostSec", c.rounding_post_sec},
            {"sailGpTransitionPreSec", c.sail_gp_transition_pre_sec},
            {"sailGpTransitionPostSec", c.sail_gp_transition_post_sec},
            {"sailGpTransitionPreStableSec", c.sail_gp_transition_pre_stable_sec},
            {"sailGpTransitionPreHiccupMaxSec", c.sail_gp_transition_pre_hiccup_max_sec}};
}

// `std::clamp` needs `lo <= hi` and lets NaN through unchanged, so clamping does not replace the
// finiteness check.
double clamp_maneuver_number(double v, double lo, double hi) { return std::clamp(v, lo, hi); }

// An angle of 0 selects the type's default instead of the lower limit: for tacks 0 becomes 45,
// while 3 becomes 5 and 120 becomes 90.
void normalize_maneuver_type(ManeuverDetectionTypeConfig& t, double zero_angle) {
    t.min_angle_deg = t.min_angle_deg > 0 ? clamp_maneuver_number(t.min_angle_deg, 5, 90) : zero_angle;
    t.min_lateral_dist_bl = clamp_maneuver_number(t.min_lateral_dist_bl, 0, 20);
    for (double* v : {&t.pre_sec, &t.post_sec, &t.sail_before_sec, &t.sail_after_sec}) {
        *v = clamp_maneuver_number(*v, 0, 60);
    }
}

std::string lower_trimmed_source_key(std::string_view key) {
    return text::trimmed_lower_ascii(key);
}

}  // namespace

// `fmod` keeps the sign of its first argument, hence the correction: 725 gives 5, and -30 stays
// -30 until 360 is added, giving 330. A NaN or infinite wind comes out as NaN.
double normalize_maneuver_wind(double wind_deg) {
    double w = std::fmod(wind_deg, 360.0);
    if (w < 0) w += 360.0;
    if (w >= 360.0) w = 0;  // a tiny negative remainder plus 360 rounds up to 360
    return w + 0.0;         // no negative zero
}

// Expects the configuration as received. After normalization a negative such as -3 would already
// be 0 and go unreported. The loop does not stop at the first bad number, so one call reports them
// all; an empty result means nothing was found.
SessionDiagnostics maneuver_config_findings(const ManeuverDetectionConfig& config) {
    SessionDiagnostics out;
    for (const auto& [name, value] : maneuver_config_numbers(config)) {
        if (std::isfinite(value) && !(value < 0)) continue;
        out.push_back(SessionDiagnostic::error_owned(
            "maneuver_detection_config",
            "Maneuver configuration " + std::string(name) + " must be finite and non-negative"));
    }
    for (SessionDiagnostic& d : validate_special_moment_numbers(config.special_moments)) out.push_back(std::move(d));
    return out;
}

ManeuverDetectionConfig normalize_maneuver_config(const ManeuverDetectionConfig& config) {
    ManeuverDetectionConfig c = config;
    // Zero passes the findings check but is raised to 1 second here, so two maneuvers of one type
    // always have a positive minimum spacing.
    c.min_time_between_tacks_sec = clamp_maneuver_number(c.min_time_between_tacks_sec, 1, 60);
    c.min_time_between_gybes_sec = clamp_maneuver_number(c.min_time_between_gybes_sec, 1, 60);
    normalize_maneuver_type(c.tack, 45);
    normalize_maneuver_type(c.gybe, 20);
    for (double* v : {&c.rounding_pre_sec, &c.rounding_post_sec, &c.sail_gp_transition_pre_sec,
                      &c.sail_gp_transition_post_sec, &c.sail_gp_transition_pre_stable_sec}) {
        *v = clamp_maneuver_number(*v, 0, 60);
    }
    // Must follow the loop above, because the upper limit is the already clamped stable time. With
    // a stable time of 5, a hiccup of 8 becomes 5. Done earlier, a stable time of 100 would let a
    // hiccup of 80 stand while the stable time itself dropped to 60.
    c.sail_gp_transition_pre_hiccup_max_sec =
        clamp_maneuver_number(c.sail_gp_transition_pre_hiccup_max_sec, 0, c.sail_gp_transition_pre_stable_sec);
    return c;
}

// The set does both the sorting and the merging of duplicates. The `enabled` flag is not
// consulted, so a disabled special moment still contributes its keys.
std::vector<std::string> maneuver_source_keys(const ManeuverDetectionConfig& config) {
    std::set<std::string> keys(kManeuverFixedSourceKeys.begin(), kManeuverFixedSourceKeys.end());
    for (const SpecialMomentDefinitionConfig& d : config.special_moments) {
        for (std::string_view raw : {std::string_view(d.metric_key), std::string_view(d.compare_key)}) {
            // A typed "SOG" becomes "sog" and merges with the fixed entry; a blank key is dropped
            // by the check below.
            std::string key = lower_trimmed_source_key(raw);
            if (!key.empty()) keys.insert(std::move(key));
        }
    }
    return {keys.begin(), keys.end()};
}

// For w = 212.5 and the reason "wind édit" the result is "maneuvers:212.500000:wind__dit": one
// underscore for the space and one for the accented letter.
std::string maneuver_transaction_id(double w, std::string_view reason) {
    std::string slug;
    const std::string_view trimmed = text::trim_unicode_whitespace(reason);
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const auto byte = static_cast<unsigned char>(trimmed[i]);
        // Skipping these bytes makes a multi-byte UTF-8 character yield one underscore, from its
        // lead byte, instead of one per byte.
        if ((byte & 0xC0u) == 0x80u) continue;  // continuation byte of the character before
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == ':' || byte == '_';
        slug.push_back(kept ? static_cast<char>(byte) : '_');
    }
    // Reached for an empty or all-whitespace reason. A reason of "?" gives "_" and keeps it.
    if (slug.empty()) slug = "settled";
    return "maneuvers:" + text::format_fixed(w, 6) + ":" + slug;
}

}  // namespace tillerwise::core::analyses
