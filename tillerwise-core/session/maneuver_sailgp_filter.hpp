#pragma once
// The SailGP maneuver filter settings that maneuver windows and graph markers take, and the
// filter over a log's maneuver events. Until the SailGP mode analysis lands the filter keeps
// every event.

#include "json/contract.hpp"
#include "json/value.hpp"
#include "session/resident_log.hpp"

#include <map>
#include <string>
#include <vector>

namespace tillerwise::core::session {

struct ManeuverSailGpFilterConfig {
    std::string mode = "off";
    std::map<std::string, std::string> mode_by_type;
    bool mode2_after_htw_only = true;
    double mode2_min_seconds = 1.0;
    double mode2_max_seconds = 3.0;
    double mode3_exit_seconds = 5.0;
    double quick_change_forgiveness_seconds = 1.0;
    friend bool operator==(const ManeuverSailGpFilterConfig&, const ManeuverSailGpFilterConfig&) = default;
};

// The events that the filter keeps, in their order.
std::vector<json::Value> filter_maneuvers_by_sailgp_mode(const ResidentLeanLog& log,
                                                         const std::vector<json::Value>& events,
                                                         const ManeuverSailGpFilterConfig& config);

}  // namespace tillerwise::core::session

namespace tillerwise::core {
template <>
struct json::RecordContract<session::ManeuverSailGpFilterConfig> {
    using R = session::ManeuverSailGpFilterConfig;
    static constexpr std::string_view name = "ManeuverSailGpFilterConfig";
    static constexpr auto fields = std::make_tuple(
        json::field("mode", &R::mode).defaulted("off"), json::field("modeByType", &R::mode_by_type).defaulted(),
        json::field("mode2AfterHtwOnly", &R::mode2_after_htw_only).defaulted(true),
        json::field("mode2MinSeconds", &R::mode2_min_seconds).defaulted(1.0),
        json::field("mode2MaxSeconds", &R::mode2_max_seconds).defaulted(3.0),
        json::field("mode3ExitSeconds", &R::mode3_exit_seconds).defaulted(5.0),
        json::field("quickChangeForgivenessSeconds", &R::quick_change_forgiveness_seconds).defaulted(1.0));
};
}  // namespace tillerwise::core
