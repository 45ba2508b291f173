#pragma once
// Canonical column keys of SW2 logs.

#include <string>
#include <string_view>

namespace tillerwise::core::sw2 {

// White space trimmed, ASCII letters lower-cased and kept with digits, every run of other
// bytes (non-ASCII letters included) one "_", and "_" trimmed from both ends:
// "Course Over Ground (M)" gives "course_over_ground_m".
std::string canonical_sw2_key(std::string_view key);

// canonical_sw2_key, with the course-over-ground spellings "gps_cog_deg",
// "heading_mdss_deg" and "course_over_ground_m" mapped to "cog".
std::string canonical_sw2_value_key(std::string_view key);

}  // namespace tillerwise::core::sw2
