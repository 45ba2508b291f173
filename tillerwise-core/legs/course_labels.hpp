#pragma once
// Course-family tests of race types, the short course label with the windward arrangement, and
// the leg numbers aligned across the boats of a fleet.

#include "legs/leg_source_record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::legs {

std::string dashes_to_spaces(std::string_view text);
// Trimmed, ASCII-lower-cased, "-" and "_" as spaces, white space collapsed: "outer/inner loop".
bool is_outer_inner_loop_course(std::string_view label);
// `arrangement_kinds`: "single", "gate" or "offset" of each windward decision naming the log.
std::string course_display_label(std::string_view label, const std::vector<std::string>& arrangement_kinds);
// Renumbers the legs of every record not taken from the SailGP source.
void align_fleet_leg_numbers(std::vector<LegSourceRecord>& records);

}  // namespace tillerwise::core::legs
