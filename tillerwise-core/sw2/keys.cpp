/*
 * Reduces column names to one canonical spelling and tests such spellings against fixed lists. The
 * core and candidate tests compare exactly, so callers must canonicalise first; the schema test
 * canonicalises each column itself.
 */
#include "sw2/keys.hpp"

#include "text/ascii.hpp"

namespace tillerwise::core::sw2 {

std::string canonical_sw2_key(std::string_view key) { return text::ascii_word_key(key); }

std::string canonical_sw2_value_key(std::string_view key) {
    std::string canonical = canonical_sw2_key(key);
    // The spellings are compared after canonicalisation, so "GPS COG (deg)" becomes "gps_cog_deg"
    // and then "cog", while a key that is already "cog" passes through unchanged.
    if (canonical == "gps_cog_deg" || canonical == "heading_mdss_deg" || canonical == "course_over_ground_m") {
        return "cog";
    }
    return canonical;
}

bool is_sw2_core_key(std::string_view canonical_key) {
    return canonical_key == kSw2TimestampKey || canonical_key == kSw2LatitudeKey || canonical_key == kSw2LongitudeKey;
}

bool is_sw2_candidate_key(std::string_view canonical_key) {
    static constexpr std::string_view kCandidates[] = {
        "swd",       "leg",         "rank",        "race",        "leader",          "in_tack",
        "in_gybe",   "leg_kind",    "maneuver",    "starboard",   "wind_cross",      "sailgp_leg",
        "in_maneuver", "tack_change", "sailgp_race", "sailgp_leg_kind", "head_to_wind_change",
    };
    for (std::string_view candidate : kCandidates) {
        if (canonical_key == candidate) return true;
    }
    return false;
}

bool is_sailgp_schema(const std::vector<std::string>& schema_columns) {
    static constexpr std::string_view kSailGpKeys[] = {
        "ca1", "trk_race_num", "trk_race_num_unk", "trk_leg_num", "trk_leg_num_unk", "boat_speed_km_h_1", "tws_sgp_km_h_1",
    };
    for (const std::string& column : schema_columns) {
        // Raw headers are accepted here: "TRK_RACE_NUM" matches once lower-cased. One match is
        // enough, and an empty schema gives false.
        const std::string key = canonical_sw2_key(column);
        for (std::string_view sailgp : kSailGpKeys) {
            if (key == sailgp) return true;
        }
    }
    return false;
}

}  // namespace tillerwise::core::sw2
