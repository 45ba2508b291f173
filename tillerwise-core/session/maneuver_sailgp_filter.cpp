/*
 * Hands back a copy of the events, whole and in order; the log and settings are not read.
 */
#include "session/maneuver_sailgp_filter.hpp"

namespace tillerwise::core::session {

std::vector<json::Value> filter_maneuvers_by_sailgp_mode(const ResidentLeanLog&, const std::vector<json::Value>& events,
                                                         const ManeuverSailGpFilterConfig&) {
    return events;
}

}  // namespace tillerwise::core::session
