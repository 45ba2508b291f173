#pragma once
// The SailGP maneuver filter settings that maneuver windows, detail reads and graph markers
// take; the filter mode in force for a maneuver type; and the filter over a log's maneuver
// events, which keeps a tack or gybe of a SailGP log only when its flight modes (the log's
// "sailgpmode" column over the maneuver) match the mode.

#include "json/contract.hpp"
#include "json/value.hpp"
#include "model/resident_log.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

namespace maneuver_visuals {
// "off": the filter mode of a request that names none.
std::string default_sail_gp_filter_mode();
}  // namespace maneuver_visuals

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

// Every mode text (trimmed) is "off", "mode3_only" or "touch_and_go", every threshold finite and
// not negative, and the least mode-2 time not above the most.
bool sail_gp_filter_is_valid(const ManeuverSailGpFilterConfig& config);

// The mode for the type (trimmed, ASCII-lower-cased): its `modeByType` entry, else `mode`;
// tacks keep "mode3_only" and "touch_and_go", gybes "mode3_only", everything else is "off".
std::string effective_sail_gp_filter_mode(std::string_view type_id, const ManeuverSailGpFilterConfig& config);
// "Touch-and-go", "Foiling" or empty, for the effective mode of the type.
std::string sail_gp_filter_label(std::string_view type_id, const ManeuverSailGpFilterConfig& config);

// The SailGP flag of the metadata, or a source text "influx" (trimmed, any ASCII case).
bool is_sail_gp_maneuver_log(const model::ResidentLeanLog& log);

// The events that the filter keeps, in their order: all of them for a log that is not a SailGP
// log or when every event's mode is "off"; else the "off" events and those that pass the mode
// test (never any other when the log lacks "ts" or "sailgpmode").
std::vector<json::Value> filter_maneuvers_by_sailgp_mode(const model::ResidentLeanLog& log,
                                                         std::span<const json::Value> events,
                                                         const ManeuverSailGpFilterConfig& config);

// The mode test of one stored event for "mode3_only" or "touch_and_go" over the log's columns.
bool sail_gp_event_passes_mode(const json::Value& event, std::string_view mode, const model::ResidentMetricColumn& ts,
                               const model::ResidentMetricColumn& modes, uint64_t rows,
                               const ManeuverSailGpFilterConfig& config);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {
template <>
struct json::RecordContract<windows::ManeuverSailGpFilterConfig> {
    using R = windows::ManeuverSailGpFilterConfig;
    static constexpr std::string_view name = "ManeuverSailGpFilterConfig";
    static constexpr auto fields = std::make_tuple(
        json::field("mode", &R::mode).defaulted_by(&windows::maneuver_visuals::default_sail_gp_filter_mode),
        json::field("modeByType", &R::mode_by_type).defaulted(),
        json::field("mode2AfterHtwOnly", &R::mode2_after_htw_only).defaulted(true),
        json::field("mode2MinSeconds", &R::mode2_min_seconds).defaulted(1.0),
        json::field("mode2MaxSeconds", &R::mode2_max_seconds).defaulted(3.0),
        json::field("mode3ExitSeconds", &R::mode3_exit_seconds).defaulted(5.0),
        json::field("quickChangeForgivenessSeconds", &R::quick_change_forgiveness_seconds).defaulted(1.0));
};
}  // namespace tillerwise::core
