#pragma once
// Canonical column keys of SW2 logs and the key tests that go with them.

#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2 {

// White space trimmed, ASCII letters lower-cased and kept with digits, every run of other
// bytes (non-ASCII letters included) one "_", and "_" trimmed from both ends:
// "Course Over Ground (M)" gives "course_over_ground_m".
std::string canonical_sw2_key(std::string_view key);

// canonical_sw2_key, with the course-over-ground spellings "gps_cog_deg",
// "heading_mdss_deg" and "course_over_ground_m" mapped to "cog".
std::string canonical_sw2_value_key(std::string_view key);

// The three core keys, which never name a value column.
inline constexpr std::string_view kSw2TimestampKey = "timestamp";
inline constexpr std::string_view kSw2LatitudeKey = "latitude";
inline constexpr std::string_view kSw2LongitudeKey = "longitude";
bool is_sw2_core_key(std::string_view canonical_key);

// True for the canonical keys of race and maneuver state columns ("swd", "leg", "in_tack",
// "sailgp_leg_kind", ...), which readers list as candidate keys.
bool is_sw2_candidate_key(std::string_view canonical_key);

// True when any schema column, canonicalised, is one that only SailGP CSV logs carry.
bool is_sailgp_schema(const std::vector<std::string>& schema_columns);

}  // namespace tillerwise::core::sw2
