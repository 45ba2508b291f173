#pragma once
// The request part that the maneuver graph and maneuver track windows share (its keys stand at
// the top level of each window's request): which maneuver type, events and boats are drawn, the
// wind angle, the SailGP filter and the revisions the page built the request against; its
// defaults and the checks that both windows run first.

#include "diagnostics/diagnostics.hpp"
#include "json/contract.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/maneuver_sailgp_filter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

namespace maneuver_visuals {
// "__all", "emphasize" and "true".
std::string default_boat_filter();
std::string default_selected_draw_mode();
std::string default_bearing_reference();
}  // namespace maneuver_visuals

struct ManeuverVisualCommonRequest {
    std::vector<std::string> allowed_type_ids;
    std::vector<std::string> allowed_type_prefixes;
    std::string active_type;
    model::FleetRoleScope fleet_role_scope;
    std::string boat_filter_log_id = "__all";
    std::vector<std::string> selected_event_ids;
    std::vector<std::string> alternate_color_event_ids;
    std::string selected_draw_mode = "emphasize";
    double wind_angle_deg = 0;
    bool use_sail_gp_twa_crossing = false;
    ManeuverSailGpFilterConfig sail_gp_filter;
    std::optional<uint64_t> model_revision;
    std::optional<uint64_t> selection_revision;
    std::optional<uint64_t> wind_revision;
    std::optional<uint64_t> maneuver_revision;
    friend bool operator==(const ManeuverVisualCommonRequest&, const ManeuverVisualCommonRequest&) = default;
};

// The session's wind revision, which the page knows as the derived-values revision.
uint64_t maneuver_visual_wind_revision(const model::CoreSession& session);

// Finite and within 0 .. 30 seconds: the smoothing windows both visual windows accept.
bool maneuver_smoothing_in_range(double seconds);

// Every common check in order, each failure one error; empty when the request passes.
diagnostics::SessionDiagnostics validate_maneuver_visual_request(const model::CoreSession& session,
                                                                 const ManeuverVisualCommonRequest& request,
                                                                 std::string_view contract_name,
                                                                 uint32_t contract_version,
                                                                 std::string_view expected_contract_name);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::ManeuverVisualCommonRequest> {
    using R = windows::ManeuverVisualCommonRequest;
    static constexpr std::string_view name = "ManeuverVisualCommonRequest";
    static constexpr auto fields = std::make_tuple(
        json::field("allowedTypeIds", &R::allowed_type_ids).defaulted(),
        json::field("allowedTypePrefixes", &R::allowed_type_prefixes).defaulted(),
        json::field("activeType", &R::active_type), json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("boatFilterLogId", &R::boat_filter_log_id)
            .defaulted_by(&windows::maneuver_visuals::default_boat_filter),
        json::field("selectedEventIds", &R::selected_event_ids).defaulted(),
        json::field("alternateColorEventIds", &R::alternate_color_event_ids).defaulted(),
        json::field("selectedDrawMode", &R::selected_draw_mode)
            .defaulted_by(&windows::maneuver_visuals::default_selected_draw_mode),
        json::field("windAngleDeg", &R::wind_angle_deg).defaulted(0.0),
        json::field("useSailGpTwaCrossing", &R::use_sail_gp_twa_crossing).defaulted(false),
        json::field("sailGpFilter", &R::sail_gp_filter).defaulted(),
        json::field("modelRevision", &R::model_revision).defaulted(),
        json::field("selectionRevision", &R::selection_revision).defaulted(),
        json::field("windRevision", &R::wind_revision).defaulted(),
        json::field("maneuverRevision", &R::maneuver_revision).defaulted());
};

}  // namespace tillerwise::core
